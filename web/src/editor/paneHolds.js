// The note pane's freezes, holds and stash: the restart freeze, the hold that a merge, a move or a
// lock puts on the open note (through the merge protocol's port), the lock keeper's question before
// it locks, and the unsaved edit of a locked note kept aside while the lock closes it, given back
// when the same note opens again.
//
// Exports:
//   WAIT_TEXTS                       the wait message of each hold kind
//   holdsKey(note)                   whether the note needs a key (encrypted notebook, locked view)
//   createPaneHolds(pane, steps) -> {freeze(on), whenNotFrozen(action), settleNote(id),
//                                    holdNotes(ids, kind), beforeLock(byUser), stashEdit(), giveBackStash()}
//     pane: read at call time: state, el, header, waitText(), flush(), closeEditor(), show(view),
//           scheduleSave(), isReadOnly(); steps: the pane's private applyEditable(), waitWhileSaving()
import { isSecureNote } from '../core/blobContext.js';
import { tr, trKey } from '../core/i18n.js';
import { toast } from '../core/uiHelpers.js';
import { holdOpenNote } from '../merge/mergeRunner.js';

export const WAIT_TEXTS = {
  merge: trKey('The notes are being merged. Try again in a moment.'),
  move: trKey('Wait: the notes are being moved'),
  lock: trKey('Wait: the notebook is being locked'),
};

const OPEN_NOT_SAVED = 'the open note was not saved';

const copy = (value) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)));
const isLockedView = (note) => !!(note && note.lockedView);
export const holdsKey = (note) => !!note && (isSecureNote(note) || isLockedView(note));

export function createPaneHolds(pane, steps) {
  const { state } = pane;

  function blurPane() {
    const active = document.activeElement;
    if (active && pane.el.contains(active) && typeof active.blur === 'function') active.blur();
  }

  function freeze(on) {
    state.frozen = !!on;
    if (on) blurPane();
    steps.applyEditable();
  }

  function mergeFreeze(on) {
    if (on && !state.held) state.gen += 1;
    state.held = !!on;
    if (on) {
      blurPane();
      steps.applyEditable();
      return;
    }
    steps.applyEditable();
    const waiting = state.waitList.splice(0);
    for (const action of waiting) {
      try {
        action();
      } catch (error) {
        console.warn(error);
      }
    }
  }

  // Runs the action now, or after the hold ends (the wait message says why it waits).
  function whenNotFrozen(action) {
    if (!state.held) return action();
    state.waitList.push(action);
    toast(pane.waitText());
    return undefined;
  }

  async function settleNote(id) {
    if (!state.note || state.note.id !== id) return true;
    await pane.flush();
    return !state.dirty && !state.saving;
  }

  const port = {
    open: () => (state.note ? { id: state.note.id, ref: state.note } : null),
    freeze: mergeFreeze,
    inflight: () => state.inflight.size,
    flush: async () => {
      state.lastError = null;
      await pane.flush();
    },
    seal: (on) => {
      state.sealed = !!on;
    },
    unsaved: () => (state.dirty || state.saving ? state.lastError || OPEN_NOT_SAVED : null),
    retire: () => {
      const note = state.note;
      if (!note) return;
      note.deletedAt = note.deletedAt || Date.now();
      const finish = async () => {
        await steps.waitWhileSaving();
        if (state.note === note) {
          state.retired = true;
          steps.applyEditable();
        }
      };
      finish();
    },
  };

  function holdNotes(ids, kind = 'merge') {
    state.holdKind = WAIT_TEXTS[kind] ? kind : 'merge';
    return holdOpenNote(port, ids);
  }

  // Asked by the lock-session keeper before it locks. byUser: the user asked for the lock.
  async function beforeLock(byUser) {
    const note = state.note;
    if (!note || !holdsKey(note)) return { result: 'ok' };
    const hold = await holdNotes([note.id], 'lock');
    if (hold && typeof hold === 'object') return { result: 'ok', release: () => hold.release() };
    if (byUser) return { result: 'refused', why: String(hold) };
    stashEdit();
    const id = note.id;
    pane.closeEditor();
    state.note = null;
    pane.show('empty');
    return { result: 'kept', id };
  }

  // ---- The stash ----

  function stashEdit() {
    const note = state.note;
    if (!note) return;
    state.stash = {
      id: note.id,
      rev: note.rev,
      title: pane.header.titleValue(),
      doc: state.editor ? state.editor.getJSON() : note.doc,
      resources: copy(note.resources),
      tags: copy(note.tags),
      tagsChanged: state.tagCounter > state.tagSaved,
    };
    clearTimeout(state.timer);
    state.timer = null;
    state.dirty = false;
  }

  function giveBackStash() {
    const stash = state.stash;
    const note = state.note;
    if (!stash || !note || stash.id !== note.id || !state.editor || pane.isReadOnly()) return;
    state.stash = null;
    note.title = stash.title;
    note.resources = stash.resources;
    note.tags = stash.tags;
    note.rev = stash.rev;
    pane.header.setTitle(stash.title);
    pane.header.fillTags(note);
    if (stash.tagsChanged) state.tagCounter = state.tagSaved + 1;
    state.editor.commands.setContent(stash.doc, { emitUpdate: false });
    pane.scheduleSave();
    toast(tr('The unsaved edit is back in the note'));
  }

  return { freeze, whenNotFrozen, settleNote, holdNotes, beforeLock, stashEdit, giveBackStash };
}
