// The backup warning, the mass-deletion banner and the offer in the main window's layout, with the
// fake shell answering the backup status as the preview's backup states do, under the production
// policy.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { chromiumMissing, startPageHarness } from './support/browser.mjs';

const skip = chromiumMissing() || false;
const harness = skip ? null : await startPageHarness({ fixtures: { layoutProbe: 'fixtures/layoutProbe.js' } });

const META = { notebooks_list: [], tags_list: [], searches_list: [], favorites_list: [], search: { total: 0, items: [] } };
const DAY = 86400000;
const STATES = {
  stale: (now) => ({ warn: 'stale', lastOk: now - 3 * DAY }),
  mass: () => ({ massDelete: { count: 143, device: 'iPhone', at: 0 } }),
  offer: () => ({ enabled: false, offer: 'first', defaultDir: '/home/me/ORVIK Backups' }),
};

async function openPreview(t, state) {
  const now = Date.now();
  const backup = { supported: true, enabled: true, warn: '', offer: '', massDelete: null, running: false, ...STATES[state](now) };
  const session = await harness.open(t, {
    path: '/fixtures/layoutProbe/', clock: true,
    shell: { answers: { ...META, backup_status: backup, backup_mass_delete_dismiss: null, backup_offer_answer: null } },
  });
  await session.page.waitForSelector('#app[data-ready="yes"]');
  // The first status check comes 12 s after the start.
  await session.page.clock.runFor(12100);
  return session;
}

test('a stale backup: the header warning with the days and the way to Settings → Storage', { skip }, async (t) => {
  const session = await openPreview(t, 'stale');
  const { page } = session;
  await page.waitForFunction(() => !document.querySelector('.backup-warn').hidden);
  assert.equal(await page.textContent('.backup-warn'), '⚠ No backup for 3 days');
  assert.match(await page.getAttribute('.backup-warn', 'title'), /Click to open Settings → Storage$/);
  await session.screenshot('backup-warning-stale');
});

test('notes deleted on another device: the banner, and "Dismiss" hides it', { skip }, async (t) => {
  const session = await openPreview(t, 'mass');
  const { page } = session;
  await page.waitForFunction(() => !document.querySelector('.backup-banner').hidden);
  assert.equal(await page.textContent('.backup-banner-text'), '143 notes were deleted on iPhone.');
  const buttons = await page.$$eval('.backup-banner button:not([hidden])', (list) => list.map((b) => b.textContent));
  assert.deepEqual(buttons, ['Restore all', 'Dismiss']);
  await session.screenshot('backup-banner-mass');
  await page.click('.backup-banner button.secondary');
  await page.waitForFunction(() => document.querySelector('.backup-banner').hidden);
});

test('the offer opens once in the preview\'s offer state', { skip }, async (t) => {
  const session = await openPreview(t, 'offer');
  const { page } = session;
  await page.waitForSelector('.modal-title');
  assert.equal(await page.textContent('.modal-title'), 'Back up your notes every day?');
  await page.clock.runFor(900000);
  assert.equal(await page.$$eval('.modal-overlay', (list) => list.length), 1);
  await page.click('.modal-actions .btn.secondary');
  await page.waitForFunction(() => !document.querySelector('.modal-overlay'));
});
