// The library's actions on notes, one or many: move to another notebook (an encrypted one too), into,
// out of and between encrypted notebooks, to Trash and back, delete permanently (with the purge in
// batches), the undo entry of a merge, and the duplicates and tags-from-text dialogs, loaded when
// first asked for. Each change goes through the back end's commands, reloads the shared lists and
// then shows its result. Every action first refuses while a merge runs and checks its selection
// ticket (none passes; a stale one changes nothing and says so), and checks the ticket again
// before it writes.
//
// Exports:
//   moveToTrash(ids, ticket), restoreFromTrash(ids, ticket),
//   deletePermanently(ids, ticket, {originals}), moveNotesToNotebook(ids, notebook?, ticket)
//     (no notebook: the picker asks), chooseNotebook(title)
//   mergeUndoEntry(mergedId, originalIds, count)
//   runBulk(ids, title, perNote) -> {done, answers, failed, errors, stopped}   one note at a time
//   purgeInBatches(ids, onBatch) -> totals   notes_purge in batches of PURGE_BATCH
//   findDuplicates(), tagsFromText()      the dialogs, loaded when first asked for
//   moveIntoSecure(ids, notebook, ticket), moveOutOfSecure(ids, target {id, name, encrypted}, ticket),
//   secureMoveMenu(ids, currentId, ticket), moveIntoSecureMenu(ids, ticket)   encrypted notebooks
//   decisions, tested as tables: moveResultText, purgeReport, notebookGroups(notebooks)
//   for the other note actions: mergeRunning(), ticketHolds(ticket), cleanIds(ids) (the first
//   checks), bulkUpdateWithProgress(ids, set, title, ticket, stale) (with Stop),
//   bulkUpdateInBatches(ids, set, {stopped, onBatch}) -> summed answer   notes_bulk_update in
//   batches of BULK_BATCH, formDialog(title, body, okLabel, submit, focusEl), NOTHING_CHANGED
import {
  notePurge, noteRestore, notesBulkUpdate, notesPurge, notesRestoreIf, notesUntrashIf, noteTrashReceipt, onBulkProgress,
} from '../core/api.js';
import {
  holdNotes, mergeState, publish, refreshSecureList, reloadMeta, uiState,
} from '../core/appContext.js';
import { SEP } from '../core/contextMenu.js';
import { tr, trKey } from '../core/i18n.js';
import { notesWord } from '../core/names.js';
import { secureMoveIn, secureMoveOut } from '../core/secureApi.js';
import {
  confirmDialog, errText, fmtCount, h, openModal, progressDialog, toast, toastAction,
} from '../core/uiHelpers.js';
import { ticketValid, undoEntry, undoStack } from '../core/undoStack.js';
import { LOCKED_NOTEBOOK_TEXT, moveErrorText, moveOutQuestion, moveResultLine } from './moveNotes.js';

// ---- Checks every note action makes first ----

const BUSY_TEXT = trKey('The notes are being merged. Try again in a moment.');

// True when a merge runs: the action stops and says so.
export function mergeRunning() {
  if (!mergeState.merging) return false;
  toast(tr(BUSY_TEXT), 'err');
  return true;
}

// No ticket passes; a ticket whose selection changed stops the action and says so.
export function ticketHolds(ticket) {
  return ticketValid(ticket, (text) => toast(text, 'err'));
}

export const cleanIds = (ids) => (Array.isArray(ids) ? ids.filter((id) => id != null && id !== '') : []);
const yieldToPage = () => new Promise((resolve) => setTimeout(resolve, 0));

// ---- The bulk runner ----

// Runs perNote(id) for one id after another, never two at once, in a progress dialog that moves
// after every fifth note and after the last; its Stop ends the run after the note under way.
// Answers {done: ids, answers, failed, errors, stopped}.
export async function runBulk(ids, title, perNote, { report = true } = {}) {
  let stopping = false;
  let at = 0;
  const done = [];
  const answers = [];
  const errors = [];
  let failed = 0;
  const show = () => {
    const extra = [failed ? tr('⚠ {0} failed', failed) : '', stopping ? tr('Stopping…') : ''].filter(Boolean).join('   ');
    progress.set(at, ids.length, extra || null);
  };
  const progress = progressDialog(title, () => {
    stopping = true;
    show();
  });
  show();
  try {
    for (let i = 0; i < ids.length && !stopping; i++) {
      try {
        answers.push(await perNote(ids[i]));
        done.push(ids[i]);
      } catch (e) {
        failed++;
        if (errors.length < 3) errors.push(errText(e));
      }
      if ((i + 1) % 5 === 0 || i === ids.length - 1) {
        at = i + 1;
        show();
        await yieldToPage();
      }
    }
  } finally {
    progress.close();
  }
  await reloadMeta().catch(() => {});
  publish('refresh');
  if (report) {
    if (failed) toast(tr('⚠ {0} notes updated, {1} failed: {2}', fmtCount(done.length), fmtCount(failed), errors[0]), 'err');
    else toast(tr('✓ {0} notes updated', fmtCount(done.length)));
  }
  return { done, answers, failed, errors, stopped: stopping };
}

// [reason, count] for the known reasons and `error` for the rest.
function skipCounts(skipped, known) {
  const counts = Object.fromEntries([...known, 'error'].map((k) => [k, 0]));
  for (const item of Array.isArray(skipped) ? skipped : []) counts[known.includes(item?.reason) ? item.reason : 'error']++;
  return Object.entries(counts);
}

export const NOTHING_CHANGED = trKey('⚠ nothing changed: {0}');
const NO_ANSWER = trKey('the core did not answer');

// ---- Move to notebook ----

function restoreItems(receipts, targetId) {
  return (receipts || [])
    .filter((r) => r && r.prevNotebook && r.prevNotebook !== targetId)
    .map((r) => ({ id: r.id, expectNotebook: targetId, expectUpdated: r.newUpdated, restoreNotebook: r.prevNotebook }));
}

export const BULK_BATCH = 250;

// Sends the distinct ids to notes_bulk_update in batches of BULK_BATCH, one after another, and adds
// up the answers (receipts in the order written). Before each batch after the first it asks
// `stopped()`: true ends the run there, with what the batches sent so far did. `onBatch(offset)`
// is told where each batch starts among the ids. A failing first batch fails the run (nothing was
// written); a later one counts its notes as errors and the run goes on. Answers {updated,
// unchanged, errors, receipts, locked, stopped, sent}, `sent` the number of ids sent.
export async function bulkUpdateInBatches(ids, set, { stopped = () => false, onBatch = () => {} } = {}) {
  const list = [...new Set(ids)];
  const total = { updated: 0, unchanged: 0, errors: 0, receipts: [], locked: 0, stopped: false, sent: 0 };
  for (let at = 0; at < list.length; at += BULK_BATCH) {
    if (at > 0 && stopped()) {
      total.stopped = true;
      break;
    }
    const batch = list.slice(at, at + BULK_BATCH);
    onBatch(at);
    let answer;
    try {
      answer = await notesBulkUpdate(batch, set);
    } catch (e) {
      if (at === 0) throw e;
      console.warn(`bulk update of ${batch.length} notes failed: ${errText(e)}`);
      total.errors += batch.length;
      total.sent += batch.length;
      continue;
    }
    for (const key of ['updated', 'unchanged', 'errors', 'locked']) total[key] += Number(answer?.[key]) || 0;
    if (Array.isArray(answer?.receipts)) total.receipts.push(...answer.receipts);
    total.sent += batch.length;
  }
  return total;
}

// One bulk update, in batches, in a progress dialog that follows `bulk-progress` across them; the
// listener goes and the dialog closes whatever happens. With more than one batch the dialog has a
// Stop that ends the run after the batch under way; the answer's `stopped` then says so. Answers
// null without writing when the ticket no longer holds; `stale` replaces the stale-ticket toast
// when given (a later step of a run says so in the run's own result).
export async function bulkUpdateWithProgress(ids, set, title, ticket, stale) {
  const total = new Set(ids).size;
  let offset = 0;
  let shown = 0;
  let stopping = false;
  const show = (done) => {
    shown = done;
    progress.set(done, total, stopping ? tr('Stopping…') : null);
  };
  const progress = progressDialog(title, total > BULK_BATCH ? () => {
    stopping = true;
    show(shown);
  } : undefined);
  show(0);
  let unlisten = null;
  try {
    unlisten = await onBulkProgress((p) => show(Math.min(total, offset + (Number(p?.done) || 0))));
    if (stale ? !ticketValid(ticket) : !ticketHolds(ticket)) {
      if (stale) stale();
      return null;
    }
    const answer = await bulkUpdateInBatches(ids, set, { stopped: () => stopping, onBatch: (at) => { offset = at; } });
    // A Stop during the last batch still ends a run of several steps.
    return { ...answer, stopped: answer.stopped || stopping };
  } finally {
    if (typeof unlisten === 'function') unlisten();
    progress.close();
  }
}

const MOVE_SKIPS = {
  changed: trKey('{0} changed after the move'), deleted: trKey('{0} in Trash'), missing: trKey('{0} gone or their notebook is gone'),
  locked: trKey('{0} encrypted: Undo does not cover them'), error: trKey('{0} failed'),
};

// The result line of a move: "{0} {1} moved to "{2}"" and what did not move or cannot be undone.
export function moveResultText(answer, notebookName, noPrevious) {
  const updated = Number(answer?.updated) || 0;
  const errors = Number(answer?.errors) || 0;
  const locked = Number(answer?.locked) || 0;
  let text = tr('{0} {1} moved to "{2}"', fmtCount(updated), notesWord(updated), notebookName);
  if (errors > 0) text += tr(', {0} failed', errors);
  if (locked > 0) text += tr(', {0} not moved: encrypted notebook', locked);
  if (noPrevious > 0) text += tr(', {0} cannot be undone (no previous notebook)', noPrevious);
  return { text, err: errors > 0 || locked > 0 };
}

export async function moveNotesToNotebook(ids, notebook, ticket) {
  if (mergeRunning()) return;
  const list = cleanIds(ids);
  if (!list.length) return;
  const target = notebook || await chooseNotebook(tr('Move notes to notebook'));
  if (!target || !ticketHolds(ticket)) return;
  if (target.encrypted) {
    await moveIntoSecure(list, target, ticket);
    return;
  }
  publish('acted', list);
  let answer;
  try {
    answer = await bulkUpdateWithProgress(list, { notebook: target.id }, tr('Moving to "{0}"', target.name), ticket);
  } catch (e) {
    toast(tr(NOTHING_CHANGED, errText(e)), 'err');
    return;
  }
  if (!answer) return;
  await reloadMeta().catch(() => {});
  const receipts = Array.isArray(answer?.receipts) ? answer.receipts : [];
  publish('moved', receipts.map((r) => r.id));
  publish('refresh');
  let items = restoreItems(receipts, target.id);
  const noPrevious = receipts.filter((r) => r && !r.prevNotebook).length;
  const { text, err } = moveResultText(answer, target.name, noPrevious);
  if (!items.length) {
    toast(text, err ? 'err' : 'ok');
    return;
  }
  let kept = [];
  const entry = {
    label: tr('Move {0} {1}', items.length, notesWord(items.length)),
    async undo() {
      let result;
      try {
        result = await notesRestoreIf(items);
      } catch {
        toast(tr(NOTHING_CHANGED, tr(NO_ANSWER)), 'err');
        return 'retry';
      }
      await reloadMeta().catch(() => {});
      publish('refresh');
      kept = Array.isArray(result?.restored) ? result.restored : [];
      const skipped = skipCounts(result?.skipped, ['changed', 'deleted', 'missing', 'locked']);
      const total = skipped.reduce((s, [, n]) => s + n, 0);
      if (!total) {
        toast(tr('✓ {0} {1} moved back', kept.length, notesWord(kept.length)));
      } else {
        const why = skipped.filter(([, n]) => n).map(([k, n]) => tr(MOVE_SKIPS[k], n)).join(', ');
        toast(tr('{0} moved back, {1} skipped ({2})', kept.length, total, why), 'err');
      }
      return kept.length > 0;
    },
    async redo() {
      if (!kept.length) return false;
      let again;
      try {
        again = await bulkUpdateInBatches(kept, { notebook: target.id });
      } catch (e) {
        toast(tr(NOTHING_CHANGED, errText(e)), 'err');
        return 'retry';
      }
      items = restoreItems(again?.receipts, target.id);
      await reloadMeta().catch(() => {});
      publish('moved', (again?.receipts || []).map((r) => r.id));
      publish('refresh');
      toast(moveResultText(again, target.name, 0).text);
      return items.length > 0;
    },
  };
  undoStack.push(entry);
  toastAction(text, tr('Undo'), () => undoEntry(entry), 15000);
}

// The notebook picker: one select with a group per stack ("No stack" first, then by name).
export function notebookGroups(notebooks) {
  const byStack = new Map();
  for (const nb of notebooks || []) {
    const stack = nb.stack ? String(nb.stack) : '';
    if (!byStack.has(stack)) byStack.set(stack, []);
    byStack.get(stack).push(nb);
  }
  const byName = (a, b) => String(a).localeCompare(String(b));
  return [...byStack.keys()]
    .sort((a, b) => (a === '' ? -1 : b === '' ? 1 : byName(a, b)))
    .map((stack) => ({ stack, notebooks: byStack.get(stack).sort((a, b) => byName(a.name, b.name)) }));
}

// A form dialog with Cancel and a submit button: Cancel, Escape and a press outside answer null;
// submit(finish) decides when the dialog closes and with what.
export function formDialog(title, body, okLabel, submit, focusEl) {
  return new Promise((resolve) => {
    let done = false;
    let dialog = null;
    const finish = (value) => {
      if (done) return;
      done = true;
      dialog.close();
      resolve(value);
    };
    dialog = openModal({
      tag: 'form',
      title,
      body,
      actions: [
        h('button', { type: 'button', class: 'btn secondary', onclick: () => finish(null) }, tr('Cancel')),
        h('button', { type: 'submit', class: 'btn' }, okLabel),
      ],
      cancel: () => finish(null),
      onSubmit: () => submit(finish),
    });
    focusEl.focus();
  });
}

// Open encrypted notebooks come last in their own group, answered with `encrypted` set.
export function chooseNotebook(title) {
  const secure = openSecure(null);
  const select = h('select', { class: 'field nb-pick' },
    ...notebookGroups(uiState.notebooks).map(({ stack, notebooks }) => h('optgroup', { label: stack || tr('No stack') },
      ...notebooks.map((nb) => h('option', { value: nb.id }, `${nb.name} (${fmtCount(Number(nb.count) || 0)})`)))),
    ...(secure.length ? [h('optgroup', { label: tr('Encrypted notebooks') }, ...secure.map((nb) => h('option', { value: `secure:${nb.id}` }, nb.name)))] : []));
  const picked = () => {
    const chosen = secure.find((nb) => `secure:${nb.id}` === select.value);
    if (chosen) return { ...chosen, encrypted: true };
    return uiState.notebooks.find((nb) => nb.id === select.value) || null;
  };
  return formDialog(title, [select], tr('OK'), (finish) => finish(picked()), select);
}

// ---- Move to Trash ----

const inTrashText = (n, failed) => tr('{0} {1} in Trash{2}', fmtCount(n), notesWord(n), failed ? tr(', {0} failed', failed) : '');
const TRASH_SKIPS = { changed: trKey('{0} restored or deleted again since'), missing: trKey('{0} gone'), error: trKey('{0} failed') };

export async function moveToTrash(ids, ticket) {
  if (mergeRunning()) return;
  const list = cleanIds(ids);
  if (!list.length || !ticketHolds(ticket)) return;
  let receipts;
  let failed = 0;
  if (list.length === 1) {
    try {
      receipts = [await noteTrashReceipt(list[0])];
    } catch (e) {
      toast(errText(e), 'err');
      return;
    }
    await reloadMeta().catch(() => {});
    publish('moved', list);
    publish('removed', list[0]);
  } else {
    publish('acted', list);
    const run = await runBulk(list, tr('Moving to Trash'), (id) => noteTrashReceipt(id));
    receipts = run.answers;
    failed = run.failed;
    publish('moved', run.done);
  }
  if (!receipts.length) return;
  const text = inTrashText(receipts.length, failed);
  let undoable = receipts.filter((r) => r && !r.already);
  if (!undoable.length) {
    toast(text);
    return;
  }
  let kept = [];
  const entry = {
    label: tr('Move {0} {1} to Trash', undoable.length, notesWord(undoable.length)),
    async undo() {
      let result;
      try {
        result = await notesUntrashIf(undoable.map((r) => ({ id: r.id, expectDeletedAt: r.deletedAt, expectTrashId: r.trashId })));
      } catch {
        toast(tr(NOTHING_CHANGED, tr(NO_ANSWER)), 'err');
        return 'retry';
      }
      await reloadMeta().catch(() => {});
      publish('refresh');
      kept = Array.isArray(result?.restored) ? result.restored : [];
      const skipped = skipCounts(result?.skipped, ['changed', 'missing']);
      const total = skipped.reduce((sum, [, n]) => sum + n, 0);
      if (!total) {
        toast(tr('✓ {0} {1} back from Trash', kept.length, notesWord(kept.length)));
      } else {
        const why = skipped.filter(([, n]) => n).map(([k, n]) => tr(TRASH_SKIPS[k], n)).join(', ');
        toast(tr('{0} back from Trash, {1} skipped ({2})', kept.length, total, why), 'err');
      }
      return kept.length > 0;
    },
    async redo() {
      if (!kept.length) return false;
      const again = [];
      for (const id of kept) {
        try {
          again.push(await noteTrashReceipt(id));
        } catch {
          // A note that cannot go back to Trash stays where it is.
        }
      }
      undoable = again.filter((r) => r && !r.already);
      await reloadMeta().catch(() => {});
      publish('moved', kept);
      publish('refresh');
      toast(inTrashText(again.length, 0));
      return again.length > 0;
    },
  };
  undoStack.push(entry);
  toastAction(text, tr('Undo'), () => undoEntry(entry));
}

// ---- Restore from Trash ----

export async function restoreFromTrash(ids, ticket) {
  if (mergeRunning()) return;
  const list = cleanIds(ids);
  if (!list.length || !ticketHolds(ticket)) return;
  if (list.length > 1) {
    await runBulk(list, tr('Restoring'), (id) => noteRestore(id));
    return;
  }
  try {
    await noteRestore(list[0]);
  } catch (e) {
    toast(errText(e), 'err');
    return;
  }
  await reloadMeta().catch(() => {});
  publish('removed', list[0]);
  toast(tr('✓ Restored'));
}

// ---- Delete permanently ----

export const PURGE_BATCH = 500;

// Sends the ids to notes_purge in batches of 500, one after another; onBatch(totals) after each.
export async function purgeInBatches(ids, onBatch = () => {}) {
  const totals = { deleted: 0, failed: 0, errors: [], kept: 0, unchecked: 0, pending: false };
  for (let at = 0; at < ids.length; at += PURGE_BATCH) {
    const batch = ids.slice(at, at + PURGE_BATCH);
    try {
      const answer = await notesPurge(batch);
      const purged = Array.isArray(answer?.purged) ? answer.purged.length : 0;
      const errors = Array.isArray(answer?.errors) ? answer.errors : [];
      totals.deleted += purged + (Number(answer?.sent) || 0);
      totals.failed += errors.length;
      for (const e of errors) if (totals.errors.length < 3) totals.errors.push(String(e?.error ?? e));
      totals.kept += Number(answer?.blobsKept) || 0;
      totals.unchecked += Number(answer?.blobsUnchecked) || 0;
      if (answer?.indexPending) totals.pending = true;
    } catch (e) {
      totals.failed += batch.length;
      if (totals.errors.length < 3) totals.errors.push(errText(e));
    }
    onBatch(totals);
    await yieldToPage();
  }
  return totals;
}

// The one line that reports a permanent deletion, and whether it is an error toast.
export function purgeReport({ originals = false, deleted = 0, failed = 0, errors = [], kept = 0, unchecked = 0, pending = false }) {
  const parts = [failed ? '⚠' : '✓'];
  if (originals) parts.push(tr('{0} originals deleted.', fmtCount(deleted)));
  else if (deleted === 1) parts.push(tr('1 note deleted.'));
  else parts.push(tr('{0} notes deleted.', fmtCount(deleted)));
  if (failed) parts.push(tr('{0} failed: {1}', fmtCount(failed), errors[0] ?? ''));
  if (kept) parts.push(tr('{0} attachments kept because other notes or an unopened old encrypted note use them.', fmtCount(kept)));
  if (unchecked) parts.push(tr('{0} attachments could not be checked, nothing was removed.', fmtCount(unchecked)));
  if (pending) parts.push(tr('Search index cleanup will finish later.'));
  return { text: parts.join(' '), err: failed > 0 || unchecked > 0 || pending };
}

export async function deletePermanently(ids, ticket, { originals = false } = {}) {
  if (mergeRunning()) return;
  const list = cleanIds(ids);
  if (!list.length || !ticketHolds(ticket)) return;
  const n = list.length;
  const ok = originals
    ? await confirmDialog(tr('Delete originals permanently'), [
      tr('The originals and their history will be permanently deleted from Trash. This cannot be undone. Before deleting, check that the encrypted notes open and keep a separate, verified backup.'),
    ], tr('Delete originals permanently'), null, true)
    : await confirmDialog(tr('Delete permanently'), [
      tr('{0} {1} and every version under history/ are deleted from the vault folder.', fmtCount(n), notesWord(n)),
      tr('This cannot be undone: the files are gone, not in Trash.'),
    ], tr('Delete {0} {1}', fmtCount(n), notesWord(n)));
  if (!ok || !ticketHolds(ticket)) return;
  if (n === 1) {
    let answer;
    try {
      answer = await notePurge(list[0]);
    } catch (e) {
      toast(errText(e), 'err');
      return;
    }
    await reloadMeta().catch(() => {});
    publish('closeNotes', [list[0]]);
    publish('removed', list[0]);
    const report = purgeReport({
      originals, deleted: 1, kept: Number(answer?.blobsKept) || 0, unchecked: Number(answer?.blobsUnchecked) || 0, pending: !!answer?.indexPending,
    });
    toast(report.text, report.err ? 'err' : 'ok');
    return;
  }
  const progress = progressDialog(tr('Deleting'));
  progress.set(0, n);
  let totals;
  try {
    totals = await purgeInBatches(list, (t) => progress.set(t.deleted + t.failed, n, t.failed ? tr('⚠ {0} failed', t.failed) : null));
  } finally {
    progress.close();
  }
  await reloadMeta().catch(() => {});
  publish('refresh');
  const report = purgeReport({ originals, ...totals });
  toast(report.text, report.err ? 'err' : 'ok');
}

// ---- Undo of a merge ----

export function mergeUndoEntry(mergedId, originals, count) {
  return {
    label: tr('Merge {0} notes', count),
    async undo() {
      let trashFailed = false;
      try {
        await noteTrashReceipt(mergedId);
      } catch {
        trashFailed = true;
      }
      let back = 0;
      for (const id of originals) {
        try {
          await noteRestore(id);
          back++;
        } catch {
          // Counted below: a merged source note that cannot come back stays in Trash.
        }
      }
      await reloadMeta().catch(() => {});
      publish('moved', [mergedId]);
      publish('refresh');
      if (!back && trashFailed) {
        toast(tr(NOTHING_CHANGED, tr('no note could be restored')), 'err');
        return false;
      }
      if (trashFailed) toast(tr('Merge undone: {0} originals are back; the merged note could not be moved to Trash', back), 'err');
      else if (back < originals.length) toast(tr('Merge undone; {0} originals could not be taken out of Trash', originals.length - back), 'err');
      else toast(tr('✓ Merge undone: the merged note is in Trash, the originals are back'));
      return true;
    },
    async redo() {
      try {
        await noteRestore(mergedId);
      } catch (e) {
        toast(errText(e), 'err');
        return false;
      }
      for (const id of originals) {
        try {
          await noteTrashReceipt(id);
        } catch {
          // An original that cannot go back to Trash stays beside the merged note.
        }
      }
      await reloadMeta().catch(() => {});
      publish('refresh');
      toast(tr('✓ {0} notes merged; the originals are in Trash', count));
      return true;
    },
  };
}

// ---- Dialogs loaded when first asked for ----

export async function findDuplicates() {
  const { openDuplicatesDialog } = await import('./duplicatesDialog.js');
  return openDuplicatesDialog();
}

export async function tagsFromText() {
  const { openAutoTagsDialog } = await import('./autoTagsDialog.js');
  return openAutoTagsDialog();
}

// ---- Moves into, out of and between encrypted notebooks ----

const ORIGINALS_OFFER_MS = 30000;
const byName = (a, b) => String(a.name).localeCompare(String(b.name));
const openSecure = (exceptId) => (uiState.secure || []).filter((nb) => nb.open && nb.id !== exceptId).sort(byName);

// Holds the notes (the open one saves first), then runs the move under a progress dialog; answers
// the normalised result, or null when the move did not happen.
async function runSecureMove(ids, targetName, ticket, move) {
  const hold = await holdNotes(ids, 'move');
  if (typeof hold === 'string') {
    toast(`${tr('The note could not be saved, nothing was moved')}: ${hold}`, 'err');
    return null;
  }
  if (!ticketHolds(ticket)) {
    hold.release([]);
    return null;
  }
  publish('acted', ids);
  const progress = progressDialog(tr('Moving to "{0}"', targetName));
  progress.set(0, ids.length);
  let result;
  try {
    result = await move();
  } catch (e) {
    progress.close();
    hold.release([]);
    toast(moveErrorText(e), 'err');
    await refreshSecureList().catch(() => {});
    publish('refresh');
    return null;
  }
  progress.close();
  hold.release(result.moved);
  await reloadMeta().catch(() => {});
  publish('moved', result.moved);
  publish('closeNotes', result.moved);
  publish('refresh');
  return result;
}

function indexLater(result) {
  if (result.indexError) toast(tr('Search index will be updated later'), 'err');
}

export async function moveIntoSecure(ids, notebook, ticket) {
  const list = cleanIds(ids);
  if (!list.length || mergeRunning()) return;
  const listed = (uiState.secure || []).find((nb) => nb.id === notebook.id) || notebook;
  if (!listed.open) {
    toast(tr(LOCKED_NOTEBOOK_TEXT), 'err');
    return;
  }
  const result = await runSecureMove(list, listed.name, ticket, () => secureMoveIn(list, listed.id));
  if (!result) return;
  const { text } = moveResultLine(result, listed.name, true);
  if (!result.moved.length) toast(text, 'err');
  else toastAction(text, tr('Delete originals permanently'), () => deletePermanently(result.moved, null, { originals: true }), ORIGINALS_OFFER_MS);
  indexLater(result);
}

// target: {id, name, encrypted}
export async function moveOutOfSecure(ids, target, ticket) {
  const list = cleanIds(ids);
  if (!list.length || !ticketHolds(ticket)) return;
  if (!target.encrypted) {
    const question = moveOutQuestion(list.length, target.name);
    if (!(await confirmDialog(question.title, question.lines, question.button))) return;
  }
  const result = await runSecureMove(list, target.name, ticket, () => secureMoveOut(list, target.id, null));
  if (!result) return;
  const { text, err } = moveResultLine(result, target.name, false);
  toast(text, err ? 'err' : 'ok');
  indexLater(result);
}

// The Move menu of notes of an encrypted notebook: regular notebooks by stack, then the other open
// encrypted notebooks.
export function secureMoveMenu(ids, currentId, ticket) {
  const regular = (uiState.notebooks || []).filter((nb) => !nb.encrypted);
  const item = (nb, encrypted) => ({ label: nb.name, run: () => moveOutOfSecure(ids, { id: nb.id, name: nb.name, encrypted }, ticket) });
  const groups = notebookGroups(regular);
  const items = [
    ...groups.filter((g) => g.stack !== '').map((g) => ({ label: g.stack, submenu: () => g.notebooks.map((nb) => item(nb, false)) })),
    ...(groups.find((g) => g.stack === '')?.notebooks || []).map((nb) => item(nb, false)),
  ];
  const others = openSecure(currentId);
  if (others.length) {
    if (items.length) items.push(SEP);
    items.push(...others.map((nb) => item(nb, true)));
  }
  return items.length ? items : [{ label: tr('No other notebooks'), disabled: true }];
}

// The Move menu of regular notes: one item per open encrypted notebook.
export function moveIntoSecureMenu(ids, ticket) {
  return openSecure(null).map((nb) => ({ label: nb.name, run: () => moveIntoSecure(ids, nb, ticket) }));
}
