// The clip converter (clipper/clipConvert.js) in jsdom: the cleaning and conversion of a clip's
// HTML as a table, the tie-up of pictures with their attachments, and the converter page's answers
// to repeated and failing requests.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { openWindow, watchRequests } from './support/dom.mjs';

const P = (...content) => ({ type: 'paragraph', attrs: { textAlign: null }, ...(content.length ? { content } : {}) });
const text = (value, ...marks) => ({ type: 'text', ...(marks.length ? { marks } : {}), text: value });
const EMPTY = [P()];
const img = (attrs) => ({ type: 'image', attrs: { src: null, alt: null, title: null, width: null, height: null, blob: null, ...attrs } });

const CASES = [
  ['only a script, a hidden element and one styled display none: one empty paragraph',
    '<script>alert(1)</script><p hidden>h</p><div style="DISPLAY : none">d</div>', {}, EMPTY, 0],
  ['nothing at all: one empty paragraph', '', {}, EMPTY, 0],
  ['visibility hidden, aria-hidden true and the removed elements go',
    '<p>keep</p><p style="visibility:hidden">v</p><p aria-hidden="true">a</p><nav>n</nav><aside>s</aside><button>b</button>',
    {}, [P(text('keep'))], 0],
  ['aria-hidden other than true and hidden="until-found" stay',
    '<p aria-hidden="false">a</p><p hidden="until-found">u</p>', {}, [P(text('a')), P(text('u'))], 0],
  ['form and label are unwrapped, their content kept',
    '<form><p>in form</p><label><b>label</b></label><fieldset><p>set</p></fieldset></form>', {},
    [P(text('in form')), P(text('label', { type: 'bold' })), P(text('set'))], 0],
  ['a mapped picture gets its blob, an unmapped one keeps only its src',
    '<p><img src="https://e.test/a.png"><img src="https://e.test/b.png"></p>', { 'https://e.test/a.png': 'ab'.repeat(32) },
    [P(img({ src: 'https://e.test/a.png', blob: 'ab'.repeat(32) }), img({ src: 'https://e.test/b.png' }))], 1],
  ['a key of the object prototype ties nothing', '<p><img src="constructor"></p>', {},
    [P(img({ src: 'constructor' }))], 0],
  ['an empty colour removes its text style; a set one stays',
    '<p><span style="color: ">plain</span><span style="color: red">red</span></p>', {},
    [P(text('plain'), text('red', { type: 'textStyle', attrs: { backgroundColor: null, color: 'red', fontFamily: null, fontSize: null, lineHeight: null } }))], 0],
];

test('clips convert as the table says, and nothing in them loads', async (t) => {
  const env = await openWindow(t);
  const asked = watchRequests(t, env);
  const { convertClip } = await env.importModule('clipper/clipConvert.js');
  for (const [name, html, images, content, tied] of CASES) {
    const out = convertClip({ id: 1, html, images });
    assert.deepEqual(out.doc, { type: 'doc', content }, name);
    assert.equal(out.tied, tied, name);
  }
  assert.deepEqual(asked, []);
});

test('the page answers each request once, forgets the oldest of 201 ids, and reports failures', async (t) => {
  const env = await openWindow(t);
  const { converterPage } = await env.importModule('clipper/clipConvert.js');
  const log = env.window.document.createElement('div');
  const calls = [];
  let fail = null;
  const invoke = async (name, args) => {
    calls.push([name, args]);
    if (fail && 'doc' in args) throw new Error(fail);
  };
  const handle = converterPage({ invoke, log, now: () => 0 });

  await handle({ id: 1, html: '<p>héllo</p><img src="x">', images: { x: 'cd'.repeat(32) } });
  await handle({ id: 1, html: '<p>again</p>', images: {} });
  assert.equal(calls.length, 1, 'a repetition is not converted again');
  assert.equal(calls[0][0], 'clipper_convert_done');
  assert.equal(calls[0][1].id, 1);
  assert.equal(calls[0][1].doc.type, 'doc');
  assert.equal(log.textContent, 'клипов: 1, последний 25 байт HTML, 1 картинок, 0 мс');

  for (let id = 2; id <= 201; id += 1) await handle({ id, html: '', images: {} });
  assert.equal(calls.length, 201);
  await handle({ id: 1, html: '', images: {} });
  assert.equal(calls.length, 202, 'after 201 distinct ids the first is forgotten');
  await handle({ id: 201, html: '', images: {} });
  assert.equal(calls.length, 202, 'a recent id is still known');

  fail = 'bridge down';
  await handle({ id: 500, html: '<p>x</p>', images: {} });
  assert.deepEqual(calls.at(-1), ['clipper_convert_done', { id: 500, error: 'bridge down' }]);
  assert.equal(log.textContent, 'ошибка: bridge down');
  fail = null;
  await handle({ id: 500, html: '<p>x</p>', images: {} });
  assert.ok('doc' in calls.at(-1)[1], 'a failed id may be converted again');
});
