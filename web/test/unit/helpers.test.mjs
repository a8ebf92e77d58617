// The unit-test helpers themselves: each test's window and module instances are its own, and the
// mock timers drive the window's timers and Date.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { openWindow, useFakeTimers } from './support/dom.mjs';

test('every window has fresh modules and its own storage', async (t) => {
  let first;
  await t.test('first window', async (t) => {
    const env = await openWindow(t, { localStorage: { 'orvik.lang': 'ro' } });
    const { markStarted } = await env.importModule('core/pageStart.js');
    markStarted('main');
    assert.equal(document.documentElement.getAttribute('data-started'), 'main');
    markStarted('again');
    assert.equal(localStorage.getItem('orvik.lang'), 'ro');
    first = markStarted;
  });
  await t.test('second window', async (t) => {
    const env = await openWindow(t);
    assert.equal(localStorage.getItem('orvik.lang'), null);
    assert.equal(document.documentElement.hasAttribute('data-started'), false);
    const { markStarted } = await env.importModule('core/pageStart.js');
    assert.notEqual(markStarted, first, 'a new instance of the module');
    markStarted('main');
    assert.equal(env.document.documentElement.getAttribute('data-started'), 'main');
  });
  assert.equal(globalThis.document, undefined, 'the globals are restored after each test');
});

test('media queries, stand-ins and mock timers', async (t) => {
  const env = await openWindow(t, { width: 800 });
  const timers = useFakeTimers(t, { now: Date.UTC(2026, 0, 2) });
  const dark = matchMedia('(prefers-color-scheme: dark)');
  const seen = [];
  dark.addEventListener('change', (e) => seen.push(e.matches));
  env.media.setColorScheme('dark');
  assert.deepEqual(seen, [true]);
  assert.equal(matchMedia('(max-width: 899px)').matches, true);
  env.resizeWindow(1000);
  assert.equal(matchMedia('(max-width: 899px)').matches, false);

  const sizes = [];
  const observer = new ResizeObserver((entries) => sizes.push(entries[0].contentRect.width));
  const box = document.createElement('div');
  observer.observe(box);
  env.resizeObserved(box, { width: 320, height: 10 });
  assert.deepEqual(sizes, [320]);

  let heights = [];
  visualViewport.addEventListener('resize', () => heights.push(visualViewport.height));
  env.setViewport({ height: 500 });
  assert.deepEqual(heights, [500]);

  const fired = [];
  window.setTimeout(() => fired.push(new Date().toISOString()), 400);
  requestAnimationFrame(() => fired.push('frame'));
  timers.tick(16);
  assert.deepEqual(fired, ['frame']);
  timers.tick(384);
  assert.deepEqual(fired, ['frame', '2026-01-02T00:00:00.400Z']);
});
