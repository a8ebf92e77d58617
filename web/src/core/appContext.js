// What the main window's modules share: the state object `uiState`, the topic bus, the metadata
// loader, the merge flag, the hooks through which the note pane holds or settles the open note,
// and the drag payload of note cards. Created when the module loads; lives as long as the page.
//
// Exports:
//   uiState, mergeState, appHooks, appBus
//   holdNotes(ids, kind), settleNote(id)   the note pane's hooks, granted when it installed none
//   publish(topic, detail), subscribe(topic, handler) -> unsubscribe
//   reloadMeta() -> promise settled when the newest call's metadata is in place
//   refreshSecureList(), setSecureListSource(fn)   the encrypted-notebook list and its source
//   syncModeOf(notebookId), favoriteFor(kind, ref)
//   NOTE_DRAG_TYPE, setDragPayload(payload), getDragPayload()
//
// Topics: query, open, screen, sidebar, layout, refresh, meta, secure, settings, saved, synced,
// syncNow, downloaded, files, filesInto, filesDone, insertFile, findInNote, newNote, saveNow,
// printNote, copyStyle, pasteStyle, scanDocument, debugReimport, acted, moved, removed, closeNotes,
// moveInList, advanced, builder, focusSearch, aiEdit, tagCleanup.
import { favoritesList, inShell, notebooksList, searchesList, syncNotebookModes, tagRedirects, tagsList } from './api.js';
import { store } from './uiHelpers.js';

const storedSort = store.get('sort');

export const uiState = {
  query: '',
  sort: storedSort || 'updated',
  desc: store.get('desc') !== '0',
  notebooks: [],
  secure: [],
  tags: [],
  tagRedirects: {},
  searches: [],
  favorites: [],
  openNoteId: null,
  advanced: null,
  syncModes: null,
  remote: new Map(),
  metaLoaded: false,
  jumpOnOpen: null,
};

// True while a merge, move or lock of notes runs; note actions are refused meanwhile.
export const mergeState = { merging: false };

// The note pane installs holdNotes(ids, kind) and settleNote(id) here. Callers check that a hook
// exists and proceed as if granted when it does not.
export const appHooks = {};

// Asks the note pane to hold the notes ("merge", "move" or "lock"): a hold with release(), or an
// error text. Without a note pane the hold is granted.
export async function holdNotes(ids, kind) {
  if (typeof appHooks.holdNotes !== 'function') return { release() {} };
  return appHooks.holdNotes(ids, kind);
}

// Saves the open note when it is this one; answers whether nothing is left unsaved. Without a
// note pane nothing is unsaved.
export async function settleNote(id) {
  if (typeof appHooks.settleNote !== 'function') return true;
  return appHooks.settleNote(id);
}

// ---- Topic bus ----

// The window's own event classes, so the bus and its events come from one realm. A handler that
// throws is reported by the page and does not keep the later handlers from running.
const realm = typeof window !== 'undefined' ? window : globalThis;

export const appBus = new realm.EventTarget();

export function publish(topic, detail) {
  appBus.dispatchEvent(new realm.CustomEvent(topic, { detail }));
}

export function subscribe(topic, handler) {
  const listener = (event) => handler(event.detail);
  appBus.addEventListener(topic, listener);
  return () => appBus.removeEventListener(topic, listener);
}

// ---- Drag payload ----

export const NOTE_DRAG_TYPE = 'application/x-t4vlen-notes';

let dragPayload = null;

export function setDragPayload(payload) {
  dragPayload = payload ?? null;
}

export function getDragPayload() {
  return dragPayload;
}

// ---- Encrypted notebooks ----

// This build manages no encrypted notebooks: the list is empty and asking for it reaches nothing.
// Test fixture pages hand in a stand-in to show the views that depend on it.
let secureListSource = () => Promise.resolve([]);

export function setSecureListSource(source) {
  secureListSource = source;
}

function readSecureList() {
  return Promise.resolve()
    .then(() => secureListSource())
    .then((list) => (Array.isArray(list) ? list : []));
}

function secureListDiffers(a, b) {
  if (a.length !== b.length) return true;
  return a.some((entry, i) => entry.id !== b[i].id || entry.name !== b[i].name || entry.open !== b[i].open);
}

function storeSecureList(list) {
  const changed = secureListDiffers(uiState.secure, list);
  uiState.secure = list;
  if (changed) publish('secure');
}

export async function refreshSecureList() {
  storeSecureList(await readSecureList());
}

// ---- Metadata ----

let metaGeneration = 0;
let newestMeta = null;

function asObject(value) {
  return value && typeof value === 'object' && !Array.isArray(value) ? value : {};
}

async function loadMeta(generation) {
  const [notebooks, tags, searches, favorites, syncModes, secure] = await Promise.all([
    notebooksList(),
    tagsList(),
    searchesList(),
    favoritesList(),
    syncNotebookModes().catch(() => null),
    readSecureList(),
  ]);
  const redirects = inShell ? asObject(await tagRedirects().catch(() => ({}))) : {};
  // A newer call owns the state now: answer with its outcome and write nothing.
  if (generation !== metaGeneration) return newestMeta;
  storeSecureList(secure);
  uiState.tagRedirects = redirects;
  uiState.syncModes = syncModes ?? null;
  uiState.favorites = favorites || [];
  uiState.notebooks = notebooks || [];
  uiState.tags = tags || [];
  uiState.searches = searches || [];
  uiState.metaLoaded = true;
  publish('meta');
  return undefined;
}

export function reloadMeta() {
  const generation = ++metaGeneration;
  const run = loadMeta(generation);
  newestMeta = run;
  return run;
}

// The notebook's own sync mode, else the default, else null while the modes are not loaded.
export function syncModeOf(notebookId) {
  const modes = uiState.syncModes;
  if (!modes) return null;
  const own = modes.modes && Object.prototype.hasOwnProperty.call(modes.modes, notebookId) ? modes.modes[notebookId] : null;
  return own || modes.default || null;
}

export function favoriteFor(kind, ref) {
  return uiState.favorites.find((f) => f && f.kind === kind && f.ref === ref) || null;
}
