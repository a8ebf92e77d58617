// Documents into note content (editor/textImport.js, editor/docxImport.js) in jsdom: text and
// Markdown into nodes, the title rules, the kind labels, pouring nodes into an editor, a small
// .docx built here, and the inert HTML parsing the Word import relies on.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import JSZip from 'jszip';
import { startRequestLog } from '../support/requestLog.mjs';
import { openWindow, watchRequests } from './support/dom.mjs';

async function load(t) {
  const env = await openWindow(t);
  return { env, ...(await env.importModule('editor/textImport.js')) };
}

const strip = (value) => JSON.parse(JSON.stringify(value, (key, v) => (key === 'attrs' && v && Object.values(v).every((x) => x === null) ? undefined : v)));
const text = (value, ...marks) => ({ type: 'text', text: value, ...(marks.length ? { marks } : {}) });
const P = (...content) => ({ type: 'paragraph', ...(content.length ? { content } : {}) });

test('textToNodes: plain text keeps its marks literally; Markdown becomes structure', async (t) => {
  const { textToNodes } = await load(t);
  assert.deepEqual(textToNodes('# Not a heading\n**bold**\n\n\n- item', 'notes.txt'), [
    P(text('# Not a heading'), { type: 'hardBreak' }, text('**bold**')),
    P(text('- item')),
  ]);
  assert.deepEqual(textToNodes('', 'empty.md'), [P()]);
  // The line end that closes a text file adds no empty line after its text.
  for (const [file, ending] of [['unix.txt', '\n'], ['dos.txt', '\r\n'], ['blank-lines.txt', '\n\n\n']]) {
    assert.deepEqual(textToNodes(`First line\nlast line${ending}`, file), [P(text('First line'), { type: 'hardBreak' }, text('last line'))], file);
  }
  assert.deepEqual(textToNodes('\n', 'newline.txt'), [P()]);
  assert.deepEqual(textToNodes('\uFEFF# Plan\n\nBody', 'plan.md', true), [P(text('Body'))]);
  const nodes = textToNodes('# Plan\n\n- [ ] buy\n- [x] done **now**\n- plain\n\n1. one\n\n```js\nx < 1\n```\n\n> quoted\n\n---\n\n| a | b |\n|---|---|\n| 1 | *2* |', 'plan.md');
  assert.deepEqual(nodes.map((n) => n.type), ['heading', 'taskList', 'bulletList', 'orderedList', 'codeBlock', 'blockquote', 'horizontalRule', 'table']);
  assert.deepEqual(nodes[1].content.map((item) => [item.attrs.checked, item.content[0].content]), [
    [false, [text('buy')]],
    [true, [text('done '), text('now', { type: 'bold' })]],
  ]);
  assert.deepEqual(nodes[2].content[0].content, [P(text('plain'))]);
  assert.deepEqual(nodes[3].attrs, { start: 1 });
  assert.deepEqual(nodes[4], { type: 'codeBlock', attrs: { language: 'js' }, content: [text('x < 1')] });
  assert.deepEqual(nodes[7].content.map((row) => row.content.map((c) => c.type)), [['tableHeader', 'tableHeader'], ['tableCell', 'tableCell']]);
  assert.deepEqual(nodes[7].content[1].content[1].content, [P(text('2', { type: 'italic' }))]);
});

test('textToNodes: inline tags give marks, a lone closing tag changes nothing, other HTML stays text', async (t) => {
  const { textToNodes } = await load(t);
  const [para] = textToNodes('a <mark data-color="&quot;#ff0&quot;">hi</mark> <span style="color: red; font-size: 20px">red</span></span> <u>u</u> <b>x</b> [l](https://e.org)', 'x.md');
  assert.deepEqual(para.content, [
    text('a '),
    text('hi', { type: 'highlight', attrs: { color: '"#ff0"' } }),
    text(' '),
    text('red', { type: 'textStyle', attrs: { color: 'red', fontSize: '20px', fontFamily: null } }),
    text(' '),
    text('u', { type: 'underline' }),
    text(' '),
    text('<b>'), text('x'), text('</b>'),
    text(' '),
    text('l', { type: 'link', attrs: { href: 'https://e.org' } }),
  ]);
  const [plain] = textToNodes('</mark>after', 'x.md');
  assert.deepEqual(plain.content.filter((n) => n.marks), []);
});

test('title rules', async (t) => {
  const { titleFromText, titleFromNodes, markdownTitle, fileTitle } = await load(t);
  for (const [input, want] of [
    ['\uFEFF\n\n## **Plan** for _May_\nrest', 'Plan for May'],
    ['- [x] `first` task', 'first task'],
    ['> quoted\n', 'quoted'],
    ['12) twelve', 'twelve'],
    ['   \n', ''],
    ['x'.repeat(205), `${'x'.repeat(200)}…`],
  ]) assert.equal(titleFromText(input), want, JSON.stringify(input));
  assert.equal(markdownTitle('\n  #   Plan  \nbody', 'a_b.md'), 'Plan');
  assert.equal(markdownTitle('intro\n# Late', 'my_notes_v2.md'), 'my notes v2');
  assert.equal(markdownTitle(`${' '.repeat(2001)}# Far`, 'far.md'), 'far');
  assert.equal(fileTitle('/tmp/Quarterly_report.final.docx'), 'Quarterly report.final');
  assert.equal(titleFromNodes([P(), { type: 'heading', attrs: { level: 2 }, content: [text('Head')] }]), 'Head');
  assert.equal(titleFromNodes([P(), P(text('line one'), { type: 'hardBreak' }, text('two'))]), 'line one');
  assert.equal(titleFromNodes([P()]), '');
});

test('fileKindLabel', async (t) => {
  const { fileKindLabel } = await load(t);
  for (const [mime, name, want] of [
    ['application/pdf', 'x', 'PDF document'],
    ['', 'a.PDF', 'PDF document'],
    ['application/vnd.openxmlformats-officedocument.wordprocessingml.document', 'blob', 'Word document'],
    ['', 'old.doc', 'Word document'],
    ['application/rtf', '', 'RTF document'],
    ['', 'a.odt', 'OpenDocument text'],
    ['application/vnd.ms-excel', '', 'Excel spreadsheet'],
    ['', 'deck.pptx', 'PowerPoint presentation'],
    ['application/x-zip-compressed', 'a.bin', 'ZIP archive'],
    ['audio/mpeg', 'song.mp3', 'Audio'],
    ['video/mp4', 'clip.mp4', 'Video'],
    ['image/heic', 'p.heic', 'Image'],
    ['application/octet-stream', 'data.csv', 'CSV'],
    ['application/x-thing', 'noext', 'application/x-thing'],
  ]) assert.equal(fileKindLabel(mime, name), want, `${mime} ${name}`);
});

test('insertNodes: an invalid node becomes a paragraph of its text; an empty note is replaced, a full one extended', async (t) => {
  const { env, insertNodes, fitNodes } = await load(t);
  const { Editor } = await import('@tiptap/core');
  const { docExtensions } = await env.importModule('document/schema.js');
  const host = env.window.document.createElement('div');
  env.window.document.body.append(host);
  const editor = new Editor({ element: host, extensions: docExtensions(), content: { type: 'doc', content: [P()] } });
  const bad = { type: 'listItem', content: [P(text('one')), P(text('two'))] };
  assert.deepEqual(fitNodes([bad]), [P(text('one'), { type: 'hardBreak' }, text('two'))]);
  assert.equal(insertNodes(editor, []), false);
  assert.equal(insertNodes(editor, [P(text('first'))]), true);
  assert.deepEqual(strip(editor.getJSON()).content, [P(text('first'))]);
  insertNodes(editor, [bad, P(text('last'))]);
  assert.deepEqual(strip(editor.getJSON()).content.map((n) => n.content[0].text), ['first', 'one', 'last']);
  editor.destroy();
});

// A minimal Word file: a heading, a table, a PNG and an EMF picture.
async function smallDocx() {
  const zip = new JSZip();
  const png = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==', 'base64');
  zip.file('[Content_Types].xml', '<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
    + '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/>'
    + '<Default Extension="png" ContentType="image/png"/><Default Extension="emf" ContentType="image/x-emf"/>'
    + '<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>');
  zip.file('_rels/.rels', '<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
    + '<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/></Relationships>');
  zip.file('word/_rels/document.xml.rels', '<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
    + '<Relationship Id="rIdPng" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/image" Target="media/a.png"/>'
    + '<Relationship Id="rIdEmf" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/image" Target="media/b.emf"/></Relationships>');
  zip.file('word/media/a.png', png);
  zip.file('word/media/b.emf', Buffer.from('not really emf'));
  const picture = (id, name) => `<w:p><w:r><w:drawing><wp:inline><wp:docPr id="1" name="${name}" descr="${name}"/><a:graphic><a:graphicData>`
    + `<pic:pic><pic:blipFill><a:blip r:embed="${id}"/></pic:blipFill></pic:pic></a:graphicData></a:graphic></wp:inline></w:drawing></w:r></w:p>`;
  zip.file('word/document.xml', '<?xml version="1.0"?><w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"'
    + ' xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships" xmlns:wp="http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing"'
    + ' xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" xmlns:pic="http://schemas.openxmlformats.org/drawingml/2006/picture"><w:body>'
    + '<w:p><w:pPr><w:pStyle w:val="Heading1"/></w:pPr><w:r><w:t>Report</w:t></w:r></w:p>'
    + '<w:p><w:r><w:rPr><w:u w:val="single"/></w:rPr><w:t>underlined</w:t></w:r></w:p>'
    + '<w:tbl><w:tr><w:tc><w:p><w:r><w:t>cell</w:t></w:r></w:p></w:tc></w:tr></w:tbl>'
    + picture('rIdPng', 'chart') + picture('rIdEmf', 'vector') + picture('rIdPng', 'again') + '</w:body></w:document>');
  return zip.generateAsync({ type: 'uint8array' });
}

test('convertDocx: text, a table, a PNG kept as a picture, an EMF as a file counted in asFiles', async (t) => {
  const env = await openWindow(t);
  const { convertDocx } = await env.importModule('editor/docxImport.js');
  const stored = [];
  const result = await convertDocx(await smallDocx(), 'Q3_report.docx', async (base64, mime, name) => {
    stored.push({ mime, name, bytes: Buffer.from(base64, 'base64').length });
    return { sha256: (mime === 'image/png' ? 'a' : 'b').repeat(64), size: 9, md5: '' };
  });
  assert.deepEqual(stored.map((s) => [s.mime, s.name]), [['image/png', 'Q3_report-001.png'], ['image/x-emf', 'Q3_report-002.emf'], ['image/png', 'Q3_report-003.png']]);
  assert.equal(result.images, 3);
  assert.equal(result.asFiles, 1);
  assert.deepEqual(result.resources.map((r) => [r.sha256[0], r.name, r.md5, r.missing, r.ocr]), [['a', 'Q3_report-001.png', '', false, null], ['b', 'Q3_report-002.emf', '', false, null]]);
  const types = result.nodes.map((n) => n.type);
  assert.deepEqual(types.slice(0, 3), ['heading', 'paragraph', 'table']);
  assert.deepEqual(result.nodes[1].content[0].marks, [{ type: 'underline' }]);
  const inline = result.nodes.slice(3).flatMap((n) => n.content || []);
  assert.deepEqual(inline.map((n) => [n.type, n.attrs.blob[0]]), [['image', 'a'], ['attachment', 'b'], ['image', 'a']]);
  assert.equal(inline[0].attrs.src, null);
  assert.deepEqual(inline[1].attrs, { blob: 'b'.repeat(64), name: 'Q3_report-002.emf', mime: 'image/x-emf', size: 9 });
});

test('htmlToJSON of a picture with an error handler makes no request and runs nothing', async (t) => {
  const env = await openWindow(t);
  const log = await startRequestLog(t);
  const asked = watchRequests(t, env);
  const { htmlToJSON } = await env.importModule('editor/enmlConverter.js');
  env.window.hit = 0;
  const doc = htmlToJSON(`<p>x<img src="${log.url('/pic.png')}" onerror="window.hit = 1"></p>`);
  // Anything the parse set going has started by the next turn of the event loop.
  await new Promise((resolve) => setImmediate(resolve));
  assert.deepEqual(asked, []);
  assert.deepEqual(log.requests, []);
  assert.equal(env.window.hit, 0);
  assert.equal(doc.content[0].content[1].type, 'image');
});
