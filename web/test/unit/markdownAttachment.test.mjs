// The Markdown view's pure parts (editor/markdownAttachment.js) in jsdom: our Markdown writer and
// the decoding chain with the size limit.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { openWindow } from './support/dom.mjs';

async function load(t) {
  const env = await openWindow(t);
  return env.importModule('editor/markdownAttachment.js');
}

const text = (value, ...marks) => ({ type: 'text', text: value, ...(marks.length ? { marks: marks.map((m) => (typeof m === 'string' ? { type: m } : m)) } : {}) });
const P = (...content) => ({ type: 'paragraph', content });
const doc = (...content) => ({ type: 'doc', content });
const cell = (value) => ({ type: 'tableCell', content: [P(text(value))] });

test('writer: marks keep white space outside, escapes, links, code, fences, ragged tables, lists', async (t) => {
  const { docToMarkdownText } = await load(t);
  for (const [name, input, want] of [
    ['bold word and a space', doc(P(text('bold ', 'bold'), text('rest'))), '**bold** rest\n'],
    ['white space alone stays bare', doc(P(text('a'), text('  ', 'italic'), text('b'))), 'a  b\n'],
    ['escapes', doc(P(text('1. not a list *x* [y] <z> a_b \\'))), '1\\. not a list \\*x\\* \\[y\\] \\<z\\> a\\_b \\\\\n'],
    ['heading and bullet marks at line start', doc(P(text('# no')), P(text('- no')), P(text('> no'))), '\\# no\n\n\\- no\n\n\\> no\n'],
    ['link address with spaces and parentheses', doc(P(text('wiki', { type: 'link', attrs: { href: 'https://x.test/a b_(c)' } }))), '[wiki](https://x.test/a%20b_%28c%29)\n'],
    ['code with a backquote', doc(P(text('a`b', 'code'), text(' '), text('`x', 'code'))), '``a`b`` `` `x ``\n'],
    ['code block holding three backquotes', doc({ type: 'codeBlock', attrs: { language: 'md' }, content: [text('```js\nx\n```')] }), '~~~~md\n```js\nx\n```\n~~~~\n'],
    ['ragged table', doc({ type: 'table', content: [
      { type: 'tableRow', content: [cell('a'), cell('b|c')] },
      { type: 'tableRow', content: [cell('1'), cell('2'), cell('3')] },
      { type: 'tableRow', content: [cell('x')] },
    ] }), '| a | b\\|c |  |\n|---|---|---|\n| 1 | 2 | 3 |\n| x |  |  |\n'],
    ['lists, tasks, quote, blank paragraph', doc(
      { type: 'orderedList', attrs: { start: 9 }, content: [{ type: 'listItem', content: [P(text('nine')), P(text('more'))] }, { type: 'listItem', content: [P(text('ten'))] }] },
      { type: 'taskList', content: [{ type: 'taskItem', attrs: { checked: true }, content: [P(text('done'))] }] },
      P(text('   ')),
      { type: 'blockquote', content: [P(text('q1')), P(text('q2'))] },
    ), '9. nine\n   more\n10. ten\n\n- [x] done\n\n> q1\n>\n> q2\n'],
    ['html marks', doc(P(text('u', 'underline'), text('2', 'superscript'), text('hi', { type: 'highlight', attrs: { color: '#ff0' } }), text('big', { type: 'textStyle', attrs: { color: 'red', fontSize: '20px', fontFamily: null } }))),
      '<u>u</u><sup>2</sup><mark data-color="#ff0">hi</mark><span style="color: red; font-size: 20px">big</span>\n'],
  ]) assert.equal(docToMarkdownText(input), want, name);
});

test('decoding: BOMs, strict UTF-8, windows-1251, lenient UTF-8; 2 MiB opens, one byte more does not', async (t) => {
  const { decodeText, readMarkdown, MD_LIMIT } = await load(t);
  const utf16le = Uint8Array.from([0xff, 0xfe, ...[...'Привет, **мир**'].flatMap((c) => [c.charCodeAt(0) & 0xff, c.charCodeAt(0) >> 8])]);
  const utf16be = Uint8Array.from([0xfe, 0xff, ...[...'# Tëst'].flatMap((c) => [c.charCodeAt(0) >> 8, c.charCodeAt(0) & 0xff])]);
  assert.equal(decodeText(utf16le), 'Привет, **мир**');
  assert.equal(decodeText(utf16be), '# Tëst');
  assert.equal(decodeText(Uint8Array.from([0xef, 0xbb, 0xbf, 0x68, 0x69])), 'hi');
  assert.equal(decodeText(new TextEncoder().encode('ümlaut ✓')), 'ümlaut ✓');
  assert.equal(decodeText(Uint8Array.from([0xcf, 0xf0, 0xe8, 0xe2, 0xe5, 0xf2])), 'Привет');
  const exact = new Uint8Array(MD_LIMIT).fill(0x61);
  assert.equal(MD_LIMIT, 2097152);
  assert.equal(readMarkdown(exact).text.length, MD_LIMIT);
  const over = new Uint8Array(MD_LIMIT + 1).fill(0x61);
  assert.deepEqual(readMarkdown(over), { tooLarge: 'The file is large (2.0 MB). Open it in another app.' });
});
