// The virtual list in jsdom: a scroller whose size and scroll position the test sets (jsdom lays
// nothing out), mock timers for the frame-or-150 ms pass.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { openWindow, useFakeTimers } from './support/dom.mjs';

// A scroller of the given client size whose scrollTop is kept as set (no clamping).
function fakeScroller(document, { width = 300, height = 200 } = {}) {
  const el = document.createElement('div');
  let top = 0;
  Object.defineProperty(el, 'scrollTop', { get: () => top, set: (v) => { top = Number(v); el.dispatchEvent(new window.Event('scroll')); } });
  Object.defineProperty(el, 'clientHeight', { get: () => height, configurable: true });
  Object.defineProperty(el, 'clientWidth', { get: () => width, configurable: true });
  el.resize = (w, h) => { width = w; height = h; };
  document.body.append(el);
  return el;
}

async function setup(t, options = {}) {
  const env = await openWindow(t);
  const timers = useFakeTimers(t);
  const { VirtualList } = await env.importModule('library/virtualList.js');
  const scroller = fakeScroller(env.document, options);
  const ranges = [];
  const heights = { calls: 0, of: options.rowHeight || (() => 20) };
  const list = new VirtualList(scroller, {
    rowHeight: (i) => { heights.calls++; return heights.of(i); },
    render: (i, el) => { el.textContent = `row ${i}`; },
    rowClass: 'r',
    overscan: 2,
    onRange: (first, end) => ranges.push([first, end]),
  });
  const present = () => [...scroller.querySelectorAll('.vrow')].map((el) => Number(el.dataset.index)).sort((a, b) => a - b);
  return { env, timers, list, scroller, ranges, heights, present };
}

test('no rows: nothing shown, topIndex -1, no range reported', async (t) => {
  const { list, timers, ranges, present, scroller } = await setup(t);
  list.setCount(0);
  timers.tick(200);
  assert.equal(list.topIndex(), -1);
  assert.deepEqual(present(), []);
  assert.deepEqual(ranges, []);
  assert.equal(scroller.querySelector('.vlist-spacer').style.height, '0px');
});

test('only the rows near the view exist, placed by transform', async (t) => {
  const { list, timers, ranges, present, scroller } = await setup(t);
  list.setCount(1000);
  timers.tick(16);
  // 200 px view of 20 px rows: rows 0..10 visible, 2 of overscan after.
  assert.deepEqual(present(), [...Array(13).keys()]);
  assert.deepEqual(ranges.at(-1), [0, 13]);
  scroller.scrollTop = 5000;
  timers.tick(16);
  assert.deepEqual(present(), [...Array(15).keys()].map((k) => 248 + k));
  const row = scroller.querySelector('[data-index="250"]');
  assert.equal(row.style.transform, 'translateY(5000px)');
  assert.equal(row.style.height, '20px');
  assert.equal(row.className, 'vrow r');
  assert.equal(scroller.querySelector('.vlist-spacer').style.height, '20000px');
  assert.equal(list.topIndex(), 250);
});

test('a throttled window (no animation frames) still updates within 150 ms of a scroll', async (t) => {
  const { env, list, timers, present, scroller } = await setup(t);
  list.setCount(1000);
  timers.tick(16);
  env.window.requestAnimationFrame = () => 1;
  globalThis.requestAnimationFrame = () => 1;
  scroller.scrollTop = 2000;
  timers.tick(149);
  assert.equal(present()[0], 0);
  timers.tick(1);
  assert.equal(present()[0], 98);
});

test('the top row stays put when the count grows or heights change while scrolled', async (t) => {
  let tall = false;
  const { list, timers, scroller } = await setup(t, { rowHeight: (i) => (tall && i % 2 === 0 ? 50 : 20) });
  list.setCount(100);
  timers.tick(16);
  scroller.scrollTop = 1010; // 10 px into row 50
  list.setCount(400);
  timers.tick(16);
  assert.equal(list.topIndex(), 50);
  assert.equal(scroller.scrollTop - list.offsetOf(50), 10);
  tall = true;
  list.refresh();
  timers.tick(16);
  assert.equal(list.topIndex(), 50);
  assert.equal(list.offsetOf(50), 25 * 50 + 25 * 20);
  assert.equal(scroller.scrollTop, list.offsetOf(50) + 10);
  assert.equal(list.offsetOf(400), 200 * 50 + 200 * 20);
  assert.equal(list.offsetOf(9999), list.offsetOf(400));
});

test('scrollToIndex scrolls the least', async (t) => {
  const { list, timers, scroller } = await setup(t);
  list.setCount(100);
  timers.tick(16);
  const cases = [
    ['fully visible', 400, 22, 400],
    ['above the view: to the top edge', 400, 5, 100],
    ['below the view: bottom to the bottom edge', 400, 40, 41 * 20 - 200],
    ['outside the rows: ignored', 400, 100, 400],
    ['negative: ignored', 400, -1, 400],
  ];
  for (const [name, from, index, expected] of cases) {
    scroller.scrollTop = from;
    list.scrollToIndex(index);
    assert.equal(scroller.scrollTop, expected, name);
  }
});

test('a width change measures every row again; a height change does not', async (t) => {
  const { env, list, timers, heights, scroller, present } = await setup(t);
  list.setCount(50);
  timers.tick(16);
  env.resizeObserved(scroller, { width: 300, height: 200 });
  timers.tick(16);
  heights.calls = 0;
  scroller.resize(300, 400);
  env.resizeObserved(scroller, { width: 300, height: 400 });
  timers.tick(16);
  assert.equal(heights.calls, 0);
  assert.equal(present().at(-1), 22, 'the taller view shows more rows');
  scroller.resize(280, 400);
  env.resizeObserved(scroller, { width: 280, height: 400 });
  timers.tick(16);
  assert.equal(heights.calls, 50);
});

test('refreshIndex fills one present row at once; flush runs the pending pass', async (t) => {
  const { list, scroller } = await setup(t);
  list.setCount(10);
  list.flush();
  const row = scroller.querySelector('[data-index="3"]');
  row.textContent = 'stale';
  list.refreshIndex(3);
  assert.equal(row.textContent, 'row 3');
  list.refreshIndex(500);
  assert.equal(list.rowElement(3), row);
  assert.equal(list.getCount(), 10);
});

// A list whose rows say their drawn height in data-h (jsdom lays nothing out, so the bounding box
// of a row is read from there).
async function measuredSetup(t, drawn, { estimate = 40, loaded = () => true } = {}) {
  const env = await openWindow(t);
  const timers = useFakeTimers(t);
  const proto = env.window.Element.prototype;
  const real = proto.getBoundingClientRect;
  proto.getBoundingClientRect = function box() {
    return this.dataset && this.dataset.h !== undefined ? { top: 0, left: 0, width: 300, height: Number(this.dataset.h) } : real.call(this);
  };
  const { VirtualList } = await env.importModule('library/virtualList.js');
  const scroller = fakeScroller(env.document);
  const list = new VirtualList(scroller, {
    rowHeight: () => estimate,
    rowKey: (i) => (loaded(i) ? `note-${i}` : null),
    render: (i, el) => {
      if (loaded(i)) el.dataset.h = String(drawn(i));
      else delete el.dataset.h;
    },
    overscan: 2,
  });
  const into = () => scroller.scrollTop - list.offsetOf(list.topIndex());
  return { env, timers, list, scroller, into };
}

test('measured rows take their drawn height; the top row stays put while rows around it are measured', async (t) => {
  const heights = new Map();
  const drawn = (i) => heights.get(i) ?? (i % 3 === 0 ? 16 : 40);
  const { env, timers, list, scroller, into } = await measuredSetup(t, drawn, { loaded: (i) => i < 200 });
  list.setCount(300);
  timers.tick(16);
  // The short rows that were drawn count with their own height; the rows below keep the estimate.
  const sum = (from, to) => Array.from({ length: to - from }, (_, k) => drawn(from + k)).reduce((a, b) => a + b, 0);
  const present = [...scroller.querySelectorAll('.vrow')].map((el) => Number(el.dataset.index));
  const last = present.at(-1);
  assert.equal(list.offsetOf(last + 1), sum(0, last + 1));
  assert.equal(list.offsetOf(last + 2), sum(0, last + 1) + 40, 'a row not drawn yet takes the estimate');
  assert.ok(list.offsetOf(last + 1) < 200 + 3 * 40, 'the shorter rows brought more rows into the view');
  assert.equal(scroller.querySelector('[data-index="0"]').style.height, '16px', 'a measured row is as tall as it is drawn');

  // Far down, then back up: rows measured above the top row never move it.
  scroller.scrollTop = list.offsetOf(150) + 7;
  timers.tick(16);
  assert.deepEqual([list.topIndex(), into()], [150, 7]);
  scroller.scrollTop = list.offsetOf(121) + 30;
  timers.tick(16);
  assert.deepEqual([list.topIndex(), into()], [121, 30]);
  // A drawn row above the top that grows (its note changed) moves the rows, not the view.
  heights.set(119, 90);
  list.rerender();
  timers.tick(16);
  assert.deepEqual([list.topIndex(), into()], [121, 30]);
  assert.equal(list.offsetOf(120) - list.offsetOf(119), 90);

  // Rows that are not loaded get the estimate's height in the page.
  scroller.scrollTop = list.offsetOf(250);
  timers.tick(16);
  assert.equal(scroller.querySelector('[data-index="250"]').style.height, '40px');

  // A new width forgets the heights: every row not drawn again is back to the estimate.
  scroller.resize(200, 200);
  env.resizeObserved(scroller, { width: 200, height: 200 });
  timers.tick(16);
  assert.equal(list.offsetOf(10), 400);
});

// A row not drawn yet stands at the estimate (40) until the pass that first draws it measures it.
// Put at the top with part of it above the view, it stays the top row: its top edge stays while
// that leaves some of it in the view, else its bottom edge, and when even that would show the row
// above it its top goes to the top of the view.
test('a top row measured late keeps its top edge, else its bottom edge, else its top goes to the top of the view', async (t) => {
  const cases = [
    // [what, drawn height, px of it above the view, px of it above the view once measured]
    ['shorter, still in the view by its top edge', 30, 12, 12],
    ['taller', 70, 25, 25],
    ['shorter than the part above: bottom edge stays', 30, 35, 25],
    ['shorter than the part shown: top to the top of the view', 10, 20, 0],
    ['as tall as the part above: top to the top of the view', 20, 20, 0],
  ];
  const heights = new Map(cases.map(([, height], k) => [100 + 20 * k, height]));
  const { timers, list, scroller, into } = await measuredSetup(t, (i) => heights.get(i) ?? 40);
  list.setCount(300);
  timers.tick(16);
  for (const [k, [what, , above, after]] of cases.entries()) {
    const row = 100 + 20 * k;
    scroller.scrollTop = list.offsetOf(row) + above;
    timers.tick(16);
    assert.deepEqual([list.topIndex(), into()], [row, after], what);
  }
});

test('rows the owner makes: made once, made again after redraw, in the page in their order', async (t) => {
  const env = await openWindow(t);
  const timers = useFakeTimers(t);
  const { VirtualList } = await env.importModule('library/virtualList.js');
  const scroller = fakeScroller(env.document);
  const made = [];
  const list = new VirtualList(scroller, {
    rowHeight: () => 20,
    create: (i) => {
      made.push(i);
      const el = env.document.createElement('div');
      el.className = 'vrow mine';
      el.textContent = `made ${i}`;
      return el;
    },
    overscan: 2,
  });
  const order = () => [...scroller.querySelectorAll('.vrow')].map((el) => Number(el.dataset.index));
  list.setCount(100);
  timers.tick(16);
  assert.deepEqual(made, [...Array(13).keys()]);
  assert.equal(scroller.querySelector('[data-index="4"]').className, 'vrow mine');
  scroller.scrollTop = 400;
  timers.tick(16);
  scroller.scrollTop = 300;
  timers.tick(16);
  // Rows 13..17 came in above the rows of the earlier place: they stand before them.
  assert.deepEqual(order(), [...Array(15).keys()].map((k) => 13 + k));
  made.length = 0;
  list.rerender();
  timers.tick(16);
  assert.deepEqual(made, [], 'a pass keeps the rows it has');
  list.redraw();
  list.flush();
  assert.deepEqual(made, order());
  assert.deepEqual(order(), [...Array(15).keys()].map((k) => 13 + k));
  list.dispose();
  scroller.scrollTop = 1000;
  timers.tick(200);
  assert.equal(order()[0], 13, 'a disposed list no longer follows the scroller');
});
