// The window's file drop in Chromium under the fake shell: the shell's drag events with paths
// become one `files` request, a drop without paths publishes nothing, and a burst of `open-files`
// events is taken once, 400 ms after the last.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { chromiumMissing, startPageHarness } from './support/browser.mjs';

const skip = chromiumMissing() || false;
const harness = skip ? null : await startPageHarness({ fixtures: { windowDrop: 'fixtures/windowDrop.js' } });

const takes = async (session) => (await session.shell.calls()).filter((c) => c.cmd === 'open_files_take').length;

test('drag events: the highlight follows enter and leave; paths are published once, a drop of text alone publishes nothing', { skip }, async (t) => {
  const session = await harness.open(t, { path: '/fixtures/windowDrop/', shell: { answers: { open_files_take: [] } } });
  const { page } = session;
  await page.waitForFunction(() => window.dropProbe);
  await page.waitForFunction(() => window.__fakeShell.listenerCount('vessa://drag-drop') === 1);
  await session.shell.emit('vessa://drag-enter', { paths: ['/home/u/a.pdf'] });
  assert.equal(await page.evaluate(() => window.dropProbe.highlighted()), true);
  await session.shell.emit('vessa://drag-leave', {});
  assert.equal(await page.evaluate(() => window.dropProbe.highlighted()), false);
  await session.shell.emit('vessa://drag-over', { paths: [] });
  await session.shell.emit('vessa://drag-drop', { paths: [] });
  assert.equal(await page.evaluate(() => window.dropProbe.highlighted()), false);
  assert.deepEqual(await page.evaluate(() => window.dropProbe.files()), []);
  await session.shell.emit('vessa://drag-over', { paths: ['/home/u/a b.pdf', '/home/u/c.md'] });
  await session.shell.emit('vessa://drag-drop', { paths: ['/home/u/a b.pdf', '/home/u/c.md'] });
  assert.deepEqual(await page.evaluate(() => window.dropProbe.files()), [['/home/u/a b.pdf', '/home/u/c.md']]);
  assert.equal(await page.evaluate(() => window.dropProbe.highlighted()), false);
});

test('open-files: files waiting at start are taken; five events within 300 ms give one take 400 ms after the last', { skip }, async (t) => {
  const session = await harness.open(t, { path: '/fixtures/windowDrop/', clock: true, shell: { answers: { open_files_take: ['/home/u/early.txt'] } } });
  const { page } = session;
  await page.waitForFunction(() => window.dropProbe && window.__fakeShell.listenerCount('open-files') === 1);
  await page.clock.runFor(10);
  assert.deepEqual(await page.evaluate(() => window.dropProbe.files()), [['/home/u/early.txt']]);
  assert.equal(await takes(session), 1);
  await session.shell.answer('open_files_take', ['/home/u/1.pdf', '/home/u/2.pdf']);
  for (let i = 0; i < 5; i++) {
    await session.shell.emit('open-files', null);
    await page.clock.runFor(70);
  }
  await page.clock.runFor(399 - 70);
  assert.equal(await takes(session), 1);
  await page.clock.runFor(2);
  assert.equal(await takes(session), 2);
  await page.clock.runFor(1000);
  assert.equal(await takes(session), 2);
  assert.deepEqual(await page.evaluate(() => window.dropProbe.files()), [['/home/u/early.txt'], ['/home/u/1.pdf', '/home/u/2.pdf']]);
});
