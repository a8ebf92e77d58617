// ENML and HTML into note documents (editor/enmlConverter.js) in jsdom: a table of ENML bodies and
// the documents they give, the statistics of attachments, the tidy-up, deep nesting, the
// attachment HTML, and inert parsing (a body that points a picture at a local server and carries
// an error handler makes no request and runs nothing).
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { startRequestLog } from '../support/requestLog.mjs';
import { openWindow, watchRequests } from './support/dom.mjs';

async function converter(t) {
  const env = await openWindow(t);
  return { env, ...(await env.importModule('editor/enmlConverter.js')) };
}

const P = (...content) => ({ type: 'paragraph', attrs: { textAlign: null }, ...(content.length ? { content } : {}) });
const text = (value, ...marks) => ({ type: 'text', ...(marks.length ? { marks } : {}), text: value });
const style = (attrs) => ({ type: 'textStyle', attrs: { backgroundColor: null, color: null, fontFamily: null, fontSize: null, lineHeight: null, ...attrs } });
const task = (checked, ...content) => ({ type: 'taskItem', attrs: { checked }, content: [P(...content)] });
const cell = (attrs, ...content) => ({ type: 'tableCell', attrs: { colspan: 1, rowspan: 1, colwidth: null, align: null, ...attrs }, content });
const note = (body) => `<?xml version="1.0" encoding="UTF-8"?>\n<!DOCTYPE en-note SYSTEM "http://xml.evernote.com/pub/enml2.dtd">\n<en-note>${body}</en-note>`;

const CASES = [
  ['a div holding only a br is one empty paragraph', '<div><br/></div>', [P()]],
  ['a word and a br: no trailing break', '<div>word<br/></div>', [P(text('word'))]],
  ['a br between words stays', '<div>one<br/>two</div>', [P(text('one'), { type: 'hardBreak' }, text('two'))]],
  ['three divs starting with en-todo make one check list', '<div><en-todo checked="true"/>a</div><div><en-todo/>b</div><div><span><en-todo checked="TRUE"/></span>c</div>',
    [{ type: 'taskList', content: [task(true, text('a')), task(false, text('b')), task(true, text('c'))] }]],
  ['an en-todo in the middle of a run cuts it', '<div>before<en-todo checked="false"/>after</div>',
    [P(text('before')), { type: 'taskList', content: [task(false, text('after'))] }]],
  ['--en-highlight wins over a background colour', '<div><span style="--en-highlight:yellow;background-color:red">hi</span></div>',
    [P(text('hi', { type: 'highlight', attrs: { color: '#ffef9e' } }))]],
  ['a background colour outside a highlight is kept; white is invisible', '<div><span style="background-color: #abcdef">a</span><span style="background:white">b</span></div>',
    [P(text('a', style({ backgroundColor: '#abcdef' })), text('b'))]],
  ['font size 5 and a font-weight of 500', '<div><font size="5">big</font><b>bold<span style="font-weight:500">thin</span></b></div>',
    [P(text('big', style({ fontSize: '24px' })), text('bold', { type: 'bold' }), text('thin'))]],
  ['font shorthand and ignored values', '<div><span style="font: italic bold 12px/30px Georgia, serif; color: inherit">x</span></div>',
    [P(text('x', style({ fontFamily: 'Georgia, serif', fontSize: '12px' }), { type: 'bold' }, { type: 'italic' }))]],
  ['--en-todo on a ul and --en-checked on an li', '<ul style="--en-todo:true"><li>a</li><li style="--en-checked:true">b</li></ul>',
    [{ type: 'taskList', content: [task(false, text('a')), task(true, text('b'))] }]],
  ['a table caption comes first; a colspan of 1 is not written', '<table><caption>Cap</caption><tr><td colspan="1">x</td><td colspan="2">y</td></tr></table>',
    [P(text('Cap')), { type: 'table', content: [{ type: 'tableRow', content: [cell({}, P(text('x'))), cell({ colspan: 2 }, P(text('y')))] }] }]],
  ['bold inside pre gives a code block without marks', '<pre>a <b>bold</b>\n</pre>',
    [{ type: 'codeBlock', attrs: { language: null }, content: [text('a bold')] }]],
  ['--en-codeblock keeps lines of its divs', '<div style="--en-codeblock:true"><div>one</div><div>two</div></div>',
    [{ type: 'codeBlock', attrs: { language: null }, content: [text('one\ntwo')] }]],
  ['an inline-block span before text is followed by a space', '<div><span style="display:inline-block">box</span>text</div>', [P(text('box text'))]],
  ['an unsafe link keeps its text and loses its address', '<div><a href="  JaVaScript:alert(1)">bad</a> <a href="https://x.org/">ok</a></div>',
    [P(text('bad '), text('ok', { type: 'link', attrs: { href: 'https://x.org/', target: '_blank', rel: 'noopener noreferrer nofollow', class: null, title: null } }))]],
  ['headings drop an inherited font size; alignment goes to the block', '<div style="font-size:40px"><h2 style="text-align:center">Head</h2></div>',
    [{ type: 'heading', attrs: { textAlign: 'center', level: 2 }, content: [text('Head')] }]],
  ['ordered list with a start and a joined nested list', '<ol start="3"><li>one</li><ul><li>n</li></ul></ol>',
    [{ type: 'orderedList', attrs: { start: 3, type: null }, content: [{ type: 'listItem', content: [P(text('one')),
      { type: 'bulletList', content: [{ type: 'listItem', content: [P(text('n'))] }] }] }] }]],
  ['en-crypt becomes an encrypted passage', '<div>k: <en-crypt hint="pet" cipher="RC2">Q0lQSEVS</en-crypt></div>',
    [P(text('k: '), { type: 'encrypted', attrs: { cipher: 'RC2', hint: 'pet', text: 'Q0lQSEVS' } })]],
  ['scripts and styles go with their content', '<div>a<script>alert(1)</script><style>p{}</style>b</div>', [P(text('ab'))]],
  ['blockquote, hr and a sup', '<blockquote>q</blockquote><hr/><div>x<sup>2</sup></div>',
    [{ type: 'blockquote', content: [P(text('q'))] }, { type: 'horizontalRule' }, P(text('x'), text('2', { type: 'superscript' }))]],
];

test('convertEnml then htmlToJSON: the edge cases as documents', async (t) => {
  const { convertEnml, htmlToJSON, tidyDocJson } = await converter(t);
  for (const [name, body, content] of CASES) {
    const { html } = convertEnml(note(body), { media: new Map() });
    assert.deepEqual(tidyDocJson(htmlToJSON(html)).content, content, name);
  }
});

test('en-media: known pictures and files, placeholders, warnings and the statistics', async (t) => {
  const { convertEnml, htmlToJSON, tidyDocJson } = await converter(t);
  const png = 'a'.repeat(32);
  const pdf = 'b'.repeat(32);
  const media = new Map([
    [png, { kind: 'image', blob: 'c'.repeat(64), name: 'p.png', mime: 'image/png', size: 10 }],
    [pdf, { kind: 'file', blob: 'd'.repeat(64), name: 'r.pdf', mime: 'application/pdf', size: 2048 }],
  ]);
  const body = note(`<div><en-media hash="${png.toUpperCase()}" type="image/png" width="120px" height="0"/>`
    + `<a href="https://x.org"><en-media hash="${pdf}" type="application/pdf"/></a>`
    + `<en-media hash="${'e'.repeat(32)}" type="image/jpeg"/><en-media hash="short" type="audio/wav"/><en-media type="image/png"/>`
    + `<en-media hash="${png}" type="image/png"/></div>`);
  const { html, stats } = convertEnml(body, { media });
  assert.deepEqual(stats.warnings, ['en-media без hash']);
  assert.deepEqual(stats.referencedMd5, [png, pdf, 'e'.repeat(32), 'short']);
  assert.deepEqual([...stats.unknownMedia], [['e'.repeat(32), 'image/jpeg'], ['short', 'audio/wav']]);
  const [paragraph] = tidyDocJson(htmlToJSON(html)).content;
  const image = (blob, width = null) => ({ type: 'image', attrs: { src: null, alt: null, title: null, width, height: null, blob } });
  assert.deepEqual(paragraph.content, [
    image('c'.repeat(64), 120),
    { type: 'attachment', attrs: { blob: 'd'.repeat(64), name: 'r.pdf', mime: 'application/pdf', size: 2048 },
      marks: [{ type: 'link', attrs: { href: 'https://x.org', target: '_blank', rel: 'noopener noreferrer nofollow', class: null, title: null } }] },
    image(`md5:${'e'.repeat(32)}`),
    { type: 'attachment', attrs: { blob: null, name: 'attachment', mime: 'audio/wav', size: null } },
    image('c'.repeat(64)),
  ]);
});

test('attachmentHtml: sizes kept only as positive whole numbers, names and data as text', async (t) => {
  const { attachmentHtml, htmlToJSON } = await converter(t);
  assert.equal(attachmentHtml({ kind: 'image', blob: 'ab', name: 'x' }, { width: ' 40px ', height: '1.5', alt: 'a "b"', title: '' }),
    '<img src="" data-blob="ab" width="40" alt="a &quot;b&quot;">');
  assert.equal(attachmentHtml({ kind: 'file', blob: null, name: '<b>x</b>.txt', mime: 'text/plain', size: 3 }),
    '<span data-attachment="" data-name="&lt;b&gt;x&lt;/b&gt;.txt" data-mime="text/plain" data-size="3">&lt;b&gt;x&lt;/b&gt;.txt</span>');
  assert.deepEqual(htmlToJSON(`<p>${attachmentHtml({ kind: 'file', blob: 'md5:1', name: null, mime: null, size: null })}</p>`).content[0].content,
    [{ type: 'attachment', attrs: { blob: 'md5:1', name: 'attachment', mime: null, size: null } }]);
});

test('tidyDocJson: empty style values, empty marks and adjacent task lists', async (t) => {
  const { tidyDocJson } = await converter(t);
  const doc = {
    type: 'doc',
    content: [
      P({ type: 'text', text: 'a', marks: [{ type: 'textStyle', attrs: { color: '', fontSize: '' } }] },
        { type: 'text', text: 'b', marks: [{ type: 'bold' }, { type: 'textStyle', attrs: { color: 'red', fontSize: '' } }] }),
      { type: 'taskList', content: [task(false, text('1'))] },
      { type: 'taskList', content: [task(true, text('2'))] },
      P(),
      { type: 'taskList', content: [task(false, text('3'))] },
    ],
  };
  assert.deepEqual(tidyDocJson(doc), {
    type: 'doc',
    content: [
      P(text('a'), text('b', { type: 'bold' }, { type: 'textStyle', attrs: { color: 'red', fontSize: null } })),
      { type: 'taskList', content: [task(false, text('1')), task(true, text('2'))] },
      P(),
      { type: 'taskList', content: [task(false, text('3'))] },
    ],
  });
});

test('flattenDeepNesting: 29 levels stay, 30 are flattened; docPlainText shows the difference', async (t) => {
  const { flattenDeepNesting, docPlainText } = await converter(t);
  // `levels` blockquotes, each with a paragraph and the next quote; the doc is depth 0.
  const nested = (levels) => {
    let inner = P(text('end'));
    for (let i = levels; i >= 1; i--) inner = { type: 'blockquote', content: [P(text(`q${i}`), { type: 'hardBreak' }, text('x')), inner] };
    return { type: 'doc', content: [inner, { type: 'codeBlock', content: [text('code')] }, { type: 'encrypted', attrs: { text: 'C' } }] };
  };
  const shallow = nested(29);
  const before = docPlainText(shallow);
  assert.match(before, /^q1\nx\nq2\nx\n/);
  assert.ok(before.endsWith('end\ncode\nC'));
  assert.deepEqual(flattenDeepNesting(structuredClone(shallow), 30), shallow);

  const deep = nested(31);
  const deepText = docPlainText(deep);
  const flat = flattenDeepNesting(structuredClone(deep), 30);
  // The quote at depth 30 keeps its paragraph and takes its inner quote's blocks flat.
  let node = flat;
  for (let depth = 0; depth < 30; depth++) node = node.content.find((c) => c.type === 'blockquote');
  assert.equal(node.type, 'blockquote');
  assert.deepEqual(node.content, [P(text('q30'), { type: 'hardBreak' }, text('x')), P(text('q31'), { type: 'hardBreak' }, text('x')), P(text('end'))]);
  assert.equal(docPlainText(flat), deepText, 'flattening paragraphs keeps the text');

  // Inline leaves directly in an opened node are gathered into a paragraph, which changes the text.
  const odd = { type: 'doc', content: [] };
  let holder = odd;
  for (let i = 0; i < 30; i++) {
    const next = { type: 'blockquote', content: [] };
    holder.content.push(next);
    holder = next;
  }
  holder.content.push({ type: 'listItem', content: [text('loose'), P(text('kept'))] });
  const oddText = docPlainText(odd);
  flattenDeepNesting(odd, 30);
  assert.deepEqual(holder.content, [P(text('loose')), P(text('kept'))]);
  assert.notEqual(docPlainText(odd), oddText);
});

test('withoutEventHandlers: handler attributes leave every start tag, however written; text stays', async (t) => {
  const { withoutEventHandlers } = await converter(t);
  const cases = [
    ['<img src="a>b" onerror="x()">t', '<img src="a>b">t'],
    ['<img/onerror=x()>', '<img>'],
    ['<img src="x"onload=\'y\' alt=on>', '<img src="x" alt=on>'],
    ['<div ONCLICK = "a" data-on="1">x</div> a<b', '<div data-on="1">x</div> a<b'],
    ['text <b>on</b> onerror=1 < img onerror=2>', 'text <b>on</b> onerror=1 < img onerror=2>'],
    ['<a href=x onmouseover=y>q</a><p', '<a href=x>q</a><p'],
    ['<svg><circle onload="x" r="1"/></svg>', '<svg><circle r="1"/></svg>'],
  ];
  for (const [input, output] of cases) assert.equal(withoutEventHandlers(input), output, input);
});

test('inert parsing: a picture pointing at a local server with an error handler loads nothing and runs nothing', async (t) => {
  const { requests, url: address } = await startRequestLog(t);
  const url = address('/pixel.png');
  const env = await openWindow(t);
  const asked = watchRequests(t, env);
  const { convertEnml, htmlToJSON } = await env.importModule('editor/enmlConverter.js');
  env.window.ran = 0;
  const body = note(`<div><img src="${url}" onerror="window.ran++"/><img src="nothing:x" onerror="window.ran++"/>`
    + `<script>window.ran++</script><svg onload="window.ran++"></svg></div>`);
  const { html } = convertEnml(body, { media: new Map() });
  const doc = htmlToJSON(`${html}<img src="${url}" onerror="window.ran++">`);
  // Anything the parse set going has started by the next turn of the event loop: nothing was asked
  // for, so nothing can reach the server later either.
  await new Promise((resolve) => setImmediate(resolve));
  assert.deepEqual(asked, []);
  assert.deepEqual(requests, []);
  assert.equal(env.window.ran, 0);
  assert.equal(doc.content[0].content[0].attrs.src, url, 'the address is kept for the pane to show as not downloaded');
  assert.ok(!html.includes('onerror'));
});
