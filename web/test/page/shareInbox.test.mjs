// The share sheet of the phone layout in Chromium under the production policy, the main page
// booted inside the fake shell with an Android user agent: the sheet of a link while its page
// loads and once it has loaded, a plain text's sheet, the desktop's refusal to load a page, a
// failed save, the queue while no vault is open; and with the desktop's agent, a module that
// calls nothing.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { chromiumMissing, startPageHarness } from './support/browser.mjs';

const skip = chromiumMissing() || false;
const harness = skip ? null : await startPageHarness();

const ANDROID_UA = 'Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120 Mobile Safari/537.36';
const DESKTOP_UA = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Safari/605.1.15';
const VAULT = '/home/user/Notes';
const NOTEBOOKS = [{ id: 'nb-1', name: 'Zeta' }, { id: 'nb-2', name: 'My Notes' }];
const BOOT = {
  notebooks_list: NOTEBOOKS, tags_list: [], searches_list: [], favorites_list: [], search: { total: 0, items: [] },
  vault_get: { path: VAULT }, vault_probe: { exists: true, isVault: true, notes: 3, writable: true, error: null },
  vault_open: { path: VAULT, notes: 3, notebooks: 2, tags: 0 },
  index_sync: { scanned: 3, updated: 0, removed: 0, conflicts: 0, ms: 1, errors: 0 },
  clipper_retry: { processed: 0, queued: 0 }, clipper_status: { notebook: 'my notes' },
};
const SHARE_COMMANDS = ['share_pending', 'share_save', 'share_page', 'share_load_page', 'share_discard'];
const REFUSAL = 'only Android, iPhone and iPad load the page';

const base = { text: '', hasHtml: false, files: [], application: null, received: null, errors: [], hasSubject: false, mode: 'full' };
const PLAIN = { ...base, id: 'plain', title: 'Some text', url: null, text: 'Some text\nmore', page: { state: 'none' }, application: 'org.notes' };
const LOADING = {
  ...base, id: 'loading', title: 'example.test/a', url: 'https://example.test/a', text: 'https://example.test/a',
  page: { state: 'loading', url: 'https://example.test/a' },
};
const NONE = { ...base, id: 'none', title: 'example.test/b', url: 'https://example.test/b', text: 'https://example.test/b', page: { state: 'none', url: 'https://example.test/b' } };
const DONE_PAGE = { state: 'done', url: 'https://example.test/a', title: 'Page T', images: 2, tables: 1, chars: 10 };

// Every text the toast line showed, in order, recorded in the page.
function recordToasts() {
  window.__toasts = [];
  new MutationObserver(() => {
    const line = document.getElementById('toast');
    if (line) window.__toasts.push(line.textContent);
  }).observe(document.body, { childList: true, subtree: true });
}

const sheetShown = (page) => page.waitForSelector('.share-sheet');
const sheetGone = (page) => page.waitForFunction(() => !document.querySelector('.share-sheet'));
const callsOf = async (session, name) => (await session.shell.calls()).filter((c) => c.cmd === name).map((c) => c.args);

test('the sheets of an open vault: plain text, a loading link, a failed save, the desktop refusal', { skip }, async (t) => {
  const session = await harness.open(t, {
    userAgent: ANDROID_UA,
    viewport: { width: 412, height: 860 },
    shell: {
      answers: { ...BOOT, share_pending: { vaultOpen: true, items: [PLAIN, LOADING, NONE] }, share_page: LOADING.page, share_discard: null },
      errors: { share_load_page: REFUSAL },
      held: ['share_pending'],
    },
  });
  const { page } = session;
  // The pass waits until the toasts are watched.
  await page.evaluate(recordToasts);
  // Each save waits until the test settles it.
  await page.evaluate(() => {
    window.__saves = [];
    window.__fakeShellRoute = (name) => (name === 'share_save' ? new Promise((resolve, reject) => window.__saves.push({ resolve, reject })) : undefined);
  });
  const saveAsked = () => page.waitForFunction(() => window.__saves.length > 0);
  const settleSave = (how, value) => page.evaluate(([h, v]) => window.__saves.shift()[h](v), [how, value]);
  await page.waitForFunction(() => window.__fakeShell.waiting('share_pending') > 0);
  await session.shell.release('share_pending');

  // The plain text: no mode row; the notebook setting in other letters picks that notebook.
  await sheetShown(page);
  assert.equal(await page.textContent('.share-sheet .modal-title'), 'Save to ORVIK Archive');
  assert.equal(await page.$('.share-sheet .share-modes'), null);
  assert.equal(await page.inputValue('.share-title'), 'Some text');
  assert.equal(await page.inputValue('.share-notebook'), 'nb-2');
  assert.deepEqual(await page.$$eval('.share-notebook option', (els) => els.map((el) => el.textContent)), ['My Notes', 'Zeta']);
  assert.deepEqual(await page.$$eval('.share-preview > *', (els) => els.map((el) => el.textContent)), ['Some text\nmore', 'From org.notes']);
  await page.click('.share-save');
  await saveAsked();
  assert.equal(await page.textContent('.share-save'), 'Saving…');
  await settleSave('resolve', { saved: true, noteId: 'n1', queued: 0 });
  // The next item's sheet follows at once.
  const nextSheet = (title) => page.waitForFunction((t) => document.querySelector('.share-title')?.value === t, title);
  await nextSheet('example.test/a');
  assert.deepEqual(await callsOf(session, 'share_save'), [{ id: 'plain', notebook: 'nb-2', tags: [] }]);

  // The link whose page loads: three modes and the loading line, then the loaded page's title.
  assert.deepEqual(await page.$$eval('.share-mode', (els) => els.map((el) => [el.textContent, el.classList.contains('on')])),
    [['Full page', true], ['Text only', false], ['Link only', false]]);
  assert.equal(await page.textContent('.share-status'), 'Loading page…');
  assert.equal(await page.isVisible('.share-retry'), false, 'no Retry while the page loads');
  assert.equal(await page.inputValue('.share-title'), 'example.test/a');
  await session.screenshot('share-sheet-loading');
  await session.shell.answer('share_page', DONE_PAGE);
  await page.waitForFunction(() => document.querySelector('.share-title').value === 'Page T');
  assert.equal(await page.textContent('.share-status'), 'Page loaded: 2 images, 1 table.');

  // A save that fails: Save and Cancel come back, the modes stay off.
  await page.click('.share-save');
  await saveAsked();
  assert.equal(await page.textContent('.share-save'), 'Saving, 2 images…');
  await settleSave('reject', 'disk full');
  await page.waitForFunction(() => window.__toasts.includes('Cannot save: disk full'));
  assert.deepEqual(await page.$$eval('.share-sheet button', (els) => els.map((el) => [el.textContent, el.disabled])), [
    ['Full page', true], ['Text only', true], ['Link only', true], ['Retry', true], ['Cancel', false], ['Save', false],
  ]);
  // The page's title filled the field without the user: it goes as the title chosen.
  await page.click('.share-save');
  await saveAsked();
  await settleSave('resolve', { saved: true, noteId: 'n2', pageLoading: true, queued: 1 });
  await nextSheet('example.test/b');
  assert.deepEqual((await callsOf(session, 'share_save')).slice(1), [
    { id: 'loading', title: 'Page T', notebook: 'nb-2', tags: [], mode: 'full' },
    { id: 'loading', title: 'Page T', notebook: 'nb-2', tags: [], mode: 'full' },
  ]);
  await page.waitForFunction(() => window.__toasts.includes('Link saved. The page goes into the same note when it loads'));

  // A link not loaded yet: "Text only" asks once for the page, which this computer refuses.
  assert.equal(await page.textContent('.share-status'), 'The page is not loaded yet.');
  await page.click('.share-mode[data-mode="text"]');
  await page.waitForFunction((text) => window.__toasts.includes(`Page: ${text}`), REFUSAL);
  assert.equal(await page.textContent('.share-status'), 'The page is not loaded yet.');
  assert.deepEqual(await callsOf(session, 'share_load_page'), [{ id: 'none' }]);
  await page.click('.share-cancel');
  await sheetGone(page);
  assert.deepEqual(await callsOf(session, 'share_discard'), [{ id: 'none' }]);
  // The unedited title equal to the item's is not sent: checked on the plain text above.
});

test('with no vault open three shares go to the queue, each with the notice', { skip }, async (t) => {
  const items = ['a', 'b', 'c'].map((id) => ({ ...NONE, id }));
  const session = await harness.open(t, {
    userAgent: ANDROID_UA,
    viewport: { width: 412, height: 860 },
    shell: {
      answers: { ...BOOT, vault_get: { path: '' }, share_pending: { vaultOpen: false, items }, share_save: { saved: false, queued: 3, reason: 'no vault is open' } },
      held: ['share_pending'],
    },
  });
  const { page } = session;
  await page.evaluate(recordToasts);
  await page.waitForFunction(() => window.__fakeShell.waiting('share_pending') > 0);
  await session.shell.release('share_pending');
  await page.waitForSelector('.setup');
  await page.waitForFunction(() => window.__fakeShell.calls().filter((c) => c.cmd === 'share_save').length === 3);
  await page.waitForFunction(() => window.__toasts.length === 3);
  assert.deepEqual(await callsOf(session, 'share_save'), [{ id: 'a' }, { id: 'b' }, { id: 'c' }]);
  assert.deepEqual(await page.evaluate(() => window.__toasts), Array(3).fill('Saved to queue, will be added when the vault opens'));
  assert.equal(await page.$('.share-sheet'), null);
});

test('with the desktop agent the share inbox calls nothing', { skip }, async (t) => {
  const session = await harness.open(t, {
    userAgent: DESKTOP_UA,
    shell: { answers: { ...BOOT, share_pending: { vaultOpen: true, items: [PLAIN] } } },
  });
  const { page } = session;
  await page.waitForSelector('header.header');
  // The boot has gone past the point where the phone asks for pending shares.
  await page.waitForFunction(() => window.__fakeShell.calls().some((c) => c.cmd === 'search'));
  const calls = (await session.shell.calls()).map((c) => c.cmd);
  assert.deepEqual(calls.filter((name) => SHARE_COMMANDS.includes(name)), []);
  assert.equal(await page.evaluate(() => typeof window.__tlShare), 'undefined');
});
