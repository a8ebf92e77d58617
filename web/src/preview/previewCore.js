// The preview back end: answers the page's commands from an in-memory vault when the pages run in
// an ordinary browser tab (design work, the manual's pictures, trying the interface). Loaded only
// outside the program's shell. Its answers follow the back end's shapes; its error texts are its
// own on purpose, and a command it does not answer fails with "mock: unknown command {0}".
//
// The store is built on the first call and lives until the page reloads, except the vault path,
// kept in web storage under "t4vlen.mock.vault". Page-address parameter: bulk=N adds N copies of
// the generated notes.
//
// Exports:
//   previewInvoke(name, args)      a promise of the answer (a deep copy), or a rejection with a text
//   previewListeners               {indexProgress(cb), bulkProgress(cb)}: each answers its unlisten
//   previewStore()                 the store (built when needed), for the other preview modules
//   evaluateQuery(store, query)    [{note, score}] of the notes the query matches
//   parseDateValue(value, now)     the start time a date value names, or null
//   sortNotes(hits, sort, desc)    the hits in the order of the note list
import { ANDROID_VAULT_PATHS, DEMO_VAULT_PATH, fromBase64 } from '../core/api.js';
import { trKey } from '../core/i18n.js';
import { buildGeneratedVault } from './previewDemoData.js';

// The preview's failure texts, in one place. They differ from the back end's on purpose; marked
// as translation keys so errText shows them translated like the back end's.
const TEXTS = {
  unknownCommand: trKey('mock: unknown command {0}'),
  badRegex: trKey('search_advanced: the regular expression {0} is not valid — {1}'),
  noteNotFound: trKey('note not found: {0}'),
  noNote: trKey('no note {0}'),
  notebookHolds: trKey('notebook holds {0} notes'),
  notebookNotFound: trKey('notebook not found: {0}'),
  tagNotFound: trKey('tag not found: {0}'),
  emptySet: trKey('notes_bulk_update: empty set'),
  notInTrash: trKey('note_purge: the note is not in Trash'),
  mergeChanged: trKey('a selected note changed after it was read; try again'),
  mergeEncrypted: trKey('a selected note or its notebook is encrypted'),
  mergeInTrash: trKey('a selected note is in Trash'),
  blobNotFound: trKey('blob not found: {0}'),
};

function failure(text, ...args) {
  return text.replace(/\{(\d+)\}/g, (m, i) => String(args[Number(i)]));
}

const DAY = 86400000;
const MINUTE = 60000;
const VAULT_KEY = 't4vlen.mock.vault';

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

function writeStoredVault(path) {
  try {
    globalThis.localStorage.setItem(VAULT_KEY, path);
  } catch {
    // The path lasts until the page reloads.
  }
}

function bulkParameter() {
  try {
    const value = Number.parseInt(new URLSearchParams(globalThis.location.search).get('bulk'), 10);
    return Number.isFinite(value) && value > 0 ? value : 0;
  } catch {
    return 0;
  }
}

export function previewStore() {
  if (!store) {
    store = {
      vault: readStoredVault(),
      ...buildGeneratedVault({ bulk: bulkParameter() }),
      history: [{ q: 'tag:crypto' }, { q: 'notebook:Travel' }, { q: 'options expiry' }],
    };
  }
  return store;
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const copy = (value) => (value === undefined ? undefined : structuredClone(value));
const uuid = () => globalThis.crypto.randomUUID();

// ---- Note text ----

function docText(node) {
  if (!node || typeof node !== 'object') return '';
  if (node.type === 'text') return node.text || '';
  if (node.type === 'hardBreak') return '\n';
  if (node.type === 'attachment') return node.attrs && node.attrs.name ? node.attrs.name : '';
  if (!Array.isArray(node.content)) return '';
  const inline = node.type === 'paragraph' || node.type === 'heading';
  return node.content.map(docText).join(inline ? '' : '\n');
}

const noteText = (note) => docText(note.doc);

// Lower case, "ё" read as "е", every run of characters other than letters, digits and "*" one space.
export function fold(text) {
  return String(text ?? '').toLowerCase().replace(/ё/g, 'е').replace(/[^\p{L}\p{N}*]+/gu, ' ').trim();
}

function countOccurrences(haystack, needle) {
  if (!needle) return 0;
  let count = 0;
  for (let at = haystack.indexOf(needle); at >= 0; at = haystack.indexOf(needle, at + needle.length)) count += 1;
  return count;
}

const words = (text) => fold(text).replace(/\*/g, ' ').split(' ').filter(Boolean);

// ---- Dates ----

function startOfDay(time) {
  const d = new Date(time);
  return new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();
}

// "yyyymmdd" (that local day), "today", and day, week, month or year, each optionally "-n": the
// start of the current unit less n units. Weeks start on Monday.
export function parseDateValue(value, now = Date.now()) {
  const text = String(value ?? '').trim().toLowerCase();
  let m = /^(\d{4})(\d{2})(\d{2})$/.exec(text);
  if (m) {
    const d = new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]));
    return d.getMonth() === Number(m[2]) - 1 ? d.getTime() : null;
  }
  if (text === 'today') return startOfDay(now);
  m = /^(day|week|month|year)(?:-(\d+))?$/.exec(text);
  if (!m) return null;
  const n = m[2] ? Number(m[2]) : 0;
  const d = new Date(startOfDay(now));
  if (m[1] === 'day') d.setDate(d.getDate() - n);
  if (m[1] === 'week') d.setDate(d.getDate() - ((d.getDay() + 6) % 7) - 7 * n);
  if (m[1] === 'month') d.setFullYear(d.getFullYear(), d.getMonth() - n, 1);
  if (m[1] === 'year') d.setFullYear(d.getFullYear() - n, 0, 1);
  return d.getTime();
}

// ---- Query evaluation ----

const ROW_FIELDS = new Set(['everything', 'title', 'body', 'tags', 'notebook', 'ocr', 'url', 'attachment']);
const ROW_MODE = /^(all_words|any_word|phrase|near\d*|exact|prefix|regex)$/;

function unquote(value) {
  return value.length >= 2 && value.startsWith('"') && value.endsWith('"') ? value.slice(1, -1).replace(/""/g, '"') : value;
}

// Terms: key (with an optional dotted mode) and a quoted value, a quoted phrase (optionally "-"),
// or any run without white space.
export function splitTerms(query) {
  const out = [];
  const re = /(-?[\p{L}\p{N}_.]+:"(?:[^"]|"")*")|(-?"(?:[^"]|"")*")|(\S+)/gu;
  for (const m of String(query ?? '').matchAll(re)) out.push(m[0]);
  return out;
}

function noteContext(s, note) {
  const notebook = s.notebooks.find((nb) => nb.id === note.notebook) || null;
  const tags = (note.tags || []).map((id) => s.tagById.get(id)).filter(Boolean);
  return { note, notebook, tags };
}

function fieldText(s, ctx, field) {
  const { note } = ctx;
  const attachments = () => {
    const names = [];
    const walk = (node) => {
      if (!node || typeof node !== 'object') return;
      if (node.type === 'attachment' && node.attrs && node.attrs.name) names.push(node.attrs.name);
      if (Array.isArray(node.content)) node.content.forEach(walk);
    };
    walk(note.doc);
    return names.join('\n');
  };
  switch (field) {
    case 'title': return note.title || '';
    case 'body': return noteText(note);
    case 'tags': return ctx.tags.map((t) => t.name).join('\n');
    case 'notebook': return ctx.notebook ? ctx.notebook.name : '';
    case 'ocr': return '';
    case 'url': return (note.source && note.source.url) || '';
    case 'attachment': return attachments();
    default: return ['title', 'body', 'tags', 'notebook', 'ocr', 'url', 'attachment'].map((f) => fieldText(s, ctx, f)).join('\n');
  }
}

function nearMatch(textWords, valueWords, distance) {
  const positions = valueWords.map((w) => textWords.reduce((acc, tw, i) => (tw === w ? [...acc, i] : acc), []));
  if (positions.some((p) => p.length === 0)) return false;
  let tried = 0;
  const pick = (i, lo, hi) => {
    if (tried > 4000) return false;
    if (i === positions.length) {
      tried += 1;
      return hi - lo <= distance;
    }
    return positions[i].some((p) => pick(i + 1, Math.min(lo, p), Math.max(hi, p)));
  };
  return pick(0, Infinity, -Infinity);
}

// One builder row's test on a note: field, mode, value (and distance for near).
export function rowMatches(s, ctx, { field, mode, value, distance }) {
  const raw = fieldText(s, ctx, field);
  const text = words(raw);
  const valueWords = words(value);
  switch (mode) {
    case 'any_word': return valueWords.some((w) => text.includes(w));
    case 'phrase': return valueWords.length > 0 && ` ${text.join(' ')} `.includes(` ${valueWords.join(' ')} `);
    case 'exact': return fold(raw).includes(fold(value));
    case 'prefix': return valueWords.every((w) => text.some((tw) => tw.startsWith(w)));
    case 'regex': {
      const source = String(value);
      const insensitive = source.startsWith('(?i)');
      try {
        return new RegExp(insensitive ? source.slice(4) : source, insensitive ? 'iu' : 'u').test(raw);
      } catch (error) {
        throw failure(TEXTS.badRegex, source, error.message);
      }
    }
    default:
      if (/^near/.test(mode)) {
        const n = mode.length > 4 ? Number(mode.slice(4)) : distance ?? 10;
        return nearMatch(text, valueWords, Number.isFinite(n) ? n : 10);
      }
      return valueWords.every((w) => text.includes(w));
  }
}

function tagMatches(tag, value) {
  const names = [tag.name, ...(tag.synonyms || [])].map((n) => String(n).toLowerCase());
  const v = value.toLowerCase();
  return v.endsWith('*') ? names.some((n) => n.startsWith(v.slice(0, -1))) : names.includes(v);
}

function hasTasks(node, checked) {
  if (!node || typeof node !== 'object') return false;
  if (node.type === 'taskItem' && (checked === undefined || !!(node.attrs && node.attrs.checked) === checked)) return true;
  return Array.isArray(node.content) && node.content.some((child) => hasTasks(child, checked));
}

function hasEncrypted(node) {
  if (!node || typeof node !== 'object') return false;
  return node.type === 'encrypted' || (Array.isArray(node.content) && node.content.some(hasEncrypted));
}

// A key:value condition, or undefined when the key is not one of the filter keys.
function keyCondition(key, value, now) {
  const v = value.toLowerCase();
  switch (key) {
    case 'intitle': return (ctx) => fold(ctx.note.title).includes(fold(value.replace(/\*$/, '')));
    case 'notebook': return (ctx) => !!ctx.notebook && ctx.notebook.name.toLowerCase() === v;
    case 'stack': return (ctx) => !!ctx.notebook && String(ctx.notebook.stack ?? '').toLowerCase() === v;
    case 'tag': return (ctx) => ctx.tags.some((t) => tagMatches(t, value));
    case 'created':
    case 'updated': {
      const since = parseDateValue(value, now);
      return (ctx) => since != null && Number(ctx.note[key]) >= since;
    }
    case 'resource':
      return (ctx) => (ctx.note.resources || []).some((r) => {
        const mime = String(r.mime || '').toLowerCase();
        return v.endsWith('*') ? mime.startsWith(v.slice(0, -1)) : mime === v;
      });
    case 'source': return (ctx) => String((ctx.note.source && ctx.note.source.kind) || '').toLowerCase() === v;
    case 'sourceurl': {
      return (ctx) => {
        const url = (ctx.note.source && ctx.note.source.url) || '';
        return v === '*' ? url !== '' : url.toLowerCase().includes(v);
      };
    }
    case 'todo': return (ctx) => (v === '*' ? hasTasks(ctx.note.doc) : hasTasks(ctx.note.doc, v === 'true'));
    case 'encryption': return (ctx) => hasEncrypted(ctx.note.doc);
    default: return undefined;
  }
}

function textCondition(value) {
  const needle = fold(value).replace(/\*$/, '').trim();
  return (ctx, scores) => {
    const title = fold(ctx.note.title);
    const hay = `${title} ${fold(noteText(ctx.note))}`;
    const found = countOccurrences(hay, needle);
    if (!needle || !found) return false;
    scores.value += found + (title.includes(needle) ? 5 : 0);
    return true;
  };
}

function compileQuery(query, now) {
  let any = false;
  let trash = false;
  const conditions = [];
  for (const term of splitTerms(query)) {
    const lower = term.toLowerCase();
    if (lower === 'any:') { any = true; continue; }
    if (lower === 'trash:true') { trash = true; continue; }
    const negate = term.length > 1 && term.startsWith('-');
    const body = negate ? term.slice(1) : term;
    const colon = body.indexOf(':');
    let test;
    if (!body.startsWith('"') && colon > 0) {
      const key = body.slice(0, colon);
      const value = unquote(body.slice(colon + 1));
      const [field, mode] = key.toLowerCase().split('.');
      if (mode !== undefined && ROW_FIELDS.has(field) && ROW_MODE.test(mode)) {
        const row = { field, mode, value };
        test = (ctx) => rowMatches(null, ctx, row);
      } else {
        test = keyCondition(key.toLowerCase(), value, now);
      }
    }
    if (!test) test = textCondition(unquote(body));
    conditions.push({ test, negate });
  }
  return { any, trash, conditions };
}

// The notes a query matches, with their scores; throws a text for an invalid row expression.
export function evaluateQuery(s, query, now = Date.now()) {
  const { any, trash, conditions } = compileQuery(query, now);
  const hits = [];
  for (const note of s.notes.values()) {
    if ((note.deletedAt != null) !== trash) continue;
    const ctx = noteContext(s, note);
    if (!conditions.length) {
      hits.push({ note, score: 1 });
      continue;
    }
    const scores = { value: 0 };
    const results = conditions.map((c) => c.test(ctx, scores) !== c.negate);
    if (any ? results.some(Boolean) : results.every(Boolean)) hits.push({ note, score: Math.max(1, scores.value) });
  }
  return hits;
}

const collator = new Intl.Collator(undefined, { sensitivity: 'base', numeric: true });

export function sortNotes(hits, sort, desc) {
  const direction = desc ? -1 : 1;
  const key = {
    title: (a, b) => collator.compare(a.note.title || '', b.note.title || ''),
    relevance: (a, b) => a.score - b.score || a.note.updated - b.note.updated,
    created: (a, b) => a.note.created - b.note.created,
  }[sort] || ((a, b) => a.note.updated - b.note.updated);
  return [...hits].sort((a, b) => {
    if (sort !== 'relevance' && !!a.note.pinned !== !!b.note.pinned) return a.note.pinned ? -1 : 1;
    return direction * key(a, b);
  });
}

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

function queryHits(s, args, command) {
  if (args.advanced) throw failure(TEXTS.unknownCommand, command);
  return sortNotes(evaluateQuery(s, args.query), args.sort, args.desc);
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

function mergeDoc(notes, untitled) {
  const content = [];
  notes.forEach((note, i) => {
    if (i > 0) content.push({ type: 'horizontalRule' });
    const title = String(note.title ?? '').trim() ? note.title : untitled;
    content.push({ type: 'heading', attrs: { level: 2, textAlign: null }, content: title ? [{ type: 'text', text: title }] : undefined });
    content.push(...structuredClone((note.doc && note.doc.content) || []));
  });
  return { type: 'doc', content };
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
  search: (s, args) => {
    const hits = queryHits(s, { ...args, advanced: false }, 'search');
    const offset = Math.max(0, Number(args.offset) || 0);
    const limit = args.limit == null ? hits.length : Math.max(0, Number(args.limit));
    return { total: hits.length, items: hits.slice(offset, offset + limit).map((h) => searchItem(s, h.note)) };
  },
  search_ids: (s, args) => queryHits(s, args, 'search_ids').map((h) => h.note.id),
  search_members: (s, args) => {
    const matched = new Set(queryHits(s, args, 'search_members').map((h) => h.note.id));
    return (args.ids || []).filter((id) => matched.has(id));
  },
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
  note_get: (s, { id }) => noteOf(s, id),
  note_save: (s, { note }) => {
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
    const resources = [];
    const seen = new Set();
    for (const r of notes.flatMap((n) => n.resources || [])) {
      const key = r.sha256 || r.md5;
      if (key && seen.has(key)) continue;
      if (key) seen.add(key);
      resources.push(structuredClone(r));
    }
    const merged = {
      ...structuredClone(notes[0]),
      id: uuid(),
      tags: [...new Set(notes.flatMap((n) => n.tags || []))],
      created: Math.min(...notes.map((n) => n.created)),
      updated: now,
      deletedAt: null,
      resources,
      pinned: false,
      doc: mergeDoc(notes, untitled),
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
};

export async function previewInvoke(name, args) {
  const s = previewStore();
  if (!s.tagById) indexTags(s);
  await sleep(name === 'search' ? 60 : 15);
  const handler = Object.prototype.hasOwnProperty.call(HANDLERS, name) ? HANDLERS[name] : null;
  if (!handler) throw failure(TEXTS.unknownCommand, name);
  return copy(await handler(s, args || {}));
}
