// Note export (export/noteExport.js) in jsdom: file names, the Markdown writer, the ZIP writer and
// CRC-32 read back by Python's zipfile, and the web page with its unsafe-address filter.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { openWindow } from './support/dom.mjs';

async function load(t) {
  const env = await openWindow(t);
  return { env, ...(await env.importModule('export/noteExport.js')) };
}

const text = (value, ...marks) => ({ type: 'text', text: value, ...(marks.length ? { marks: marks.map((m) => (typeof m === 'string' ? { type: m } : m)) } : {}) });
const P = (...content) => ({ type: 'paragraph', content });
const item = (...content) => ({ type: 'listItem', content });
const cell = (type, value) => ({ type, content: [P(text(value))] });

test('export file names', async (t) => {
  const { exportFileName } = await load(t);
  for (const [title, ext, want] of [
    ['Trip: Oslo / Bergen?', 'md', 'Trip_ Oslo _ Bergen_.md'],
    ['«»!!@@##', 'md', 'note.md'],
    ['', 'epub', 'Untitled.epub'],
    ['   ', 'epub', 'note.epub'],
    ['Заметка, v1.2_final-draft', 'html', 'Заметка, v1.2_final-draft.html'],
    ['x'.repeat(120), 'md', `${'x'.repeat(80)}.md`],
  ]) assert.equal(exportFileName(title, ext), want, title);
});

test('Markdown: head, blocks, nested lists, tasks, tables, marks, pictures and attachments', async (t) => {
  const { noteMarkdown, docToMarkdown } = await load(t);
  const doc = {
    type: 'doc',
    content: [
      { type: 'heading', attrs: { level: 2 }, content: [text('Plan')] },
      P(text('bold', 'bold'), text(' and '), text('both', 'bold', 'italic'), text(' '), text('site', { type: 'link', attrs: { href: 'https://x.test/a' } }), text(' '), text('gone', 'strike'), text(' '), text('x<1', 'code'), text(' under', 'underline')),
      P(text('line one'), { type: 'hardBreak' }, text('line two')),
      { type: 'bulletList', content: [item(P(text('one')), { type: 'bulletList', content: [item(P(text('deep')))] }), item(P(text('two')))] },
      { type: 'orderedList', attrs: { start: 3 }, content: [item(P(text('three'))), item(P(text('four')))] },
      { type: 'taskList', content: [{ type: 'taskItem', attrs: { checked: true }, content: [P(text('done'))] }, { type: 'taskItem', attrs: { checked: false }, content: [P(text('todo'))] }] },
      { type: 'table', content: [
        { type: 'tableRow', content: [cell('tableHeader', 'Name'), cell('tableHeader', 'Qty')] },
        { type: 'tableRow', content: [cell('tableCell', 'Pens'), cell('tableCell', '4')] },
      ] },
      { type: 'codeBlock', attrs: { language: 'js' }, content: [text('let a = 1;\nlet b = 2;')] },
      { type: 'blockquote', content: [P(text('quoted')), P(text('twice'))] },
      { type: 'horizontalRule' },
      P(),
      P({ type: 'image', attrs: { blob: 'ab'.repeat(32), alt: null } }, text(' '), { type: 'attachment', attrs: { blob: 'cd'.repeat(32), name: 'report.pdf' } }),
    ],
  };
  assert.equal(docToMarkdown(doc), [
    '## Plan',
    '**bold** and ***both*** [site](https://x.test/a) ~~gone~~ `x<1` under',
    'line one  \nline two',
    '- one\n\n  - deep\n- two',
    '3. three\n4. four',
    '- [x] done\n- [ ] todo',
    '| Name | Qty |\n|---|---|\n| Pens | 4 |',
    '```js\nlet a = 1;\nlet b = 2;\n```',
    '> quoted\n> \n> twice',
    '---',
    `![image](blobs/${'ab'.repeat(6)}) [report.pdf](blobs/${'cd'.repeat(6)})`,
  ].join('\n\n'));
  const note = { title: 'Trip', source: { url: 'https://example.test/page' }, doc: { type: 'doc', content: [P(text('Body'))] } };
  assert.equal(noteMarkdown(note, 'Travel · created x'), '# Trip\n\n*Travel · created x*\n\n<https://example.test/page>\n\nBody\n');
  for (const url of ['javascript:alert(1)', ' JavaScript:alert(1)', 'vbscript:x', 'DATA:text/html,x']) {
    assert.equal(noteMarkdown({ ...note, source: { url } }, 'm'), '# Trip\n\n*m*\n\nBody\n', url);
  }
});

test('ZIP writer and CRC-32: a real ZIP reader lists the entries in order, stored, with good CRCs', async (t) => {
  const { crc32, zipStored } = await load(t);
  assert.equal(crc32(new TextEncoder().encode('123456789')), 0xcbf43926);
  assert.equal(crc32(new Uint8Array()), 0);
  const picture = new Uint8Array(70000).map((_, i) => (i * 31) & 0xff);
  const blob = zipStored([
    { name: 'mimetype', data: 'application/epub+zip' },
    { name: 'OEBPS/images/bild-ä.png', data: picture },
    { name: 'empty.txt', data: '' },
  ]);
  assert.equal(blob.type, 'application/epub+zip');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zip-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const file = path.join(dir, 'book.epub');
  fs.writeFileSync(file, new Uint8Array(await blob.arrayBuffer()));
  const listing = JSON.parse(execFileSync('python3', ['-c', [
    'import json, sys, zipfile',
    'z = zipfile.ZipFile(sys.argv[1])',
    'assert z.testzip() is None',
    'print(json.dumps([[i.filename, i.CRC, i.compress_type, i.flag_bits, i.file_size, list(i.date_time)] for i in z.infolist()]))',
  ].join('\n'), file], { encoding: 'utf8' }));
  assert.deepEqual(listing, [
    ['mimetype', crc32(new TextEncoder().encode('application/epub+zip')), 0, 0x800, 20, [1980, 0, 0, 0, 0, 0]],
    ['OEBPS/images/bild-ä.png', crc32(picture), 0, 0x800, 70000, [1980, 0, 0, 0, 0, 0]],
    ['empty.txt', 0, 0, 0x800, 0, [1980, 0, 0, 0, 0, 0]],
  ]);
  // The first entry's name and data sit at the fixed place EPUB readers look at.
  const head = new TextDecoder().decode(new Uint8Array(await blob.arrayBuffer()).slice(30, 58));
  assert.equal(head, 'mimetypeapplication/epub+zip');
});

test('web page: escaped title and meta, pictures and attachments by address, unsafe source written as text', async (t) => {
  const { renderNote, PAGE_CSS } = await load(t);
  const note = {
    id: 'n1',
    title: 'A <b>&</b> "q"',
    source: { url: 'javascript:alert(1)' },
    resources: [{ sha256: 'ab'.repeat(32), mime: 'image/jpeg', name: 'p.jpg' }],
    doc: { type: 'doc', content: [P(text('hi')), P({ type: 'image', attrs: { blob: 'ab'.repeat(32) } }, { type: 'image', attrs: { blob: 'md5:00' } }, { type: 'attachment', attrs: { blob: 'cd'.repeat(32), name: 'a/b?.pdf' } })] },
  };
  const byName = await renderNote(note, 'name');
  assert.match(byName.body, /^<h1>A &lt;b&gt;&amp;&lt;\/b&gt; "q"<\/h1>/);
  assert.match(byName.body, /<p class="meta">[^<]*<br>javascript:alert\(1\)<\/p>/);
  assert.doesNotMatch(byName.body, /href="javascript/);
  assert.match(byName.body, new RegExp(`<img src="images/${'ab'.repeat(32)}\\.jpg">`));
  assert.match(byName.body, /<img alt="image file missing">/);
  assert.match(byName.body, new RegExp(`<a class="attachment" href="files/${'cd'.repeat(8)}/a_b_\\.pdf">📎 a/b\\?\\.pdf</a>`));
  assert.deepEqual([...byName.addresses.keys()], ['ab'.repeat(32), 'cd'.repeat(32)]);
  assert.match(byName.page, /^<!doctype html>\n<html lang="en-US"><head><meta charset="utf-8"><title>A &lt;b&gt;&amp;&lt;\/b&gt; "q"<\/title><style>/);
  assert.ok(byName.page.includes(PAGE_CSS));
  const safe = await renderNote({ ...note, source: { url: 'https://example.test/?a=1&b="2"' } }, 'name');
  assert.match(safe.body, /<br><a href="https:\/\/example.test\/\?a=1&amp;b=&quot;2&quot;">https:\/\/example.test\/\?a=1&amp;b="2"<\/a><\/p>/);
});

test("the list's standalone page: short style sheet, its own meta line, unsafe source as text", async (t) => {
  const { noteHtmlPage } = await load(t);
  const page = await noteHtmlPage({
    title: 'Plan <1>',
    created: Date.UTC(2026, 0, 2, 10),
    updated: Date.UTC(2026, 0, 3, 10),
    tags: ['t-unknown'],
    source: { url: '\tjavascript:alert(1)' },
    doc: { type: 'doc', content: [P(text('Body'))] },
  });
  assert.match(page, /^<!doctype html>\n<html><head><meta charset="utf-8"><title>Plan &lt;1&gt;<\/title><style>\nbody\{font:15px\/1.6 -apple-system,system-ui,sans-serif;/);
  assert.doesNotMatch(page, /pre\{|\.attachment\{/);
  assert.match(page, /<p class="meta"> ·\ncreated .+ · updated .+ · t-unknown<br>\tjavascript:alert\(1\)<\/p>\n<p>Body<\/p>/);
  assert.doesNotMatch(page, /href=/);
});
