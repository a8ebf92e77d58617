// The manual viewer: the distribution filter, where pictures come from, find with its marks and
// counter, links, and the enlarged picture, with the manual's files answered by a stand-in fetch.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { openWindow, useFakeTimers } from './support/dom.mjs';

const MANUAL = `# Manual

Intro about ORVIK and orvik again. [Mail](mailto:someone@example.com) [Site](https://example.com/x)
[Local](file:///etc/passwd) [Down](#far-section)

![Setup](./setup.webp) ![Main](img/main.webp) ![Gone](nowhere.webp) ![Outside](https://example.com/a.webp)

## Far section

Last Orvik word.
`;

async function load(t, { lang, files = {} } = {}) {
  const localStorage = lang ? { 'orvik.lang': lang } : {};
  const env = await openWindow(t, { localStorage });
  const asked = [];
  const realFetch = globalThis.fetch;
  globalThis.fetch = async (url) => {
    asked.push(String(url));
    const body = files[String(url)];
    return body == null ? new Response('', { status: 404 }) : new Response(body, { status: 200 });
  };
  t.after(() => {
    globalThis.fetch = realFetch;
  });
  const opened = [];
  env.window.open = (url) => opened.push(url);
  const scrolled = [];
  env.window.Element.prototype.scrollIntoView = function scrollIntoView() {
    scrolled.push(this);
  };
  const manual = await env.importModule('settings/manual.js');
  const doc = env.document;
  return { env, doc, asked, opened, scrolled, ...manual };
}

const IMAGES = JSON.stringify({ en: ['main.webp', 'setup.webp'], ro: ['setup.webp'] });

test('editionFilter keeps one distribution\'s passages', async (t) => {
  const { editionFilter } = await load(t);
  const text = 'A<!--w--> web<!--/w--><!--s--> store<!--/s-->.\n<!--web-->\nW\n<!--/web-->\n<!--store-->\nS\n<!--/store-->\nEnd';
  const cases = [
    [false, 'A web.\nW\nEnd'],
    [true, 'A store.\nS\nEnd'],
  ];
  for (const [store, want] of cases) assert.equal(editionFilter(text, store), want, `store ${store}`);
  assert.equal(editionFilter('no markers', false), 'no markers');
  assert.equal(editionFilter('x <!--w-->y<!--/w--> z', true), 'x z');
});

test('manualImageSource: the interface language first, then English, and only the page\'s own files', async (t) => {
  const { manualImageSource } = await load(t);
  const images = { en: ['a.webp', 'b.webp'], ro: ['a.webp'] };
  const cases = [
    ['./a.webp', 'ro', '/manual/img/ro/a.webp'],
    ['img/b.webp', 'ro', '/manual/img/en/b.webp'],
    ['/a.webp', 'ru', '/manual/img/en/a.webp'],
    ['c.webp', 'ro', null],
    ['https://example.com/a.webp', 'en', null],
    ['../ro/a.webp', 'en', null],
    ['', 'en', null],
  ];
  for (const [src, lang, want] of cases) assert.equal(manualImageSource(src, lang, images), want, src);
});

test('the manual opens in the interface language with its pictures, English ones where missing', async (t) => {
  const s = await load(t, { lang: 'ro', files: { '/manual/ro.md': MANUAL, '/manual/img/index.json': IMAGES } });
  await s.openManual();
  assert.equal(s.doc.querySelector('.manual .modal-title').textContent, 'Manual');
  assert.equal(s.doc.activeElement.textContent, 'Închide');
  const pictures = [...s.doc.querySelectorAll('.manual-content img')].map((img) => [img.alt, img.getAttribute('src'), img.loading, img.title]);
  assert.deepEqual(pictures, [
    ['Setup', '/manual/img/ro/setup.webp', 'lazy', 'Clic pentru mărire'],
    ['Main', '/manual/img/en/main.webp', 'lazy', 'Clic pentru mărire'],
    ['Gone', null, 'lazy', 'Clic pentru mărire'],
    ['Outside', null, 'lazy', 'Clic pentru mărire'],
  ]);
  assert.ok(s.asked.every((url) => url.startsWith('/manual/')), s.asked.join(' '));
});

test('a language without its text falls back to the English manual; one window at a time', async (t) => {
  const s = await load(t, { lang: 'ru', files: { '/manual/en.md': '# English only' } });
  await s.openManual();
  await s.openManual();
  assert.equal(s.doc.querySelectorAll('.manual').length, 1);
  assert.equal(s.doc.querySelector('.manual-content h1').textContent, 'English only');
  s.doc.querySelector('.manual .modal-actions button').click();
  assert.equal(s.doc.querySelector('.manual'), null);
});

test('links: http(s) opens in the browser, "#" scrolls to its heading, anything else does nothing', async (t) => {
  const s = await load(t, { files: { '/manual/en.md': MANUAL } });
  await s.openManual();
  const click = (text) => {
    const link = [...s.doc.querySelectorAll('.manual-content a')].find((a) => a.textContent === text);
    const event = new s.env.window.MouseEvent('click', { bubbles: true, cancelable: true });
    link.dispatchEvent(event);
    return event.defaultPrevented;
  };
  assert.equal(click('Mail'), true);
  assert.equal(click('Local'), true);
  assert.deepEqual(s.opened, []);
  assert.equal(click('Site'), true);
  assert.deepEqual(s.opened, ['https://example.com/x']);
  click('Down');
  assert.deepEqual(s.scrolled.map((el) => el.id), ['far-section']);
});

test('find: marks and counter, Enter and Shift+Enter wrap, a one-character query marks nothing', async (t) => {
  const s = await load(t, { files: { '/manual/en.md': MANUAL } });
  await s.openManual();
  const timers = useFakeTimers(t);
  const field = s.doc.querySelector('.manual-find');
  const counter = () => s.doc.querySelector('.manual-count').textContent;
  const marks = () => [...s.doc.querySelectorAll('mark.manual-hit')];
  const current = () => marks().findIndex((m) => m.classList.contains('current'));
  const type = (value) => {
    field.value = value;
    field.dispatchEvent(new s.env.window.Event('input', { bubbles: true }));
  };
  const enter = (shiftKey = false) => field.dispatchEvent(new s.env.window.KeyboardEvent('keydown', { key: 'Enter', shiftKey, bubbles: true, cancelable: true }));

  type('orvik');
  timers.tick(199);
  assert.equal(marks().length, 0, 'not before 200 ms');
  timers.tick(1);
  assert.deepEqual(marks().map((m) => m.textContent), ['ORVIK', 'orvik', 'Orvik']);
  assert.equal(counter(), '1 / 3');
  assert.equal(current(), 0);
  enter();
  enter();
  assert.equal(counter(), '3 / 3');
  enter();
  assert.equal(counter(), '1 / 3', 'Enter wraps to the first');
  enter(true);
  assert.equal(counter(), '3 / 3', 'Shift+Enter wraps to the last');
  assert.equal(current(), 2);

  type(' O ');
  timers.tick(200);
  assert.equal(marks().length, 0);
  assert.equal(counter(), '');
  assert.match(s.doc.querySelector('.manual-content p').textContent, /^Intro about ORVIK and orvik again\./, 'the text is whole again');

  field.value = 'zebra';
  enter();
  assert.equal(counter(), 'nothing found', 'Enter without hits searches at once');
});

test('a picture opens enlarged; Escape closes the picture first, then the window', async (t) => {
  const s = await load(t, { files: { '/manual/en.md': MANUAL, '/manual/img/index.json': IMAGES } });
  await s.openManual();
  const escape = () => s.doc.activeElement.dispatchEvent(new s.env.window.KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true }));
  s.doc.querySelector('.manual-content img[alt="Main"]').click();
  assert.equal(s.doc.querySelector('.manual-zoom img').getAttribute('src'), '/manual/img/en/main.webp');
  escape();
  assert.equal(s.doc.querySelector('.manual-zoom'), null);
  assert.ok(s.doc.querySelector('.manual'));
  s.doc.querySelector('.manual-content img[alt="Gone"]').click();
  assert.equal(s.doc.querySelector('.manual-zoom'), null, 'a picture without a source does not open');
  escape();
  assert.equal(s.doc.querySelector('.manual'), null);
});
