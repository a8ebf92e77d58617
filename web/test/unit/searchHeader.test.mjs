// The search header's, search builder's and new notes' rules as tables: scope parsing, history
// suggestions, the popup's left edge, the undo keys, the builder's stored state and command
// arguments, the notebook of a new note, the empty-note test, the sweep's candidates and the sync
// note's text.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { openWindow } from './support/dom.mjs';

async function modules(t) {
  const env = await openWindow(t);
  return {
    header: await env.importModule('library/searchRules.js'),
    builder: await env.importModule('library/searchBuilder.js'),
    notes: await env.importModule('library/newNotes.js'),
  };
}

test('scope parsing: a leading notebook:, stack: or tag: term becomes the scope, the rest stays in the field', async (t) => {
  const { header } = await modules(t);
  const cases = [
    ['notebook:"Dad""s ""old"" box" budget', { kind: 'notebook', prefix: 'notebook:"Dad""s ""old"" box"', value: 'Dad"s "old" box', rest: 'budget' }],
    ['NOTEBOOK:Inbox', { kind: 'notebook', prefix: 'NOTEBOOK:Inbox', value: 'Inbox', rest: '' }],
    ['stack:Work  report  draft', { kind: 'stack', prefix: 'stack:Work', value: 'Work', rest: 'report  draft' }],
    ['tag:trav* -old', { kind: 'tag', prefix: 'tag:trav*', value: 'trav*', rest: '-old' }],
    ['tag:"two words"', { kind: 'tag', prefix: 'tag:"two words"', value: 'two words', rest: '' }],
    ['budget notebook:Inbox', null],
    ['notebook:"unclosed word', null],
    ['notebook:a"b', null],
    ['notebook:"a"b', null],
    ['intitle:plan', null],
    ['', null],
  ];
  for (const [query, want] of cases) assert.deepEqual(header.parseScope(query), want, query);
  assert.equal(header.composeQuery('notebook:"A ""b"""', '  word '), 'notebook:"A ""b""" word');
  assert.equal(header.composeQuery('', ' word'), 'word');
  assert.equal(header.composeQuery('tag:x', ''), 'tag:x');
});

test('history suggestions: every typed word inside, not the typed text itself, at most 8 in history order', async (t) => {
  const { header } = await modules(t);
  const history = ['Budget 2024', 'budget', 'tag:home budget', 'travel plans', 'BUDGET review', 'x1', 'x2', 'x3', 'x4', 'x5', 'x6', 'x7', 'x8', 'x9'];
  const cases = [
    ['budget', ['Budget 2024', 'tag:home budget', 'BUDGET review']],
    ['BUDGET', ['Budget 2024', 'tag:home budget', 'BUDGET review']],
    ['  review  budget ', ['BUDGET review']],
    ['Budget 2024', []],
    ['plans trav', ['travel plans']],
    ['x', ['x1', 'x2', 'x3', 'x4', 'x5', 'x6', 'x7', 'x8']],
    ['', history.slice(0, 8)],
    ['nothing like it', []],
  ];
  for (const [text, want] of cases) assert.deepEqual(header.historySuggestions(history, text), want, text);

  const remembered = header.rememberQuery(['a', 'Budget', 'c'], 'budget');
  assert.deepEqual(remembered, ['budget', 'a', 'c']);
  const long = Array.from({ length: 300 }, (_, i) => `q${i}`);
  const capped = header.rememberQuery(long, 'new');
  assert.equal(capped.length, 300);
  assert.deepEqual([capped[0], capped[299]], ['new', 'q298']);
});

test('popup left edge and the undo keys', async (t) => {
  const { header } = await modules(t);
  for (const [left, width, want] of [[500, 1200, 380], [50, 1200, 8], [1150, 1200, 960], [100, 200, 8]]) {
    assert.equal(header.popupLeft(left, width), want, `${left} in ${width}`);
  }
  const keys = [
    [{ key: 'z', ctrlKey: true }, 'undo'],
    [{ key: 'z', metaKey: true }, 'undo'],
    [{ key: 'Z', ctrlKey: true, shiftKey: true }, 'redo'],
    [{ key: 'z', metaKey: true, shiftKey: true }, 'redo'],
    [{ key: 'y', ctrlKey: true }, 'redo'],
    [{ key: 'y', metaKey: true }, null],
    [{ key: 'z', ctrlKey: true, altKey: true }, null],
    [{ key: 'z' }, null],
  ];
  for (const [event, want] of keys) assert.equal(header.undoKeyAction(event), want, JSON.stringify(event));
});

test('builder state: a stored value merged over the defaults', async (t) => {
  const { builder } = await modules(t);
  const row = builder.defaultRow();
  const base = builder.defaultState();
  const cases = [
    ['nothing stored', undefined, base],
    ['not an object', [1, 2], base],
    ['empty rows', { rows: [] }, base],
    ['rows merged over the default row', { rows: [{ value: 'x' }, 'junk', { mode: 'near', distance: 4 }] },
      { ...base, rows: [{ ...row, value: 'x' }, { ...row, mode: 'near', distance: 4 }] }],
    ['tags not a list', { tags: 'a,b', logic: 'or' }, { ...base, tags: [], logic: 'or' }],
    ['extra merged', { extra: { todo: 'false' } }, { ...base, extra: { source: null, sourceUrl: null, todo: 'false', encryption: false } }],
    ['unknown keys kept', { scope: 'recent', future: 1 }, { ...base, scope: 'recent', future: 1 }],
  ];
  for (const [name, stored, want] of cases) assert.deepEqual(builder.mergeState(stored), want, name);
});

test('builder arguments: near distance, recent notes, custom dates, scope values and extra conditions', async (t) => {
  const { builder } = await modules(t);
  const state = (change) => ({ ...builder.defaultState(), ...change });
  const rows = (s) => builder.builderArgs(s).rows;
  const filters = (s) => builder.builderArgs(s).filters;

  const rowCases = [
    [{ mode: 'near', value: 'a b' }, { field: 'everything', mode: 'near', value: 'a b', negate: false, distance: 10 }],
    [{ mode: 'near', value: 'a b', distance: 0 }, { field: 'everything', mode: 'near', value: 'a b', negate: false, distance: 10 }],
    [{ mode: 'near', value: 'a b', distance: 'x' }, { field: 'everything', mode: 'near', value: 'a b', negate: false, distance: 10 }],
    [{ mode: 'near', value: 'a b', distance: 3 }, { field: 'everything', mode: 'near', value: 'a b', negate: false, distance: 3 }],
    [{ mode: 'phrase', value: 'a b', distance: 3 }, { field: 'everything', mode: 'phrase', value: 'a b', negate: false }],
    [{ field: 'title', mode: 'all_words', value: 'plan', negate: true }, { field: 'title', mode: 'all_words', value: 'plan', negate: true }],
  ];
  for (const [row, want] of rowCases) {
    assert.deepEqual(rows(state({ rows: [{ ...builder.defaultRow(), ...row }] })), [want], JSON.stringify(row));
  }

  assert.equal(filters(state({ scope: 'recent', updated: 'year' })).updated, 'day-30');
  assert.equal(filters(state({ scope: 'vault', updated: '20240131' })).updated, '20240131');
  assert.deepEqual([filters(state({ scope: 'notebook', scopeValue: 'Inbox' })).notebook, filters(state({ scope: 'notebook', scopeValue: 'Inbox' })).stack], ['Inbox', null]);
  assert.deepEqual([filters(state({ scope: 'stack', scopeValue: 'Work' })).notebook, filters(state({ scope: 'stack', scopeValue: 'Work' })).stack], [null, 'Work']);
  assert.deepEqual([filters(state({ scope: 'vault', scopeValue: 'Stale' })).notebook, filters(state({ scope: 'vault', scopeValue: 'Stale' })).stack], [null, null]);
  const tags = ['a'];
  const withExtra = filters(state({ tags, trash: true, resource: 'image/*', created: '20240105', extra: { source: 'webclip', sourceUrl: null, todo: 'false', encryption: true } }));
  assert.deepEqual(withExtra, {
    notebook: null, stack: null, tags: ['a'], created: '20240105', updated: null, resource: 'image/*', trash: true,
    source: 'webclip', sourceUrl: null, todo: 'false', encryption: true,
  });
  assert.notEqual(withExtra.tags, tags, 'the tag list is a copy');

  // A text query's conversion into the state keeps what the builder has no control for.
  const answer = {
    rows: [{ field: 'everything', mode: 'all_words', value: 'milk', negate: false, distance: null }, { field: 'body', mode: 'near', value: 'a b', negate: false, distance: 4 }],
    logic: 'and',
    filters: { notebook: 'Inbox', stack: null, tags: ['home'], created: 'day-7', updated: null, resource: null, trash: false, source: null, sourceUrl: null, todo: 'false', encryption: false },
  };
  const taken = builder.stateFromSearch(builder.defaultState(), answer);
  assert.deepEqual(taken.rows, [{ field: 'everything', mode: 'all_words', value: 'milk', negate: false }, { field: 'body', mode: 'near', value: 'a b', negate: false, distance: 4 }]);
  assert.deepEqual([taken.scope, taken.scopeValue, taken.tags, taken.created], ['notebook', 'Inbox', ['home'], 'day-7']);
  assert.equal(builder.builderArgs(taken).filters.todo, 'false');
  assert.deepEqual(builder.extraChips(taken.extra), [{ key: 'todo', text: 'todo:false' }]);
  assert.deepEqual(builder.extraChips({ source: 'webclip', sourceUrl: '*', todo: null, encryption: true }).map((c) => c.text), ['source:webclip', 'sourceurl:*', 'encryption:']);
  assert.deepEqual(builder.stateFromSearch(builder.defaultState(), { rows: [], filters: {} }).rows, [builder.defaultRow()]);
});

test('the notebook of a new note', async (t) => {
  const { notes } = await modules(t);
  const inbox = { id: 'nb-in', name: 'INBOX' };
  const work = { id: 'nb-w', name: 'Work "old"' };
  const home = { id: 'nb-h', name: 'Home' };
  const cases = [
    ['a whole-query notebook: term wins over the setting', 'notebook:home', [work, inbox, home], 'nb-w', home],
    ['the setting when it exists', '', [work, inbox, home], 'nb-w', work],
    ['a setting naming no notebook falls to inbox', '', [work, inbox, home], 'nb-gone', inbox],
    ['a query with more than the notebook term does not choose', 'notebook:Home milk', [work, inbox, home], '', inbox],
    ['without inbox the first notebook', 'tag:x', [work, home], '', work],
    ['no notebooks at all', 'notebook:Home', [], 'nb-w', null],
  ];
  for (const [name, query, list, preferred, want] of cases) assert.equal(notes.chooseNotebook(query, list, preferred), want, name);
});

test('empty notes, the sweep candidates and the sync note', async (t) => {
  const { notes } = await modules(t);
  const doc = (...content) => ({ type: 'doc', content });
  const para = (text) => ({ type: 'paragraph', content: text ? [{ type: 'text', text }] : [] });
  const base = { title: '', tags: [], locked: false, doc: doc(para('')) };
  const cases = [
    ['untitled and empty', base, true],
    ['blank title and white space', { ...base, title: '  ', doc: doc(para('   ')) }, true],
    ['a title', { ...base, title: 'Plan' }, false],
    ['text', { ...base, doc: doc(para('milk')) }, false],
    ['a tag', { ...base, tags: ['t1'] }, false],
    ['a picture deep in a list', { ...base, doc: doc({ type: 'bulletList', content: [{ type: 'listItem', content: [{ type: 'image', attrs: {} }] }] }) }, false],
    ['an attachment', { ...base, doc: doc({ type: 'attachment', attrs: {} }) }, false],
    ['only an encrypted passage', { ...base, doc: doc({ type: 'encrypted', attrs: { cipher: 'x' } }) }, false],
    ['locked', { ...base, locked: true }, false],
    ['in its locked view', { ...base, lockedView: true }, false],
    ['no note', null, false],
  ];
  for (const [name, note, want] of cases) assert.equal(notes.isEmptyNote(note), want, name);

  const now = 1_000_000_000;
  const item = (id, change = {}) => ({ id, title: '', snippet: '', tags: [], thumb: null, deletedAt: null, remote: false, locked: false, updated: now - 200000, ...change });
  const items = [
    item('old'),
    item('recent', { updated: now - 60000 }),
    item('titled', { title: 'x' }),
    item('texted', { snippet: 'x' }),
    item('tagged', { tags: ['t'] }),
    item('picture', { thumb: 'abc' }),
    item('trashed', { deletedAt: 5 }),
    item('remote', { remote: true }),
    item('locked', { locked: true }),
    item('new'),
    item('open'),
    null,
  ];
  assert.deepEqual(notes.sweepCandidates(items, { newId: 'new', openId: 'open', now }), ['old']);
  const many = Array.from({ length: 320 }, (_, i) => item(`n${i}`));
  assert.equal(notes.sweepCandidates(many, { now }).length, 300);

  const syncCases = [
    [{ state: 'pulling', stage: { name: 'catalog', done: 1200, total: 5000 } }, true, 'Loading note titles from the server: 1,200 of 5,000. The list fills in as they arrive.'],
    [{ state: 'pushing', stage: { name: 'catalog', done: 0, total: 0 } }, false, null],
    [{ state: 'pulling', pending: 42, stage: null }, false, 'Reading the server log: 42 entries left. Note titles come right after.'],
    [{ state: 'pulling', pending: 42, stage: null }, true, null],
    [{ state: 'idle', pending: 3 }, false, null],
    [null, false, null],
  ];
  for (const [status, hasResults, want] of syncCases) assert.equal(notes.syncNoteText(status, hasResults), want, JSON.stringify(status));
});
