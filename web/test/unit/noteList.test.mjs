// The note list and its cards in jsdom against a fake command layer: a shell stand-in whose
// `search` answers slices of a generated result list and can hold answers back. jsdom lays nothing
// out, so the list's scroller gets a fixed client height and a scroll position kept as set.
// Dates are seen in UTC with the clock fixed.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { openWindow } from './support/dom.mjs';

process.env.TZ = 'UTC';
const NOW = Date.UTC(2026, 5, 15, 12, 0, 0);
const HOUR = 3600000;
const DAY = 24 * HOUR;

function note(i, change = {}) {
  return {
    id: `n${i}`, title: `Note ${i}`, notebook: 'nb', notebookName: 'Inbox', tags: [], created: NOW - i * DAY,
    updated: NOW - i * HOUR, snippet: `text ${i}`, thumb: null, deletedAt: null, pinned: false, locked: false, remote: false,
    ...change,
  };
}

function fakeShell(count) {
  const shell = {
    notes: Array.from({ length: count }, (_, i) => note(i)),
    calls: [],
    held: null,
    failWith: null,
    reportedTotal: null,
    invoke(cmd, args = {}) {
      shell.calls.push({ cmd, args });
      if (cmd === 'blob_path') return args.sha256 === 'bad' ? Promise.reject('blob missing') : Promise.resolve(`/vault/blobs/${args.sha256}`);
      if (cmd !== 'search') return Promise.resolve(cmd.endsWith('_list') ? [] : null);
      const answer = () => {
        if (shell.failWith) throw shell.failWith;
        const slice = shell.notes.slice(args.offset, args.offset + args.limit);
        return { total: shell.reportedTotal ?? shell.notes.length, items: JSON.parse(JSON.stringify(slice)) };
      };
      if (shell.held) {
        return new Promise((resolve, reject) => shell.held.push(() => { try { resolve(answer()); } catch (e) { reject(e); } }));
      }
      return new Promise((resolve) => resolve(answer()));
    },
    convertFileSrc: (path) => `asset://localhost${path}`,
    searches: () => shell.calls.filter((c) => c.cmd === 'search').map((c) => c.args),
    offsets: () => shell.searches().map((a) => a.offset),
    hold() { shell.held = []; },
    releaseAll() { const queue = shell.held || []; shell.held = null; for (const run of queue) run(); },
  };
  return shell;
}

// Layout stand-ins: every element is 400 px high and 0 wide (so rows take the settings model's
// estimated height), and keeps its scroll position.
function installLayout(window) {
  const tops = new WeakMap();
  const proto = window.HTMLElement.prototype;
  Object.defineProperty(proto, 'clientHeight', { configurable: true, get() { return 400; } });
  Object.defineProperty(proto, 'clientWidth', { configurable: true, get() { return 0; } });
  Object.defineProperty(proto, 'scrollTop', {
    configurable: true,
    get() { return tops.get(this) || 0; },
    set(v) { tops.set(this, Math.max(0, Number(v) || 0)); this.dispatchEvent(new window.Event('scroll')); },
  });
  proto.focus = function focus() {};
}

async function openList(t, { count = 250, settings, localStorage = {}, rebuildStatus = null } = {}) {
  // Registered before the window's own clean-up, so the list lets go of the page first.
  let mounted = null;
  t.after(() => mounted && mounted.list.dispose());
  const env = await openWindow(t, {
    localStorage: { ...localStorage, ...(settings ? { 't4vlen.settings': JSON.stringify(settings) } : {}) },
  });
  t.mock.timers.enable({ apis: ['setTimeout', 'setInterval', 'Date'], now: NOW });
  const timers = t.mock.timers;
  installLayout(env.window);
  const shell = fakeShell(count);
  env.window.__VESSA_INTERNALS__ = shell;
  globalThis.__VESSA_INTERNALS__ = shell;
  t.after(() => { delete globalThis.__VESSA_INTERNALS__; });
  const app = await env.importModule('core/appContext.js');
  const { mountLibraryView } = await env.importModule('library/libraryView.js');
  const column = env.document.createElement('section');
  env.document.body.append(column);
  const view = mountLibraryView(column, env.document.createElement('aside'), { rebuildStatus });
  mounted = view;
  const list = view.list;
  const opened = [];
  app.subscribe('open', (id) => opened.push(id));
  // Lets answers arrive and the list's pass run.
  const settle = async (ms = 16) => {
    for (let round = 0; round < 4; round++) {
      for (let i = 0; i < 40; i++) await null;
      timers.tick(ms / 4);
    }
    for (let i = 0; i < 40; i++) await null;
  };
  const rowH = () => list.rowHeightAt(1);
  const scrollToRow = async (i, into = 0) => {
    list.el.scrollTop = list.vlist.offsetOf(i) + into;
    await settle();
  };
  const present = () => [...column.querySelectorAll('.vrow')].map((el) => Number(el.dataset.index)).sort((a, b) => a - b);
  const text = (sel) => column.querySelector(sel)?.textContent;
  return { env, app, shell, list, column, settle, rowH, scrollToRow, present, text, opened, timers };
}

test('pages load as they come into view, each once, and answers of an older query are dropped', async (t) => {
  const { app, shell, list, settle, scrollToRow, present, text } = await openList(t);
  app.publish('query', '  budget  ');
  await settle();
  assert.deepEqual(shell.offsets(), [0]);
  assert.equal(shell.searches()[0].query, 'budget');
  assert.equal(shell.searches()[0].limit, 100);
  assert.equal(text('.list-count'), '250');
  assert.equal(column(list).querySelector('.list-count').title, '250 notes');
  assert.ok(present().length < 20, 'only the rows near the view exist');

  await scrollToRow(150);
  assert.deepEqual(shell.offsets(), [0, 100]);

  shell.hold();
  for (const row of [180, 210, 230, 249, 240, 249]) await scrollToRow(row);
  shell.releaseAll();
  await settle();
  assert.deepEqual(shell.offsets(), [0, 100, 200], 'scrolling to the end quickly asks for each page once');
  assert.ok(!list.el.querySelector('.skeleton'));
  assert.equal(list.idAt(249), 'n249');

  // A new query while the old one's page is on its way: the old answer never shows.
  await scrollToRow(0);
  shell.hold();
  app.publish('query', 'old');
  await settle();
  const oldFirst = shell.held.splice(0);
  app.publish('query', 'new');
  await settle();
  shell.notes = shell.notes.slice(0, 3).map((n) => ({ ...n, title: `fresh ${n.id}` }));
  shell.releaseAll();
  await settle();
  shell.notes = [note(900, { title: 'stale' })];
  for (const run of oldFirst) run();
  await settle();
  assert.equal(list.total, 3);
  assert.equal(list.itemAt(0).title, 'fresh n0');
  assert.ok(![...list.el.querySelectorAll('.note-card-title-text')].some((el) => el.textContent === 'stale'));
});

function column(list) {
  return list.el.parentElement;
}

test('a total that changes between pages updates the count and the rows', async (t) => {
  const { app, shell, list, settle, scrollToRow, text } = await openList(t);
  app.publish('query', '');
  await settle();
  shell.notes.push(...Array.from({ length: 10 }, (_, k) => note(250 + k)));
  await scrollToRow(120);
  assert.equal(list.total, 260);
  assert.equal(list.vlist.getCount(), 260);
  assert.equal(text('.list-count'), '260');
});

test('refresh after three notes left: the next note becomes current and the top note stays', async (t) => {
  const { app, shell, list, settle, scrollToRow, rowH } = await openList(t, { count: 60 });
  app.publish('query', '');
  await settle();
  list.openNote('n11');
  await scrollToRow(10, 7);
  app.publish('acted', ['n11', 'n12', 'n13']);
  shell.notes = shell.notes.filter((n) => !['n11', 'n12', 'n13'].includes(n.id));
  app.publish('refresh');
  await settle();
  assert.equal(list.currentId, 'n14');
  assert.equal(list.currentIndex, 11);
  assert.equal(list.vlist.topIndex(), 10);
  assert.equal(list.el.scrollTop, 10 * rowH() + 7);
  assert.equal(list.total, 57);
  assert.ok(list.el.querySelector('[data-note-id="n14"] .note-card.selected'));

  // At the very top a refresh stays at the top, even with a new note above.
  await scrollToRow(0);
  shell.notes.unshift(note(-1, { title: 'newest' }));
  app.publish('refresh');
  await settle();
  assert.equal(list.el.scrollTop, 0);
  assert.equal(list.idAt(0), 'n-1');

  // A failing refresh keeps the rows and says so.
  shell.failWith = 'index locked';
  app.publish('refresh');
  await settle();
  assert.equal(list.idAt(0), 'n-1');
  assert.equal(document.getElementById('toast').textContent, 'Search failed: index locked');
});

test('a refresh with many pages loaded reloads only those near the top row; requests fold into one run', async (t) => {
  const { app, shell, list, settle, scrollToRow } = await openList(t, { count: 2000 });
  app.publish('query', '');
  await settle();
  for (let row = 0; row < 1200; row += 100) await scrollToRow(row);
  await scrollToRow(1000);
  shell.calls.length = 0;
  shell.hold();
  app.publish('refresh');
  await settle();
  app.publish('refresh');
  app.publish('refresh');
  shell.releaseAll();
  await settle();
  // Pages 0 to 11 are loaded; the top row's page is 10: pages 7 to 11, then one more run.
  const near = [700, 800, 900, 1000, 1100];
  assert.deepEqual(shell.offsets(), [...near, ...near]);
  assert.equal(list.vlist.topIndex(), 1000);
});

test('date headings follow the sort', async (t) => {
  const { app, settle, column: col } = await openList(t, { count: 30 });
  app.uiState.sort = 'updated';
  app.publish('query', '');
  await settle();
  const labels = () => [...col.querySelectorAll('.group-label')].map((el) => el.textContent);
  assert.deepEqual(labels().slice(0, 3), ['Just now', '1 hr ago', '2 hr ago']);
  assert.equal(col.querySelector('[data-index="0"]').dataset.edge, 'first last');

  app.uiState.sort = 'created';
  app.publish('query', '');
  await settle();
  assert.deepEqual(labels().slice(0, 3), ['Just now', 'Yesterday', 'Saturday']);

  app.uiState.sort = 'title';
  app.publish('query', '');
  await settle();
  assert.deepEqual(labels(), []);
  assert.equal(col.querySelector('[data-index="1"]').dataset.edge, '');
});

test('title-only scope and the count of an empty list while the index rebuilds', async (t) => {
  const heard = new Set();
  let state = { active: true, done: 5, total: 90 };
  const rebuildStatus = { get: () => state, subscribe: (fn) => { heard.add(fn); return () => heard.delete(fn); } };
  const { app, shell, settle, text, column: col } = await openList(t, { count: 0, rebuildStatus, settings: { search: { scope: 'title', pageSize: 50 } } });
  app.publish('query', 'two words tag:x');
  await settle();
  assert.deepEqual(shell.searches()[0], { query: 'intitle:two intitle:words tag:x', sort: 'updated', desc: true, offset: 0, limit: 50 });
  assert.equal(text('.list-title'), 'Search results');
  assert.equal(text('.list-note'), 'Rebuilding the search index…');
  assert.equal(text('.list-count'), '');
  assert.equal(col.querySelector('.list-count').title, 'Rebuilding the search index…');
  state = { active: false, done: 0, total: 0 };
  for (const fn of heard) fn(state);
  assert.equal(text('.list-count'), '0');
  assert.equal(col.querySelector('.list-note').hidden, true);
});

test('a saved note redraws its card; a downloaded one loses its mark', async (t) => {
  const { app, shell, settle, column: col } = await openList(t, { count: 3 });
  shell.notes[1].remote = true;
  app.publish('query', '');
  await settle();
  app.uiState.tags = [{ id: 't1', name: 'travel' }, { id: 't2', name: 'work' }];
  const doc = { type: 'doc', content: [{ type: 'paragraph', content: [{ type: 'text', text: 'x'.repeat(400) }] }] };
  app.publish('saved', { id: 'n0', title: 'Renamed', updated: NOW, tags: ['t2', 'gone'], doc });
  const card = (id) => col.querySelector(`[data-note-id="${id}"] .note-card`);
  assert.equal(card('n0').querySelector('.note-card-title-text').textContent, 'Renamed');
  assert.equal(card('n0').querySelector('.note-card-snippet').textContent.length, 300);
  assert.deepEqual([...card('n0').querySelectorAll('.pill')].map((p) => p.textContent), ['work']);
  assert.equal(app.uiState.remote.has('n1'), true);
  assert.ok(card('n1').querySelector('.remote'));
  app.publish('downloaded', 'n1');
  assert.equal(card('n1').querySelector('.remote'), null);
  assert.equal(app.uiState.remote.has('n1'), false);
  await settle();
});

test('cards: pills, dates, marks, and text from the vault shown as text', async (t) => {
  const { app, shell, settle, column: col } = await openList(t, { count: 0 });
  shell.notes = [
    note(0, { tags: ['a', 'b', 'c', 'd', 'e', 'f'], updated: NOW - 2 * HOUR, pinned: true, locked: true }),
    note(1, { title: '<img src=x onerror=alert(1)>', updated: Date.UTC(2025, 2, 5, 9), deletedAt: 5, remote: true, notebookName: '<b>nb</b>' }),
    note(2, { title: '', tags: ['one'] }),
  ];
  app.uiState.sort = 'updated';
  app.publish('query', '');
  await settle();
  const card = (id) => col.querySelector(`[data-note-id="${id}"] .note-card`);
  const pills = [...card('n0').querySelectorAll('.pill')].map((p) => [p.className, p.textContent]);
  assert.deepEqual(pills, [['pill', 'a'], ['pill', 'b'], ['pill', 'c'], ['pill', 'd'], ['pill more', '+2']]);
  assert.equal(card('n0').querySelector('.date').textContent, '10:00 AM');
  assert.ok(card('n0').querySelector('.pin-mark[title="Pinned"]'));
  assert.ok(card('n0').querySelector('.lock-mark-box[title="Encrypted note"] .lock-mark'));
  assert.equal(card('n1').querySelector('.date').textContent, 'Mar 5, 2025');
  assert.equal(card('n1').querySelector('.note-card-title-text').textContent, '<img src=x onerror=alert(1)>');
  assert.equal(card('n1').querySelector('img'), null);
  assert.equal(card('n1').querySelector('.nb').textContent, '<b>nb</b>');
  assert.equal(card('n1').querySelector('.trashed').textContent, 'in Trash');
  assert.equal(card('n1').querySelector('.remote').textContent, 'not downloaded');
  assert.equal(card('n2').querySelector('.note-card-title-text').textContent, 'Untitled');
  assert.equal(card('n2').querySelectorAll('.pill').length, 1);
});

test('thumbnails come through the attachment address once and are kept', async (t) => {
  const { app, shell, list, settle, column: col } = await openList(t, { count: 0 });
  shell.notes = [note(0, { thumb: 'abc' }), note(1, { thumb: 'bad' }), note(2)];
  app.publish('query', '');
  await settle();
  const img = col.querySelector('[data-note-id="n0"] img.card-thumb');
  assert.equal(img.getAttribute('src'), 'asset://localhost/vault/blobs/abc');
  assert.equal(img.draggable, false);
  assert.equal(col.querySelector('[data-note-id="n1"] img'), null, 'a picture that cannot be had is removed');
  list.vlist.rerender();
  await settle();
  assert.equal(col.querySelector('[data-note-id="n0"] img.card-thumb'), img, 'redrawn from the cache');
  const asked = shell.calls.filter((c) => c.cmd === 'blob_path').map((c) => c.args.sha256);
  assert.deepEqual(asked.filter((sha) => sha === 'abc'), ['abc']);
  assert.deepEqual(asked.filter((sha) => sha === 'bad'), ['bad', 'bad'], 'a picture that failed is forgotten, so asked for again');
});

test('keys move the current note; holding Arrow Down opens only where it stops', async (t) => {
  const { app, list, settle, opened, timers } = await openList(t, { count: 20 });
  app.publish('query', 'plan "big move"');
  await settle();
  for (let k = 0; k < 5; k++) {
    document.body.dispatchEvent(new window.KeyboardEvent('keydown', { key: 'ArrowDown', bubbles: true, cancelable: true }));
    timers.tick(40);
  }
  assert.deepEqual(opened, []);
  timers.tick(150);
  assert.deepEqual(opened, ['n4']);
  assert.deepEqual(app.uiState.jumpOnOpen, { id: 'n4', terms: { phrase: 'big move', words: ['plan'] } });
  assert.equal(list.currentIndex, 4);

  document.body.dispatchEvent(new window.KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }));
  assert.deepEqual(opened, ['n4', 'n4']);
  list.el.dispatchEvent(new window.KeyboardEvent('keydown', { key: 'PageDown', bubbles: true, cancelable: true }));
  timers.tick(200);
  assert.equal(list.currentIndex, 4 + list.pageRows());
  app.publish('moveInList', -2);
  timers.tick(200);
  assert.equal(opened.at(-1), list.idAt(2 + list.pageRows()));
  app.publish('moveInList', 500);
  timers.tick(200);
  assert.equal(list.currentIndex, 19, 'clamped to the last result');

  // A key typed in a field is the field's.
  const field = document.createElement('input');
  document.body.append(field);
  field.dispatchEvent(new window.KeyboardEvent('keydown', { key: 'ArrowUp', bubbles: true, cancelable: true }));
  timers.tick(200);
  assert.equal(list.currentIndex, 19);

  // A click opens at once; another part of the window opening a note only marks it.
  await settle();
  list.el.querySelector('[data-note-id="n17"] .note-card-title').click();
  assert.equal(opened.at(-1), 'n17');
  const count = opened.length;
  app.publish('open', 'n18');
  assert.equal(opened.length, count + 1);
  assert.equal(list.currentId, 'n18');
  assert.ok(list.el.querySelector('[data-note-id="n18"] .note-card.selected'));
  assert.ok(!list.el.querySelector('[data-note-id="n17"] .note-card.selected'));
  await settle();
});

test('failures: a page load, a full load, and placeholders that load again in view', async (t) => {
  const { app, shell, list, settle, scrollToRow, text } = await openList(t);
  app.publish('query', '');
  await settle();
  shell.failWith = 'disk gone';
  await scrollToRow(150);
  assert.equal(document.getElementById('toast').textContent, 'Search failed: disk gone');
  assert.ok(list.el.querySelector('.note-card.skeleton'));
  const asked = shell.offsets().length;
  await scrollToRow(152);
  assert.equal(shell.offsets().length, asked, 'not asked again while it stays in view');
  shell.failWith = null;
  await scrollToRow(0);
  await scrollToRow(150);
  assert.equal(list.idAt(150), 'n150');

  shell.failWith = 'no vault is open';
  app.publish('query', 'x');
  await settle();
  assert.equal(text('.list-count'), '⚠');
  assert.equal(list.total, 0);
  assert.equal(list.loaded, false);
  assert.equal(document.getElementById('toast').textContent, 'no vault is open');
  assert.equal(list.el.querySelectorAll('.vrow').length, 0);
});

test('settings: a new page size loads again keeping the selection; the same size only re-measures', async (t) => {
  const { app, shell, list, settle, env } = await openList(t, { count: 250 });
  const settings = await env.importModule('core/settings.js');
  app.publish('query', '');
  await settle();
  list.engine.sel.add('n3');
  settings.patch((s) => { s.list.groupByDate = false; });
  await settle();
  assert.deepEqual(shell.offsets(), [0], 'no reload for the same page size');
  settings.patch((s) => { s.search.pageSize = 40; });
  await settle();
  assert.deepEqual(shell.searches().map((a) => [a.offset, a.limit]), [[0, 100], [0, 40]]);
  assert.equal(list.pageSize, 40);
  assert.ok(list.engine.sel.has('n3'), 'the selection is kept');
});
