// The folded tag strip's line (editor/tagStrip.js) in jsdom: the count with the English plural,
// the first tag's name, and the line for a note without tags.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { openWindow } from './support/dom.mjs';

test('foldedLabel: count, plural and first name; no tags', async (t) => {
  const env = await openWindow(t);
  const { foldedLabel } = await env.importModule('editor/tagStrip.js');
  for (const [names, line] of [
    [[], '▲ No tags'],
    [['', null], '▲ No tags'],
    [['boiler'], '▲ 1 tag · boiler'],
    [['home', 'boiler', 'bills'], '▲ 3 tags · home'],
    [Array.from({ length: 1200 }, (_, i) => `t${i}`), '▲ 1,200 tags · t0'],
  ]) assert.equal(foldedLabel(names), line, JSON.stringify(names).slice(0, 40));
});
