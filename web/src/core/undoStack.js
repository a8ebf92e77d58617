// Undo and Redo of actions on notes (moves, tag changes, Trash, merges) for the main window. Each
// entry brings its own operations, which call the back end's conditional commands so that an undo
// never overwrites a note that changed since; this module only keeps the stacks in order. Also the
// helpers that build those operations from the back end's receipts, and the selection-ticket check
// of the library's bulk actions.
//
// Exports:
//   undoStack: canUndo, canRedo, undoLabel, redoLabel, isBusy, version, subscribe(listener),
//              push(entry), clear(), undo(), redo(), undoEntry(entry), onProblem (settable)
//     entry: {label, undo(), redo()}, each operation answering true (done), false (nothing to do:
//     the entry is dropped) or "retry" (not now: the entry stays)
//   undoEntry(entry)            undoStack.undoEntry
//   UNDO_LIMIT, isEditableTarget(element)
//   restoreItemsFromReceipts(receipts, target), moveNotesWithUndo(commands, ids, notebook),
//   restoreIfSummary(commands, items), untrashIfSummary(commands, receipts)
//     commands: {bulkUpdate, restoreIf, untrashIf}, the bridge's wrappers of notes_bulk_update,
//     notes_restore_if and notes_untrash_if (so that their notes-written reports reach the editor)
//   SELECTION_CHANGED, selectionTicket(selection), ticketValid(ticket, onStale)
import { tr, trKey } from './i18n.js';

export const UNDO_LIMIT = 20;

class UndoStack {
  #undo = [];
  #redo = [];
  #busy = false;
  #version = 0;
  #listeners = new Set();
  // Set by the main window: told "busy" when asked while an entry runs, "failed" with the error.
  onProblem = null;

  get canUndo() { return this.#undo.length > 0; }
  get canRedo() { return this.#redo.length > 0; }
  get undoLabel() { return this.#undo.length ? this.#undo[this.#undo.length - 1].label : null; }
  get redoLabel() { return this.#redo.length ? this.#redo[this.#redo.length - 1].label : null; }
  get isBusy() { return this.#busy; }
  get version() { return this.#version; }

  subscribe(listener) {
    this.#listeners.add(listener);
    return () => this.#listeners.delete(listener);
  }

  #tell() {
    for (const listener of [...this.#listeners]) {
      try {
        listener();
      } catch (error) {
        console.warn(error);
      }
    }
  }

  #problem(kind, error) {
    if (typeof this.onProblem === 'function') this.onProblem(kind, error);
  }

  push(entry) {
    this.#version++;
    this.#undo.push(entry);
    if (this.#undo.length > UNDO_LIMIT) this.#undo.splice(0, this.#undo.length - UNDO_LIMIT);
    this.#redo = [];
    this.#tell();
  }

  clear() {
    this.#version++;
    this.#undo = [];
    this.#redo = [];
    this.#tell();
  }

  undo() {
    return this.#run('undo', () => this.#undo.pop());
  }

  redo() {
    return this.#run('redo', () => this.#redo.pop());
  }

  undoEntry(entry) {
    return this.#run('undo', () => {
      const at = this.#undo.lastIndexOf(entry);
      return at >= 0 ? this.#undo.splice(at, 1)[0] : undefined;
    });
  }

  async #run(direction, take) {
    if (this.#busy) {
      this.#problem('busy');
      return null;
    }
    const entry = take();
    if (!entry) return null;
    this.#busy = true;
    const version = this.#version;
    this.#tell();
    let result;
    try {
      result = await entry[direction]();
    } catch (error) {
      result = 'retry';
      this.#problem('failed', error);
    }
    this.#busy = false;
    const unchanged = this.#version === version;
    if (result === 'retry') {
      if (direction === 'undo') {
        if (unchanged) this.#undo.push(entry);
        else this.#undo.unshift(entry);
      } else if (unchanged) {
        this.#redo.push(entry);
      }
    } else if (result === true && unchanged) {
      (direction === 'undo' ? this.#redo : this.#undo).push(entry);
    }
    this.#tell();
    return result === true;
  }
}

export const undoStack = new UndoStack();

export function undoEntry(entry) {
  return undoStack.undoEntry(entry);
}

export function isEditableTarget(element) {
  if (!element || element.nodeType !== 1) return false;
  const tag = element.tagName.toLowerCase();
  if (tag === 'input' || tag === 'textarea' || tag === 'select') return true;
  if (element.isContentEditable) return true;
  return !!element.closest('[contenteditable=""], [contenteditable="true" i]');
}

// ---- Entries from the back end's receipts ----

export function restoreItemsFromReceipts(receipts, target) {
  const items = [];
  const noPrev = [];
  for (const receipt of receipts || []) {
    if (receipt.prevNotebook == null || receipt.prevNotebook === '') noPrev.push(receipt.id);
    else if (receipt.prevNotebook !== target) {
      items.push({ id: receipt.id, expectNotebook: target, expectUpdated: receipt.newUpdated, restoreNotebook: receipt.prevNotebook });
    }
  }
  return { items, noPrev };
}

export async function moveNotesWithUndo(commands, ids, notebook) {
  const stats = await commands.bulkUpdate(ids, { notebook });
  const receipts = (stats && Array.isArray(stats.receipts) && stats.receipts) || [];
  const { items, noPrev } = restoreItemsFromReceipts(receipts, notebook);
  return { stats, moved: receipts.map((r) => r.id), undo: items, noPrev };
}

const SKIP_REASONS = ['changed', 'deleted', 'missing', 'locked'];

function emptySkipped() {
  return { changed: 0, deleted: 0, missing: 0, locked: 0, error: 0 };
}

async function summarise(call, ids) {
  let answer;
  try {
    answer = await call();
  } catch {
    const skipped = { ...emptySkipped(), error: ids.length };
    return { back: 0, restored: [], skipped, skippedTotal: ids.length, failed: true };
  }
  const restored = answer && Array.isArray(answer.restored) ? answer.restored : [];
  const restoredSet = new Set(restored);
  const skipped = emptySkipped();
  const counted = new Set(restored);
  for (const skip of (answer && Array.isArray(answer.skipped) && answer.skipped) || []) {
    const id = skip && typeof skip === 'object' ? skip.id : skip;
    if (restoredSet.has(id) || counted.has(id)) continue;
    counted.add(id);
    const reason = skip && SKIP_REASONS.includes(skip.reason) ? skip.reason : 'error';
    skipped[reason]++;
  }
  for (const id of ids) {
    if (!counted.has(id)) {
      counted.add(id);
      skipped.error++;
    }
  }
  const skippedTotal = Object.values(skipped).reduce((a, b) => a + b, 0);
  return { back: restored.length, restored, skipped, skippedTotal, failed: false };
}

export function restoreIfSummary(commands, items) {
  const list = items || [];
  return summarise(() => commands.restoreIf(list), list.map((item) => item.id));
}

export function untrashIfSummary(commands, receipts) {
  const items = (receipts || []).map((r) => ({ id: r.id, expectDeletedAt: r.deletedAt, expectTrashId: r.trashId }));
  return summarise(() => commands.untrashIf(items), items.map((item) => item.id));
}

// ---- Selection tickets ----

export const SELECTION_CHANGED = trKey('The selection changed while this was open. Nothing was changed.');

// The selection engine's ticket when the engine is ready (its list checked), else null.
export function selectionTicket(selection) {
  if (!selection || !selection.ready) return null;
  return selection.ticket() ?? null;
}

// No ticket passes. A ticket whose selection changed calls onStale with the message to show.
export function ticketValid(ticket, onStale) {
  if (ticket == null || ticket.valid) return true;
  if (typeof onStale === 'function') onStale(tr(SELECTION_CHANGED));
  return false;
}
