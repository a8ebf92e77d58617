// The placement offer in the real page under the production policy: on a Mac a bundle that must
// move is offered the move a few seconds after start, "Later" keeps the next start quiet; on Linux
// the page asks nothing.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { chromiumMissing, startPageHarness } from './support/browser.mjs';

const skip = chromiumMissing() || false;
const harness = skip ? null : await startPageHarness();

const MAC_UA = 'Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Safari/605.1.15';
const LINUX_UA = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Safari/605.1.15';
const VAULT = '/home/user/Notes';
const SETTLED = {
  notebooks_list: [], tags_list: [], searches_list: [], favorites_list: [], search: { total: 0, items: [] },
  vault_get: { path: VAULT }, vault_probe: { exists: true, isVault: true, notes: 0, writable: true, error: null },
  vault_open: { path: VAULT, notes: 0, notebooks: 0, tags: 0 },
  index_sync: { scanned: 0, updated: 0, removed: 0, conflicts: 0, ms: 1, errors: 0 },
  update_log: null, glass_active: false,
};
const MOVE = { kind: 'move', appPath: '/Volumes/ORVIK/ORVIK Archive.app', translocated: false, originalPath: null, inVolumes: true, crossDevice: true, readOnly: true, quarantined: false };
const PLACEMENT_DELAY_MS = 5000;

const startLines = async (shell) => (await shell.calls()).filter((c) => c.cmd === 'update_log' && c.args.line.startsWith('location: start: '));

test('Mac: the offer after start, "Later" remembered, no offer at the next start', { skip }, async (t) => {
  const session = await harness.open(t, { userAgent: MAC_UA, clock: true, shell: { answers: { ...SETTLED, app_location: MOVE } } });
  const { page, shell } = session;
  await page.waitForSelector('header.header');
  await page.clock.runFor(PLACEMENT_DELAY_MS + 100);
  await page.waitForFunction(() => document.querySelector('.modal-title')?.textContent === 'Move ORVIK Archive to Applications');
  await session.screenshot('placement-offer');
  await page.click('.modal-actions button:has-text("Later")');
  await page.waitForFunction(() => localStorage.getItem('orvik.move-later') !== null);
  assert.equal(await page.$('.modal-overlay'), null);
  assert.equal((await shell.calls()).filter((c) => c.cmd === 'app_move_to_applications').length, 0);

  await page.reload();
  await page.waitForSelector('header.header');
  await page.clock.runFor(PLACEMENT_DELAY_MS + 100);
  // The start check still logs where the bundle is; it shows nothing within the day.
  await page.waitForFunction(() => window.__fakeShell.calls().filter((c) => c.cmd === 'update_log').length >= 1);
  assert.equal((await startLines(shell)).length, 1);
  assert.equal(await page.$('.modal-overlay'), null);
});

test('Linux: the page asks nothing about placement', { skip }, async (t) => {
  const session = await harness.open(t, { userAgent: LINUX_UA, clock: true, shell: { answers: { ...SETTLED, app_location: MOVE } } });
  const { page, shell } = session;
  await page.waitForSelector('header.header');
  await page.clock.runFor(PLACEMENT_DELAY_MS + 100);
  assert.equal((await shell.calls()).filter((c) => c.cmd === 'app_location').length, 0);
  assert.equal(await page.$('.modal-overlay'), null);
});
