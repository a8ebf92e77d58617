// The list's query helpers as tables: search terms of a query text and of builder rows, the
// highlight choice, the locked-view helpers, document text, the title-only query form and the
// phone's empty-list rule.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { pickHighlight, termsOfQuery, termsOfRows, tokenizeQuery } from '../../src/core/queryTerms.js';
import { isOldLockKind, lockedNoteActions, notebookOfQuery, openLockedNotebookOfQuery } from '../../src/library/lockedViewHelpers.js';
import { docFlatText } from '../../src/library/docFlatText.js';
import { deviceSyncBusy, emptyListApplies } from '../../src/library/phoneEmptyState.js';
import { openWindow } from './support/dom.mjs';

test('tokens of a query', () => {
  const cases = [
    ['intitle:"Big plan" -draft', [
      { neg: false, key: 'intitle', value: 'Big plan', quoted: true },
      { neg: true, key: null, value: 'draft', quoted: false }]],
    ['"say ""hi"" now', [{ neg: false, key: null, value: 'say "hi" now', quoted: true }]],
    ['- word', [{ neg: false, key: null, value: '-', quoted: false }, { neg: false, key: null, value: 'word', quoted: false }]],
    ['Body.x:foo http://a:b', [
      { neg: false, key: 'body.x', value: 'foo', quoted: false },
      { neg: false, key: null, value: 'http://a:b', quoted: false }]],
    ['TAG:a:b', [{ neg: false, key: 'tag', value: 'a:b', quoted: false }]],
  ];
  for (const [text, tokens] of cases) assert.deepEqual(tokenizeQuery(text), tokens, text);
});

test('search terms of a query text', () => {
  const cases = [
    ['intitle:"Big plan" -draft budg* alpha OR beta', null, ['budg', 'alpha', 'beta']],
    ['  "  exact   phrase " word', 'exact phrase', ['word']],
    ['"first" "second" w', 'first', ['w']],
    ['body.text:skip unknown:kept', null, ['unknown:kept']],
    ['- *** **lead AND NOT', null, ['lead']],
    ['"!!!" word', null, ['word']],
    ['', null, []],
  ];
  for (const [text, phrase, words] of cases) assert.deepEqual(termsOfQuery(text), { phrase, words }, text);
});

test('search terms of builder rows', () => {
  const row = (field, mode, value, negate = false) => ({ field, mode, value, negate });
  const cases = [
    [[row('everything', 'words', ' big  red* car '), row('body', 'phrase', ' a   b '), row('body', 'exact', 'later')], 'a b', ['big', 'red', 'car']],
    [[row('title', 'words', 'no'), row('body', 'regex', 'x+'), row('body', 'words', 'neg', true), row('everything', 'words', '!!')], null, []],
  ];
  for (const [rows, phrase, words] of cases) assert.deepEqual(termsOfRows(rows), { phrase, words });
});

test('the highlight: phrase, both words together, else the first found, else the first', () => {
  const inNote = (text) => (t) => text.includes(t);
  const cases = [
    [{ phrase: 'p q', words: ['x'] }, '', 'p q'],
    [{ phrase: null, words: [] }, 'anything', null],
    [{ phrase: null, words: ['red', 'car'] }, 'a red car', 'red car'],
    [{ phrase: null, words: ['red', 'car'] }, 'a car', 'car'],
    [{ phrase: null, words: ['red', 'car'] }, 'nothing', 'red'],
  ];
  for (const [terms, text, expected] of cases) assert.equal(pickHighlight(terms, inNote(text)), expected);
});

test('locked-view actions and the notebook a query names', () => {
  const cases = [
    [{ lockedView: true, lockKind: 'own' }, ['remove']],
    [{ lockedView: true, lockKind: 'legacy' }, ['remove']],
    [{ lockedView: true, lockKind: 'notebook' }, []],
    [{ lockedView: true, lockKind: 'universal', deletedAt: 5 }, []],
    [{ lockKind: 'own' }, []],
  ];
  for (const [note, actions] of cases) assert.deepEqual(lockedNoteActions(note), actions, JSON.stringify(note));
  assert.equal(isOldLockKind({ lockKind: 'secure' }), false);
  const notebooks = [{ name: 'Travel Plans', locked: true, lockOpen: true }, { name: 'Work', locked: true, lockOpen: false }];
  assert.equal(notebookOfQuery('  NOTEBOOK:"travel plans" ', notebooks), notebooks[0]);
  assert.equal(notebookOfQuery('notebook:travel plans', notebooks), null);
  assert.equal(notebookOfQuery('notebook:work', notebooks), notebooks[1]);
  assert.equal(openLockedNotebookOfQuery('notebook:work', notebooks), null);
  assert.equal(openLockedNotebookOfQuery('notebook:"Travel Plans"', notebooks), notebooks[0]);
});

test('document text', () => {
  const text = (t) => ({ type: 'text', text: t });
  const doc = {
    type: 'doc',
    content: [
      { type: 'heading', content: [text('Title')] },
      { type: 'paragraph', content: [text('one'), text(' two\n')] },
      { type: 'bulletList', content: [{ type: 'listItem', content: [{ type: 'paragraph', content: [text('item')] }] }] },
      { type: 'paragraph' },
    ],
  };
  assert.equal(docFlatText(doc), 'Title one two item');
  assert.equal(docFlatText(null), '');
});

test('title-only searching prefixes bare terms', async (t) => {
  const env = await openWindow(t);
  const { titleScopedQuery } = await env.importModule('library/noteList.js');
  const cases = [
    ['alpha beta tag:work', 'intitle:alpha intitle:beta tag:work'],
    ['"two words" -gone', 'intitle:"two words" -gone'],
    ['notebook:"A b" x', 'notebook:"A b" intitle:x'],
    ['', ''],
  ];
  for (const [text, sent] of cases) assert.equal(titleScopedQuery(text), sent, text);
});

test('the phone empty-list rule and device sync busy', () => {
  const base = { mobile: true, loaded: true, metaLoaded: true, total: 0, query: '', advanced: false, notebookNotes: 0, secureNotebooks: 0, nbEmpty: false };
  const cases = [
    [{}, true],
    [{ mobile: false }, false],
    [{ loaded: false }, false],
    [{ total: 3 }, false],
    [{ advanced: true }, false],
    [{ notebookNotes: 4 }, false],
    [{ secureNotebooks: 1 }, false],
    [{ query: 'x' }, false],
    [{ query: 'notebook:Empty', nbEmpty: true }, true],
  ];
  for (const [change, expected] of cases) assert.equal(emptyListApplies({ ...base, ...change }), expected, JSON.stringify(change));
  const idle = { state: 'idle', needFiles: 0 };
  assert.equal(deviceSyncBusy({ mode: 'server' }, null), false);
  assert.equal(deviceSyncBusy({ mode: 'orvik' }, null), true);
  assert.equal(deviceSyncBusy({ mode: 'orvik' }, idle), false);
  assert.equal(deviceSyncBusy({ mode: 'orvik' }, { ...idle, scanning: true }), true);
  assert.equal(deviceSyncBusy({ mode: 'orvik' }, { ...idle, needFiles: 2 }), true);
});
