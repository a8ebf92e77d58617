// The header's warnings and the banner above the list in the preview's own states (the page and its
// in-page back end as a browser shows them), under the production policy.
//
// The backup check comes 12 s after the start, so these pages run on Playwright's clock. The clock
// pauses once the page has loaded, and every preview answer arrives after a short timer (the
// preview's stand-in for the back end's latency): the boot, waiting for its first answers, would
// never build the window. The clock is therefore moved in small steps until the page shows what the
// test waits for.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { chromiumMissing, startPageHarness } from './support/browser.mjs';

const skip = chromiumMissing() || false;
const harness = skip ? null : await startPageHarness({});

const STEP_MS = 50;
const CLOCK_LIMIT_MS = 120000;

// Moves the page's clock until check() holds in the page (bounded in the page's own time).
async function runClockUntil(page, check, arg) {
  for (let spent = 0; spent <= CLOCK_LIMIT_MS; spent += STEP_MS) {
    if (await page.evaluate(check, arg)) return;
    await page.clock.runFor(STEP_MS);
  }
  throw new Error(`the page never showed what was awaited: ${check}`);
}

async function openPreview(t, query) {
  const session = await harness.open(t, { path: `/index.html?${query}`, clock: true });
  await runClockUntil(session.page, () => Boolean(document.querySelector('header.header .backup-warn')));
  return session;
}

test('?backup=stale: the header warning with its days and the way to Settings → Storage', { skip }, async (t) => {
  const session = await openPreview(t, 'demo=manual&backup=stale');
  const { page } = session;
  await page.clock.runFor(12000);
  await runClockUntil(page, () => !document.querySelector('.backup-warn').hidden);
  assert.equal(await page.textContent('.backup-warn'), '⚠ No backup for 3 days');
  assert.match(await page.getAttribute('.backup-warn', 'title'), /Click to open Settings → Storage$/);
  await session.screenshot('preview-backup-stale');
});

test('?backup=mass: the banner with "Restore all" and "Dismiss"; Dismiss hides it', { skip }, async (t) => {
  const session = await openPreview(t, 'demo=manual&backup=mass');
  const { page } = session;
  await page.clock.runFor(12000);
  await runClockUntil(page, () => document.querySelector('.backup-banner') && !document.querySelector('.backup-banner').hidden);
  assert.equal(await page.textContent('.backup-banner-text'), '143 notes were deleted on iPhone.');
  const buttons = await page.$$eval('.backup-banner button:not([hidden])', (list) => list.map((b) => b.textContent));
  assert.deepEqual(buttons, ['Restore all', 'Dismiss']);
  await session.screenshot('preview-backup-mass');
  await page.click('.backup-banner button:text("Dismiss")');
  await runClockUntil(page, () => document.querySelector('.backup-banner').hidden);
});

test('?osync=1&osyncsim=errors: the header item of files not received opens their window', { skip }, async (t) => {
  const session = await harness.open(t, { path: '/index.html?demo=manual&osync=1&osyncsim=errors' });
  const { page } = session;
  await page.waitForFunction(() => document.querySelector('.server-sync')?.firstChild?.textContent === '⚠ ORVIK Sync: 2 files not received');
  assert.equal(await page.getAttribute('.server-sync .sync-hide', 'title'), 'Hide');
  await session.screenshot('preview-device-sync-errors');
  await page.click('.server-sync');
  await page.waitForSelector('.modal .files-not-received');
  assert.equal(await page.textContent('.modal-title'), 'Files not received');
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => !document.querySelector('.modal-overlay'));
});
