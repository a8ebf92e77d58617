// Reading positions in web storage: a note scrolled back to the top has no entry, and the 501st
// entry drops the oldest.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { openWindow } from './support/dom.mjs';

test('reading positions: top removes the entry, more than 500 drop the oldest', async (t) => {
  const env = await openWindow(t);
  const { recordPosition, readPositions, savePosition, SCROLL_KEY } = await env.importModule('editor/readingPositions.js');
  const entries = {};
  for (let i = 0; i < 500; i++) entries[`n${i}`] = { pos: 1, dy: 0, top: 100, at: 1000 + i };
  env.window.localStorage.setItem(SCROLL_KEY, JSON.stringify(entries));
  savePosition('fresh', { pos: 3, dy: 4, top: 200, at: 5000 });
  const kept = readPositions();
  assert.equal(Object.keys(kept).length, 500);
  assert.equal(kept.n0, undefined, 'the oldest entry goes');
  assert.deepEqual(kept.fresh, { pos: 3, dy: 4, top: 200, at: 5000 });

  const area = env.window.document.createElement('div');
  env.window.document.body.append(area);
  area.getClientRects = () => [{}];
  area.scrollTop = 2;
  recordPosition('fresh', area, null);
  assert.equal(readPositions().fresh, undefined, 'a scroll offset of 2 pixels or less removes the entry');
});
