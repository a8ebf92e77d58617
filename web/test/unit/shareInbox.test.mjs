// The share inbox of the phone layout in jsdom under mock timers: its passes are single-flight,
// items go to the queue without a sheet while no vault is open, nothing runs before the boot
// reports the vault, the sheet's page polling stops on a failing poll and when the sheet closes,
// and on the desktop the module stays inert.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { LINUX_UA, openWindow, until, useFakeTimers } from './support/dom.mjs';
import { installShell } from './support/fakeShell.mjs';

const ANDROID_UA = 'Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120 Mobile Safari/537.36';
const NOTICE = 'Saved to queue, will be added when the vault opens';

const LINK = {
  id: 'l1', title: 'example.test/a', url: 'https://example.test/a', text: 'https://example.test/a', hasHtml: false, files: [],
  application: null, received: null, errors: [], hasSubject: false, mode: 'full',
  page: { state: 'loading', url: 'https://example.test/a' },
};

async function start(t, answers = {}, userAgent = ANDROID_UA) {
  const env = await openWindow(t, { userAgent });
  const timers = useFakeTimers(t, { now: Date.UTC(2026, 5, 1, 12) });
  const shell = installShell(t, env, {
    clipper_retry: { processed: 0, queued: 0 }, clipper_status: { notebook: null }, notebooks_list: [], tags_list: [],
    ...answers,
  });
  shell.convertFileSrc = (path) => `asset://localhost/${encodeURIComponent(path)}`;
  const inbox = await env.importModule('clipper/shareInbox.js');
  // Every text the toast line showed, in order.
  const toasts = [];
  const observer = new env.window.MutationObserver(() => {
    const line = env.document.getElementById('toast');
    if (line) toasts.push(line.textContent);
  });
  observer.observe(env.document.body, { childList: true, subtree: true });
  t.after(() => observer.disconnect());
  return { env, timers, shell, inbox, toasts, document: env.document };
}

test('two arrivals during one pass give exactly one more pass', async (t) => {
  const { shell, inbox, env } = await start(t);
  const pending = shell.held('share_pending');
  inbox.initShareInbox();
  assert.equal(typeof env.window.__tlShare, 'function');
  inbox.onShareVaultClosed();
  await until(() => pending.waiting() === 1, 'the first pass asks');
  env.window.__tlShare();
  env.window.__tlShare();
  pending.release({ vaultOpen: false, items: [] });
  await until(() => pending.waiting() === 1, 'one more pass asks');
  pending.release({ vaultOpen: false, items: [] });
  await until(() => shell.count('share_pending') === 2 && pending.waiting() === 0, 'the passes end');
  // A later arrival starts a pass of its own; nothing was left over.
  for (let i = 0; i < 5; i += 1) await Promise.resolve();
  assert.equal(shell.count('share_pending'), 2);
  // The vault is not open: arrivals do not ask the queue to retry.
  assert.equal(shell.count('clipper_retry'), 0);
});

test('without a vault every pending item is queued with a notice and no sheet', async (t) => {
  const items = ['a', 'b', 'c'].map((id) => ({ ...LINK, id }));
  const { shell, inbox, toasts, document } = await start(t, {
    share_pending: { vaultOpen: false, items },
    share_save: { saved: false, queued: 1, reason: 'no vault is open' },
  });
  inbox.initShareInbox();
  await inbox.onShareVaultClosed();
  await until(() => shell.count('share_save') === 3 && toasts.length === 3, 'three items queued');
  // As the bridge sends them: keys without a value are left out.
  assert.deepEqual(JSON.parse(JSON.stringify(shell.args('share_save'))), [{ id: 'a' }, { id: 'b' }, { id: 'c' }]);
  assert.deepEqual(toasts, [NOTICE, NOTICE, NOTICE]);
  assert.equal(document.querySelector('.share-sheet'), null);
});

test('before the boot reports the vault nothing is processed, and a failed listing is a toast', async (t) => {
  const { shell, inbox, env, toasts } = await start(t, { share_pending: new Error('reading /x: denied') });
  inbox.initShareInbox();
  await inbox.processPendingShares();
  env.window.__tlShare();
  env.document.dispatchEvent(new env.window.Event('visibilitychange'));
  for (let i = 0; i < 5; i += 1) await Promise.resolve();
  assert.equal(shell.count('share_pending'), 0);
  await inbox.onShareVaultOpened();
  assert.equal(shell.count('clipper_retry'), 1);
  assert.equal(shell.count('share_pending'), 1);
  assert.deepEqual(toasts, ['Share: reading /x: denied']);
});

test('a loading page is asked for again until a poll fails, and never after the sheet closed', async (t) => {
  const { shell, inbox, timers, document, env } = await start(t, { share_page: LINK.page, share_discard: null });
  const close = async (sheetDone) => {
    document.querySelector('.share-cancel').click();
    await sheetDone;
  };
  let done = inbox.shareSheet(LINK);
  await until(() => document.querySelector('.share-sheet'), 'the sheet');
  // Each refresh of the sheet rewrites its status line.
  const status = document.querySelector('.share-status');
  let refreshes = 0;
  const observer = new env.window.MutationObserver(() => {
    refreshes += 1;
  });
  observer.observe(status, { childList: true, characterData: true, subtree: true });
  t.after(() => observer.disconnect());
  assert.equal(status.textContent, 'Loading page…');
  assert.ok(document.querySelector('.share-status').classList.contains('loading'));
  assert.equal(shell.count('share_page'), 0);
  timers.tick(1499);
  assert.equal(shell.count('share_page'), 0);
  timers.tick(1);
  await until(() => shell.count('share_page') === 1 && refreshes === 1, 'the first poll');
  timers.tick(1500);
  await until(() => shell.count('share_page') === 2 && refreshes === 2, 'the second poll');
  shell.answers.share_page = new Error('gone');
  timers.tick(1500);
  await until(() => shell.count('share_page') === 3, 'the failing poll');
  timers.tick(10000);
  for (let i = 0; i < 5; i += 1) await Promise.resolve();
  assert.equal(shell.count('share_page'), 3, 'no poll after a failing one');
  await close(done);

  shell.answers.share_page = LINK.page;
  done = inbox.shareSheet({ ...LINK, id: 'l2' });
  await until(() => document.querySelector('.share-sheet'), 'the second sheet');
  await close(done);
  timers.tick(10000);
  for (let i = 0; i < 5; i += 1) await Promise.resolve();
  assert.equal(shell.count('share_page'), 3, 'a closed sheet polls no more');
  assert.deepEqual(shell.args('share_discard'), [{ id: 'l1' }, { id: 'l2' }]);
  assert.equal(document.querySelector('.share-sheet'), null);
});

test('page status lines by state and mode', async (t) => {
  const { inbox } = await start(t);
  const cases = [
    [{ state: 'done', chars: 1 }, 'link', 'Only the link and the title are saved.'],
    [{ state: 'loading' }, 'full', 'Loading page…'],
    [{ state: 'failed', reason: 'timeout' }, 'text', '⚠ Page did not load: timeout. Save keeps the link.'],
    [{ state: 'failed' }, 'full', '⚠ Page did not load: unknown reason. Save keeps the link.'],
    [{ state: 'done', chars: 12345 }, 'text', 'Page loaded: 12,345 characters of text.'],
    [{ state: 'done', chars: 1 }, 'text', 'Page loaded: 1 character of text.'],
    [{ state: 'done', images: 1, tables: 0 }, 'full', 'Page loaded: 1 image, 0 tables.'],
    [{ state: 'none' }, 'full', 'The page is not loaded yet.'],
    [null, 'full', 'The page is not loaded yet.'],
  ];
  for (const [page, mode, text] of cases) assert.equal(inbox.pageStatusText(page, mode), text, JSON.stringify(page));
});

test('the preview sets every item text as text', async (t) => {
  const { inbox } = await start(t);
  const box = inbox.sharePreview({
    url: 'https://e.test/<b>', text: '<img src=x onerror=alert(1)>\nline two', hasHtml: true,
    files: [{ name: '<i>p.png</i>', mime: 'image/png', size: 2048, path: '/d/p.png' }, { name: 'a.txt', mime: 'text/plain', size: 5, path: '/d/a.txt' }],
    errors: ['<b>too big</b>'], application: '<script>x</script>',
  });
  assert.equal(box.querySelectorAll('script, b, i').length, 0);
  assert.equal(box.querySelectorAll('img').length, 1, 'one picture, for the image file');
  assert.equal(box.querySelector('.share-text').textContent, '<img src=x onerror=alert(1)>\nline two');
  assert.deepEqual([...box.querySelectorAll('.share-file span')].map((el) => el.textContent), ['<i>p.png</i>   2.0 KB', 'a.txt   5 B']);
  assert.equal(box.querySelector('.share-error').textContent, '⚠ <b>too big</b>');
  assert.equal(box.lastChild.textContent, 'From <script>x</script>');
});

test('on the desktop the module defines nothing and calls nothing', async (t) => {
  const { shell, inbox, env } = await start(t, { share_pending: { vaultOpen: false, items: [LINK] } }, LINUX_UA);
  inbox.initShareInbox();
  await inbox.onShareVaultOpened();
  inbox.onShareVaultClosed();
  assert.equal(env.window.__tlShare, undefined);
  assert.deepEqual(shell.calls, []);
});
