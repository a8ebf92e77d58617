// The toolbar's stored highlight slots, Copy Style / Paste Style, the link prompt and the pop-up
// placement, in jsdom on real editors with the note schema.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { openWindow } from './support/dom.mjs';

const text = (value, marks) => (marks ? { type: 'text', text: value, marks } : { type: 'text', text: value });
const para = (value) => ({ type: 'paragraph', content: [text(value)] });

async function editorWith(t, content, options = {}) {
  const env = await openWindow(t, options);
  const { Editor } = await import('@tiptap/core');
  const { docExtensions } = await env.importModule('document/schema.js');
  const host = env.window.document.createElement('div');
  env.window.document.body.append(host);
  const editor = new Editor({ element: host, extensions: docExtensions(), content: { type: 'doc', content } });
  return { env, editor };
}

test('highlight slots: defaults, a stored array of three, two names ignored, unknown names per slot', async (t) => {
  const env = await openWindow(t);
  const { readSlots } = await env.importModule('editor/toolbarStyle.js');
  const cases = [
    [null, ['yellow', 'green', 'red']],
    ['["purple","blue","gray"]', ['purple', 'blue', 'gray']],
    ['["purple","blue"]', ['yellow', 'green', 'red']],
    ['["purple","magenta","gray"]', ['purple', 'green', 'gray']],
    ['not json', ['yellow', 'green', 'red']],
    ['{"a":1}', ['yellow', 'green', 'red']],
  ];
  for (const [stored, expected] of cases) assert.deepEqual(readSlots(stored), expected, String(stored));

  const env2 = await openWindow(t, { localStorage: { 't4vlen.toolbar.highlights': '["lime","orange","sky"]' } });
  const style = await env2.importModule('editor/toolbarStyle.js');
  assert.deepEqual(style.loadSlots(), ['lime', 'orange', 'sky']);
  style.saveSlots(['pink', 'orange', 'sky']);
  assert.equal(env2.window.localStorage.getItem('t4vlen.toolbar.highlights'), '["pink","orange","sky"]');
});

test('Paste Style from a heading: part of a paragraph gets size and bold, a whole one becomes the heading', async (t) => {
  const heading = { type: 'heading', attrs: { level: 2 }, content: [text('Title', [{ type: 'italic' }])] };
  const { env, editor } = await editorWith(t, [heading, para('plain words here'), para('whole line')]);
  const { copyStyleOf, pasteStyleOn } = await env.importModule('editor/toolbarStyle.js');
  editor.commands.setTextSelection(3);
  const style = copyStyleOf(editor, () => ({ size: 24, bold: true }));
  assert.equal(style.block.type, 'heading');
  assert.deepEqual(style.marks.map((m) => m.type), ['italic']);
  assert.deepEqual(style.look, { size: 24, bold: true });

  // "words" inside the first paragraph.
  const start = editor.state.doc.child(0).nodeSize + 1 + 'plain '.length;
  editor.commands.setTextSelection({ from: start, to: start + 5 });
  assert.equal(pasteStyleOn(editor, style), true);
  const first = editor.getJSON().content[1];
  assert.equal(first.type, 'paragraph');
  const styled = first.content.find((node) => node.text === 'words');
  const types = styled.marks.map((m) => m.type).sort();
  assert.deepEqual(types, ['bold', 'italic', 'textStyle']);
  assert.equal(styled.marks.find((m) => m.type === 'textStyle').attrs.fontSize, '24px');

  // The whole second paragraph, from its first to its last character.
  const second = editor.state.doc.child(0).nodeSize + editor.state.doc.child(1).nodeSize;
  editor.commands.setTextSelection({ from: second + 1, to: second + 1 + 'whole line'.length });
  pasteStyleOn(editor, style);
  const whole = editor.getJSON().content[2];
  assert.equal(whole.type, 'heading');
  assert.equal(whole.attrs.level, 2);
  assert.deepEqual(whole.content[0].marks.map((m) => m.type), ['italic'], 'a whole block takes no look: the heading draws it');
});

test('Copy Style leaves links out; an empty selection gets the marks to type next', async (t) => {
  const linked = text('site', [{ type: 'link', attrs: { href: 'https://example.org' } }, { type: 'bold' }]);
  const { env, editor } = await editorWith(t, [{ type: 'paragraph', content: [linked] }, para('next')]);
  const { copyStyleOf, pasteStyleOn } = await env.importModule('editor/toolbarStyle.js');
  editor.commands.setTextSelection({ from: 1, to: 3 });
  const style = copyStyleOf(editor);
  assert.deepEqual(style.marks.map((m) => m.type), ['bold']);
  editor.commands.setTextSelection(9);
  pasteStyleOn(editor, style);
  assert.deepEqual(editor.state.storedMarks.map((m) => m.type.name), ['bold']);
});

test('the link prompt: "https://" on an empty selection changes nothing; an address links the selection', async (t) => {
  const { env, editor } = await editorWith(t, [para('hello world')]);
  const { linkPrompt } = await env.importModule('editor/editorToolbar.js');
  const before = JSON.stringify(editor.getJSON());
  editor.commands.setTextSelection(3);
  await linkPrompt(editor, async () => 'https://');
  assert.equal(JSON.stringify(editor.getJSON()), before);
  await linkPrompt(editor, async () => null);
  assert.equal(JSON.stringify(editor.getJSON()), before);

  editor.commands.setTextSelection({ from: 1, to: 6 });
  await linkPrompt(editor, async (title, value) => {
    assert.equal(value, 'https://');
    return 'https://example.org/';
  });
  assert.equal(editor.getJSON().content[0].content[0].marks[0].attrs.href, 'https://example.org/');
  editor.commands.setTextSelection({ from: 2, to: 3 });
  await linkPrompt(editor, async (title, value) => {
    assert.equal(value, 'https://example.org/', 'the current address is offered');
    return '';
  });
  assert.ok(!JSON.stringify(editor.getJSON()).includes('example.org'), 'an empty answer removes the whole link');

  editor.commands.setTextSelection(12);
  await linkPrompt(editor, async () => 'javascript:alert(1)');
  assert.ok(!JSON.stringify(editor.getJSON()).includes('javascript'), 'an address that runs code is refused');
  await linkPrompt(editor, async () => 'https://a.example/');
  const last = editor.getJSON().content[0].content.at(-1);
  assert.equal(last.text, 'https://a.example/');
  assert.equal(last.marks[0].attrs.href, 'https://a.example/');
});

test('pop-ups open under their button inside the window, above it when there is more room there', async (t) => {
  const env = await openWindow(t);
  const { popupPlacement } = await env.importModule('editor/toolbarPopup.js');
  const view = { width: 1000, height: 800 };
  const below = popupPlacement({ left: 100, top: 40, bottom: 70 }, 300, view);
  assert.deepEqual([below.left, below.top, below.above], [100, 74, false]);
  assert.equal(popupPlacement({ left: 2, top: 40, bottom: 70 }, 300, view).left, 8);
  assert.equal(popupPlacement({ left: 900, top: 40, bottom: 70 }, 300, view).left, 740);
  const above = popupPlacement({ left: 100, top: 700, bottom: 730 }, 300, view);
  assert.equal(above.above, true);
  assert.equal(above.top, 700 - 4 - 300);
  const tight = popupPlacement({ left: 100, top: 60, bottom: 760 }, 500, view);
  assert.equal(tight.maxHeight, 120, 'never shorter than 120 pixels');
});

test('the bar: attach and use set its classes; the copyStyle and pasteStyle topics; Summary in an encrypted notebook', async (t) => {
  const heading = { type: 'heading', attrs: { level: 3 }, content: [text('Head', [{ type: 'bold' }])] };
  const { env, editor } = await editorWith(t, [heading, para('body text')]);
  const { createEditorToolbar } = await env.importModule('editor/editorToolbar.js');
  const { publish } = await env.importModule('core/appContext.js');
  const host = env.window.document.createElement('div');
  env.window.document.body.append(host);
  let secure = true;
  let summaries = 0;
  const toolbar = createEditorToolbar(host, { isSecure: () => secure, openSummary: () => { summaries += 1; }, lookOf: () => ({ size: 20, bold: true }) });
  const bar = host.querySelector('.editor-toolbar');
  assert.ok(bar.classList.contains('disabled'), 'no editor yet: disabled');
  toolbar.attach(editor, false, false);
  assert.ok(!bar.classList.contains('disabled'));
  assert.equal(bar.querySelector('.tb-bold').disabled, false);
  toolbar.use(editor, true, true);
  assert.ok(bar.classList.contains('disabled') && bar.classList.contains('md-doc'));
  toolbar.use(editor, false, false);

  bar.querySelector('.tb-summary').click();
  assert.equal(env.window.document.querySelector('#toast').textContent, 'Not available in encrypted notebooks');
  assert.equal(summaries, 0);
  secure = false;
  bar.querySelector('.tb-summary').click();
  assert.equal(summaries, 1);

  editor.commands.setTextSelection(2);
  publish('copyStyle');
  const start = editor.state.doc.child(0).nodeSize + 1;
  editor.commands.setTextSelection({ from: start, to: start + 4 });
  publish('pasteStyle');
  const body = editor.getJSON().content[1];
  assert.equal(body.type, 'paragraph');
  assert.deepEqual(body.content[0].marks.map((m) => m.type).sort(), ['bold', 'textStyle']);
  assert.equal(body.content[0].marks.find((m) => m.type === 'textStyle').attrs.fontSize, '20px');

  toolbar.setReadOnly(true);
  const before = JSON.stringify(editor.getJSON());
  publish('pasteStyle');
  assert.equal(JSON.stringify(editor.getJSON()), before, 'read-only: Paste Style does nothing');
});
