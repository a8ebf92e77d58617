// "Edit text" on documents of the note schema: each operation's plan (count, unit, resulting
// document, examples), the "$" references, empty matches, kept marks, and one undo after Apply.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { openWindow } from './support/dom.mjs';

const text = (value, ...marks) => ({ type: 'text', text: value, ...(marks.length ? { marks: marks.map((type) => (typeof type === 'string' ? { type } : type)) } : {}) });
const p = (...parts) => ({ type: 'paragraph', content: parts.map((x) => (typeof x === 'string' ? text(x) : x)).filter((x) => x.type !== 'text' || x.text) });
const h1 = (value) => ({ type: 'heading', attrs: { level: 1 }, content: [text(value)] });
const img = { type: 'image', attrs: { blob: 'a'.repeat(64), alt: 'pic' } };
const br = { type: 'hardBreak' };
const docOf = (...blocks) => ({ type: 'doc', content: blocks });

async function setup(t) {
  const env = await openWindow(t);
  const { EditorState } = await import('@tiptap/pm/state');
  const { docSchema } = await env.importModule('document/schema.js');
  const edit = await env.importModule('editor/editText.js');
  const schema = docSchema();
  const stateOf = (doc) => EditorState.create({ schema, doc: schema.nodeFromJSON(doc) });
  const run = (doc, key, fields = {}, where = { selected: false }) => {
    const state = stateOf(doc);
    const plan = edit.planEdit(state, key, fields, where);
    if (!plan) return { plan: null };
    const tr = state.tr;
    const changes = plan.apply(tr);
    return { plan, changes, doc: tr.doc, lines: edit.noteLines(tr.doc).map((l) => l.text) };
  };
  return { env, edit, schema, stateOf, run };
}

test('each operation: count, unit, resulting lines and examples', async (t) => {
  const { run } = await setup(t);
  const cases = [
    // [name, document, operation, fields, where, {count, unit, lines, examples, deleted, note}]
    ['replace deletes a line holding only the word', docOf(p(' foo '), p('foo bar')), 'replace', { first: 'foo', second: '' }, null,
      { count: 2, unit: 'place', lines: [' bar'], deleted: 1, examples: [['foo', ''], ['foo', '']] }],
    ['replace keeps other text', docOf(p('Cat and cat')), 'replace', { first: 'cat', second: 'dog' }, null,
      { count: 1, lines: ['Cat and dog'], examples: [['cat', 'dog']] }],
    ['a literal backslash-d-plus falls back to a pattern', docOf(p('a 12 b 7')), 'replace', { first: '\\d+', second: '#' }, null,
      { count: 2, lines: ['a # b #'] }],
    ['a pattern that does not compile is searched literally', docOf(p('x (y z')), 'replace', { first: '(y', second: 'Y', pattern: true }, null,
      { count: 1, lines: ['x Y z'] }],
    ['a two-digit reference falls back to group one and a digit', docOf(p('a')), 'replace', { first: '(a)', second: '$10', pattern: true }, null,
      { count: 1, lines: ['a0'] }],
    ['a replacement with a line break', docOf(p('a;b')), 'replace', { first: ';', second: '↵' }, null,
      { count: 1, lines: ['a↵b'] }],
    ['delete_phrase removes only the phrase', docOf(p('red apple'), p('apple')), 'delete_phrase', { first: 'apple ' }, null,
      { count: 0, lines: ['red apple', 'apple'] }],
    ['delete_phrase on a word in a longer line', docOf(p('red apple')), 'delete_phrase', { first: 'red ' }, null,
      { count: 1, lines: ['apple'], deleted: 0 }],
    ['delete_lines_with compares normalised text', docOf(p('Keep'), p('DROP  this'), p('')), 'delete_lines_with', { first: ' drop this ' }, null,
      { count: 1, unit: 'line', lines: ['Keep', ''], examples: [['DROP  this', '']] }],
    ['delete_lines_without never takes blank lines', docOf(p('keep me'), p('drop'), p('  ')), 'delete_lines_without', { first: 'keep' }, null,
      { count: 1, lines: ['keep me', '  '] }],
    ['deleting every line leaves one empty paragraph', docOf(p('x1'), p('x2')), 'delete_lines_with', { first: 'x' }, null,
      { count: 2, lines: [''] }],
    ['dedupe keeps the first of each', docOf(p('A  b'), p('a b'), p('c'), p('C')), 'dedupe', {}, null,
      { count: 2, lines: ['A  b', 'c'] }],
    ['cut_before', docOf(p('a'), p('b'), p('the Mark'), p('c')), 'cut_before', { first: 'mark' }, null,
      { count: 2, unit: 'block', lines: ['the Mark', 'c'], deleted: 2, note: 'From «a» to «b». The note will go on with «the Mark».' }],
    ['cut_after', docOf(p('a'), p('mark'), p('c'), { type: 'horizontalRule' }), 'cut_after', { first: 'mark' }, null,
      { count: 2, lines: ['a', 'mark'], note: 'From «c» to «[horizontalRule]». Nothing is left after it.' }],
    ['cut_between', docOf(p('start'), p('x'), p('y'), p('end'), p('z')), 'cut_between', { first: 'start', second: 'end' }, null,
      { count: 2, lines: ['start', 'end', 'z'] }],
    ['cut_between with the second phrase only above', docOf(p('end'), p('start'), p('x')), 'cut_between', { first: 'start', second: 'end' }, null,
      { count: 0, note: 'No line in the note contains this phrase' }],
    ['cut_before on the first block', docOf(p('mark'), p('x')), 'cut_before', { first: 'mark' }, null,
      { count: 0, note: 'There is nothing there to delete' }],
    ['prefix with a line filter', docOf(p('apple'), p('berry'), p('  ')), 'prefix', { first: '- ', filter: ' APP ' }, null,
      { count: 1, lines: ['- apple', 'berry', '  '], examples: [['apple', '- apple']] }],
    ['suffix on every non-blank line', docOf(p('a'), p(''), p('b')), 'suffix', { first: ';' }, null,
      { count: 2, lines: ['a;', '', 'b;'] }],
    ['number skips blank lines and fills the first sign only', docOf(p('one'), p(''), p('two')), 'number', { first: '## ' }, null,
      { count: 2, lines: ['1# one', '', '2# two'] }],
    ['number without a sign uses "#. "', docOf(p('one')), 'number', { first: '-' }, null,
      { count: 1, lines: ['1. one'] }],
    ['first capital letter', docOf(p('élan vital'), p('  42 abc'), p('Done')), 'first', {}, null,
      { count: 2, lines: ['Élan vital', '  42 Abc', 'Done'] }],
    ['upper and lower', docOf(p('Straße a'), h1('Big')), 'upper', {}, null,
      { count: 2, lines: ['STRASSE A', 'BIG'] }],
    ['lower', docOf(p('ABC'), p('abc')), 'lower', {}, null, { count: 1, lines: ['abc', 'abc'] }],
    ['blank_between', docOf(p('a'), p('b'), p(), p('c')), 'blank_between', {}, null,
      { count: 1, unit: 'empty line', lines: ['a', '', 'b', '', 'c'], deleted: 0 }],
    ['remove_empty', docOf(p('a'), p(), p(' ', br), p('b')), 'remove_empty', {}, null,
      { count: 2, lines: ['a', 'b'] }],
    ['remove_empty on one empty paragraph changes nothing', docOf(p()), 'remove_empty', {}, null, { count: 0, lines: [''] }],
    ['remove_empty when every block is empty keeps one', docOf(p(), p()), 'remove_empty', {}, null, { count: 1, lines: [''] }],
    ['collapse_empty leaves one of three', docOf(p('a'), p(), p(), p(), p('b')), 'collapse_empty', {}, null,
      { count: 2, lines: ['a', '', 'b'] }],
    ['remove_images', docOf(p('a', img, 'b'), p(img)), 'remove_images', {}, null,
      { count: 2, unit: 'picture', lines: ['ab', ''] }],
    ['clear_formatting counts marked texts and headings', docOf(h1('Title'), p(text('l', { type: 'link', attrs: { href: 'https://x.test' } }), text('b', 'bold'))), 'clear_formatting', {}, null,
      { count: 2, lines: ['Title', 'lb'], examples: [['Title', 'Title'], ['b', 'b']] }],
  ];
  for (const [name, doc, key, fields, where, want] of cases) {
    const got = run(doc, key, fields, where || { selected: false });
    assert.ok(got.plan, `${name}: a plan`);
    assert.equal(got.plan.count, want.count, `${name}: count`);
    if (want.unit) assert.equal(got.plan.unit(1), want.unit, `${name}: unit`);
    if (want.lines) assert.deepEqual(got.lines, want.lines, `${name}: lines`);
    if (want.deleted !== undefined) assert.equal(got.plan.deleted, want.deleted, `${name}: deleted`);
    if (want.examples) assert.deepEqual(got.plan.examples.map((e) => [e.before, e.after]), want.examples, `${name}: examples`);
    if (want.note) assert.equal(got.plan.note, want.note, `${name}: note`);
    if (want.count > 0) assert.equal(got.changes, want.count, `${name}: changes made`);
  }
});

test('required fields: no plan while empty', async (t) => {
  const { run } = await setup(t);
  const doc = docOf(p('a'));
  for (const [key, fields] of [
    ['replace', { first: '' }], ['delete_phrase', {}], ['prefix', { first: '' }], ['suffix', {}],
    ['delete_lines_with', { first: '   ' }], ['cut_before', { first: ' ' }], ['cut_between', { first: 'a', second: ' ' }],
  ]) assert.equal(run(doc, key, fields).plan, null, key);
  // A find text of spaces is typed, so it searches.
  assert.equal(run(docOf(p('a b')), 'replace', { first: ' ', second: '_' }).plan.count, 1);
});

test('the "$" references', async (t) => {
  const { edit } = await setup(t);
  const match = /(a)(b)?(?<n>c)/u.exec('xac');
  const cases = [
    ['$$', '$'], ['$&', 'ac'], ['$<n>', 'c'], ['$<none>', ''], ['$1', 'a'], ['$2', ''], ['$3', 'c'],
    ['$10', 'a0'], ['$0', '$0'], ['$4', '$4'], ['$x', '$x'], ['$', '$'], ['[$1|$3]', '[a|c]'],
  ];
  for (const [replace, want] of cases) assert.equal(edit.expandReplacement(replace, match), want, replace);
  const twelve = /(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)(k)(l)/u.exec('abcdefghijkl');
  assert.equal(edit.expandReplacement('$12', twelve), 'l');
  assert.equal(edit.expandReplacement('$13', twelve), 'a3');
});

test('empty matches: one step on, skipped in empty lines and with an empty replacement', async (t) => {
  const { run } = await setup(t);
  const cases = [
    [docOf(p('a'), p(''), p('b')), { first: '^', second: '> ', pattern: true }, 2, ['> a', '', '> b']],
    [docOf(p('ab')), { first: '$', second: '!', pattern: true }, 1, ['ab!']],
    [docOf(p('axxb')), { first: 'x*', second: '', pattern: true }, 1, ['ab']],
    [docOf(p('ab')), { first: 'x*', second: '-', pattern: true }, 3, ['-a-b-']],
    [docOf(p('😀b')), { first: '', second: '', pattern: true }, null, null],
  ];
  for (const [doc, fields, count, lines] of cases) {
    const got = run(doc, 'replace', fields);
    if (count === null) {
      assert.equal(got.plan, null);
      continue;
    }
    assert.equal(got.plan.count, count, fields.first);
    assert.deepEqual(got.lines, lines, fields.first);
  }
});

test('marks stay where characters are replaced in place; selected text only', async (t) => {
  const { run, stateOf, edit } = await setup(t);
  const upper = run(docOf(p('a ', text('bold', 'bold'), ' c')), 'upper');
  const para = upper.doc.firstChild.toJSON();
  assert.deepEqual(para.content.map((n) => [n.text, (n.marks || []).map((m) => m.type)]), [['A ', []], ['BOLD', ['bold']], [' C', []]]);

  const replaced = run(docOf(p(text('cat', 'italic'), ' x')), 'replace', { first: 'cat', second: 'lion' });
  assert.deepEqual(replaced.doc.firstChild.toJSON().content[0], { type: 'text', text: 'lion', marks: [{ type: 'italic' }] });

  // The selection covers the second line only: positions 5..8 in "one" / "one".
  const doc = docOf(p('one'), p('one'), p('two'));
  const where = { selected: true, from: 6, to: 9 };
  assert.deepEqual(run(doc, 'replace', { first: 'one', second: '1' }, where).lines, ['one', '1', 'two']);
  assert.deepEqual(run(doc, 'upper', {}, where).lines, ['one', 'ONE', 'two']);
  // The cuts always work on the whole note.
  assert.equal(edit.planEdit(stateOf(doc), 'cut_after', { first: 'one' }, where).count, 2);
});

test('the deletion warning', async (t) => {
  const { edit } = await setup(t);
  const plan = (deleted) => ({ deleted });
  assert.equal(edit.deletionWarning(plan(21), 100) !== null, true);
  assert.equal(edit.deletionWarning(plan(20), 100), null);
  assert.equal(edit.deletionWarning(plan(3), 7), 'This deletes 3 of 7 paragraphs. Check the examples; Ctrl+Z brings them back.');
  assert.equal(edit.deletionWarning(plan(2), 6), null);
});

test('the dialog: preview, Apply in one step, one undo restores the note', async (t) => {
  const { env, edit } = await setup(t);
  const { Editor } = await import('@tiptap/core');
  const { docExtensions } = await env.importModule('document/schema.js');
  const host = env.document.createElement('div');
  env.document.body.append(host);
  // jsdom lays nothing out; scrolling to the selection needs some rectangles.
  const rect = () => ({ left: 0, right: 0, top: 0, bottom: 0, width: 0, height: 0 });
  env.window.Range.prototype.getClientRects = () => [rect()];
  env.window.Range.prototype.getBoundingClientRect = rect;
  const start = docOf(p('alpha beta'), p('beta'), p('gamma'));
  const editor = new Editor({ element: host, extensions: docExtensions(), content: start });
  const dialog = edit.openEditText(editor);
  const form = env.document.querySelector('.modal-overlay form.modal.ai-modal');
  assert.ok(form);
  const where = form.querySelector('.et-where');
  assert.equal(where.value, 'all');
  assert.equal(where.options[1].disabled, true);
  assert.equal(where.options[1].textContent, 'Selected text only (nothing selected)');
  const first = form.querySelector('.et-first');
  const second = form.querySelector('.et-second');
  first.value = 'beta';
  second.value = '';
  form.querySelector('.et-pattern').dispatchEvent(new env.window.Event('change'));
  assert.equal(form.querySelector('.ai-count').textContent, '2 places will change');
  assert.deepEqual([...form.querySelectorAll('.ai-ex')].map((row) => row.textContent), ['beta→(deleted)', 'beta→(deleted)']);
  const submit = form.querySelector('button[type=submit]');
  assert.equal(submit.textContent, 'Apply to 2 places');
  // Switching to a cut forces "Whole note"; back again, the rows follow the operation.
  const menu = form.querySelector('.et-op');
  first.value = '';
  menu.value = 'number';
  menu.dispatchEvent(new env.window.Event('change'));
  assert.equal(first.value, '#. ');
  assert.equal(form.querySelector('.et-second-row').hidden, true);
  menu.value = 'cut_before';
  menu.dispatchEvent(new env.window.Event('change'));
  assert.equal(where.disabled, true);
  first.value = 'beta';
  menu.value = 'replace';
  menu.dispatchEvent(new env.window.Event('change'));
  form.requestSubmit ? form.requestSubmit() : form.dispatchEvent(new env.window.Event('submit', { cancelable: true }));
  assert.equal(env.document.querySelector('.modal-overlay'), null);
  assert.deepEqual(edit.noteLines(editor.state.doc).map((l) => l.text), ['alpha ', 'gamma']);
  editor.commands.undo();
  assert.deepEqual(editor.getJSON(), editor.schema.nodeFromJSON(start).toJSON());
  dialog.close();
  editor.destroy();
});
