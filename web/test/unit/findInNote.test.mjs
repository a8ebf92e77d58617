// Find in note in jsdom: the folded index of a document, the matches, the drawing window and the
// bar's count, on real editors with the note schema.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { openWindow, useFakeTimers } from './support/dom.mjs';

const para = (...content) => ({ type: 'paragraph', content });
const text = (value) => ({ type: 'text', text: value });
const docOf = (...blocks) => ({ type: 'doc', content: blocks });

async function findWith(t, doc) {
  const env = await openWindow(t);
  const { Editor } = await import('@tiptap/core');
  const { docExtensions } = await env.importModule('document/schema.js');
  const finder = await env.importModule('editor/findInNote.js');
  const area = env.window.document.createElement('div');
  const host = env.window.document.createElement('div');
  area.append(host);
  env.window.document.body.append(area);
  let editor = null;
  const find = finder.createFindInNote({ editor: () => editor, area });
  area.before(find.bar);
  editor = new Editor({ element: host, extensions: [...docExtensions(), find.extension], content: doc });
  const hits = () => [...host.querySelectorAll('.find-hit')];
  return { env, finder, find, editor, hits };
}

test('the fold: capital yo finds small ye, plain letters find accented ones, one letter thrice', async (t) => {
  const { finder, editor } = await findWith(t, docOf(para(text('Ёлка и елка; Crème brûlée; aaa'))));
  const index = finder.buildFindIndex(editor.state.doc);
  const cases = [
    ['ЁЛКА', 2],
    ['creme brulee', 1],
    ['CRÈME', 1],
    ['a', 3 + 0],
    ['aa', 1],
    ['', 0],
    ['line\nfeed', 0],
  ];
  for (const [query, count] of cases) {
    assert.equal(finder.findMatches(index, query).length, count, query);
  }
  // NFD input (e + combining grave) is put in NFC before folding.
  assert.equal(finder.findMatches(index, 'Cre\u0300me').length, 1);
  const [first] = finder.findMatches(index, 'елка');
  assert.equal(editor.state.doc.textBetween(first.from, first.to), 'Ёлка');
});

test('positions after an inline picture and a line break map back to the document', async (t) => {
  const picture = { type: 'image', attrs: { src: 'data:image/png;base64,AAAA' } };
  const { finder, editor } = await findWith(t, docOf(
    para(text('one')),
    para(text('ab'), picture, text('cd'), { type: 'hardBreak' }, text('cd')),
  ));
  const index = finder.buildFindIndex(editor.state.doc);
  assert.equal(index.text, 'one\nab\uFFFCcd\ncd');
  const matches = finder.findMatches(index, 'cd');
  assert.equal(matches.length, 2);
  for (const match of matches) assert.equal(editor.state.doc.textBetween(match.from, match.to), 'cd');
  assert.equal(finder.findMatches(index, 'b\uFFFCc').length, 1, 'the picture takes exactly one position');
  assert.equal(finder.findMatches(index, 'cd\ncd').length, 0, 'a query across a line finds nothing');
});

test('the bar counts, moves, wraps, and says "No matches"', async (t) => {
  const timers = useFakeTimers(t);
  const { find, editor, hits } = await findWith(t, docOf(para(text('cat dog cat')), para(text('Cat'))));
  find.open();
  assert.equal(find.isOpen(), true);
  find.field.value = 'cat';
  find.field.dispatchEvent(new find.field.ownerDocument.defaultView.Event('input'));
  assert.equal(hits().length, 0, 'the search waits for more typing');
  timers.tick(120);
  const count = () => find.bar.querySelector('.find-count');
  assert.equal(count().textContent, '1 of 3');
  assert.equal(hits().length, 3);
  assert.equal(find.bar.querySelectorAll('.find-current').length, 0);
  assert.equal(editor.view.dom.querySelectorAll('.find-current').length, 1);
  const next = find.bar.querySelector('.find-next');
  next.click();
  assert.equal(count().textContent, '2 of 3');
  next.click();
  next.click();
  assert.equal(count().textContent, '1 of 3', 'wraps at the end');
  find.bar.querySelector('.find-prev').click();
  assert.equal(count().textContent, '3 of 3', 'wraps at the start');

  editor.commands.insertContentAt(1, 'cat ');
  timers.tick(120);
  assert.match(count().textContent, / of 4$/, 'a change of the text searches again');

  next.click();
  const place = count().textContent;
  find.refresh(true);
  assert.equal(count().textContent, place, 'the same note opened again keeps the current match');
  find.refresh(false);
  assert.match(count().textContent, /^1 of /, 'another note is searched from its start');

  // Enter while typing has not settled only runs the search; the next button also moves.
  const { Event, KeyboardEvent } = find.field.ownerDocument.defaultView;
  find.field.dispatchEvent(new Event('input'));
  find.field.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter' }));
  const searched = Number(count().textContent.split(' ')[0]);
  find.field.dispatchEvent(new Event('input'));
  next.click();
  assert.equal(count().textContent, `${(searched % 4) + 1} of 4`);

  find.field.value = 'zebra';
  find.field.dispatchEvent(new find.field.ownerDocument.defaultView.Event('input'));
  timers.tick(120);
  assert.equal(count().textContent, 'No matches');
  assert.ok(count().classList.contains('none'));
  assert.equal(next.disabled, true);

  find.close();
  assert.equal(find.bar.hidden, true);
  assert.equal(hits().length, 0);
  assert.equal(find.has('dog'), true);
  assert.equal(find.has('DOG'), true);
  assert.equal(find.has('bird'), false);
});

test('50000 matches: all counted, at most 1999 drawn plus the current one', async (t) => {
  const lines = [];
  for (let i = 0; i < 500; i++) lines.push(para(text('x '.repeat(100))));
  const { find, hits } = await findWith(t, docOf(...lines));
  find.show('x');
  assert.equal(find.state.matches.length, 50000);
  assert.equal(find.bar.querySelector('.find-count').textContent, '1 of 50,000');
  assert.ok(hits().length <= 2000, `${hits().length} drawn`);
  assert.ok(hits().length >= 1999);

  const { decoratedRange, DRAW_LIMIT } = await import('../../src/editor/findInNote.js');
  const matches = Array.from({ length: 50000 }, (_, i) => ({ from: i * 2 + 1, to: i * 2 + 2 }));
  const [start, end] = decoratedRange(matches, 60000, 60400);
  assert.equal(end - start, DRAW_LIMIT);
  assert.ok(matches[start].from < 60000 && matches[end - 1].from > 60400, 'the window is centred on the visible part');
  assert.deepEqual(decoratedRange(matches.slice(0, 100), 0, 50), [0, 100]);
});
