// The merge runner: operation ids, the order of its steps, the hold released in every outcome,
// polling the outcome of a lost answer (on mock timers), the refusal classifier and splitter,
// the list-order helpers and the note pane's hold.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { openWindow, useFakeTimers } from './support/dom.mjs';

async function runnerModule(t) {
  const env = await openWindow(t);
  return env.importModule('merge/mergeRunner.js');
}

const TEXTS = { busy: 'busy', listChanged: 'list changed', unknown: 'unknown' };
const RESULT = { id: 'm', parts: 3, status: 'merged', trashed: ['a', 'b', 'c'], trashFailed: [] };

// Operations that log each step; `over` replaces some of them.
function operations(over = {}) {
  const log = [];
  const released = [];
  const ops = {
    order: async (ids) => { log.push('order'); return [...ids].reverse(); },
    hold: async (ids) => { log.push(`hold ${ids}`); return { release: (gone) => released.push(gone) }; },
    fingerprints: async (ids) => { log.push('fingerprints'); return Object.fromEntries(ids.map((id) => [id, `f${id}`])); },
    merge: async (ids, expected, untitled, op) => { log.push(`merge ${ids} ${untitled}`); ops.op = op; return RESULT; },
    outcome: async () => { log.push('outcome'); return { state: 'unknown' }; },
    ...over,
  };
  return { ops, log, released };
}

test('a merge orders, holds, checks, fingerprints and merges, and releases the hold with the trashed ids', async (t) => {
  const { createMergeRunner, newOperationId } = await runnerModule(t);
  const { ops, log, released } = operations();
  const merge = createMergeRunner(ops, TEXTS);
  assert.deepEqual(await merge(['c', 'b', 'a'], 'Untitled'), { ok: true, result: RESULT });
  assert.deepEqual(log, ['order', 'hold a,b,c', 'fingerprints', 'merge a,b,c Untitled']);
  assert.deepEqual(released, [['a', 'b', 'c']]);
  assert.match(ops.op, /^m[0-9a-z]+-[0-9a-z]+-[0-9a-z]{6}$/);
  const [x, y] = [newOperationId(0), newOperationId(0)];
  assert.notEqual(x.split('-')[1], y.split('-')[1], 'the counter moves on');
  assert.equal(x.slice(0, 3), 'm0-');

  assert.deepEqual(await merge(['a']), { ok: false, error: 'fewer than two notes' });
  const noOrder = operations({ order: async () => null });
  assert.deepEqual(await createMergeRunner(noOrder.ops, TEXTS)(['a', 'b']), { ok: false, error: 'list changed' });
  assert.deepEqual(noOrder.log, []);
  const refusedHold = operations({ hold: async () => 'the open note was not saved' });
  assert.deepEqual(await createMergeRunner(refusedHold.ops, TEXTS)(['a', 'b']), { ok: false, error: 'the open note was not saved' });
  assert.deepEqual(refusedHold.log, ['order']);
});

test('the still-valid check failing after the hold or after the fingerprints merges nothing and releases the hold', async (t) => {
  const { createMergeRunner } = await runnerModule(t);
  for (const failAt of [1, 2]) {
    const { ops, log, released } = operations();
    let calls = 0;
    const answer = await createMergeRunner(ops, TEXTS)(['a', 'b'], 'U', () => ++calls < failAt);
    assert.deepEqual(answer, { ok: false, error: 'list changed' }, `check ${failAt}`);
    assert.ok(!log.some((step) => step.startsWith('merge')));
    assert.deepEqual(released, [[]], 'released with no trashed ids');
  }
});

test('one merge at a time: a second call while one runs answers busy', async (t) => {
  const { createMergeRunner } = await runnerModule(t);
  let finish = null;
  const { ops } = operations({ merge: () => (finish ? Promise.resolve(RESULT) : new Promise((resolve) => { finish = resolve; })) });
  const merge = createMergeRunner(ops, TEXTS);
  const first = merge(['a', 'b'], 'U');
  while (!finish) await new Promise((resolve) => setImmediate(resolve));
  assert.deepEqual(await merge(['a', 'b'], 'U'), { ok: false, error: 'busy' });
  finish(RESULT);
  assert.equal((await first).ok, true);
  assert.equal((await merge(['a', 'b'], 'U')).ok, true, 'free again afterwards');
});

test('a failed merge call asks for the outcome of the same operation, 250 ms apart, at most 480 times', async (t) => {
  const { createMergeRunner, MERGE_POLL_ROUNDS } = await runnerModule(t);
  useFakeTimers(t);
  const run = async (outcomes, { withOutcome = true } = {}) => {
    let asked = 0;
    const ops = operations({
      merge: async () => { throw new Error('connection lost'); },
      outcome: async (op) => {
        asked++;
        const next = outcomes(asked, op);
        if (next instanceof Error) throw next;
        return next;
      },
    });
    if (!withOutcome) delete ops.ops.outcome;
    const pending = createMergeRunner(ops.ops, TEXTS)(['a', 'b'], 'U');
    for (let i = 0; i < MERGE_POLL_ROUNDS + 2; i++) {
      await new Promise((resolve) => setImmediate(resolve));
      t.mock.timers.tick(250);
    }
    return { answer: await pending, asked: () => asked, released: ops.released };
  };
  const done = await run((n) => (n < 4 ? { state: 'running' } : { state: 'done', result: RESULT }));
  assert.deepEqual(done.answer, { ok: true, result: RESULT });
  assert.equal(done.asked(), 4);
  assert.deepEqual(done.released, [['a', 'b', 'c']]);
  const cases = [
    [() => ({ state: 'refused', error: 'a selected note is in Trash' }), { ok: false, error: 'a selected note is in Trash' }, 1],
    [() => ({ state: 'unknown' }), { ok: false, error: 'unknown', unknown: true }, 1],
    [() => new Error('gone'), { ok: false, error: 'unknown', unknown: true }, 1],
    [() => ({ state: 'running' }), { ok: false, error: 'unknown', unknown: true }, MERGE_POLL_ROUNDS],
  ];
  for (const [outcome, want, asked] of cases) {
    const got = await run(outcome);
    assert.deepEqual(got.answer, want);
    assert.equal(got.asked(), asked);
    assert.deepEqual(got.released, [[]]);
  }
  assert.deepEqual((await run(() => null, { withOutcome: false })).answer, { ok: false, error: 'connection lost' });
});

test('refusals: the classifier table and the sync-resume splitter', async (t) => {
  const { classifyRefusal, splitRefusal } = await runnerModule(t);
  const table = [
    ['a selected note or its notebook is encrypted', 'encrypted'],
    ['only notes of one open encrypted notebook can be merged together', 'oneNotebook'],
    ['SECURE_LOCKED nb-1', 'locked'],
    ['the merged note did not match the originals; nothing was changed', 'notMatched'],
    ['a selected note could not be read', 'notRead'],
    ['a selected note changed after it was read; try again', 'changed'],
    ['a selected note is in Trash', 'inTrash'],
    ['a file of a selected note is not on this device: blobs/ab', 'missingFile'],
    ['ORVIK Sync could not be paused for the merge: busy', 'pause'],
    ['a selected note is in Trash!', null],
    ['x SECURE_LOCKED', null],
    ['at most 1000 notes can be merged at once', null],
  ];
  for (const [text, code] of table) assert.equal(classifyRefusal(text), code, text);
  assert.deepEqual(splitRefusal('a selected note is in Trash\nORVIK Sync could not be resumed: timeout'), { main: 'a selected note is in Trash', resume: 'timeout' });
  assert.deepEqual(splitRefusal('a selected note is in Trash'), { main: 'a selected note is in Trash', resume: null });
});

test('list order: positions sort the ids or give up; a paged list read whole gives up when it moves', async (t) => {
  const { orderByPositions, readWholeList } = await runnerModule(t);
  const at = { a: 5, b: 1, c: 9 };
  assert.deepEqual(orderByPositions(['a', 'b', 'c'], (id) => at[id]), ['b', 'a', 'c']);
  assert.equal(orderByPositions(['a', 'x'], (id) => at[id] ?? -1), null);
  assert.equal(orderByPositions(['a', 'b'], () => 3), null, 'two ids share a place');

  const ids = Array.from({ length: 7 }, (_, i) => `n${i}`);
  const reader = (list, total = () => list.length) => async (offset, limit) => ({ total: total(offset), ids: list.slice(offset, offset + limit) });
  assert.deepEqual(await readWholeList(reader(ids), { pageSize: 3, total: 7 }), ids);
  assert.equal(await readWholeList(reader(ids, (offset) => (offset >= 3 ? 8 : 7)), { pageSize: 3, total: 7 }), null, 'the total changed');
  assert.equal(await readWholeList(reader(['n0', 'n1', 'n2', 'n2', 'n3', 'n4', 'n5']), { pageSize: 3, total: 7 }), null, 'an id repeats');
  assert.equal(await readWholeList(reader(ids.slice(0, 5), () => 7), { pageSize: 3, total: 7 }), null, 'fewer ids than the total');
  let pages = 0;
  assert.equal(await readWholeList(reader(ids), { pageSize: 3, total: 7, stillSame: () => ++pages < 2 }), null);
});

test('the note pane hold: freezes, saves, seals; refuses with the reason; retires the open note only when it went to Trash', async (t) => {
  const { holdOpenNote } = await runnerModule(t);
  const pane = (over = {}) => {
    const log = [];
    const note = { id: 'a' };
    const port = {
      open: () => ({ id: note.id, ref: note }),
      freeze: (on) => log.push(`freeze ${on}`),
      inflight: () => 0,
      flush: async () => log.push('flush'),
      seal: (on) => log.push(`seal ${on}`),
      unsaved: () => null,
      retire: () => log.push('retire'),
      ...over,
    };
    return { port, log };
  };
  const plain = pane();
  const hold = await holdOpenNote(plain.port, ['a', 'b']);
  hold.release(['a', 'b']);
  hold.release(['a', 'b']);
  assert.deepEqual(plain.log, ['freeze true', 'flush', 'seal true', 'seal false', 'retire', 'freeze false']);

  const kept = pane();
  (await holdOpenNote(kept.port, ['a', 'b'])).release(['b']);
  assert.ok(!kept.log.includes('retire'));

  const none = pane({ open: () => null });
  (await holdOpenNote(none.port, ['a'])).release(['a']);
  assert.deepEqual(none.log, ['freeze true', 'freeze false']);

  const unsaved = pane({ unsaved: () => 'the open note was not saved' });
  assert.equal(await holdOpenNote(unsaved.port, ['a']), 'the open note was not saved');
  assert.deepEqual(unsaved.log, ['freeze true', 'flush', 'freeze false']);

  let other = false;
  const closed = pane({ flush: async () => { other = true; } });
  const first = closed.port.open;
  closed.port.open = () => (other ? { id: 'z', ref: {} } : first());
  assert.equal(await holdOpenNote(closed.port, ['a'], 'the open note was closed'), 'the open note was closed');

  const failing = pane({ flush: async () => { throw new Error('disk full'); } });
  assert.equal(await holdOpenNote(failing.port, ['a']), 'disk full');
  assert.deepEqual(failing.log, ['freeze true', 'freeze false']);
});
