// The sidebar's row model and the organising dialogs' decisions, as tables.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { buildRows, dropTarget, parseIdList, reorderedIds, tagTree } from '../../src/library/sidebarRows.js';

const tag = (id, name, parent = null, count = 1) => ({ id, name, parent, count, synonyms: [] });
const keys = (rows) => rows.map((r) => (r.kind === 'section' ? `[${r.key} ${r.count}]` : r.kind === 'rule' ? '--' : `${'.'.repeat(r.depth || 0)}${r.key}`));
const view = (extra = {}) => ({ filter: '', closed: new Set(), expanded: new Set(), ...extra });

const STATE = {
  notebooks: [
    { id: 'n1', name: 'Bills', stack: 'Home', count: 3 },
    { id: 'n2', name: 'Garden', stack: 'Home', count: 4 },
    { id: 'n3', name: 'Work', stack: '', count: 7 },
    { id: 'n4', name: 'Alpha', stack: '', count: 0 },
  ],
  tags: [tag('t1', 'travel'), tag('t2', 'italy', 't1'), tag('t3', 'rome', 't2'), tag('t4', 'food')],
  searches: [{ id: 's1', name: 'Zed', query: 'x' }, { id: 's2', name: 'Acme', query: 'acme' }],
  favorites: [
    { id: 'f1', kind: 'notebook', ref: 'n3', title: 'Work' },
    { id: 'f2', kind: 'notebook', ref: 'gone', title: 'Old', missing: true },
    { id: 'f3', kind: 'search', ref: 's2', title: 'Acme' },
  ],
  secure: [],
};

test('rows: sections, stacks with summed counts, name order, favorites and Trash', () => {
  const rows = buildRows(STATE, view());
  assert.deepEqual(keys(rows), [
    'all', '[favorites 3]', 'fav:f1', 'fav:f2', 'fav:f3', '[notebooks 4]', 'nb:n4', 'stack:Home', 'nb:n3',
    '[tags 4]', 'tag:t4', 'tag:t1', '[searches 2]', 'ss:s2', 'ss:s1', 'trash',
  ]);
  const byKey = Object.fromEntries(rows.map((r) => [r.key, r]));
  assert.equal(byKey['stack:Home'].count, 7);
  assert.equal(byKey['stack:Home'].query, 'stack:Home');
  assert.equal(byKey['fav:f1'].query, 'notebook:Work');
  assert.equal(byKey['fav:f2'].label, 'Notebook');
  assert.equal(byKey['fav:f2'].query, '');
  assert.equal(byKey['fav:f3'].query, 'acme');
  assert.equal(byKey.all.edge, 'first last');
  assert.equal(byKey['fav:f1'].edge, 'first');
  assert.equal(byKey['fav:f3'].edge, 'last');
  assert.equal(byKey.trash.edge, 'first last');
  const expanded = buildRows(STATE, view({ expanded: new Set(['stack:Home', 'tag:t1']) }));
  assert.deepEqual(keys(expanded).slice(6, 14), ['nb:n4', 'stack:Home', '.nb:n1', '.nb:n2', 'nb:n3', '[tags 4]', 'tag:t4', 'tag:t1']);
  assert.equal(keys(expanded)[14], '.tag:t2');
});

test('rows: the filter reaches closed sections, expands stacks, shows ancestors; favorites and searches ignore it', () => {
  const closed = new Set(['notebooks', 'tags', 'favorites']);
  assert.deepEqual(keys(buildRows(STATE, view({ closed }))), ['all', '[favorites 3]', '[notebooks 4]', '[tags 4]', '[searches 2]', 'ss:s2', 'ss:s1', 'trash']);
  const cases = [
    { filter: 'garden', want: ['stack:Home', '.nb:n2'] },
    { filter: 'home', want: ['stack:Home', '.nb:n1', '.nb:n2'] },
    { filter: 'rome', want: ['tag:t1', '.tag:t2', '..tag:t3'] },
  ];
  for (const { filter, want } of cases) {
    const rows = buildRows(STATE, view({ closed, filter }));
    const middle = keys(rows).filter((k) => !k.startsWith('[') && !['all', 'trash', 'ss:s1', 'ss:s2'].includes(k));
    assert.deepEqual(middle, want, filter);
    assert.ok(keys(rows).includes('ss:s1'), 'saved searches stay');
  }
  const open = buildRows(STATE, view({ filter: 'rome' }));
  assert.deepEqual(keys(open).slice(1, 5), ['[favorites 3]', 'fav:f1', 'fav:f2', 'fav:f3']);
});

test('tag tree: self-parents and loops of any length make roots; the filter walk ends', () => {
  const loop = (n) => Array.from({ length: n }, (_, i) => tag(`l${i}`, `loop${i}`, `l${(i + 1) % n}`));
  const cases = [
    { name: 'self parent', tags: [tag('a', 'a', 'a')], roots: ['a'] },
    { name: 'two-tag loop', tags: [tag('a', 'a', 'b'), tag('b', 'b', 'a')], roots: ['a', 'b'] },
    { name: 'loop of 70 with a child', tags: [...loop(70), tag('c', 'child', 'l5')], roots: loop(70).map((t) => t.id), under: ['l5', 'c'] },
    { name: 'missing parent', tags: [tag('a', 'a', 'nope')], roots: ['a'] },
    { name: 'chain of 100', tags: Array.from({ length: 100 }, (_, i) => tag(`c${i}`, `c${i}`, i ? `c${i - 1}` : null)), roots: ['c0'] },
  ];
  for (const { name, tags, roots, under } of cases) {
    const tree = tagTree(tags);
    assert.deepEqual(tree.get(null).map((t) => t.id).sort(), [...roots].sort(), name);
    if (under) assert.deepEqual(tree.get(under[0]).map((t) => t.id), [under[1]], name);
    const rows = buildRows({ tags }, view({ filter: tags[tags.length - 1].name }));
    assert.ok(rows.some((r) => r.key === `tag:${tags[tags.length - 1].id}`), `${name}: the match is drawn`);
  }
  const deep = Array.from({ length: 100 }, (_, i) => tag(`c${i}`, `c${i}`, i ? `c${i - 1}` : null));
  assert.equal(buildRows({ tags: deep }, view({ filter: 'c99' })).filter((r) => r.tag).length, 100);
});

test('favorite reorder arithmetic and drop data', () => {
  const ids = ['a', 'b', 'c', 'd'];
  const cases = [
    { id: 'a', target: 2, want: ['b', 'c', 'a', 'd'] },
    { id: 'd', target: 0, want: ['d', 'a', 'b', 'c'] },
    { id: 'b', target: 1, want: null },
    { id: 'x', target: 1, want: null },
    { id: 'a', target: 4, want: null },
    { id: 'a', target: -1, want: null },
  ];
  for (const { id, target, want } of cases) assert.deepEqual(reorderedIds(ids, id, target), want, `${id}->${target}`);
  // Dragging the first favorite onto the second row: upper half keeps the order, lower half moves it down.
  assert.equal(reorderedIds(ids, 'a', dropTarget(1, false, 0)), null);
  assert.deepEqual(reorderedIds(ids, 'a', dropTarget(1, true, 0)), ['b', 'a', 'c', 'd']);
  assert.deepEqual(reorderedIds(ids, 'd', dropTarget(1, false, 3)), ['a', 'd', 'b', 'c']);
  const drops = [['["n1","n2"]', ['n1', 'n2']], ['[]', null], ['[1]', null], ['{"a":1}', null], ['nope', null], ['"n1"', null]];
  for (const [text, want] of drops) assert.deepEqual(parseIdList(text), want, text);
});
