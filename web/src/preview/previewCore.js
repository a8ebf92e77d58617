// The preview back end: answers the page's commands from an in-memory vault when the pages run in
// an ordinary browser tab (design work, the manual's pictures, trying the interface). Loaded only
// outside the program's shell. Its answers follow the back end's shapes; its error texts are its
// own on purpose, and a command it does not answer fails with "mock: unknown command {0}".
//
// The store is built on the first call and lives until the page reloads, except the vault path,
// kept in web storage under "t4vlen.mock.vault". Page-address parameters: bulk=N adds N copies of
// the generated notes; demo=manual fills the store from the manual vault instead (with setup=1 no
// vault is open). A preview stands for a program already in use: unless the address has
// `whatsnew`, the what's-new window of this version counts as handled when nothing says otherwise
// (it would cover every demo 2.5 s after the layout). Every call is offered to the
// encrypted-notebook part first (previewSecure.js); the features without a back end answer from
// previewAnswers.js.
//
// Exports:
//   previewInvoke(name, args)      a promise of the answer (a deep copy), or a rejection with a text
//   previewListeners               {indexProgress(cb), bulkProgress(cb)}: each answers its unlisten
//   previewStore()                 the store (built when needed), for the other preview modules
//   previewSecureOffer(name, args) the encrypted-notebook part's answer, or null (secureApi.js)
//   evaluateQuery(store, query)    [{note, score}] of the notes the query matches
//   parseDateValue(value, now)     the start time a date value names, or null
//   sortNotes(hits, sort, desc)    the hits in the order of the note list
import { ANDROID_VAULT_PATHS, DEMO_VAULT_PATH, fromBase64 } from '../core/api.js';
import { APP_VERSION } from '../core/appLogo.js';
import { FEATURE_HANDLERS, pageParams } from './previewAnswers.js';
import { buildGeneratedVault } from './previewDemoData.js';
import { buildManualVault } from './previewManualData.js';
import { mergedDocument, uniqueResources } from './previewMerge.js';
import {
  advancedHits, evaluateQuery, noteText, parseDateValue, queryToRows, rowsToQuery, sortAdvanced, sortNotes,
} from './previewSearch.js';
import { NOTE_LOCK_HANDLERS, lockedNoteGet, lockedNoteSave, secureOffer } from './previewSecure.js';
import { TEXTS, failure } from './previewTexts.js';

export { evaluateQuery, parseDateValue, sortNotes };

const DAY = 86400000;
const MINUTE = 60000;
const VAULT_KEY = 't4vlen.mock.vault';
const WHATS_NEW_SEEN_KEY = 't4vlen.orvik.whatsNewSeen';
const WHATS_NEW_LIST_KEY = 't4vlen.orvik.whatsNewSummary307';

// ---- Progress listeners ----

const indexListeners = new Set();
const bulkListeners = new Set();

function listenerSet(set) {
  return (callback) => {
    set.add(callback);
    return () => set.delete(callback);
  };
}

export const previewListeners = Object.freeze({ indexProgress: listenerSet(indexListeners), bulkProgress: listenerSet(bulkListeners) });

function tell(set, payload) {
  for (const callback of Array.from(set)) {
    try {
      callback({ ...payload });
    } catch (error) {
      console.error(error);
    }
  }
}

// ---- The store ----

let store = null;

function readStoredVault() {
  try {
    return globalThis.localStorage.getItem(VAULT_KEY);
  } catch {
    return null;
  }
}

function markWhatsNewHandled() {
  try {
    const storage = globalThis.localStorage;
    if (storage.getItem(WHATS_NEW_SEEN_KEY) !== null) return;
    storage.setItem(WHATS_NEW_SEEN_KEY, APP_VERSION.replace(/^v/, ''));
    storage.setItem(WHATS_NEW_LIST_KEY, '1');
  } catch {
    // Without storage the window shows as on any profile that never saw it.
  }
}

function writeStoredVault(path) {
  try {
    globalThis.localStorage.setItem(VAULT_KEY, path);
  } catch {
    // The path lasts until the page reloads.
  }
}

function bulkParameter() {
  const value = Number.parseInt(pageParams().get('bulk'), 10);
  return Number.isFinite(value) && value > 0 ? value : 0;
}

const HISTORY = [{ q: 'tag:crypto' }, { q: 'notebook:Travel' }, { q: 'options expiry' }];

export function previewStore() {
  if (!store) {
    const params = pageParams();
    const vault = params.get('demo') === 'manual'
      ? buildManualVault({ setup: params.get('setup') === '1' })
      : { vault: readStoredVault(), ...buildGeneratedVault({ bulk: bulkParameter() }) };
    store = { ...vault, history: HISTORY.map((e) => ({ ...e })) };
    if (!params.has('whatsnew')) markWhatsNewHandled();
  }
  return store;
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const copy = (value) => (value === undefined ? undefined : structuredClone(value));
const uuid = () => globalThis.crypto.randomUUID();


function searchItem(s, note) {
  const notebook = s.notebooks.find((nb) => nb.id === note.notebook);
  const item = {
    id: note.id,
    title: note.title,
    notebook: note.notebook,
    notebookName: notebook ? notebook.name : null,
    tags: (note.tags || []).map((id) => s.tagById.get(id)).filter(Boolean).map((t) => t.name),
    created: note.created,
    updated: note.updated,
    snippet: noteText(note).replace(/\s+/g, ' ').trim().slice(0, 240),
    thumb: ((note.resources || []).find((r) => String(r.mime || '').startsWith('image/')) || {}).sha256 || null,
    deletedAt: note.deletedAt ?? null,
    pinned: !!note.pinned,
  };
  if (note.locked) Object.assign(item, { locked: true, snippet: '', thumb: null });
  return item;
}

function queryHits(s, args) {
  if (args.advanced) return sortAdvanced(advancedHits(s, args), args.sort, args.desc);
  return sortNotes(evaluateQuery(s, args.query), args.sort, args.desc);
}

function resultPage(s, hits, { offset, limit }) {
  const from = Math.max(0, Number(offset) || 0);
  const count = limit == null ? hits.length : Math.max(0, Number(limit));
  return { total: hits.length, items: hits.slice(from, from + count).map((h) => searchItem(s, h.note)) };
}

// ---- Helpers of the answers ----

function indexTags(s) {
  s.tagById = new Map(s.tags.map((t) => [t.id, t]));
}

function noteOf(s, id) {
  const note = s.notes.get(id);
  if (!note) throw failure(TEXTS.noteNotFound, id);
  return note;
}

const inTrash = (note) => note.deletedAt != null;
const nextUpdated = (note) => Math.max(Date.now(), Number(note.updated) + 1);

function countOutsideTrash(s) {
  let n = 0;
  for (const note of s.notes.values()) if (!inTrash(note)) n += 1;
  return n;
}

function tagCounts(s) {
  const counts = new Map();
  for (const note of s.notes.values()) {
    if (inTrash(note)) continue;
    for (const id of note.tags || []) counts.set(id, (counts.get(id) || 0) + 1);
  }
  return counts;
}

function removeTagsFromNotes(s, ids) {
  const gone = new Set(ids);
  let changed = 0;
  for (const note of s.notes.values()) {
    const kept = (note.tags || []).filter((id) => !gone.has(id));
    if (kept.length !== (note.tags || []).length) {
      note.tags = kept;
      changed += 1;
    }
  }
  return changed;
}

function dropTag(s, id) {
  const tag = s.tagById.get(id);
  if (!tag) return;
  for (const child of s.tags) if (child.parent === id) child.parent = tag.parent ?? null;
  s.tags = s.tags.filter((t) => t.id !== id);
  s.tagById.delete(id);
}

function favoriteTitle(s, fav) {
  switch (fav.kind) {
    case 'notebook': return (s.notebooks.find((x) => x.id === fav.ref) || {}).name;
    case 'tag': return (s.tagById.get(fav.ref) || {}).name;
    case 'search': return (s.searches.find((x) => x.id === fav.ref) || {}).name;
    case 'note': return (s.notes.get(fav.ref) || {}).title;
    default: return undefined;
  }
}

function upsert(list, record) {
  const at = list.findIndex((x) => x.id === record.id);
  if (at >= 0) list[at] = record;
  else list.push(record);
  return record;
}

const SAMPLE_VAULTS = () => [DEMO_VAULT_PATH, ANDROID_VAULT_PATHS[0]];

async function decodeAndHash(base64) {
  const bytes = fromBase64(String(base64 || ''));
  const digest = new Uint8Array(await globalThis.crypto.subtle.digest('SHA-256', bytes));
  return { bytes, sha256: Array.from(digest, (b) => b.toString(16).padStart(2, '0')).join('') };
}

// ---- The answers ----

const HANDLERS = {
  // Vault and index.
  vault_get: (s) => ({ path: s.vault }),
  vault_open: (s, { path }) => {
    s.vault = path;
    writeStoredVault(path);
    return { path, notes: countOutsideTrash(s), notebooks: s.notebooks.length, tags: s.tags.length };
  },
  vault_probe: (s, { path }) => {
    if (path === s.vault || SAMPLE_VAULTS().includes(path)) {
      return { exists: true, isVault: true, notes: countOutsideTrash(s), writable: true, error: null };
    }
    if (path === ANDROID_VAULT_PATHS[1]) return { exists: true, isVault: false, notes: null, writable: true, error: null };
    return { exists: false, isVault: false, notes: null, writable: false, error: 'no such folder' };
  },
  index_sync: async (s, { full }) => {
    const steps = full ? 20 : 4;
    const total = s.notes.size;
    for (let step = 1; step <= steps; step++) {
      await sleep(full ? 90 : 120);
      tell(indexListeners, { done: Math.round((total * step) / steps), total, rebuild: !!full });
    }
    return { scanned: total, updated: full ? total : 0, removed: 0, conflicts: 0, ms: steps * 100, errors: 0 };
  },

  // Notebooks, tags, searches, favorites.
  notebooks_list: (s) => {
    const counts = new Map();
    for (const note of s.notes.values()) if (!inTrash(note)) counts.set(note.notebook, (counts.get(note.notebook) || 0) + 1);
    return s.notebooks.map((nb) => ({ ...nb, count: counts.get(nb.id) || 0 }));
  },
  notebook_save: (s, { notebook }) => upsert(s.notebooks, { ...notebook, id: notebook.id || uuid() }),
  notebook_delete: (s, { id }) => {
    let held = 0;
    for (const note of s.notes.values()) if (note.notebook === id) held += 1;
    if (held) throw failure(TEXTS.notebookHolds, held);
    s.notebooks = s.notebooks.filter((nb) => nb.id !== id);
    return null;
  },
  tags_list: (s) => {
    const counts = tagCounts(s);
    return s.tags.map((t) => ({ ...t, count: counts.get(t.id) || 0 }));
  },
  tag_save: (s, { tag }) => {
    const saved = upsert(s.tags, { ...tag, id: tag.id || uuid() });
    s.tagById.set(saved.id, saved);
    return saved;
  },
  tag_merge: (s, { from, into }) => {
    const target = s.tagById.get(into);
    if (!target) throw failure(TEXTS.tagNotFound, into);
    const merged = [...new Set(from || [])].filter((id) => id !== into && s.tagById.has(id));
    if (!merged.length) return { notesChanged: 0 };
    const gone = new Set(merged);
    let notesChanged = 0;
    for (const note of s.notes.values()) {
      if (!(note.tags || []).some((id) => gone.has(id))) continue;
      note.tags = [...new Set(note.tags.map((id) => (gone.has(id) ? into : id)))];
      notesChanged += 1;
    }
    const seen = new Set([target.name.toLowerCase(), ...(target.synonyms || []).map((x) => x.toLowerCase())]);
    target.synonyms = [...(target.synonyms || [])];
    for (const id of merged) {
      const tag = s.tagById.get(id);
      for (const name of [tag.name, ...(tag.synonyms || [])]) {
        if (seen.has(name.toLowerCase())) continue;
        seen.add(name.toLowerCase());
        target.synonyms.push(name);
      }
    }
    target.updated = Date.now();
    for (const tag of s.tags) if (gone.has(tag.parent)) tag.parent = into;
    s.tags = s.tags.filter((t) => !gone.has(t.id));
    for (const id of merged) s.tagById.delete(id);
    return { notesChanged };
  },
  tag_delete: (s, { id }) => {
    if (!s.tagById.has(id)) throw failure(TEXTS.tagNotFound, id);
    const notesChanged = removeTagsFromNotes(s, [id]);
    dropTag(s, id);
    return { notesChanged };
  },
  tags_delete: (s, { ids }) => {
    const list = ids || [];
    const notesChanged = removeTagsFromNotes(s, list);
    for (const id of list) dropTag(s, id);
    return { tagsDeleted: list.length, notesChanged };
  },
  searches_list: (s) => s.searches,
  search_save: (s, { search }) => upsert(s.searches, { ...search }),
  search_delete: (s, { id }) => {
    s.searches = s.searches.filter((x) => x.id !== id);
  },
  favorites_list: (s) => [...s.favorites].sort((a, b) => a.order - b.order).map((fav) => {
    const title = favoriteTitle(s, fav);
    return title === undefined ? { ...fav, title: null, missing: true } : { ...fav, title };
  }),
  favorite_add: (s, { kind, ref }) => {
    const existing = s.favorites.find((f) => f.kind === kind && f.ref === ref);
    if (existing) return existing;
    const order = s.favorites.length ? Math.max(...s.favorites.map((f) => f.order)) + 1 : 0;
    const fav = { id: uuid(), kind, ref, order };
    s.favorites.push(fav);
    return fav;
  },
  favorite_remove: (s, { id }) => {
    s.favorites = s.favorites.filter((f) => f.id !== id);
  },
  favorites_reorder: (s, { ids }) => {
    const position = new Map((ids || []).map((id, i) => [id, i]));
    const rank = (f) => (position.has(f.id) ? position.get(f.id) : Infinity);
    s.favorites = [...s.favorites].sort((a, b) => rank(a) - rank(b) || a.order - b.order);
    s.favorites.forEach((f, i) => { f.order = i; });
  },

  // Search.
  search: (s, args) => resultPage(s, queryHits(s, { ...args, advanced: false }), args),
  search_advanced: (s, args) => resultPage(s, queryHits(s, { ...args, advanced: true }), args),
  search_ids: (s, args) => queryHits(s, args).map((h) => h.note.id),
  search_members: (s, args) => {
    const matched = new Set(queryHits(s, args).map((h) => h.note.id));
    return (args.ids || []).filter((id) => matched.has(id));
  },
  rows_to_query: (s, args) => rowsToQuery(args),
  query_to_rows: (s, { query }) => queryToRows(query),
  search_history_list: (s, { limit }) => {
    const now = Date.now();
    const entries = s.history.map((e, i) => ({ q: e.q, at: now - i * MINUTE, count: 1 }));
    return limit != null && limit >= 1 ? entries.slice(0, limit) : entries;
  },
  search_history_add: (s, { query }) => {
    const q = String(query ?? '').trim();
    if (q) {
      s.history = [{ q }, ...s.history.filter((e) => e.q.toLowerCase() !== q.toLowerCase())].slice(0, 300);
    }
    return null;
  },
  search_history_clear: (s, { query }) => {
    const q = String(query ?? '').trim().toLowerCase();
    s.history = q ? s.history.filter((e) => e.q.toLowerCase() !== q) : [];
    return null;
  },

  // Notes.
  note_get: (s, { id }) => {
    const note = noteOf(s, id);
    return lockedNoteGet(s, note) ?? note;
  },
  note_save: (s, { note }) => {
    const locked = lockedNoteSave(s, note);
    if (locked !== undefined) return locked;
    const saved = { ...structuredClone(note), updated: Date.now() };
    s.notes.set(saved.id, saved);
    return saved;
  },
  note_create: (s, { notebook }) => {
    const now = Date.now();
    const note = {
      format: 't4vlen-note', v: 1, id: uuid(), title: '', notebook: notebook ?? null, tags: [], created: now, updated: now,
      deletedAt: null, source: { url: null, application: null, kind: 'manual' },
      doc: { type: 'doc', content: [{ type: 'paragraph' }] }, resources: [],
      evernote: { contentClass: null, subjectDate: null, importWarnings: [] },
    };
    s.notes.set(note.id, note);
    return note;
  },
  note_pin: (s, { id, pinned }) => {
    const note = s.notes.get(id);
    if (note) note.pinned = !!pinned;
  },
  note_trash: (s, { id }) => {
    const note = s.notes.get(id);
    if (note) note.deletedAt = Date.now();
  },
  note_restore: (s, { id }) => {
    const note = s.notes.get(id);
    if (note) note.deletedAt = null;
  },
  note_trash_receipt: (s, { id }) => {
    const note = noteOf(s, id);
    if (inTrash(note)) return { id, deletedAt: note.deletedAt, trashId: '', already: true };
    note.deletedAt = Date.now();
    return { id, deletedAt: note.deletedAt, trashId: uuid(), already: false };
  },
  notes_untrash_if: (s, { items }) => {
    const restored = [];
    const skipped = [];
    for (const item of items || []) {
      const note = s.notes.get(item.id);
      if (!note) skipped.push({ id: item.id, reason: 'missing' });
      else if (note.deletedAt !== item.expectDeletedAt) skipped.push({ id: item.id, reason: 'changed' });
      else {
        note.deletedAt = null;
        restored.push(item.id);
      }
    }
    return { restored, skipped };
  },
  trash_empty: (s) => {
    let purged = 0;
    for (const [id, note] of s.notes) {
      if (inTrash(note)) {
        s.notes.delete(id);
        purged += 1;
      }
    }
    return { purged, errors: [], sent: 0, skipped: 0 };
  },
  note_purge: (s, { id }) => {
    const note = noteOf(s, id);
    if (!inTrash(note)) throw TEXTS.notInTrash;
    s.notes.delete(id);
    return { purged: true, blobsRemoved: 0, blobsKept: 0, blobsUnchecked: 0, indexPending: false };
  },
  notes_purge: (s, { ids }) => {
    const purged = [];
    const errors = [];
    for (const id of ids || []) {
      const note = s.notes.get(id);
      if (!note) errors.push({ id, error: failure(TEXTS.noteNotFound, id) });
      else if (!inTrash(note)) errors.push({ id, error: TEXTS.notInTrash });
      else {
        s.notes.delete(id);
        purged.push(id);
      }
    }
    return { purged, errors, sent: 0, blobsRemoved: 0, blobsKept: 0, blobsUnchecked: 0, indexPending: false };
  },
  notes_bulk_update: async (s, { ids, set }) => {
    const change = set || {};
    if (!Object.keys(change).some((k) => change[k] !== undefined)) throw TEXTS.emptySet;
    if (change.notebook !== undefined && !s.notebooks.some((nb) => nb.id === change.notebook)) throw failure(TEXTS.notebookNotFound, change.notebook);
    for (const id of change.addTags || []) if (!s.tagById.has(id)) throw failure(TEXTS.tagNotFound, id);
    const list = [...new Set(ids || [])];
    const every = Math.max(1, Math.floor(list.length / 8));
    const answer = { updated: 0, unchanged: 0, errors: 0, receipts: [], locked: 0 };
    for (let i = 0; i < list.length; i++) {
      const note = s.notes.get(list[i]);
      if (!note) answer.errors += 1;
      else {
        const before = JSON.stringify([note.notebook, note.tags, note.deletedAt]);
        const prevNotebook = note.notebook;
        if (change.notebook !== undefined) note.notebook = change.notebook;
        if (change.removeTags) note.tags = (note.tags || []).filter((id) => !change.removeTags.includes(id));
        if (change.addTags) note.tags = [...new Set([...(note.tags || []), ...change.addTags])];
        if (change.trash !== undefined) note.deletedAt = change.trash ? (note.deletedAt ?? Date.now()) : null;
        if (JSON.stringify([note.notebook, note.tags, note.deletedAt]) === before) answer.unchanged += 1;
        else {
          note.updated = nextUpdated(note);
          answer.updated += 1;
          answer.receipts.push({ id: note.id, prevNotebook, newUpdated: note.updated });
        }
      }
      const done = i + 1;
      if (done % every === 0 || done === list.length) {
        await sleep(30);
        tell(bulkListeners, { done, total: list.length });
      }
    }
    return answer;
  },
  notes_restore_if: (s, { items }) => {
    const restored = [];
    const skipped = [];
    for (const item of items || []) {
      const note = s.notes.get(item.id);
      const target = item.restoreNotebook != null && s.notebooks.some((nb) => nb.id === item.restoreNotebook);
      if (!note || !target) skipped.push({ id: item.id, reason: 'missing' });
      else if (inTrash(note)) skipped.push({ id: item.id, reason: 'deleted' });
      else if (note.notebook !== item.expectNotebook || note.updated !== item.expectUpdated) skipped.push({ id: item.id, reason: 'changed' });
      else {
        note.notebook = item.restoreNotebook;
        note.updated = nextUpdated(note);
        restored.push(item.id);
      }
    }
    return { restored, skipped };
  },
  notes_fingerprints: (s, { ids }) => {
    const out = {};
    for (const id of ids || []) {
      const note = s.notes.get(id);
      if (!note) throw failure(TEXTS.noNote, id);
      out[id] = String(note.updated);
    }
    return out;
  },
  notes_merge: (s, { ids, expected, untitled }) => {
    const list = ids || [];
    const notes = list.map((id) => s.notes.get(id));
    if (notes.some((note, i) => !note || String(note.updated) !== String((expected || {})[list[i]]))) {
      throw TEXTS.mergeChanged;
    }
    if (notes.some((note) => note.locked)) throw TEXTS.mergeEncrypted;
    if (notes.some(inTrash)) throw TEXTS.mergeInTrash;
    const now = Date.now();
    const resources = uniqueResources(notes);
    const merged = {
      ...structuredClone(notes[0]),
      id: uuid(),
      tags: [...new Set(notes.flatMap((n) => n.tags || []))],
      created: Math.min(...notes.map((n) => n.created)),
      updated: now,
      deletedAt: null,
      resources,
      pinned: false,
      doc: mergedDocument(notes, untitled),
    };
    s.notes.set(merged.id, merged);
    for (const note of notes) note.deletedAt = now;
    return { id: merged.id, parts: notes.length, status: 'merged', problem: null, trashed: [...list], trashFailed: [], indexError: null };
  },
  notes_merge_outcome: () => ({ state: 'unknown' }),
  note_history: (s, { id }) => {
    const note = s.notes.get(id);
    if (!note) return [];
    const text = noteText(note);
    return [[1, 0, 1800, 120], [3, 1, 1560, 90], [9, 2, 1320, 60]].map(([days, hours, size, chars]) => ({
      at: note.updated - days * DAY - hours * 3600000,
      title: note.title,
      snippet: text.slice(0, chars),
      size,
    }));
  },
  note_version: (s, { id }) => s.notes.get(id) ?? null,
  note_restore_version: (s, { id }) => s.notes.get(id) ?? null,

  // Attachments and the rest.
  blob_path: (s, { sha256 }) => {
    const blob = s.blobs.get(sha256);
    if (!blob) throw failure(TEXTS.blobNotFound, sha256);
    return blob.url;
  },
  blob_put: async (s, { bytes, mime }) => {
    const { bytes: raw, sha256 } = await decodeAndHash(bytes);
    const type = mime || 'application/octet-stream';
    s.blobs.set(sha256, { url: `data:${type};base64,${bytes || ''}`, mime: type, size: raw.length });
    return { sha256, size: raw.length };
  },
  attachments_index: () => ({ done: 0, pending: 0, notesReindexed: 0 }),
  attach_queue_status: () => ({ left: 0 }),
  log_ui: () => null,
  window_state_get: () => true,
  window_state_set: (s, { on }) => !!on,
  ...NOTE_LOCK_HANDLERS,
  ...FEATURE_HANDLERS,
};

function readyStore() {
  const s = previewStore();
  if (!s.tagById) indexTags(s);
  return s;
}

// The encrypted-notebook part's answer to a command, or null when that part does not answer it
// (the wrappers of encrypted notebooks reach the preview through this, never through previewInvoke).
export function previewSecureOffer(name, args) {
  const offered = secureOffer(readyStore(), name, args || {});
  return offered ? offered.then(copy) : null;
}

export async function previewInvoke(name, args) {
  const s = readyStore();
  const offered = secureOffer(s, name, args || {});
  if (offered) return copy(await offered);
  await sleep(name === 'search' ? 60 : 15);
  const handler = Object.prototype.hasOwnProperty.call(HANDLERS, name) ? HANDLERS[name] : null;
  if (!handler) throw failure(TEXTS.unknownCommand, name);
  return copy(await handler(s, args || {}));
}
