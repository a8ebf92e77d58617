// The preview's encrypted notebooks and note locks, so that the interface can be tried in a plain
// browser: a notebook stays open for a while after its password, a closed one fails with the locked
// marker the interface recognises, a locked note shows its content only inside an unlock session,
// and wrong or short passwords fail with the back end's texts. Nothing is encrypted and passwords
// are compared as plain text: the preview holds demo data only and never runs inside the program.
//
// Page-address parameters: secure (two demo notebooks; secure=2 opens the second), legacy (two old
// locked notes to convert). The demo password is the web-storage setting "t4vlen.mock.demoPassword",
// "lantern4417" when unset.
//
// Exports:
//   OPEN_PERIOD_MS, LOCK_SESSION_MS, DEMO_PASSWORD_DEFAULT
//   demoPassword()                   the demo notebooks' password (the setting, else the default)
//   secureOffer(s, name, args)       a promise of the answer when this part answers the command
//                                    (`secure_` commands, notes of encrypted notebooks, note_create
//                                    into one), else null. `s` is the main store.
//   NOTE_LOCK_HANDLERS               the note-lock commands, as (s, args) → answer
//   lockedNoteGet(s, note)           the view of a locked note, or undefined for any other note
//   lockedNoteSave(s, note)          the answer of saving a locked note's open view, or undefined
//   secureNotebooks()                the encrypted notebooks by id (for tests)
import { currentLang } from '../core/i18n.js';
import { store } from '../core/uiHelpers.js';
import { pageParams } from './previewAnswers.js';
import { mergedDocument, uniqueResources } from './previewMerge.js';
import { noteText } from './previewSearch.js';
import { LOCKED_MARKER, TEXTS, failure } from './previewTexts.js';

export const OPEN_PERIOD_MS = 300000;
export const LOCK_SESSION_MS = 330000;
export const DEMO_PASSWORD_DEFAULT = 'lantern4417';

const HOUR = 3600000;
const DAY = 86400000;

export function demoPassword() {
  return store.get('mock.demoPassword') || DEMO_PASSWORD_DEFAULT;
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const uuid = () => globalThis.crypto.randomUUID();
const now = () => Date.now();
const blank = (text) => String(text ?? '').trim() === '';
// Characters, not UTF-16 units or bytes: "ёжикёжик" is eight.
const tooShort = (password) => Array.from(String(password ?? '')).length < 8;
const sameName = (a, b) => String(a ?? '').trim().toLowerCase() === String(b ?? '').trim().toLowerCase();

// ---- Demo content, in the interface language ----

const DEMO = {
  en: {
    names: ['Private', 'Letters'],
    tags: ['bank', 'medical'],
    notes: [
      ['Account numbers', 'Current account and savings: the numbers the bank sent in March.'],
      ['Medical notes', 'Allergy to penicillin; the next check-up is in the autumn.'],
      ['Passport scan list', 'Scans of both passports and the insurance card, in the blue folder.'],
    ],
  },
  ro: {
    names: ['Privat', 'Scrisori'],
    tags: ['bancă', 'medical'],
    notes: [
      ['Numere de cont', 'Contul curent și economiile: numerele trimise de bancă în martie.'],
      ['Note medicale', 'Alergie la penicilină; următorul control este în toamnă.'],
      ['Lista scanărilor de pașaport', 'Scanările ambelor pașapoarte și cardul de asigurare, în dosarul albastru.'],
    ],
  },
  ru: {
    names: ['Личное', 'Письма'],
    tags: ['банк', 'медицина'],
    notes: [
      ['Номера счетов', 'Текущий счёт и вклад: номера, которые банк прислал в марте.'],
      ['Медицинские заметки', 'Аллергия на пенициллин; следующий осмотр осенью.'],
      ['Список сканов паспорта', 'Сканы обоих паспортов и страховой карты, в синей папке.'],
    ],
  },
};

const LEGACY_NOTES = [
  { id: '1e9ac7ed-0001-4c0d-8e11-5a6b7c8d9e01', title: 'Old safe combination' },
  { id: '1e9ac7ed-0002-4c0d-8e11-5a6b7c8d9e02', title: 'Router passwords (2019)' },
];

const paragraphDoc = (text) => ({ type: 'doc', content: [text ? { type: 'paragraph', content: [{ type: 'text', text }] } : { type: 'paragraph' }] });

function newNote(nb, { title = '', text = '', tags = [], created = now(), updated = created } = {}) {
  return {
    format: 't4vlen-note', v: 1, id: uuid(), title, notebook: nb.id, tags, created, updated, deletedAt: null,
    source: { url: null, application: null, kind: 'manual' }, doc: paragraphDoc(text), resources: [],
    evernote: { contentClass: null, subjectDate: null, importWarnings: [] }, rev: uuid(),
  };
}

// ---- State ----

let state = null;

function makeNotebook(name, password, openUntil = 0) {
  return { id: uuid(), name, password, openUntil, notes: new Map(), tags: [] };
}

function buildState() {
  const notebooks = new Map();
  const params = pageParams();
  if (params.has('secure')) {
    const demo = DEMO[currentLang] || DEMO.en;
    const first = makeNotebook(demo.names[0], demoPassword());
    const second = makeNotebook(demo.names[1], demoPassword(), params.get('secure') === '2' ? now() + OPEN_PERIOD_MS : 0);
    first.tags = demo.tags.map((name) => ({ id: uuid(), name, color: null, deleted: false }));
    const [bank, medical] = first.tags.map((t) => t.id);
    const ages = [HOUR, 3 * DAY, 9 * DAY];
    const tagSets = [[bank], [medical], [bank, medical]];
    demo.notes.forEach(([title, text], i) => {
      const updated = now() - ages[i];
      const note = newNote(first, { title, text, tags: tagSets[i], created: updated, updated });
      first.notes.set(note.id, note);
    });
    notebooks.set(first.id, first);
    notebooks.set(second.id, second);
  }
  return {
    notebooks,
    merges: new Map(),
    locks: new Map(),
    session: { universal: '', universalOpen: false, opened: new Set(), touched: 0 },
  };
}

function current() {
  if (!state) state = buildState();
  return state;
}

export function secureNotebooks() {
  return current().notebooks;
}

// ---- Access through a notebook ----

const isOpen = (nb) => nb.openUntil > now();

function access(id, renew) {
  const nb = current().notebooks.get(id);
  if (!nb) throw failure(TEXTS.secureNotFound, id);
  if (!isOpen(nb)) throw `${LOCKED_MARKER}${nb.id}`;
  if (renew) nb.openUntil = now() + OPEN_PERIOD_MS;
  return nb;
}

function notebookOfNote(id) {
  if (id == null) return null;
  for (const nb of current().notebooks.values()) if (nb.notes.has(id)) return nb;
  return null;
}

const view = (note) => ({ ...structuredClone(note), lockedView: true, lockKind: 'secure' });

function listItem(nb, note) {
  const text = noteText(note).replace(/\s+/g, ' ').trim();
  return {
    id: note.id, title: note.title, snippet: text.slice(0, 300), created: note.created, updated: note.updated,
    pinned: !!note.pinned, tags: [...(note.tags || [])], deletedAt: note.deletedAt ?? null, thumb: null,
  };
}

function tagIdByName(nb, name) {
  const found = nb.tags.find((t) => !t.deleted && sameName(t.name, name));
  if (found) return found.id;
  const tag = { id: uuid(), name, color: null, deleted: false };
  nb.tags.push(tag);
  return tag.id;
}

function mainTagIdByName(s, name) {
  const found = s.tags.find((t) => sameName(t.name, name));
  if (found) return found.id;
  const tag = { id: uuid(), name, parent: null, synonyms: [] };
  s.tags.push(tag);
  if (s.tagById) s.tagById.set(tag.id, tag);
  return tag.id;
}

const fingerprint = (note) => `${note.updated}:${note.rev}:${note.pinned ? 1 : 0}:${note.deletedAt}`;

// ---- Encrypted-notebook commands ----

const SECURE = {
  secure_list: () => Array.from(current().notebooks.values(), (nb) => ({ id: nb.id, name: nb.name, open: isOpen(nb) })),
  secure_create: async (s, { name, password }) => {
    await sleep(300);
    if (blank(name)) throw TEXTS.needsName;
    if (tooShort(password)) throw TEXTS.passwordShort;
    const notebooks = current().notebooks;
    if (Array.from(notebooks.values()).some((nb) => sameName(nb.name, name))) throw failure(TEXTS.notebookExists, String(name).trim());
    const nb = makeNotebook(String(name).trim(), String(password), now() + OPEN_PERIOD_MS);
    notebooks.set(nb.id, nb);
    return { id: nb.id, name: nb.name, open: true };
  },
  secure_open: async (s, { id, password }) => {
    await sleep(400);
    const nb = current().notebooks.get(id);
    if (!nb) throw failure(TEXTS.secureNotFound, id);
    if (String(password ?? '') !== nb.password) throw TEXTS.wrongPassword;
    nb.openUntil = now() + OPEN_PERIOD_MS;
  },
  secure_lock: (s, { id }) => {
    const nb = current().notebooks.get(id);
    if (nb) nb.openUntil = 0;
  },
  secure_lock_all: () => {
    for (const nb of current().notebooks.values()) nb.openUntil = 0;
  },
  secure_set_password: async (s, args) => {
    await sleep(400);
    const nb = current().notebooks.get(args.id);
    if (!nb) throw failure(TEXTS.secureNotFound, args.id);
    if (String(args.old ?? '') !== nb.password) throw TEXTS.wrongPassword;
    if (tooShort(args.new)) throw TEXTS.passwordShort;
    nb.password = String(args.new);
  },
  secure_rename: (s, { id, name }) => {
    const nb = access(id, true);
    if (blank(name)) throw TEXTS.needsName;
    nb.name = String(name).trim();
  },
  secure_delete: async (s, { id, password }) => {
    await sleep(300);
    const nb = current().notebooks.get(id);
    if (!nb) throw failure(TEXTS.secureNotFound, id);
    if (String(password ?? '') !== nb.password) throw TEXTS.wrongPassword;
    current().notebooks.delete(id);
  },
  secure_empty_trash: (s, { id }) => {
    const nb = access(id, true);
    let removed = 0;
    for (const [noteId, note] of nb.notes) {
      if (note.deletedAt != null) {
        nb.notes.delete(noteId);
        removed += 1;
      }
    }
    return removed;
  },
  secure_notes: async (s, { id, query, trash }) => {
    await sleep(30);
    const nb = access(id, false);
    const wanted = String(query ?? '').toLowerCase().split(/\s+/).filter(Boolean);
    const tagName = new Map(nb.tags.map((t) => [t.id, t.name]));
    const items = [];
    for (const note of nb.notes.values()) {
      if ((note.deletedAt != null) !== !!trash) continue;
      const hay = [note.title, noteText(note), ...(note.tags || []).map((t) => tagName.get(t) || '')].join(' ').toLowerCase();
      if (wanted.every((w) => hay.includes(w))) items.push(listItem(nb, note));
    }
    return items;
  },
  secure_move_in: async (s, { ids, notebook }) => {
    await sleep(200);
    const nb = access(notebook, true);
    if (!s || s.vault == null) throw TEXTS.noVault;
    const moved = [];
    const refused = [];
    for (const id of ids || []) {
      const note = s.notes.get(id);
      if (!note) refused.push({ id, reason: TEXTS.notOnDevice });
      else if (note.locked || current().locks.has(id)) refused.push({ id, reason: TEXTS.removeEncryption });
      else if (note.deletedAt != null) refused.push({ id, reason: TEXTS.inTrash });
      else {
        const names = (note.tags || []).map((t) => s.tagById && s.tagById.get(t)).filter(Boolean).map((t) => t.name);
        const copy = {
          ...structuredClone(note), id: uuid(), notebook: nb.id, tags: names.map((n) => tagIdByName(nb, n)), rev: uuid(),
        };
        delete copy.pinned;
        nb.notes.set(copy.id, copy);
        note.deletedAt = now();
        note.updated = Math.max(now(), Number(note.updated) + 1);
        moved.push({ from: id, to: copy.id });
      }
    }
    return { moved, refused };
  },
  secure_move_out: async (s, { ids, notebook, target }) => {
    await sleep(200);
    const secureTarget = current().notebooks.get(target);
    if (secureTarget) access(target, true);
    else if (!s.notebooks.some((n) => n.id === target)) throw failure(TEXTS.notebookNotFound, target);
    const moved = [];
    const refused = [];
    for (const id of ids || []) {
      const from = notebookOfNote(id);
      if (!from || (notebook != null && from.id !== notebook)) {
        refused.push({ id, reason: TEXTS.invalid });
        continue;
      }
      if (from.id === target) {
        refused.push({ id, reason: TEXTS.alreadyThere });
        continue;
      }
      access(from.id, true);
      const note = from.notes.get(id);
      const fromNames = new Map(from.tags.map((t) => [t.id, t.name]));
      const names = (note.tags || []).map((t) => fromNames.get(t)).filter(Boolean);
      const copy = { ...structuredClone(note), id: uuid(), notebook: target };
      if (secureTarget) {
        copy.tags = names.map((n) => tagIdByName(secureTarget, n));
        copy.rev = uuid();
        secureTarget.notes.set(copy.id, copy);
      } else {
        copy.tags = names.map((n) => mainTagIdByName(s, n));
        delete copy.rev;
        s.notes.set(copy.id, copy);
      }
      from.notes.delete(id);
      moved.push({ from: id, to: copy.id });
    }
    return { moved, refused };
  },
  secure_merge_fingerprints: (s, { id, ids }) => {
    const nb = access(id, true);
    const out = {};
    for (const noteId of ids || []) {
      const note = nb.notes.get(noteId);
      if (!note) throw TEXTS.oneNotebookMerge;
      out[noteId] = fingerprint(note);
    }
    return out;
  },
  secure_merge: async (s, { id, ids, expected, untitled, op }) => {
    await sleep(150);
    const merges = current().merges;
    if (op != null && merges.has(op)) return merges.get(op);
    const list = ids || [];
    if (list.length < 2) throw TEXTS.fewerThanTwo;
    const nb = access(id, true);
    const notes = list.map((noteId) => nb.notes.get(noteId));
    if (notes.some((n) => !n)) throw TEXTS.oneNotebookMerge;
    if (notes.some((n, i) => fingerprint(n) !== String((expected || {})[list[i]]))) throw TEXTS.mergeChanged;
    if (notes.some((n) => n.deletedAt != null)) throw TEXTS.mergeInTrash;
    const time = now();
    const merged = {
      ...structuredClone(notes[0]), id: uuid(), rev: uuid(), tags: [...new Set(notes.flatMap((n) => n.tags || []))],
      created: Math.min(...notes.map((n) => n.created)), updated: time, deletedAt: null, pinned: false,
      resources: uniqueResources(notes), doc: mergedDocument(notes, blank(untitled) ? 'Untitled' : untitled),
    };
    nb.notes.set(merged.id, merged);
    for (const note of notes) {
      note.deletedAt = time;
      note.rev = uuid();
    }
    const outcome = {
      id: merged.id, parts: notes.length, status: 'merged', problem: null, trashed: [...list], trashFailed: [],
      indexError: null, syncResumeError: null,
    };
    if (op != null) merges.set(op, outcome);
    return outcome;
  },
  secure_tags: (s, { id }) => access(id, false).tags.filter((t) => !t.deleted).map(({ id: tagId, name, color }) => ({ id: tagId, name, color })),
  secure_tag_create: (s, { id, name, color }) => {
    const nb = access(id, true);
    if (blank(name)) throw TEXTS.tagNeedsName;
    const existing = nb.tags.find((t) => !t.deleted && sameName(t.name, name));
    const tag = existing || { id: uuid(), name: String(name).trim(), color: color ?? null, deleted: false };
    if (!existing) nb.tags.push(tag);
    return { id: tag.id, name: tag.name, color: tag.color };
  },
  secure_tag_rename: (s, { id, tag, name }) => {
    const nb = access(id, true);
    if (blank(name)) throw TEXTS.tagNeedsName;
    const found = nb.tags.find((t) => t.id === tag);
    if (found) found.name = String(name).trim();
  },
  secure_tag_delete: (s, { id, tag }) => {
    const nb = access(id, true);
    const found = nb.tags.find((t) => t.id === tag);
    if (found) found.deleted = true;
    for (const note of nb.notes.values()) note.tags = (note.tags || []).filter((t) => t !== tag);
  },
  secure_tag_merge: (s, { id, from, into }) => {
    const nb = access(id, true);
    const gone = new Set((Array.isArray(from) ? from : [from]).filter((t) => t !== into));
    for (const t of nb.tags) if (gone.has(t.id)) t.deleted = true;
    for (const note of nb.notes.values()) {
      if ((note.tags || []).some((t) => gone.has(t))) note.tags = [...new Set(note.tags.map((t) => (gone.has(t) ? into : t)))];
    }
  },
  secure_legacy_list: () => ({ notes: pageParams().has('legacy') ? LEGACY_NOTES.map((n) => ({ ...n })) : [] }),
};

// ---- Note commands for notes of an encrypted notebook ----

const CONFLICT_SUFFIX = ' (conflict copy)';

const SECURE_NOTE = {
  note_get: (nb, note) => view(note),
  note_save: (nb, stored, { note }) => {
    const time = now();
    if (!note.rev || note.rev !== stored.rev) {
      const title = String(note.title ?? '');
      const copy = {
        ...structuredClone(note), id: uuid(), rev: uuid(), notebook: nb.id, conflictOf: stored.id, deletedAt: null,
        title: title.endsWith(CONFLICT_SUFFIX) ? title : `${title}${CONFLICT_SUFFIX}`, updated: time,
      };
      delete copy.lockedView;
      delete copy.lockKind;
      nb.notes.set(copy.id, copy);
      return { ...view(copy), conflictCopy: true };
    }
    stored.title = note.title;
    stored.doc = structuredClone(note.doc);
    stored.resources = structuredClone(note.resources || []);
    if (note.tagsChanged) stored.tags = [...(note.tags || [])];
    stored.rev = uuid();
    stored.updated = Math.max(time, Number(stored.updated) + 1);
    return view(stored);
  },
  note_trash: (nb, note) => {
    note.deletedAt = now();
  },
  note_restore: (nb, note) => {
    note.deletedAt = null;
  },
  note_pin: (nb, note, { pinned }) => {
    note.pinned = !!pinned;
  },
  note_trash_receipt: (nb, note) => {
    note.deletedAt = now();
    return { id: note.id, deletedAt: 0, trashId: '', already: true };
  },
  note_purge: (nb, note) => {
    if (note.deletedAt == null) throw TEXTS.notInTrash;
    nb.notes.delete(note.id);
    return { purged: true };
  },
};

function noteIdOf(args) {
  if (!args || typeof args !== 'object') return null;
  if (typeof args.id === 'string') return args.id;
  if (args.note && typeof args.note === 'object' && typeof args.note.id === 'string') return args.note.id;
  return null;
}

// A promise of the answer when the command belongs to this part, else null.
export function secureOffer(s, name, args = {}) {
  if (Object.prototype.hasOwnProperty.call(SECURE, name)) return Promise.resolve().then(() => SECURE[name](s, args));
  if (name === 'note_create' && current().notebooks.has(args.notebook)) {
    return sleep(20).then(() => {
      const nb = access(args.notebook, true);
      const note = newNote(nb);
      nb.notes.set(note.id, note);
      return view(note);
    });
  }
  const nb = notebookOfNote(noteIdOf(args));
  if (!nb) return null;
  const id = noteIdOf(args);
  return sleep(20).then(() => {
    access(nb.id, true);
    const note = nb.notes.get(id);
    if (!note) throw failure(TEXTS.noteNotFound, id);
    const handler = Object.prototype.hasOwnProperty.call(SECURE_NOTE, name) ? SECURE_NOTE[name] : null;
    if (!handler) throw failure(TEXTS.notForSecureNote, name);
    return handler(nb, note, args);
  });
}

// ---- Note locks ----

function sessionValid() {
  const { session } = current();
  return now() - session.touched < LOCK_SESSION_MS;
}

function touch() {
  current().session.touched = now();
}

function emptyExpiredSession() {
  if (sessionValid()) return;
  const { session } = current();
  session.universalOpen = false;
  session.opened.clear();
}

// A check that finds the note open counts as a touch.
function noteOpen(id) {
  const entry = current().locks.get(id);
  const { session } = current();
  if (!entry || !sessionValid()) return false;
  const open = entry.kind === 'own' ? session.opened.has(id) : session.universalOpen;
  if (open) touch();
  return open;
}

const LOCKED_STUB = () => ({ v: 2, kid: 'mock', data: '' });

export const NOTE_LOCK_HANDLERS = {
  note_lock_status: () => {
    const { session } = current();
    return { universal: session.universal !== '', universalOpen: sessionValid() && session.universalOpen };
  },
  note_lock_universal_set: (s, { password }) => {
    const { session } = current();
    if (session.universal !== '') throw TEXTS.universalSet;
    if (tooShort(password)) throw TEXTS.passwordShort;
    session.universal = String(password);
    session.universalOpen = true;
    touch();
  },
  note_lock_universal_change: async (s, args) => {
    await sleep(400);
    const { session } = current();
    if (session.universal === '' || String(args.old ?? '') !== session.universal) throw TEXTS.wrongPassword;
    if (tooShort(args.new)) throw TEXTS.passwordShort;
    session.universal = String(args.new);
  },
  note_lock_lock: () => {
    const { session } = current();
    session.touched = 0;
    session.opened.clear();
    session.universalOpen = false;
  },
  note_lock_touch: () => sessionValid(),
  note_unlock: async (s, { id, password }) => {
    await sleep(400);
    const { locks, session } = current();
    const entry = locks.get(id);
    if (!entry) throw TEXTS.notEncrypted;
    const given = String(password ?? '');
    const right = entry.kind === 'universal' ? session.universal !== '' && given === session.universal : given === entry.password;
    if (!right) throw TEXTS.wrongPassword;
    emptyExpiredSession();
    touch();
    if (entry.kind === 'universal') session.universalOpen = true;
    else session.opened.add(id);
  },
  note_encrypt: async (s, { id, password }) => {
    const { locks, session } = current();
    const note = s.notes.get(id);
    if (!note) throw failure(TEXTS.noteNotFound, id);
    if (locks.has(id) || note.locked) throw TEXTS.alreadyEncrypted;
    const own = !blank(password);
    if (!own && session.universal === '') throw TEXTS.needUniversal;
    if (own && tooShort(password)) throw TEXTS.passwordShort;
    await sleep(300);
    locks.set(id, { doc: note.doc, resources: note.resources || [], kind: own ? 'own' : 'universal', password: own ? String(password) : '' });
    note.doc = paragraphDoc('');
    note.resources = [];
    note.locked = LOCKED_STUB();
    emptyExpiredSession();
    touch();
    if (own) session.opened.add(id);
    else session.universalOpen = true;
  },
  note_decrypt: async (s, { id }) => {
    const { locks } = current();
    const entry = locks.get(id);
    const note = s.notes.get(id);
    if (!entry || !note) throw TEXTS.notEncrypted;
    if (!noteOpen(id)) throw TEXTS.enterPassword;
    await sleep(300);
    note.doc = entry.doc;
    note.resources = entry.resources;
    delete note.locked;
    locks.delete(id);
  },
};

export function lockedNoteGet(s, note) {
  const entry = current().locks.get(note.id);
  if (!entry) return undefined;
  if (!noteOpen(note.id)) return { ...note, lockKind: entry.kind };
  const open = { ...note, doc: entry.doc, resources: entry.resources, lockedView: true, lockKind: entry.kind };
  delete open.locked;
  return open;
}

// A locked note comes back as an open view (no lock data, or marked lockedView): its content goes
// to the lock map and the stored note stays locked.
export function lockedNoteSave(s, sent) {
  const entry = current().locks.get(sent && sent.id);
  if (!entry || (sent.locked && !sent.lockedView)) return undefined;
  if (!noteOpen(sent.id)) throw TEXTS.enterPassword;
  const stored = s.notes.get(sent.id);
  const time = now();
  entry.doc = structuredClone(sent.doc);
  entry.resources = structuredClone(sent.resources || []);
  if (stored) {
    stored.title = sent.title;
    stored.updated = time;
  }
  return { ...structuredClone(sent), updated: time };
}

