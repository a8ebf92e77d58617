// The note pane: the right-hand side of the main window. It opens one note at a time in a tiptap
// editor with the note document schema, saves it through the noteSave wrapper a quiet time after the last
// change, and never lets the user leave a note whose edit is not saved.
//
// Exports:
//   mountNotePane(noteColumn, options)  builds the pane inside the layout's `section.note-col`,
//                                  installs its hooks (appHooks.settleNote / holdNotes, the
//                                  before-lock hook), listens to its topics and to page unload;
//                                  answers the pane, whose `settle` (settleBarrier) and `freeze` the
//                                  layout registers with the pending-edits registry. Once per window.
//   createNotePane(host, options)  the pane alone, with nothing registered (tests drive it directly)
//     options: {commands}: replacements for the command wrappers (tests), {frame}: the frame
//              scheduler (requestAnimationFrame by default)
//   pane: {open(id), close(), flush(), settled(), freeze(on), settleBarrier(), settle(), settleNote(id),
//          holdNotes(ids, kind), beforeLock(byUser), saveNow(), scheduleSave(), state, el,
//          isReadOnly(), editor()}
//   WAIT_TEXTS                     the wait message of each hold kind
//
// Generations, not locks: every open raises `state.gen`; an answer that belongs to an older open
// is dropped. At most one save is in flight; a second save waits in steps of 300 ms.
import { Editor } from '@tiptap/core';
import * as api from '../core/api.js';
import { trackActivity } from '../core/activityIndicator.js';
import { appHooks, publish, reloadMeta, subscribe, uiState } from '../core/appContext.js';
import { isSecureNote } from '../core/blobContext.js';
import { lockedNotebookOf } from '../core/secureApi.js';
import { tr, trKey } from '../core/i18n.js';
import { settings } from '../core/settings.js';
import { errText, h, isMobile, sameJSON, toast } from '../core/uiHelpers.js';
import { registerBeforeLock, markNoteOnScreen } from '../locks/secureSessions.js';
import { createNoteHeader } from './noteHeader.js';
import { installNoteFates } from './noteFates.js';
import { WAIT_TEXTS, createPaneHolds, holdsKey } from './paneHolds.js';
import { createPaneTools } from './paneTools.js';
import { handleEditorClick, handleLinkClick, installPinchZoom } from './noteSurroundings.js';
import { showSecureUnlock, showTitlesOnlyView, showUnlockForm } from './noteViews.js';
import { clearPositionOf, recordPosition, restorePosition } from './readingPositions.js';
import { cleanDoc, docFitsSchema } from '../document/schema.js';
import { paneDocExtensions } from './attachmentViews.js';
import { openEditText } from './editText.js';
import { attachPanePictures } from './panePictures.js';
import { installTagStrip } from './tagStrip.js';
import { pagePictureTransform } from './pastedPictures.js';
import { createInserts } from './noteInserts.js';
import { openSummaryDialog } from './summaryDialog.js';
import { createAttachmentPanels } from './attachmentPanels.js';

export const BIG_DOC_CHARS = 400000;
const BIG_DOC_MIN_DELAY = 5000;
const LOADING_DELAY = 250;
const SETTLE_FALLBACK = 200;
const SAVE_RETRY = 300;
const FLUSH_STEP = 50;

export { WAIT_TEXTS };

const NOT_SAVED = 'the note was not saved';
const RESTART_REFUSAL = trKey('ORVIK Archive is about to restart. Try again after it opens.');

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const copy = (value) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)));
const snapshotOf = (note) => copy({ title: note.title ?? '', notebook: note.notebook ?? null, tags: note.tags ?? [], deletedAt: note.deletedAt ?? null, doc: note.doc ?? null });

// An empty or missing body opens as one empty paragraph, the form the editor gives it anyway.
function editableDoc(doc) {
  if (!doc || typeof doc !== 'object' || !Array.isArray(doc.content) || doc.content.length === 0) {
    return { type: 'doc', content: [{ type: 'paragraph' }] };
  }
  return doc;
}

function defaultCommands() {
  return {
    noteGet: api.noteGet,
    noteSave: api.noteSave,
    noteTrash: api.noteTrash,
    noteRestore: api.noteRestore,
    notePin: api.notePin,
    syncNoteDownload: api.syncNoteDownload,
    syncNoteRemove: api.syncNoteRemove,
    tagSave: api.tagSave,
    noteUnlock: api.noteUnlock,
    noteDecrypt: api.noteDecrypt,
  };
}

export function createNotePane(host, options = {}) {
  const commands = { ...defaultCommands(), ...(options.commands || {}) };
  const frame = options.frame || ((fn) => (typeof requestAnimationFrame === 'function' ? requestAnimationFrame(fn) : setTimeout(fn, 16)));

  const state = {
    note: null,
    editor: null,
    dirty: false,
    saving: false,
    timer: null,
    gen: 0,
    settled: false,
    schemaBad: false,
    retired: false,
    frozen: false, // the restart freeze
    held: false, // a merge, move or lock holds the note
    holdKind: 'merge',
    viewOnly: false,
    sealed: false,
    big: false,
    loaded: null,
    saved: null,
    tagCounter: 0,
    tagSaved: 0,
    lastError: null,
    stash: null,
    inflight: new Set(),
    waitList: [],
    view: 'empty',
  };

  // ---- Markup ----
  const emptyView = h('div', { class: 'np-empty' }, tr('Select a note from the list'));
  const loadingView = h('div', { class: 'np-loading', hidden: true },
    h('div', { class: 'np-loading-title' }, tr('Opening the note…')),
    h('div', { class: 'np-loading-hint' }, tr('⟳ Opening the note… The app may be busy syncing, this can take a moment.')));
  const sideView = h('div', { class: 'np-view', hidden: true });
  const editorHost = h('div', { class: 'np-editor-host' });
  const scrollArea = h('div', { class: 'np-scroll' }, editorHost);
  const status = h('span', { class: 'np-status', role: 'status' });
  const tagsBox = h('div', { class: 'np-tags' });
  const footer = h('div', { class: 'np-footer' }, tagsBox, status);
  const noteView = h('div', { class: 'np-note', hidden: true });
  const el = h('div', { class: 'note-pane' }, emptyView, loadingView, sideView, noteView);
  host.replaceChildren(el);

  const pane = {
    el,
    state,
    commands,
    open,
    close,
    flush,
    settled,
    settleBarrier,
    settle: () => settleBarrier(),
    saveNow,
    scheduleSave,
    isReadOnly,
    editor: () => state.editor,
    setStatus,
    openAgain: () => state.note && open(state.note.id),
    waitText: () => tr(WAIT_TEXTS[state.holdKind] || WAIT_TEXTS.merge),
    isFrozen: () => state.frozen || state.held,
    setViewOnly,
    tagsChanged,
    scrollArea,
  };

  const holds = createPaneHolds(pane, { applyEditable, waitWhileSaving });
  const { freeze, whenNotFrozen, settleNote, holdNotes, beforeLock } = holds;
  Object.assign(pane, { freeze, whenNotFrozen, settleNote, holdNotes, beforeLock });

  const header = createNoteHeader(pane);
  const inserts = createInserts(pane);
  pane.inserts = inserts;
  const panels = createAttachmentPanels(pane);
  pane.insertMenuItems = () => inserts.insertMenuItems();
  // The toolbar's Insert menu starts with the attachment items; Summary opens its dialog.
  pane.insertItems = pane.insertMenuItems;
  pane.openSummary = () => (state.editor ? openSummaryDialog(state.editor) : undefined);
  pane.linkPrompt = () => inserts.linkPrompt();
  noteView.append(header.el, header.below, scrollArea, footer);
  // Pictures open in the viewer and copy as PNG; the Batch button and `aiEdit` open "Edit text".
  attachPanePictures(pane, editorHost);
  pane.openBatch = () => {
    if (state.editor && !isReadOnly()) openEditText(state.editor);
  };
  subscribe('aiEdit', () => pane.openBatch());
  // The find bar and the toolbar above the text, "Linked from" under it.
  const tools = createPaneTools(pane, { header, scrollArea, editorHost, commands });
  noteView.insertBefore(tools.find.bar, scrollArea);
  noteView.insertBefore(tools.toolbar.el.parentElement, scrollArea);
  scrollArea.append(tools.linkedFrom.el);
  pane.tools = tools;
  tagsBox.append(header.tagField.el);
  installTagStrip({ footer, tagsBox, tagField: header.tagField });

  function show(which) {
    state.view = which;
    emptyView.hidden = which !== 'empty';
    loadingView.hidden = which !== 'loading';
    sideView.hidden = which !== 'side';
    noteView.hidden = which !== 'note';
  }
  show('empty');

  function setStatus(text) {
    status.textContent = text;
    publish('status', text);
  }

  function isReadOnly() {
    const note = state.note;
    if (!note) return true;
    return !!(note.deletedAt || state.viewOnly || state.schemaBad || state.retired || state.frozen || state.held);
  }

  function applyEditable() {
    const editable = !isReadOnly();
    if (state.editor && !state.editor.isDestroyed) state.editor.setEditable(editable, false);
    header.setReadOnly(!editable, state.schemaBad);
    tools.setReadOnly(!editable);
  }

  // ---- Saving ----

  function autosaveMs() {
    const ms = Number(settings.editor?.autosaveMs);
    return Number.isFinite(ms) && ms >= 0 ? ms : 1500;
  }

  function restartTimer(ms) {
    clearTimeout(state.timer);
    state.timer = setTimeout(() => {
      state.timer = null;
      save();
    }, ms);
  }

  function scheduleSave() {
    if (!state.note || !state.settled || isReadOnly()) return;
    state.dirty = true;
    setStatus(tr('Unsaved changes'));
    const ms = autosaveMs();
    restartTimer(state.big ? Math.max(ms, BIG_DOC_MIN_DELAY) : ms);
  }

  function tagsChanged() {
    state.tagCounter += 1;
    scheduleSave();
  }

  function recordToSend() {
    const note = state.note;
    const record = { ...note, title: header.titleValue(), doc: state.editor ? state.editor.getJSON() : note.doc };
    if (isSecureNote(note) && state.tagCounter > state.tagSaved) record.tagsChanged = true;
    return record;
  }

  async function save() {
    clearTimeout(state.timer);
    state.timer = null;
    if (!state.note || !state.dirty || isReadOnly()) return;
    if (state.saving) {
      restartTimer(SAVE_RETRY);
      return;
    }
    const note = state.note;
    const record = recordToSend();
    const shape = snapshotOf(record);
    if (sameJSON(shape, state.saved) || sameJSON(shape, state.loaded)) {
      state.dirty = false;
      setStatus(tr('All changes saved'));
      return;
    }
    // A save that carries another notebook moves the note: the list's view and the sidebar's
    // counts no longer match it.
    const moved = !!state.saved && shape.notebook !== state.saved.notebook;
    state.saving = true;
    state.dirty = false;
    const sentCounter = state.tagCounter;
    setStatus(tr('Saving…'));
    try {
      const answer = await commands.noteSave(record);
      const stillOpen = state.note === note;
      if (stillOpen) state.tagSaved = Math.max(state.tagSaved, sentCounter);
      note.title = record.title;
      note.doc = record.doc;
      if (answer && typeof answer === 'object') {
        if (answer.updated !== undefined) note.updated = answer.updated;
        if (answer.rev !== undefined) note.rev = answer.rev;
        if (answer.conflictCopy && answer.id && answer.id !== record.id) takeOverCopy(note, answer, stillOpen);
      }
      if (stillOpen) {
        state.saved = snapshotOf({ ...record, id: note.id, title: note.title });
        state.loaded = state.saved;
        header.fillDates(note);
      }
      publish('saved', answer);
      if (moved) {
        publish('refresh');
        reloadMeta().catch(() => {});
      }
      if (state.note === note) setStatus(state.dirty ? tr('Unsaved changes') : tr('All changes saved'));
    } catch (error) {
      const text = errText(error);
      state.dirty = true;
      state.lastError = text;
      if (state.note === note) setStatus(tr('⚠ Not saved'));
      const raw = String(error && error.message !== undefined ? error.message : error);
      if (/this note is encrypted/i.test(raw) || /SECURE_LOCKED/.test(raw)) toast(tr('The note is locked: the edit was not saved'), 'err');
      else toast(tr('Save failed: {0}', text), 'err');
    } finally {
      state.saving = false;
      if (state.dirty && state.note === note) restartTimer(autosaveMs());
    }
  }

  function takeOverCopy(note, answer, stillOpen) {
    for (const key of ['id', 'title', 'conflictOf', 'pinned', 'deletedAt', 'created']) {
      if (answer[key] !== undefined) note[key] = answer[key];
    }
    if (stillOpen) {
      header.setTitle(note.title ?? '');
      uiState.openNoteId = note.id;
    }
    toast(tr('Saved as a separate copy: the note changed elsewhere'));
    publish('refresh');
  }

  async function waitWhileSaving() {
    while (state.saving) await sleep(FLUSH_STEP);
  }

  async function flush() {
    await waitWhileSaving();
    if (state.dirty) await save();
    await waitWhileSaving();
  }

  async function settled() {
    state.lastError = null;
    await flush();
    if (!state.dirty && !state.saving) return null;
    return state.lastError || NOT_SAVED;
  }

  async function settleBarrier() {
    while (state.inflight.size) await sleep(FLUSH_STEP);
    return settled();
  }

  function saveNow() {
    return flush().then(() => {
      if (!state.dirty) header.showSaved();
    });
  }

  // ---- Leaving, the switch guard ----

  async function leave(targetId) {
    const note = state.note;
    if (!note) return true;
    if (!holdsKey(note)) {
      await flush();
      return true;
    }
    while (state.inflight.size) await sleep(FLUSH_STEP);
    state.lastError = null;
    await flush();
    if (!state.dirty && !state.saving) return true;
    if (targetId === note.id) {
      holds.stashEdit();
      return true;
    }
    toast(tr('The note could not be saved: {0}. It stays open.', state.lastError || tr(NOT_SAVED)), 'err');
    return false;
  }

  function keepOpenNote() {
    toast(tr('The open note was not saved, so it stays open'), 'err');
    if (state.note) uiState.openNoteId = state.note.id;
    publish('refresh');
  }

  async function replaceCheck(gen) {
    if (state.note && (state.dirty || state.saving)) await flush();
    if (gen !== state.gen) return false;
    if (state.note && state.dirty) {
      keepOpenNote();
      return false;
    }
    return true;
  }

  function classify(gen) {
    if (gen !== state.gen || state.frozen || state.held) return 'stale';
    const note = state.note;
    if (note && (state.dirty || state.saving || (holdsKey(note) && state.inflight.size))) return 'busy';
    return 'ok';
  }

  // Replaces the pane's content with `replace()` unless a newer open, a freeze or an unsaved
  // edit of the open note stands in the way.
  async function throughGuard(gen, replace) {
    for (let pass = 0; pass < 3; pass++) {
      if (!(await replaceCheck(gen))) return false;
      const verdict = classify(gen);
      if (verdict === 'stale') return false;
      if (verdict === 'ok') {
        replace();
        return true;
      }
    }
    keepOpenNote();
    return false;
  }

  // ---- Opening ----

  async function open(id) {
    if (id == null || id === '') return;
    if (state.held) {
      toast(pane.waitText());
      return;
    }
    const gen = ++state.gen;
    let terms = null;
    if (uiState.jumpOnOpen && uiState.jumpOnOpen.id === id) terms = uiState.jumpOnOpen.terms ?? uiState.jumpOnOpen;
    if (uiState.jumpOnOpen && uiState.jumpOnOpen.id === id) uiState.jumpOnOpen = null;

    if (!(await leave(id))) return;
    if (gen !== state.gen) return;

    const remote = uiState.remote instanceof Map ? uiState.remote.get(id) : null;
    if (remote) {
      await throughGuard(gen, () => {
        closeEditor();
        state.note = null;
        showTitlesOnlyView(pane, sideView, { id, ...remote });
        show('side');
      });
      return;
    }

    let loadingShown = false;
    const loadingTimer = setTimeout(() => {
      if (gen === state.gen) {
        loadingShown = true;
        show('loading');
      }
    }, LOADING_DELAY);
    let record;
    try {
      record = await trackActivity(tr('Opening the note…'), () => commands.noteGet(id));
    } catch (error) {
      clearTimeout(loadingTimer);
      if (gen !== state.gen) return;
      if (loadingShown) show(state.note ? 'note' : 'empty');
      const raw = String(error && error.message !== undefined ? error.message : error);
      if (raw.includes('note is not on this device')) {
        await throughGuard(gen, () => {
          closeEditor();
          state.note = null;
          showTitlesOnlyView(pane, sideView, { id, title: '', notebook: null });
          show('side');
        });
        publish('refresh');
        return;
      }
      const lockedNotebook = lockedNotebookOf(error);
      if (lockedNotebook) {
        await throughGuard(gen, () => {
          closeEditor();
          state.note = null;
          showSecureUnlock(pane, sideView, id, lockedNotebook);
          show('side');
        });
        return;
      }
      toast(tr('Cannot open note: {0}', errText(error)), 'err');
      return;
    }
    clearTimeout(loadingTimer);
    if (gen !== state.gen) return;
    if (!record || typeof record !== 'object') {
      if (loadingShown) show(state.note ? 'note' : 'empty');
      toast(tr('Cannot open note: {0}', tr('note not found')), 'err');
      return;
    }
    // The pane edits its own copy: the record answered may be shared with whoever answered it.
    const own = copy(record);
    const shown = await throughGuard(gen, () => showRecord(own, gen, terms));
    if (!shown && loadingShown && gen === state.gen) show(state.note ? 'note' : 'empty');
  }

  function showRecord(record, gen, terms) {
    if (record.locked) {
      closeEditor();
      state.note = null;
      uiState.openNoteId = null;
      showUnlockForm(pane, sideView, record);
      show('side');
      publish('screen', 'note');
      return;
    }
    closeEditor();
    const note = record;
    state.note = note;
    state.tagCounter = 0;
    state.tagSaved = 0;
    state.retired = false;
    state.sealed = false;
    state.settled = false;
    state.dirty = false;
    state.lastError = null;
    uiState.openNoteId = note.id;
    state.schemaBad = !docFitsSchema(editableDoc(note.doc));
    const docJson = JSON.stringify(note.doc ?? null);
    state.big = docJson.length > BIG_DOC_CHARS;
    header.fill(note);
    setStatus(tr('All changes saved'));
    show('note');
    buildEditor(note, terms, gen);
  }

  function buildEditor(note, terms, gen) {
    const readOnly = isReadOnly();
    const spell = !!settings.editor?.spellcheck && !state.big;
    const content = state.schemaBad ? editableDoc(cleanDoc(note.doc)) : editableDoc(note.doc);
    editorHost.replaceChildren();
    const editor = new Editor({
      element: editorHost,
      extensions: [...paneDocExtensions({ note: () => state.note, openFile: inserts.openFile, openPanel: panels, toast }), ...tools.extensions()],
      content,
      enableContentCheck: !state.schemaBad,
      editable: !readOnly,
      editorProps: {
        attributes: { class: 'note-content', spellcheck: spell ? 'true' : 'false' },
        handleClick: (view, pos, event) => handleLinkClick(pane, event),
        handlePaste: inserts.editorProps.handlePaste,
        handleDrop: inserts.editorProps.handleDrop,
        transformPasted: pagePictureTransform((files) => inserts.addPageFiles(files)),
        handleDOMEvents: {
          contextmenu: inserts.editorProps.contextmenu,
          // The seal refuses every change while a merge holds the note.
          beforeinput: () => state.sealed,
        },
      },
      onUpdate: () => {
        if (state.editor === editor && state.settled) scheduleSave();
      },
    });
    state.editor = editor;
    tools.attach(editor, readOnly);
    if (state.schemaBad) {
      header.setBanner('schema');
    } else {
      header.setBanner(bannerKind(note));
    }
    applyEditable();
    if (holdsKey(note)) markNoteOnScreen(note);
    state.loaded = snapshotOf(note);
    if (!readOnly) editor.view.dispatch(editor.state.tr.setMeta('addToHistory', false));
    state.saved = snapshotOf({ ...note, title: header.titleValue(), doc: editor.getJSON() });

    let done = false;
    const settle = () => {
      if (done) return;
      done = true;
      if (gen !== state.gen || state.editor !== editor) return;
      state.saved = snapshotOf({ ...note, title: header.titleValue(), doc: editor.getJSON() });
      state.dirty = false;
      state.settled = true;
      setStatus(tr('All changes saved'));
      holds.giveBackStash();
    };
    frame(() => frame(settle));
    setTimeout(settle, SETTLE_FALLBACK);

    if (!terms) restorePosition(note.id, scrollArea, editor);
    tools.opened(note, terms);
    if (isMobile()) publish('screen', 'note');
    if (!note.title && !readOnly) header.focusTitle();
  }

  function bannerKind(note) {
    if (note.deletedAt) return 'trash';
    if (isSecureNote(note)) return 'secure';
    if (note.lockedView) return ['own', 'universal', 'legacy'].includes(note.lockKind) ? 'single' : 'locked';
    return null;
  }

  function setViewOnly(on) {
    state.viewOnly = !!on;
    applyEditable();
  }

  // ---- Closing ----

  function closeEditor() {
    const editor = state.editor;
    if (!editor) return;
    if (state.note) recordPosition(state.note.id, scrollArea, editor);
    state.editor = null;
    state.settled = false;
    tools.detach();
    editor.destroy();
    editorHost.replaceChildren();
  }

  function close() {
    clearTimeout(state.timer);
    state.timer = null;
    tools.closed();
    closeEditor();
    state.note = null;
    state.dirty = false;
    uiState.openNoteId = null;
    sideView.replaceChildren();
    show('empty');
  }

  // Clicks beside the text put the caret; pinch zoom on touch screens.
  scrollArea.addEventListener('mousedown', (event) => handleEditorClick(pane, event));
  installPinchZoom(scrollArea);
  let scrollTimer = null;
  scrollArea.addEventListener('scroll', () => {
    clearTimeout(scrollTimer);
    scrollTimer = setTimeout(() => {
      if (state.note && state.editor && state.view === 'note') recordPosition(state.note.id, scrollArea, state.editor);
    }, 250);
  }, { passive: true });

  installNoteFates(pane);

  pane.header = header;
  pane.show = show;
  pane.closeEditor = closeEditor;
  pane.clearPosition = (id) => clearPositionOf(id);
  return pane;
}

let mounted = null;

// The one way the main window mounts the pane: into the layout's placeholder for the note column.
export function mountNotePane(host, options = {}) {
  if (mounted) return mounted;
  const pane = createNotePane(host, options);
  mounted = pane;
  appHooks.settleNote = (id) => pane.settleNote(id);
  appHooks.holdNotes = (ids, kind) => pane.holdNotes(ids, kind);
  registerBeforeLock((reason) => pane.beforeLock(reason === 'user'));

  subscribe('open', (id) => pane.open(id));
  subscribe('saveNow', () => pane.saveNow());
  subscribe('printNote', () => pane.header.printOpenNote());
  subscribe('synced', async () => {
    const { note } = pane.state;
    if (!note || pane.state.dirty || pane.state.saving) return;
    try {
      const fresh = await pane.commands.noteGet(note.id);
      if (pane.state.note === note && !pane.state.dirty && fresh && fresh.updated !== note.updated) pane.open(note.id);
    } catch {
      // A failed re-read leaves the open note as it is.
    }
  });
  subscribe('meta', () => pane.header.refreshMeta());
  subscribe('refresh', () => {
    pane.closeIfGone().then((closed) => {
      if (closed && isMobile()) publish('screen', 'list');
    }, () => {});
  });
  subscribe('closeNotes', (ids) => {
    const { note } = pane.state;
    if (note && Array.isArray(ids) && ids.includes(note.id)) {
      pane.close();
      if (isMobile()) publish('screen', 'list');
    }
  });
  subscribe('settings', () => pane.header.refreshSettings());
  subscribe('secure', () => pane.recheckSecure());
  subscribe('insertFile', () => pane.inserts.pickAndInsert('any'));
  subscribe('filesInto', (request) => pane.inserts.filesInto(request || {}));
  subscribe('debugReimport', () => pane.inserts.debugReimport());
  // Another action (bulk edits, restores, merges) wrote the open note: show what is stored now.
  // Our own save reports itself while it is still in flight and is left alone.
  api.onNotesWritten((id) => {
    const { note, dirty, saving } = pane.state;
    if (note && !dirty && !saving && id === note.id) pane.open(note.id);
  });
  const saveAtOnce = () => {
    if (pane.state.dirty) pane.flush();
  };
  window.addEventListener('pagehide', saveAtOnce);
  window.addEventListener('beforeunload', saveAtOnce);
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'hidden') saveAtOnce();
  });
  return pane;
}
