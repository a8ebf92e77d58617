// The organising dialogs' decisions: duplicate notebook names, the tag that stays in a merge, the
// name list of a bulk delete and the counting query.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { notebookNameTaken } from '../../src/core/names.js';
import { mergeOrder, namesLine, tagsCountQuery } from '../../src/library/tagActions.js';

test('notebook names are compared without letter case, encrypted notebooks included', () => {
  const cases = [
    ['RECEIPTS', [{ name: 'Receipts' }], [], true],
    ['Receipts', [], [{ name: 'receipts' }], true],
    ['Receipt', [{ name: 'Receipts' }], [], false],
    ['Straße', [{ name: 'STRASSE' }], [], false],
  ];
  for (const [name, notebooks, secure, want] of cases) assert.equal(notebookNameTaken(name, notebooks, secure), want, name);
});

test('merge order: most notes first, ties by name; the name list stops at 20', () => {
  const tags = [{ name: 'b', count: 5 }, { name: 'a', count: 9 }, { name: 'c', count: 2 }, { name: 'aa', count: 5 }];
  assert.deepEqual(mergeOrder(tags).map((t) => t.name), ['a', 'aa', 'b', 'c']);
  const names = (n) => Array.from({ length: n }, (_, i) => `t${i}`);
  assert.equal(namesLine(names(20)), names(20).join(', '));
  assert.equal(namesLine(names(25)), `${names(20).join(', ')}, and 5 more`);
  assert.equal(tagsCountQuery([{ name: 'a b' }, { name: 'c' }]), 'any: tag:"a b" tag:c');
});
