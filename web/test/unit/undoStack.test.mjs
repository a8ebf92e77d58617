// The undo stack's placement rules, the restore summaries built from the back end's answers and
// the selection-ticket check.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { openWindow } from './support/dom.mjs';

async function load(t) {
  const env = await openWindow(t);
  return env.importModule('core/undoStack.js');
}

function deferred() {
  let resolve;
  const promise = new Promise((res) => { resolve = res; });
  return { promise, resolve };
}

// An entry whose operations answer from the given lists, in turn.
function entry(label, { undo = [true], redo = [true] } = {}) {
  const log = [];
  const next = (list, name) => async () => {
    log.push(name);
    const answer = list.length > 1 ? list.shift() : list[0];
    if (answer instanceof Error) throw answer;
    return answer;
  };
  return { label, undo: next(undo, 'undo'), redo: next(redo, 'redo'), log };
}

test('21 pushes keep the newest 20; a push after an undo empties the redo stack', async (t) => {
  const { undoStack } = await load(t);
  let told = 0;
  undoStack.subscribe(() => told++);
  for (let i = 1; i <= 21; i++) undoStack.push(entry(`action ${i}`));
  assert.equal(undoStack.undoLabel, 'action 21');
  assert.equal(told, 21);
  const labels = [];
  while (undoStack.canUndo) {
    labels.push(undoStack.undoLabel);
    assert.equal(await undoStack.undo(), true);
  }
  assert.equal(labels.length, 20);
  assert.equal(labels.at(-1), 'action 2');
  assert.equal(undoStack.redoLabel, 'action 2');
  assert.equal(await undoStack.redo(), true);
  assert.equal(undoStack.undoLabel, 'action 2');
  const version = undoStack.version;
  undoStack.push(entry('new'));
  assert.equal(undoStack.version, version + 1);
  assert.equal(undoStack.canRedo, false);
  assert.equal(await undoStack.redo(), null, 'nothing to redo');
  undoStack.clear();
  assert.equal(undoStack.canUndo, false);
  assert.equal(await undoStack.undo(), null);
});

test('an undo asked while one runs is refused as "busy" with the stacks unchanged', async (t) => {
  const { undoStack } = await load(t);
  const problems = [];
  undoStack.onProblem = (kind, error) => problems.push(error ? `${kind}: ${error.message}` : kind);
  const gate = deferred();
  undoStack.push(entry('first'));
  undoStack.push(entry('second', { undo: [gate.promise] }));
  const running = undoStack.undo();
  assert.equal(undoStack.isBusy, true);
  assert.equal(await undoStack.undo(), null);
  assert.equal(await undoStack.redo(), null);
  assert.deepEqual(problems, ['busy', 'busy']);
  assert.equal(undoStack.undoLabel, 'first');
  assert.equal(undoStack.canRedo, false);
  gate.resolve(true);
  assert.equal(await running, true);
  assert.equal(undoStack.isBusy, false);
  assert.equal(undoStack.redoLabel, 'second');
});

test('an undo that throws stays on top and canUndo stays true; "retry" keeps it too', async (t) => {
  const { undoStack } = await load(t);
  const problems = [];
  undoStack.onProblem = (kind, error) => problems.push(`${kind}: ${error.message}`);
  undoStack.push(entry('older'));
  const failing = entry('move', { undo: [new Error('the core did not answer'), 'retry', true] });
  undoStack.push(failing);
  assert.equal(await undoStack.undo(), false);
  assert.deepEqual(problems, ['failed: the core did not answer']);
  assert.equal(undoStack.canUndo, true);
  assert.equal(undoStack.undoLabel, 'move');
  assert.equal(await undoStack.undo(), false);
  assert.equal(undoStack.undoLabel, 'move');
  assert.equal(await undoStack.undo(), true);
  assert.equal(undoStack.redoLabel, 'move');
  assert.deepEqual(failing.log, ['undo', 'undo', 'undo']);
});

// The labels of both stacks, bottom first, read by running every entry with operations that now
// answer false (which drops them).
async function stacksOf(undoStack, dropping) {
  dropping.on = true;
  const undo = [];
  while (undoStack.canUndo) {
    undo.unshift(undoStack.undoLabel);
    await undoStack.undo();
  }
  const redo = [];
  while (undoStack.canRedo) {
    redo.unshift(undoStack.redoLabel);
    await undoStack.redo();
  }
  return { undo, redo };
}

test('the version decides where a finished entry lands', async (t) => {
  const cases = [
    ['undo true, a push meanwhile: not offered for redo', 'undo', true, (s, e) => s.push(e('other')), { undo: ['base', 'other'], redo: [] }],
    ['undo "retry", a push meanwhile: back at the bottom', 'undo', 'retry', (s, e) => s.push(e('other')), { undo: ['x', 'base', 'other'], redo: [] }],
    ['undo false: dropped', 'undo', false, () => {}, { undo: ['base'], redo: [] }],
    ['redo "retry" with the stacks cleared meanwhile: dropped', 'redo', 'retry', (s) => s.clear(), { undo: [], redo: [] }],
    ['redo "retry": stays for redo', 'redo', 'retry', () => {}, { undo: ['base'], redo: ['x'] }],
    ['redo true: back on the undo stack', 'redo', true, () => {}, { undo: ['base', 'x'], redo: [] }],
  ];
  for (const [name, direction, result, meanwhile, want] of cases) {
    await t.test(name, async (t) => {
      const { undoStack } = await load(t);
      const dropping = { on: false };
      const make = (label, gate) => ({
        label,
        undo: () => (dropping.on ? false : direction === 'undo' && gate ? gate.promise : true),
        redo: () => (dropping.on ? false : direction === 'redo' && gate ? gate.promise : true),
      });
      undoStack.push(make('base'));
      const gate = deferred();
      undoStack.push(make('x', gate));
      if (direction === 'redo') {
        const seed = undoStack.undo();
        gate.resolve(true);
        await seed;
      }
      const gate2 = deferred();
      gate.promise = gate2.promise;
      const running = direction === 'undo' ? undoStack.undo() : undoStack.redo();
      meanwhile(undoStack, (label) => make(label));
      gate2.resolve(result);
      assert.equal(await running, result === true);
      assert.deepEqual(await stacksOf(undoStack, dropping), want);
    });
  }
});

test('undoEntry takes that entry wherever it lies, and answers null once it is gone', async (t) => {
  const { undoStack } = await load(t);
  const first = entry('first');
  undoStack.push(first);
  undoStack.push(entry('second'));
  assert.equal(await undoStack.undoEntry(first), true);
  assert.equal(undoStack.undoLabel, 'second');
  assert.equal(undoStack.redoLabel, 'first');
  assert.equal(await undoStack.undoEntry(first), null, 'already taken');
  const third = entry('third');
  undoStack.push(third);
  assert.equal(await undoStack.undo(), true);
  assert.equal(await undoStack.undoEntry(third), null, 'an earlier undo took it');
  assert.deepEqual(third.log, ['undo']);
});

test('isEditableTarget', async (t) => {
  const { isEditableTarget } = await load(t);
  document.body.innerHTML = `<input id="i"><textarea id="t"></textarea><select id="s"></select>
    <div contenteditable="" id="ce"><p id="inside">x</p></div><div contenteditable="TRUE" id="upper"></div>
    <div contenteditable="false" id="off"><span id="offInside"></span></div><button id="b"></button>`;
  const cases = { i: true, t: true, s: true, ce: true, inside: true, upper: true, off: false, offInside: false, b: false };
  for (const [id, want] of Object.entries(cases)) assert.equal(isEditableTarget(document.getElementById(id)), want, id);
  assert.equal(isEditableTarget(null), false);
});

test('receipts of a move become restore items; a note already in the target gives none', async (t) => {
  const { restoreItemsFromReceipts, moveNotesWithUndo } = await load(t);
  const receipts = [
    { id: 'a', prevNotebook: 'inbox', newUpdated: 10 },
    { id: 'b', prevNotebook: 'work', newUpdated: 11 },
    { id: 'c', prevNotebook: null, newUpdated: 12 },
  ];
  const want = {
    items: [{ id: 'a', expectNotebook: 'work', expectUpdated: 10, restoreNotebook: 'inbox' }],
    noPrev: ['c'],
  };
  assert.deepEqual(restoreItemsFromReceipts(receipts, 'work'), want);
  const sent = [];
  const commands = {
    bulkUpdate: async (ids, set) => {
      sent.push({ ids, set });
      return { updated: 3, unchanged: 0, errors: 0, receipts, locked: 0 };
    },
  };
  const moved = await moveNotesWithUndo(commands, ['a', 'b', 'c'], 'work');
  assert.deepEqual(sent, [{ ids: ['a', 'b', 'c'], set: { notebook: 'work' } }]);
  assert.deepEqual(moved.moved, ['a', 'b', 'c']);
  assert.deepEqual({ items: moved.undo, noPrev: moved.noPrev }, want);
  assert.equal(moved.stats.updated, 3);
});

test('restore summaries count what came back, what was skipped and why', async (t) => {
  const { restoreIfSummary, untrashIfSummary } = await load(t);
  const items = ['a', 'b', 'c'].map((id) => ({ id, expectNotebook: 'x', expectUpdated: 1, restoreNotebook: 'y' }));
  const summary = await restoreIfSummary({ restoreIf: async () => ({ restored: ['a'], skipped: [{ id: 'b', reason: 'changed' }] }) }, items);
  assert.deepEqual(summary, {
    back: 1, restored: ['a'], skipped: { changed: 1, deleted: 0, missing: 0, locked: 0, error: 1 }, skippedTotal: 2, failed: false,
  });

  const odd = await restoreIfSummary({
    restoreIf: async () => ({ restored: ['a'], skipped: [{ id: 'a', reason: 'changed' }, { id: 'b', reason: 'strange' }, { id: 'c', reason: 'locked' }] }),
  }, items);
  assert.deepEqual(odd.skipped, { changed: 0, deleted: 0, missing: 0, locked: 1, error: 1 });
  assert.equal(odd.skippedTotal, 2);

  const sent = [];
  const failed = await untrashIfSummary({
    untrashIf: async (list) => {
      sent.push(list);
      throw new Error('the core did not answer');
    },
  }, [{ id: 'a', deletedAt: 5, trashId: 't1' }, { id: 'b', deletedAt: 6, trashId: 't2' }]);
  assert.deepEqual(sent, [[{ id: 'a', expectDeletedAt: 5, expectTrashId: 't1' }, { id: 'b', expectDeletedAt: 6, expectTrashId: 't2' }]]);
  assert.deepEqual(failed, {
    back: 0, restored: [], skipped: { changed: 0, deleted: 0, missing: 0, locked: 0, error: 2 }, skippedTotal: 2, failed: true,
  });
});

test('selection tickets', async (t) => {
  const { selectionTicket, ticketValid } = await load(t);
  const ticket = { ids: ['a'], valid: true };
  assert.equal(selectionTicket({ ready: false, ticket: () => ticket }), null);
  assert.equal(selectionTicket({ ready: true, ticket: () => ticket }), ticket);
  assert.equal(selectionTicket(null), null);
  const complaints = [];
  assert.equal(ticketValid(null, (m) => complaints.push(m)), true);
  assert.equal(ticketValid(ticket, (m) => complaints.push(m)), true);
  ticket.valid = false;
  assert.equal(ticketValid(ticket, (m) => complaints.push(m)), false);
  assert.deepEqual(complaints, ['The selection changed while this was open. Nothing was changed.']);
});
