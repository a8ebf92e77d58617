// The note actions against a stand-in for the shell's bridge, in jsdom: the bulk runner's steps,
// Trash and its Undo, moves that cannot be undone, permanent deletion in batches, Empty Trash's
// list, the tag chooser and its counts, and the ticket that stops an action on a changed selection.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { openWindow, until } from './support/dom.mjs';

const META = { notebooks_list: [], tags_list: [], searches_list: [], favorites_list: [], sync_notebook_modes: null, tag_redirects: {} };

async function withShell(t, answers) {
  const env = await openWindow(t);
  const calls = [];
  const all = { ...META, ...answers };
  env.window.__VESSA_INTERNALS__ = {
    invoke(cmd, args) {
      calls.push({ cmd, args: JSON.parse(JSON.stringify(args ?? {})) });
      if (!(cmd in all)) return Promise.reject(`Command ${cmd} not found`);
      const answer = all[cmd];
      try {
        return Promise.resolve(typeof answer === 'function' ? answer(args) : answer);
      } catch (error) {
        return Promise.reject(error);
      }
    },
    listen: () => Promise.resolve(() => {}),
    convertFileSrc: (path) => `asset://localhost/${encodeURIComponent(path)}`,
    metadata: { currentWindow: { label: 'main' } },
  };
  const actions = {
    ...(await env.importModule('library/bulkNoteActions.js')),
    ...(await env.importModule('library/noteTagActions.js')),
  };
  const undo = await env.importModule('core/undoStack.js');
  const context = await env.importModule('core/appContext.js');
  const doc = env.window.document;
  const toast = () => doc.querySelector('#toast.show');
  return {
    env, calls, actions, undo, context, doc,
    toastText: () => (toast() ? toast().textContent : ''),
    hasUndo: () => !!doc.querySelector('#toast.show .toast-action'),
    sent: (cmd) => calls.filter((c) => c.cmd === cmd).map((c) => c.args),
    question: () => until(() => doc.querySelector('.modal'), 'the question'),
    async confirm() {
      await until(() => doc.querySelector('.modal'), 'the question');
      doc.querySelector('.modal form, form.modal').dispatchEvent(new env.window.Event('submit', { cancelable: true }));
    },
  };
}

const receipt = (id, already = false) => ({ id, deletedAt: 1000, trashId: already ? '' : `t-${id}`, already });

test('the bulk runner: one note at a time, the dialog moves every fifth note and at the end, failures counted with their first texts', async (t) => {
  const s = await withShell(t, {});
  const steps = [];
  let running = 0;
  const ids = Array.from({ length: 12 }, (_, i) => `n${i}`);
  const perNote = async (id) => {
    running++;
    assert.equal(running, 1, 'never two at once');
    await new Promise((resolve) => setImmediate(resolve));
    running--;
    steps.push(s.doc.querySelector('.progress-text')?.textContent);
    if (id === 'n3' || id === 'n7') throw `refused ${id}`;
    return id;
  };
  const run = await s.actions.runBulk(ids, 'Working', perNote);
  assert.deepEqual(run.done.length, 10);
  assert.equal(run.failed, 2);
  assert.deepEqual(run.errors, ['refused n3', 'refused n7']);
  assert.deepEqual([...new Set(steps)], ['0 / 12', '5 / 12   ⚠ 1 failed', '10 / 12   ⚠ 2 failed']);
  assert.equal(s.doc.querySelector('.modal-overlay'), null, 'the dialog closed');
  assert.equal(s.toastText(), '⚠ 10 notes updated, 2 failed: refused n3');
});

test('Trash: notes all in Trash already give no Undo; an Undo after one was restored by hand names it; a failed untrash keeps the entry', async (t) => {
  const s = await withShell(t, {
    note_trash_receipt: ({ id }) => receipt(id, true),
  });
  await s.actions.moveToTrash(['a', 'b']);
  assert.equal(s.toastText(), '2 notes in Trash');
  assert.equal(s.hasUndo(), false);
  assert.equal(s.undo.undoStack.canUndo, false);

  const t2 = await withShell(t, {
    note_trash_receipt: ({ id }) => receipt(id),
    notes_untrash_if: ({ items }) => ({ restored: [items[0].id], skipped: [{ id: items[1].id, reason: 'changed' }] }),
  });
  await t2.actions.moveToTrash(['a', 'b']);
  assert.equal(t2.toastText(), '2 notes in TrashUndo');
  assert.equal(t2.undo.undoStack.undoLabel, 'Move 2 notes to Trash');
  t2.doc.querySelector('.toast-action').click();
  // The undo is over when its entry has moved to the redo side.
  await until(() => t2.undo.undoStack.canRedo, 'the undo');
  assert.deepEqual(t2.sent('notes_untrash_if'), [{ items: [{ id: 'a', expectDeletedAt: 1000, expectTrashId: 't-a' }, { id: 'b', expectDeletedAt: 1000, expectTrashId: 't-b' }] }]);
  assert.equal(t2.toastText(), '1 back from Trash, 1 skipped (1 restored or deleted again since)');
  assert.equal(t2.undo.undoStack.redoLabel, 'Move 2 notes to Trash');

  const t3 = await withShell(t, {
    note_trash_receipt: ({ id }) => receipt(id),
    notes_untrash_if: () => { throw 'gone'; },
  });
  await t3.actions.moveToTrash(['a']);
  assert.equal(await t3.undo.undoStack.undo(), false);
  assert.equal(t3.toastText(), '⚠ nothing changed: the core did not answer');
  assert.equal(t3.undo.undoStack.canUndo, true, 'the entry stays for another try');
});

test('moves: notes without a previous notebook are moved but say they cannot be undone; none undoable means no Undo', async (t) => {
  const target = { id: 'nb2', name: 'Work' };
  const s = await withShell(t, {
    notes_bulk_update: ({ ids }) => ({
      updated: ids.length, unchanged: 0, errors: 0, locked: 0,
      receipts: ids.map((id) => ({ id, prevNotebook: id === 'a' ? 'nb1' : null, newUpdated: 5 })),
    }),
    notes_restore_if: ({ items }) => ({ restored: items.map((item) => item.id), skipped: [] }),
  });
  await s.actions.moveNotesToNotebook(['a', 'b', 'c'], target);
  assert.equal(s.toastText(), '3 notes moved to "Work", 2 cannot be undone (no previous notebook)Undo');
  assert.equal(await s.undo.undoStack.undo(), true);
  assert.deepEqual(s.sent('notes_restore_if'), [{ items: [{ id: 'a', expectNotebook: 'nb2', expectUpdated: 5, restoreNotebook: 'nb1' }] }]);
  assert.equal(s.toastText(), '✓ 1 note moved back');

  await s.actions.moveNotesToNotebook(['b', 'c'], target);
  assert.equal(s.toastText(), '2 notes moved to "Work", 2 cannot be undone (no previous notebook)');
  assert.equal(s.hasUndo(), false);
});

test('deleting 1,201 notes permanently sends 500, 500 and 201 ids and reports once', async (t) => {
  const s = await withShell(t, {
    notes_purge: ({ ids }) => ({ purged: ids.slice(1), errors: [{ id: ids[0], error: `busy ${ids[0]}` }], sent: 0, blobsKept: 2, blobsUnchecked: 0, indexPending: false }),
  });
  const ids = Array.from({ length: 1201 }, (_, i) => `n${i}`);
  const run = s.actions.deletePermanently(ids);
  await s.confirm();
  await run;
  assert.deepEqual(s.sent('notes_purge').map((a) => a.ids.length), [500, 500, 201]);
  assert.deepEqual(s.sent('notes_purge').map((a) => a.ids[0]), ['n0', 'n500', 'n1000']);
  assert.equal(s.toastText(), '⚠ 1,198 notes deleted. 3 failed: busy n0 6 attachments kept because other notes or an unopened old encrypted note use them.');
  assert.equal(s.doc.querySelector('.modal-overlay'), null);
});

test('Empty Trash lists 500 of 650 notes and "and 150 more", then reports', async (t) => {
  const items = Array.from({ length: 500 }, (_, i) => ({ id: `n${i}`, title: i === 3 ? '' : `Note ${i}`, notebookName: 'Inbox' }));
  const s = await withShell(t, {
    search: ({ query, limit }) => (query === 'trash:true' && limit === 500 ? { total: 650, items } : { total: 0, items: [] }),
    trash_empty: { purged: 650, errors: [], skipped: 0, sent: 0 },
  });
  const { emptyTrash } = await s.env.importModule('library/emptyTrash.js');
  const run = emptyTrash();
  await s.question();
  const modal = s.doc.querySelector('.modal');
  assert.match(modal.textContent, /These 650 notes and all their previous versions will be permanently deleted:/);
  assert.equal(modal.querySelectorAll('.purge-list li').length, 500);
  assert.equal(modal.querySelectorAll('.purge-list li')[3].firstChild.textContent, 'Untitled');
  assert.equal(modal.querySelector('.purge-nb').textContent, '  Inbox');
  assert.equal(modal.querySelector('.purge-more').textContent, 'and 150 more');
  assert.equal(modal.querySelector('button[type="submit"]').textContent, 'Delete 650 notes');
  await s.confirm();
  await run;
  assert.equal(s.sent('trash_empty').length, 1);
  assert.equal(s.toastText(), '✓ Trash emptied, 650 notes deleted');
});

test('tags: one given tag from the menu; a failed tag creation keeps the chooser open with the typed tags', async (t) => {
  const s = await withShell(t, {
    tags_list: [{ id: 't1', name: 'alpha', count: 3 }],
    notes_bulk_update: ({ ids, set }) => ({ updated: ids.length, unchanged: 0, errors: 0, locked: 0, receipts: ids.map((id) => ({ id, prevNotebook: 'nb', newUpdated: 1 })), set }),
    tag_save: () => { throw 'tag names cannot hold a comma'; },
  });
  await s.context.reloadMeta();
  await s.actions.changeOneTag(['a', 'b'], { id: 't1', name: 'alpha' }, true);
  assert.equal(s.toastText(), '✓ 2 notes updatedUndo');

  const failing = s.actions.changeTags(['a'], true);
  await s.question();
  s.doc.querySelector('.modal .tf-input').value = 'new, one';
  await s.confirm();
  // The refusal is told once the tag could not be made; the chooser has decided by then.
  await until(() => s.toastText() === 'tag names cannot hold a comma', 'the refusal');
  assert.ok(s.doc.querySelector('.modal'), 'the chooser stays open');
  assert.deepEqual([...s.doc.querySelectorAll('.modal .chip')].map((c) => c.firstChild.textContent), ['new, one']);
  assert.equal(s.toastText(), 'tag names cannot hold a comma');
  s.doc.querySelector('.modal .btn.secondary').click();
  await failing;
});

test('two tags on the same notes count each note once; undo runs one update per tag with exactly its notes', async (t) => {
  const s = await withShell(t, {
    tags_list: [{ id: 't1', name: 'alpha', count: 3 }, { id: 't2', name: 'beta', count: 1 }],
    notes_bulk_update: ({ ids, set }) => {
      const changed = set.addTags && set.addTags[0] === 't2' ? ids.slice(1) : ids;
      return { updated: changed.length, unchanged: ids.length - changed.length, errors: 0, locked: 0, receipts: changed.map((id) => ({ id, prevNotebook: 'nb', newUpdated: 1 })) };
    },
  });
  await s.context.reloadMeta();
  const run = s.actions.changeTags(['a', 'b', 'c'], true);
  await s.question();
  const input = s.doc.querySelector('.modal .tf-input');
  input.value = 'alpha';
  input.dispatchEvent(new s.env.window.KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }));
  await until(() => [...s.doc.querySelectorAll('.modal .chip')].some((c) => c.firstChild.textContent === 'alpha'), 'the chip of alpha');
  input.value = 'beta';
  await s.confirm();
  await run;
  assert.equal(s.toastText(), '✓ 3 notes updatedUndo');
  assert.equal(s.undo.undoStack.undoLabel, 'Add tag to 3 notes');
  s.calls.length = 0;
  assert.equal(await s.undo.undoStack.undo(), true);
  assert.deepEqual(s.sent('notes_bulk_update'), [{ ids: ['a', 'b', 'c'], set: { removeTags: ['t1'] } }, { ids: ['b', 'c'], set: { removeTags: ['t2'] } }]);
  assert.equal(s.toastText(), '✓ Tag change undone');
});

test('several tags: the run reloads the list once at the end; a later step whose selection changed meanwhile is counted, not dropped', async (t) => {
  const ticket = { ids: ['a', 'b', 'c'], valid: true };
  const s = await withShell(t, {
    tags_list: [{ id: 't1', name: 'alpha', count: 0 }, { id: 't2', name: 'beta', count: 0 }, { id: 't3', name: 'gamma', count: 0 }],
    notes_bulk_update: ({ ids, set }) => {
      // The user changes the selection while the second tag is written.
      if (set.addTags[0] === 't2') ticket.valid = false;
      return { updated: ids.length, unchanged: 0, errors: 0, locked: 0, receipts: ids.map((id) => ({ id, prevNotebook: 'nb', newUpdated: 1 })) };
    },
  });
  await s.context.reloadMeta();
  const refreshes = [];
  s.context.subscribe('refresh', () => refreshes.push(s.sent('notes_bulk_update').length));
  const run = s.actions.changeTags(['a', 'b', 'c'], true, ticket);
  await s.question();
  const input = s.doc.querySelector('.modal .tf-input');
  input.value = 'alpha, beta, gamma,';
  input.dispatchEvent(new s.env.window.Event('input', { bubbles: true }));
  await until(() => s.doc.querySelectorAll('.modal .chip').length === 3, 'three chips');
  await s.confirm();
  await run;
  assert.deepEqual(s.sent('notes_bulk_update').map((a) => a.set), [{ addTags: ['t1'] }, { addTags: ['t2'] }]);
  assert.deepEqual(refreshes, [2], 'one refresh, after the last step');
  assert.equal(s.toastText(), '⚠ 3 notes updated, 3 failed (see the app log)');
});

test('an action on a selection that changed meanwhile sends nothing and says so; a running merge stops every action', async (t) => {
  const s = await withShell(t, { note_trash_receipt: ({ id }) => receipt(id), notes_bulk_update: { updated: 0, receipts: [] }, note_restore: null });
  const stale = { ids: ['a'], valid: false };
  const flows = [
    () => s.actions.moveToTrash(['a'], stale),
    () => s.actions.restoreFromTrash(['a'], stale),
    () => s.actions.deletePermanently(['a'], stale),
    () => s.actions.moveNotesToNotebook(['a'], { id: 'nb', name: 'X' }, stale),
    () => s.actions.changeOneTag(['a'], { id: 't', name: 'x' }, true, stale),
  ];
  for (const flow of flows) {
    await flow();
    assert.equal(s.toastText(), 'The selection changed while this was open. Nothing was changed.');
  }
  assert.deepEqual(s.calls.filter((c) => !(c.cmd in META)), []);

  // Valid when asked, stale once the question is answered.
  const ticket = { ids: ['a'], valid: true };
  const run = s.actions.deletePermanently(['a'], ticket);
  ticket.valid = false;
  await s.confirm();
  await run;
  assert.equal(s.sent('note_purge').length, 0);

  s.context.mergeState.merging = true;
  await s.actions.moveToTrash(['a']);
  assert.equal(s.toastText(), 'The notes are being merged. Try again in a moment.');
  assert.equal(s.sent('note_trash_receipt').length, 0);
});

test('the undo entry of a merge: trash the merged note, restore the originals, and say what did not come back', async (t) => {
  const s = await withShell(t, {
    note_trash_receipt: ({ id }) => receipt(id),
    note_restore: ({ id }) => { if (id === 'o2') throw 'note not found: o2'; return null; },
  });
  const entry = s.actions.mergeUndoEntry('m', ['o1', 'o2', 'o3'], 3);
  assert.equal(entry.label, 'Merge 3 notes');
  assert.equal(await entry.undo(), true);
  assert.equal(s.toastText(), 'Merge undone; 1 originals could not be taken out of Trash');
  assert.deepEqual(s.sent('note_trash_receipt'), [{ id: 'm' }]);
  s.calls.length = 0;
  assert.equal(await entry.redo(), true);
  assert.deepEqual(s.sent('note_restore'), [{ id: 'm' }]);
  assert.deepEqual(s.sent('note_trash_receipt').map((a) => a.id), ['o1', 'o2', 'o3']);
  assert.equal(s.toastText(), '✓ 3 notes merged; the originals are in Trash');
});

test('moving out of an encrypted notebook: one note into a regular notebook asks in the singular, between two encrypted ones it does not ask', async (t) => {
  const s = await withShell(t, { secure_move_out: (args) => ({ moved: args.ids, refused: [] }) });
  s.context.uiState.secure = [{ id: 'nb-a', name: 'Private', open: true }, { id: 'nb-b', name: 'Letters', open: true }];
  const out = s.actions.moveOutOfSecure(['n1'], { id: 'r1', name: 'Receipts', encrypted: false }, null);
  await s.question();
  assert.equal(s.doc.querySelector('.modal-title').textContent, 'Move out of the encrypted notebook');
  assert.deepEqual([...s.doc.querySelectorAll('.modal-text')].map((el) => el.textContent),
    ['The note will be stored unencrypted in "Receipts".', 'Anyone who can open the vault folder can read them.']);
  await s.confirm();
  await out;
  assert.deepEqual(s.sent('secure_move_out'), [{ ids: ['n1'], notebook: null, target: 'r1' }]);
  assert.equal(s.toastText(), '1 note moved to "Receipts"');

  await s.actions.moveOutOfSecure(['n2', 'n3'], { id: 'nb-b', name: 'Letters', encrypted: true }, null);
  assert.equal(s.doc.querySelector('.modal'), null);
  assert.deepEqual(s.sent('secure_move_out').at(-1), { ids: ['n2', 'n3'], notebook: null, target: 'nb-b' });
  assert.equal(s.toastText(), '2 notes moved to "Letters"');
});

test('moving into an encrypted notebook: a closed one refuses, an open one offers to delete the originals, a locked refusal is named', async (t) => {
  const s = await withShell(t, {
    secure_move_in: (args) => (args.ids.includes('bad') ? Promise.reject('move refused: SECURE_LOCKED: 0123abcd-ef') : { moved: ['n1'], refused: [{ id: 'n2', reason: 'too large' }] }),
    secure_list: [],
  });
  s.context.uiState.secure = [{ id: 'nb-a', name: 'Private', open: false }, { id: 'nb-b', name: 'Letters', open: true }];
  await s.actions.moveIntoSecure(['n1'], { id: 'nb-a' }, null);
  assert.equal(s.toastText(), 'The notebook is locked. Open it with its password first.');
  assert.deepEqual(s.sent('secure_move_in'), []);
  await s.actions.moveIntoSecure(['n1', 'n2'], { id: 'nb-b' }, null);
  assert.equal(s.toastText(), '1 note moved to "Letters". The originals are in Trash., 1 not moved (too large)Delete originals permanently');
  // The page's encrypted list comes from its source, which is empty here: set it again.
  s.context.uiState.secure = [{ id: 'nb-a', name: 'Private', open: true }, { id: 'nb-b', name: 'Letters', open: true }];
  await s.actions.moveIntoSecure(['bad'], { id: 'nb-b' }, null);
  assert.equal(s.toastText(), '⚠ The move did not finish: The notebook is locked. Open it with its password first.');

  s.context.uiState.secure = [{ id: 'nb-a', name: 'Private', open: true }, { id: 'nb-b', name: 'Letters', open: true }];
  s.context.uiState.notebooks = [{ id: 'r1', name: 'Receipts', stack: '' }, { id: 'h2', name: 'Garden', stack: 'Home' }, { id: 'h1', name: 'Bills', stack: 'Home' }];
  const menu = s.actions.secureMoveMenu(['n1'], 'nb-b', null);
  assert.deepEqual(menu.map((item) => (item.sep ? '-' : item.label)), ['Home', 'Receipts', '-', 'Private']);
  assert.deepEqual(menu[0].submenu().map((item) => item.label), ['Bills', 'Garden']);
  assert.deepEqual(s.actions.moveIntoSecureMenu(['n1'], null).map((item) => item.label), ['Letters', 'Private']);
  s.context.uiState.notebooks = [];
  s.context.uiState.secure = [];
  assert.deepEqual(s.actions.secureMoveMenu(['n1'], 'nb-b', null), [{ label: 'No other notebooks', disabled: true }]);
});

const idsOf = (n) => Array.from({ length: n }, (_, i) => `n${String(i).padStart(4, '0')}`);
const changedAll = ({ ids }) => ({ updated: ids.length, unchanged: 0, errors: 0, locked: 0, receipts: ids.map((id) => ({ id, prevNotebook: 'nb-old', newUpdated: 7 })) });

test('a bulk change of many notes goes in batches of 250 and adds up; a later batch that fails is counted, a first one changes nothing', async (t) => {
  const cases = [
    { name: 'all go through', fail: -1, batches: [250, 250, 101], toast: '✓ 601 notes updatedUndo' },
    { name: 'the second fails', fail: 1, batches: [250, 250, 101], toast: '⚠ 351 notes updated, 250 failed (see the app log)' },
    { name: 'the first fails', fail: 0, batches: [250], toast: '⚠ 0 notes updated, 602 failed (see the app log)' },
  ];
  for (const c of cases) {
    let call = 0;
    const s = await withShell(t, {
      tags_list: [{ id: 't1', name: 'alpha', count: 0 }],
      notes_bulk_update: (args) => {
        if (call++ === c.fail) throw 'no vault is open';
        return changedAll(args);
      },
    });
    await s.context.reloadMeta();
    // A repeated id is sent once.
    await s.actions.changeOneTag([...idsOf(601), 'n0003'], { id: 't1', name: 'alpha' }, true);
    const sent = s.sent('notes_bulk_update');
    assert.deepEqual(sent.map((a) => a.ids.length), c.batches, c.name);
    assert.deepEqual(sent.flatMap((a) => a.ids), idsOf(601).slice(0, sent.flatMap((a) => a.ids).length), c.name);
    assert.equal(s.toastText(), c.toast, c.name);
  }
});

test('Stop ends a bulk change after the batch (or note) under way; the Undo takes back exactly the notes done', async (t) => {
  const flows = [
    {
      name: 'tags',
      run: (s) => s.actions.changeOneTag(idsOf(700), { id: 't1', name: 'alpha' }, true),
      toast: '✓ 250 notes updatedUndo',
      undone: (s) => s.sent('notes_bulk_update').map((a) => [a.ids, a.set]),
      expectUndo: [[idsOf(250), { removeTags: ['t1'] }]],
    },
    {
      name: 'move',
      run: (s) => s.actions.moveNotesToNotebook(idsOf(700), { id: 'nb-new', name: 'New' }),
      toast: '250 notes moved to "New"Undo',
      undone: (s) => s.sent('notes_restore_if').map((a) => a.items.map((item) => item.id)),
      expectUndo: [idsOf(250)],
    },
    {
      name: 'trash, one note at a time',
      run: (s) => s.actions.moveToTrash(idsOf(12)),
      sent: 'note_trash_receipt',
      toast: '1 note in TrashUndo',
      undone: (s) => s.sent('notes_untrash_if').map((a) => a.items.map((item) => item.id)),
      expectUndo: [['n0000']],
      total: 12,
    },
  ];
  for (const flow of flows) {
    let letGo = null;
    // The first call waits for the test; the later ones (the undo's) are answered at once.
    const held = (answer) => (args) => (letGo ? answer(args) : new Promise((resolve) => { letGo = () => resolve(answer(args)); }));
    const s = await withShell(t, {
      tags_list: [{ id: 't1', name: 'alpha', count: 0 }],
      notes_bulk_update: held(changedAll),
      note_trash_receipt: held(({ id }) => receipt(id)),
      notes_restore_if: ({ items }) => ({ restored: items.map((item) => item.id), skipped: [] }),
      notes_untrash_if: ({ items }) => ({ restored: items.map((item) => item.id), skipped: [] }),
    });
    await s.context.reloadMeta();
    const run = flow.run(s);
    await until(() => letGo, 'the first batch sent');
    const stop = [...s.doc.querySelectorAll('.modal button')].find((b) => b.textContent === 'Stop');
    assert.ok(stop, `${flow.name}: the dialog offers Stop`);
    stop.click();
    assert.equal(stop.disabled, true);
    assert.equal(s.doc.querySelector('.progress-text').textContent, `0 / ${flow.total ?? 700}   Stopping…`, flow.name);
    letGo();
    await run;
    const sent = flow.sent ? s.sent(flow.sent).map((a) => [a.id]) : s.sent('notes_bulk_update').map((a) => a.ids);
    assert.deepEqual(sent, flow.sent ? [['n0000']] : [idsOf(250)], `${flow.name}: one batch sent`);
    assert.equal(s.doc.querySelector('.modal-overlay'), null, `${flow.name}: the dialog closed`);
    assert.equal(s.toastText(), flow.toast, flow.name);
    s.calls.length = 0;
    assert.equal(await s.undo.undoStack.undo(), true, flow.name);
    assert.deepEqual(flow.undone(s), flow.expectUndo, `${flow.name}: the undo covers the done batch`);
  }
});
