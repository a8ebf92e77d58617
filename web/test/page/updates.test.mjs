// The update flow in the real page under the production policy, against the fake shell standing
// for the updater: the menu's check, the offer, the download's progress from the channel's
// messages, the install inside the transaction and the restart through the relaunch script.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { afterFrames, chromiumMissing, startPageHarness } from './support/browser.mjs';
import { closeWelcome } from './support/demoNote.mjs';

const skip = chromiumMissing() || false;
const harness = skip ? null : await startPageHarness();

const LINUX_UA = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Safari/605.1.15';
const VAULT = '/home/user/Notes';
const TXN = 'c'.repeat(32);
const SETTLED = {
  notebooks_list: [], tags_list: [], searches_list: [], favorites_list: [], search: { total: 0, items: [] },
  vault_get: { path: VAULT }, vault_probe: { exists: true, isVault: true, notes: 0, writable: true, error: null },
  vault_open: { path: VAULT, notes: 0, notebooks: 0, tags: 0 },
  index_sync: { scanned: 0, updated: 0, removed: 0, conflicts: 0, ms: 1, errors: 0 },
  update_log: null, app_txn_confirm: null, app_txn_pending: false,
};
const UPDATER = {
  'plugin:updater|check': { rid: 1, currentVersion: '3.1.19', version: '3.1.20', date: null, body: 'Faster sync.', rawJson: {} },
  'plugin:updater|download': 2,
  'plugin:updater|install': null,
  'plugin:resources|close': null,
  app_txn_begin: TXN,
  app_relaunch_updated: null,
  'plugin:process|exit': null,
};
const DOWNLOAD = 'plugin:updater|download';

// The update's commands in order (the boot's confirmation of an earlier update left out).
const flow = (calls) => calls.map((c) => c.cmd).filter((cmd) => cmd !== 'app_txn_confirm')
  .filter((cmd) => cmd.startsWith('plugin:updater|') || cmd.startsWith('app_') || cmd.startsWith('plugin:process|') || cmd === 'plugin:resources|close');

test('menu check → offer → download with progress → install in the transaction → exit 0', { skip }, async (t) => {
  const session = await harness.open(t, { userAgent: LINUX_UA, shell: { answers: { ...SETTLED, ...UPDATER }, held: [DOWNLOAD] } });
  const { page, shell } = session;
  await page.waitForSelector('header.header');
  // The boot confirms an update that may have brought this start, once the vault has opened.
  await page.waitForFunction(() => window.__fakeShell.calls().some((c) => c.cmd === 'app_txn_confirm'));
  await shell.emit('menu-check-updates', null);
  await page.waitForFunction(() => document.querySelector('.modal-title')?.textContent === 'Update available');
  assert.deepEqual(await page.$$eval('.modal-text', (lines) => lines.map((l) => l.textContent)), [
    'Installed: 3.1.19. Available: 3.1.20.', 'Faster sync.', 'The app restarts after the update. Notes stay where they are.',
  ]);
  await session.screenshot('update-offer');
  await page.click('.modal-actions button:has-text("Update and restart")');

  await page.waitForFunction((name) => window.__fakeShell.waiting(name) > 0, DOWNLOAD);
  const asked = (await shell.calls()).find((c) => c.cmd === DOWNLOAD).args;
  assert.equal(asked.rid, 1);
  const channel = asked.onEvent.channel;
  assert.equal(typeof channel, 'number');
  const send = (message) => shell.emit('vessa://channel', { id: channel, message });
  await send({ event: 'Started', data: { contentLength: 5242880 } });
  await send({ event: 'Progress', data: { chunkLength: 2097152 } });
  // Another channel's messages are not this download's.
  await shell.emit('vessa://channel', { id: channel + 1000, message: { event: 'Progress', data: { chunkLength: 1048576 } } });
  await page.waitForFunction(() => document.querySelector('.progress-text')?.textContent === '2.0 of 5.0 MB');
  assert.equal(await page.textContent('.modal-title'), 'Downloading 3.1.20');
  // The bar slides to its width: the shot waits until it shows two fifths.
  await page.waitForFunction(() => {
    const fill = document.querySelector('.progress-fill').getBoundingClientRect().width;
    return Math.abs(fill / document.querySelector('.progress-track').getBoundingClientRect().width - 0.4) < 0.01;
  });
  await session.screenshot('update-progress');
  await send({ event: 'Progress', data: { chunkLength: 3145728 } });
  await send({ event: 'Finished' });
  await page.waitForFunction(() => document.querySelector('.progress-text')?.textContent === '5.0 of 5.0 MB');
  await shell.release(DOWNLOAD);

  await page.waitForFunction(() => window.__fakeShell.calls().some((c) => c.cmd === 'plugin:process|exit'));
  const calls = await shell.calls();
  assert.deepEqual(flow(calls), ['plugin:updater|check', DOWNLOAD, 'app_txn_begin', 'plugin:updater|install', 'app_relaunch_updated', 'plugin:process|exit']);
  assert.deepEqual(calls.find((c) => c.cmd === 'app_txn_begin').args, { kind: 'update', toVersion: '3.1.20' });
  assert.deepEqual(calls.find((c) => c.cmd === 'plugin:updater|install').args, { updateRid: 1, bytesRid: 2, restartAfterInstall: false });
  assert.deepEqual(calls.find((c) => c.cmd === 'plugin:process|exit').args, { code: 0 });
  assert.ok(calls.some((c) => c.cmd === 'update_log' && c.args.line === 'installed 3.1.20'));
});

// The About section's "Check for updates" button.
async function pressCheckInSettings(page) {
  await page.click('.settings-btn');
  await page.waitForSelector('.modal.settings');
  await page.click('.set-nav-item:has-text("About")');
  await page.click('.set-check-updates');
}

test('Settings → Check for updates: the latest version is said in a toast', { skip }, async (t) => {
  const session = await harness.open(t, { userAgent: LINUX_UA, shell: { answers: { ...SETTLED, 'plugin:updater|check': null } } });
  const { page, shell } = session;
  await page.waitForSelector('header.header');
  await pressCheckInSettings(page);
  await page.waitForFunction(() => document.getElementById('toast')?.textContent === '✓ ORVIK Archive 3.1.19 is the latest version');
  assert.deepEqual(flow(await shell.calls()), ['plugin:updater|check']);
});

test('the preview (no shell): Check for updates does nothing', { skip }, async (t) => {
  const session = await harness.open(t, { userAgent: LINUX_UA });
  const { page } = session;
  await page.click('.setup-choose');
  await page.waitForSelector('header.header .settings-btn', { state: 'attached' });
  await closeWelcome(page);
  await pressCheckInSettings(page);
  await afterFrames(page, 4);
  assert.equal(await page.evaluate(() => document.getElementById('toast')?.textContent ?? ''), '');
  assert.equal(await page.$$eval('.modal-overlay', (overlays) => overlays.length), 1, 'only the settings window');
});
