// The PDF viewer's pure parts (editor/pdfjsSetup.js, editor/pdfInline.js) in jsdom: the scoped
// style sheet and the zoom rule.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { openWindow } from './support/dom.mjs';

test('scoped style sheet: :root, html and body, selector lists, nesting with and without &, @media kept', async (t) => {
  const env = await openWindow(t);
  const { scopeCss, splitSelectors } = await env.importModule('editor/pdfjsSetup.js');
  assert.deepEqual(splitSelectors('a, :is(b, c) d, [data-x="1,2"], e'), ['a', ':is(b, c) d', '[data-x="1,2"]', 'e']);
  const { css, root } = scopeCss(`
    /* a comment { with braces } */
    :root { --outline-width: 2px; --freetext-padding: 2px }
    :root[dir=rtl] { --x: 1 }
    html, body { margin: 0 }
    html .a { color: red }
    .textLayer, .annotationLayer:not(.x, .y) { position: absolute }
    .page {
      color: blue;
      & .canvas { inset: 0 }
      &.loading { opacity: .5 }
      .inner { top: 0 }
      @media (forced-colors: active) { border: 1px solid; }
    }
    .a, .b { & > .c { left: 0 } }
    .q::after { content: "{ not a block }" }
    @media print { .page { display: none } }
    @keyframes spin { from { rotate: 0 } to { rotate: 360deg } }
  `);
  assert.deepEqual(root, { '--outline-width': '2px', '--freetext-padding': '2px' });
  assert.deepEqual(css.split('\n').map((line) => line.trim()).filter(Boolean), [
    '.pdfi { --outline-width: 2px; --freetext-padding: 2px; }',
    '.pdfi[dir=rtl] { --x: 1; }',
    '.pdfi, .pdfi { margin: 0; }',
    '.pdfi .a { color: red; }',
    '.pdfi .textLayer, .pdfi .annotationLayer:not(.x, .y) { position: absolute; }',
    '.pdfi .page { color: blue; }',
    '.pdfi .page .canvas { inset: 0; }',
    '.pdfi .page.loading { opacity: .5; }',
    '.pdfi .page .inner { top: 0; }',
    '@media (forced-colors: active) {',
    '.pdfi .page { border: 1px solid; }',
    '}',
    ':is(.pdfi .a, .pdfi .b) > .c { left: 0; }',
    '.pdfi .q::after { content: "{ not a block }"; }',
    '@media print {',
    '.pdfi .page { display: none; }',
    '}',
    '@keyframes spin {from {rotate: 0;} to {rotate: 360deg;}}',
  ]);
});

test('zoom: steps stay between 0.3 and 5; pinch and wheel changes under 2 % do nothing', async (t) => {
  const env = await openWindow(t);
  const { clampScale, zoomTarget } = await env.importModule('editor/pdfInline.js');
  assert.equal(clampScale(0.2), 0.3);
  assert.equal(clampScale(7), 5);
  let scale = 1;
  for (let i = 0; i < 20; i += 1) scale = clampScale(scale / 1.2);
  assert.equal(scale, 0.3);
  assert.equal(zoomTarget(0.305, 0.29), null);
  assert.equal(zoomTarget(1, 1.015), null);
  assert.equal(zoomTarget(1, 1.03), 1.03);
  assert.equal(zoomTarget(4.95, 6), null);
  assert.equal(zoomTarget(4.8, 6), 5);
});
