// The header's device-sync item in the main window's layout, fed by the fake shell's
// `osync_status` answers and `osync-status` events.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { chromiumMissing, startPageHarness } from './support/browser.mjs';

const skip = chromiumMissing() || false;
const harness = skip ? null : await startPageHarness({ fixtures: { layoutProbe: 'fixtures/layoutProbe.js' } });

const META = { notebooks_list: [], tags_list: [], searches_list: [], favorites_list: [], search: { total: 0, items: [] } };
const PEER = { id: 'P2WN8TA-Q6MVB5C', name: 'iPhone <b>', connected: true, completion: 100 };
const lineText = (page) => page.evaluate(() => document.querySelector('.server-sync').firstChild?.textContent ?? '');

async function open(t, answers) {
  const session = await harness.open(t, { path: '/fixtures/layoutProbe/', shell: { answers: { ...META, ...answers } } });
  await session.page.waitForSelector('#app[data-ready="yes"]');
  return session;
}

test('files not received: the header item, its window and its retry', { skip }, async (t) => {
  const session = await open(t, {
    osync_status: { myId: 'me', master: 'me', state: 'idle', pullErrors: 3, devices: [PEER] },
    osync_pull_errors: [
      { folder: 'v', path: 'notes/<img src=x onerror=alert(1)>.json', error: 'permission denied' },
      { folder: 'v', path: 'blobs/ff/ff01', error: 'file changed while reading' },
    ],
    osync_retry: null,
  });
  const { page, shell } = session;
  await page.waitForFunction(() => document.querySelector('.server-sync')?.textContent.startsWith('⚠ ORVIK Sync: 3 files not received'));
  assert.equal(await lineText(page), '⚠ ORVIK Sync: 3 files not received');
  assert.equal(await page.evaluate(() => document.querySelector('.server-sync').classList.contains('err')), true);
  assert.equal(await page.getAttribute('.server-sync .sync-hide', 'title'), 'Hide');
  assert.match(await page.getAttribute('.server-sync', 'title'), /^iPhone <b>: online\nFiles not received$/);
  await session.screenshot('device-sync-header-errors');

  await page.click('.server-sync');
  await page.waitForSelector('.modal-title');
  assert.equal(await page.textContent('.modal-title'), 'Files not received');
  const rows = await page.$$eval('.files-not-received li', (items) => items.map((li) => li.textContent));
  assert.deepEqual(rows, ['notes/<img src=x onerror=alert(1)>.json: permission denied', 'blobs/ff/ff01: file changed while reading']);
  assert.equal(await page.evaluate(() => document.querySelectorAll('.modal img').length), 0, 'paths are text, never markup');
  assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'Retry');
  await page.click('.modal-actions .btn:not(.secondary)');
  await page.waitForFunction(() => document.getElementById('toast')?.textContent === '⟳ Trying to receive the files again');
  assert.equal((await shell.calls()).filter((c) => c.cmd === 'osync_retry').length, 1);
  assert.equal(await page.$('.modal-overlay'), null);

  // Hiding: the next item shows; the key is remembered without the page prefix.
  await page.click('.server-sync .sync-hide');
  await page.waitForFunction(() => document.querySelector('.server-sync').textContent === '✓ Synced');
  assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem('orvik.osync.hidden'))), ['⚠ ORVIK Sync: 3 files not received']);
});

test('starting: "Preparing ORVIK Sync…" without a hide button; a later event replaces it', { skip }, async (t) => {
  const session = await open(t, { osync_status: { starting: true, state: 'idle', devices: [] } });
  const { page, shell } = session;
  await page.waitForFunction(() => document.querySelector('.server-sync')?.textContent === '⟳ Preparing ORVIK Sync…');
  assert.equal(await page.$('.server-sync .sync-hide'), null);
  assert.equal(await page.evaluate(() => document.querySelector('.server-sync').classList.contains('busy')), true);
  await session.screenshot('device-sync-header-starting');
  await shell.emit('osync-status', { state: 'idle', devices: [], needFiles: 0 });
  await page.waitForFunction(() => document.querySelector('.server-sync')?.textContent === 'ORVIK Sync: add a device');
  await shell.emit('osync-status', { state: 'idle', pulling: true, needFiles: 5, localFiles: 95, globalFiles: 100, globalBytes: 1000, needBytes: 1, devices: [PEER] });
  await page.waitForFunction(() => document.querySelector('.server-sync')?.firstChild?.textContent === '⟳ Receiving: 5 files');
  assert.equal(await page.getAttribute('.server-sync .osync-bar', 'aria-valuenow'), '99');
});

test('without device sync in the back end the header shows nothing for it', { skip }, async (t) => {
  const session = await open(t, {});
  const { page, shell } = session;
  await page.waitForFunction(async () => true);
  const asked = async () => (await shell.calls()).some((c) => c.cmd === 'osync_status');
  for (let i = 0; i < 100 && !(await asked()); i += 1) await page.evaluate(() => new Promise((r) => requestAnimationFrame(r)));
  assert.equal(await page.evaluate(() => document.querySelector('.server-sync').hidden), true);
});

test('item actions that lead to Settings → Storage: a scan without a camera, and an item of a service that did not start', { skip }, async (t) => {
  const session = await open(t, { osync_status: { myId: 'me', master: 'other', state: 'idle', removedHere: true, devices: [PEER] } });
  const { page, shell } = session;
  await page.waitForFunction(() => document.querySelector('.server-sync')?.firstChild?.textContent.startsWith('⚠ This device was removed from ORVIK Sync.'));
  await page.click('.server-sync');
  await page.waitForFunction(() => window.probe.settingsAsked().join() === 'storage');
  await shell.emit('osync-status', { error: 'port 22000 is taken', devices: [PEER] });
  await page.waitForFunction(() => document.querySelector('.server-sync')?.firstChild?.textContent === '⚠ ORVIK Sync did not start');
  await page.click('.server-sync');
  await page.waitForFunction(() => window.probe.settingsAsked().join() === 'storage');
  assert.equal((await shell.calls()).some((c) => c.cmd === 'osync_rescan'), false);
});
