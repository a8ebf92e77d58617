// The what's-new window in the main page under the production policy, on the page's own clock: the
// layout's timed check shows it once after an update, never on a profile that handled this version
// or on a first start (an empty vault, or one just made with the sample notes), waits while the
// first-run welcome window is open, and gives the focus back where it was when Escape closes it.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { chromiumMissing, startPageHarness } from './support/browser.mjs';
import { closeWelcome } from './support/demoNote.mjs';
import { WHATS_NEW_LIST_KEY, WHATS_NEW_SEEN, WHATS_NEW_SEEN_KEY } from '../support/whatsNewSeen.mjs';

const skip = chromiumMissing() || false;
const harness = skip ? null : await startPageHarness();

const VAULT = '/home/user/Notes';
const CURRENT = WHATS_NEW_SEEN[WHATS_NEW_SEEN_KEY];
const A_VAULT = { exists: true, isVault: true, notes: 3, writable: true, error: null };
const INDEXED = { scanned: 3, updated: 0, removed: 0, conflicts: 0, ms: 1, errors: 0 };
const FIELD = [{ id: 'nb1', name: 'Field', count: 3 }];
const BASE = { tags_list: [], searches_list: [], favorites_list: [], search: { total: 0, items: [] }, index_sync: INDEXED };
// A vault the boot opens itself (the one used last).
const REOPENED = { ...BASE, vault_get: { path: VAULT }, vault_probe: A_VAULT, vault_open: { path: VAULT, notes: 3, notebooks: 1, tags: 0 } };
const UPDATED_FROM_307 = { [WHATS_NEW_SEEN_KEY]: '3.0.7', [WHATS_NEW_LIST_KEY]: null };
const NEVER_SEEN = { [WHATS_NEW_SEEN_KEY]: null, [WHATS_NEW_LIST_KEY]: null };
// The check runs 2.5 s after the layout; busy, it tries again every 1.5 s, at most 20 times.
const FIRST_CHECK_MS = 2500;
const ALL_ATTEMPTS_MS = FIRST_CHECK_MS + 20 * 1500;

const stored = (page) => page.evaluate(([seen, list]) => [localStorage.getItem(seen), localStorage.getItem(list)], [WHATS_NEW_SEEN_KEY, WHATS_NEW_LIST_KEY]);

// The layout is built and the notebooks are loaded (the sidebar shows them).
async function settled(page, notebooks) {
  await page.waitForSelector('header.header');
  await page.waitForFunction((names) => names.every((name) => [...document.querySelectorAll('.sidebar .side-item .label')].some((el) => el.textContent.trim() === name)), notebooks.map((nb) => nb.name));
}

test('after an update from 3.0.7 the window shows once; Escape closes it and the focus goes back', { skip }, async (t) => {
  const session = await harness.open(t, { clock: true, localStorage: UPDATED_FROM_307, shell: { answers: { ...REOPENED, notebooks_list: FIELD } } });
  const { page } = session;
  await settled(page, FIELD);
  await page.focus('.settings-btn');
  assert.equal(await page.$('.whats-new'), null);
  await page.clock.runFor(FIRST_CHECK_MS);
  await page.waitForSelector('.modal.whats-new');
  const shown = await page.evaluate(() => ({
    title: document.querySelector('.whats-new .modal-title').textContent,
    items: [...document.querySelectorAll('.whats-new ol li')].map((li) => li.textContent),
    focused: document.activeElement.textContent,
  }));
  assert.equal(shown.title, 'What’s new since 3.0.7');
  assert.equal(shown.items.length, 6);
  assert.equal(shown.items[1], 'Merge multiple notes into one, including all tags and attachments.');
  assert.equal(shown.focused, 'Got it');
  assert.deepEqual(await stored(page), [CURRENT, '1']);
  await session.screenshot('whats-new');

  await page.keyboard.press('Escape');
  await page.waitForSelector('.modal.whats-new', { state: 'detached' });
  assert.equal(await page.evaluate(() => document.activeElement?.classList.contains('settings-btn')), true, 'the focus is back on the settings button');
  // Handled: nothing more comes however long the page stays.
  await page.clock.runFor(ALL_ATTEMPTS_MS);
  assert.equal(await page.$('.whats-new'), null);
});

test('nothing shows on a profile that handled this version, nor on a first start with an empty vault', { skip }, async (t) => {
  const cases = [
    { name: 'this version handled', storage: {}, notebooks: FIELD },
    { name: 'a first start with an empty vault', storage: NEVER_SEEN, notebooks: [{ id: 'nb1', name: 'Empty', count: 0 }] },
  ];
  for (const c of cases) {
    await t.test(c.name, async (t) => {
      const session = await harness.open(t, { clock: true, localStorage: c.storage, shell: { answers: { ...REOPENED, notebooks_list: c.notebooks } } });
      const { page } = session;
      await settled(page, c.notebooks);
      await page.clock.runFor(ALL_ATTEMPTS_MS);
      assert.equal(await page.$('.whats-new'), null);
      assert.deepEqual(await stored(page), [CURRENT, '1'], 'the version is stored as handled');
    });
  }
});

test('on a start through the setup screen it waits for the welcome window to close', { skip }, async (t) => {
  const session = await harness.open(t, {
    clock: true,
    localStorage: UPDATED_FROM_307,
    shell: { answers: { ...BASE, vault_get: { path: null }, vault_probe: A_VAULT, vault_open: { path: VAULT, notes: 3, notebooks: 1, tags: 0 }, notebooks_list: FIELD } },
  });
  const { page, shell } = session;
  await page.waitForSelector('.setup');
  await shell.queueDialog(VAULT);
  await page.click('.setup-choose');
  await settled(page, FIELD);
  await page.waitForSelector('.modal.welcome');
  await page.clock.runFor(FIRST_CHECK_MS + 3 * 1500);
  assert.equal(await page.$('.whats-new'), null, 'not over the welcome window');
  assert.deepEqual(await stored(page), ['3.0.7', null], 'not handled yet');
  await closeWelcome(page);
  await page.clock.runFor(1500);
  await page.waitForSelector('.modal.whats-new');
  assert.equal(await page.$$eval('.modal-overlay', (list) => list.length), 1, 'the only window');
});

test('a vault made with the sample notes in this start is a new user\'s: nothing shows, the version is stored', { skip }, async (t) => {
  const session = await harness.open(t, {
    clock: true,
    localStorage: NEVER_SEEN,
    shell: {
      answers: {
        ...BASE, vault_get: { path: null }, vault_probe: { ...A_VAULT, isVault: false, notes: 0 }, vault_seed_start: true,
        vault_open: { path: VAULT, notes: 0, notebooks: 0, tags: 0 }, notebooks_list: FIELD,
      },
    },
  });
  const { page, shell } = session;
  await page.waitForSelector('.setup');
  await shell.queueDialog(VAULT);
  await page.click('.setup-choose');
  await settled(page, FIELD);
  await page.waitForSelector('.modal.welcome');
  await closeWelcome(page);
  await page.clock.runFor(ALL_ATTEMPTS_MS);
  assert.equal(await page.$('.whats-new'), null, 'nothing is new to a new user');
  assert.deepEqual(await stored(page), [CURRENT, '1']);
});
