// The Storage section in Chromium under the production policy, against the preview back end: the
// ORVIK Sync demo with its device panel and QR code, the iCloud demo, and the camera scanner with
// Chromium's fake camera (its overlay, and no live track after Cancel).
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { chromiumMissing, startPageHarness } from './support/browser.mjs';

const skip = chromiumMissing() || false;
const harness = skip ? null : await startPageHarness({
  fixtures: { storage: 'fixtures/storageSection.js' },
  browserArgs: ['--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream'],
});

async function open(t, query) {
  const session = await harness.open(t, { path: `/fixtures/storage/?${query}` });
  await session.page.waitForSelector('#app[data-ready="yes"]', { state: 'attached' });
  await session.page.waitForFunction(() => /No sync conflicts|sync conflicts/.test(document.querySelector('.storage-conflicts')?.textContent || ''));
  return session;
}

test('ORVIK Sync demo: the device list with "main", the QR code, and the scan button where a camera is found', { skip }, async (t) => {
  const session = await open(t, 'demo=manual&osync=1');
  const { page } = session;
  await page.waitForSelector('.osync-qr-code');
  const rows = await page.$$eval('.osync-device', (list) => list.map((r) => [r.querySelector('.osync-name').textContent, Boolean(r.querySelector('.osync-main'))]));
  assert.deepEqual(rows, [['This device', true], ['MacBook Air', false], ['iPhone', false]]);
  assert.equal(await page.$eval('.storage-section select', (s) => s.value), 'orvik');
  await page.waitForSelector('.osync-scan:not([hidden])');
  const natural = await page.$eval('.osync-qr-code', (img) => img.complete && img.naturalWidth > 0);
  assert.equal(natural, true, 'the QR picture loads under the policy');
  await page.$eval('.osync-panel', (panel) => panel.scrollIntoView());
  await session.screenshot('storage-osync');
});

test('iCloud demo: the iCloud choice and its notice', { skip }, async (t) => {
  const session = await open(t, 'demo=manual&icloud=1');
  const { page } = session;
  const options = await page.$$eval('.storage-section select:first-of-type option', (list) => list.map((o) => o.textContent));
  assert.ok(options.includes('iCloud'), JSON.stringify(options));
  assert.match(await page.textContent('.storage-icloud'), /^This vault syncs through iCloud/);
  await session.screenshot('storage-icloud');
});

test('the camera scanner shows its overlay and leaves no live track after Cancel', { skip }, async (t) => {
  const session = await open(t, 'demo=manual&setup=1');
  const { page } = session;
  await page.evaluate(() => window.probe.scan());
  await page.waitForSelector('.qr-scan-overlay video');
  await page.waitForFunction(() => window.probe.keepTracks() > 0 && window.probe.liveTracks() > 0);
  assert.equal(await page.textContent('.qr-scan-line'), 'Point the camera at the QR code of the other device');
  await session.screenshot('storage-qr-scanner');
  await page.click('.qr-scan-cancel');
  assert.equal(await page.evaluate(() => window.probe.cancelled()), true);
  assert.equal(await page.$('.qr-scan-overlay'), null);
  assert.equal(await page.evaluate(() => window.probe.liveTracks()), 0);
});
