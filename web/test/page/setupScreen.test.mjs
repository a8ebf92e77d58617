// The setup card in Chromium under the production policy: in the preview's manual demo without a
// vault, the two ways to keep the notes with their panels, "Create vault" over the default folder
// opening the demo vault into the library; with the fake shell, a chosen folder that holds no vault
// and cannot be written to refused on the card, with nothing opened or configured.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { chromiumMissing, startPageHarness } from './support/browser.mjs';
import { closeWelcome } from './support/demoNote.mjs';

const skip = chromiumMissing() || false;
const harness = skip ? null : await startPageHarness();

const DEMO_VAULT = '/Users/demo/Documents/ORVIK Archive';

// What the card shows: the visible mode buttons (the chosen one marked), the visible panel's
// buttons, the folder under "Create vault" and the message line.
const card = (page) => page.evaluate(() => {
  const shown = (el) => el && !el.hidden && !el.closest('[hidden]');
  return {
    modes: [...document.querySelectorAll('.setup-mode')].filter(shown).map((b) => `${b.textContent}${b.classList.contains('active') ? ' *' : ''}`),
    buttons: [...document.querySelectorAll('.setup-panel button')].filter(shown).map((b) => b.textContent),
    under: shown(document.querySelector('.setup-default-path')) ? document.querySelector('.setup-default-path').textContent : null,
    message: shown(document.querySelector('.setup-msg')) ? document.querySelector('.setup-msg').textContent : null,
  };
});

test('the preview card: both modes with their panels, then "Create vault" opens the demo vault', { skip }, async (t) => {
  const session = await harness.open(t, { path: '/index.html?demo=manual&setup=1' });
  const { page } = session;
  await page.waitForFunction((folder) => document.querySelector('.setup-default-path')?.textContent === folder, DEMO_VAULT);
  assert.deepEqual(await card(page), {
    modes: ['ORVIK Sync', 'Only on this device *'],
    buttons: ['Create vault', 'Choose another folder…'],
    under: DEMO_VAULT,
    message: null,
  });
  await session.screenshot('setup-card');
  // The chosen mode's button looks chosen.
  const looks = await page.$$eval('.setup-mode', (list) => list.map((b) => getComputedStyle(b).backgroundColor));
  assert.notEqual(looks[0], looks[1]);

  await page.click('.setup-mode[data-mode="orvik"]');
  assert.deepEqual(await card(page), { modes: ['ORVIK Sync *', 'Only on this device'], buttons: ['Turn on ORVIK Sync'], under: null, message: null });
  assert.deepEqual(await page.$$eval('.setup-mode', (list) => list.map((b) => getComputedStyle(b).backgroundColor)), [...looks].reverse());
  await session.screenshot('setup-card-osync');
  await page.click('.setup-mode[data-mode="local"]');
  assert.deepEqual((await card(page)).buttons, ['Create vault', 'Choose another folder…']);

  await page.click('.setup-create');
  await page.waitForSelector('.modal.welcome');
  assert.equal(await page.$('.setup'), null, 'the card is gone');
  await closeWelcome(page);
  await page.waitForFunction(() => document.querySelector('.list-count')?.textContent === '12');
  assert.equal(await page.evaluate(() => window.localStorage.getItem('t4vlen.mock.vault')), DEMO_VAULT);
});

test('a chosen folder without a vault that cannot be written to is refused on the card', { skip }, async (t) => {
  const FOLDER = '/home/user/Shared';
  const cases = [
    { name: 'no reason given', error: null, message: `⚠ ${FOLDER} holds no vault and cannot be written to.` },
    { name: 'with the reason', error: 'Permission denied', message: `⚠ ${FOLDER} holds no vault and cannot be written to: Permission denied.` },
  ];
  for (const c of cases) {
    await t.test(c.name, async (t) => {
      const session = await harness.open(t, {
        shell: {
          answers: {
            vault_get: { path: null },
            sync_config_get: { mode: 'local', defaultFolder: '/home/user/Documents/ORVIK Archive', osyncReady: false },
            vault_probe: { exists: true, isVault: false, notes: null, writable: false, error: c.error },
          },
          dialogs: [FOLDER],
        },
      });
      const { page, shell } = session;
      await page.waitForFunction(() => document.querySelector('.setup-default-path')?.textContent);
      await page.click('.setup-choose');
      await page.waitForFunction(() => !document.querySelector('.setup-msg').hidden);
      assert.deepEqual(await card(page), {
        modes: ['Only on this device *'],
        buttons: ['Create vault', 'Choose another folder…'],
        under: '/home/user/Documents/ORVIK Archive',
        message: c.message,
      });
      assert.equal(await page.isEnabled('.setup-choose'), true, 'another folder can be chosen');
      const sent = (await shell.calls()).map((call) => call.cmd);
      assert.ok(sent.includes('vault_probe'));
      assert.deepEqual(sent.filter((cmd) => cmd === 'vault_open' || cmd === 'sync_config_set'), []);
      if (c.error) await session.screenshot('setup-card-read-only');
    });
  }
});
