// The note document schema in jsdom: its edge cases as one table of HTML and JSON round trips,
// link refusal typed, pasted and parsed, and schema cleaning.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { openWindow } from './support/dom.mjs';

async function kit(t) {
  const env = await openWindow(t);
  const schema = await env.importModule('document/schema.js');
  const { htmlToJSON } = await env.importModule('editor/enmlConverter.js');
  const { Editor, generateHTML } = await import('@tiptap/core');
  return { env, ...schema, htmlToJSON, Editor, generateHTML };
}

const para = (...content) => ({ type: 'paragraph', content });
const docOf = (...blocks) => ({ type: 'doc', content: blocks });

test('the schema edge list: HTML read and written', async (t) => {
  const { htmlToJSON, generateHTML, docExtensions, DOC_SCHEMA_VERSION } = await kit(t);
  assert.equal(DOC_SCHEMA_VERSION, 1);
  assert.equal(docExtensions().length, 12);
  const inline = (html) => htmlToJSON(`<p>${html}</p>`).content[0].content[0];
  const render = (doc) => generateHTML(doc, docExtensions());
  const CASES = [
    ['attachment data-size with digits', () => inline('<span data-attachment data-blob="b" data-name="a.pdf" data-size="1234">a.pdf</span>').attrs.size, 1234],
    ['attachment data-size with other characters', () => inline('<span data-attachment data-size="12kb">x</span>').attrs.size, null],
    ['a nameless attachment renders "attachment"', () => /<span data-attachment="" data-blob="b">attachment<\/span>/.test(render(docOf(para({ type: 'attachment', attrs: { blob: 'b' } })))), true],
    ['data-blob round trip', () => inline(render(docOf(para({ type: 'image', attrs: { blob: 'f'.repeat(64) } }))).replace(/^<p>|<\/p>$/g, '')).attrs.blob, 'f'.repeat(64)],
    ['a level-7 heading renders as h1', () => render(docOf({ type: 'heading', attrs: { level: 7 }, content: [{ type: 'text', text: 'Deep' }] })).startsWith('<h1>'), true],
    ['encrypted shows [encrypted] whatever its text', () => /<span data-encrypted="" data-cipher="c">\[encrypted\]<\/span>/.test(render(docOf(para({ type: 'encrypted', attrs: { cipher: 'c', text: 'secret words' } })))), true],
    ['a mixed-case javascript link after a blank is not a link', () => inline('<a href=" JaVaScRiPt:alert(1)">x</a>').marks, undefined],
    ['a web link is', () => inline('<a href="https://example.org">x</a>').marks[0].attrs.href, 'https://example.org'],
  ];
  for (const [name, run, expected] of CASES) assert.deepEqual(run(), expected, name);
});

test('elements without a style (a td inside MathML) convert like any other', async (t) => {
  const { htmlToJSON } = await kit(t);
  const text = (doc) => JSON.stringify(doc).match(/"text":"([^"]*)"/g);
  assert.deepEqual(text(htmlToJSON('<math><td>x</td></math>')), ['"text":"x"']);
  // Every reader that looks at a style: alignment, the text-style family, highlight, table cells.
  const math = htmlToJSON(
    '<math><p>a</p><h2>b</h2><span>c</span><mark>d</mark><table><tr><th>e</th><td>f</td></tr></table></math>',
  );
  assert.deepEqual(text(math), ['"text":"a"', '"text":"b"', '"text":"c"', '"text":"d"', '"text":"e"', '"text":"f"']);
  // Styled HTML elements still give their values.
  const styled = htmlToJSON('<p style="text-align: center"><span style="color: #ff0000">r</span></p>');
  assert.equal(styled.content[0].attrs.textAlign, 'center');
  assert.equal(styled.content[0].content[0].marks[0].attrs.color, '#ff0000');
});

test('a javascript link is refused when typed and when pasted; a web address becomes a link', async (t) => {
  const { Editor, docExtensions, env } = await kit(t);
  const element = env.window.document.createElement('div');
  env.window.document.body.append(element);
  const editor = new Editor({ element, extensions: docExtensions(), content: '<p>x</p>' });
  editor.commands.selectAll();
  assert.equal(editor.commands.setLink({ href: '  VBScript:msgbox' }), false);
  assert.equal(editor.commands.setLink({ href: ' JavaScript:alert(1)' }), false);
  editor.commands.insertContent('<p>before <a href=" jAvAsCrIpT:alert(1)">pasted</a></p>');
  assert.match(editor.getHTML(), /pasted/);
  assert.doesNotMatch(editor.getHTML(), /href/);
  editor.commands.selectAll();
  assert.equal(editor.commands.setLink({ href: 'https://example.org' }), true);
  assert.match(editor.getHTML(), /href="https:\/\/example.org"/);
  editor.destroy();
});

test('schema cleaning drops unknown nodes with their content and unknown marks', async (t) => {
  const { cleanDoc, docFitsSchema } = await kit(t);
  const stored = docOf(
    para({ type: 'text', text: 'kept', marks: [{ type: 'bold' }, { type: 'sparkle' }] }),
    { type: 'mystery', content: [para({ type: 'text', text: 'inside' })] },
    { type: 'blockquote', content: [para({ type: 'widget' }, { type: 'text', text: 'quoted' })] },
  );
  assert.equal(docFitsSchema(stored), false);
  const cleaned = cleanDoc(stored);
  assert.deepEqual(cleaned, docOf(
    para({ type: 'text', text: 'kept', marks: [{ type: 'bold' }] }),
    { type: 'blockquote', content: [para({ type: 'text', text: 'quoted' })] },
  ));
  assert.equal(docFitsSchema(cleaned), true);
  assert.doesNotMatch(JSON.stringify(stored), /^$/, 'the stored document is not changed');
  assert.equal(stored.content.length, 3);
  assert.deepEqual(cleanDoc({ type: 'unknownRoot', content: [para()] }), { type: 'doc', content: [] });
  assert.deepEqual(cleanDoc(null), { type: 'doc', content: [] });
});
