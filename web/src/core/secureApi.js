// The encrypted-notebook wrappers: one function per `secure_` command, answers normalised into the
// fixed shapes the library and the note pane rely on, the page-side filter and sort of an encrypted
// notebook's notes, and the recogniser of the locked marker in any form of error.
//
// These commands have no handler in this build: inside the program every call fails as the shell
// reports it, and the page shows no encrypted notebooks without asking. Outside the program the
// preview back end's encrypted part answers them. They never pass through invokeCommand.
//
// Exports:
//   invokeSecure(command, args)        the call (see above); outside the program a command the
//                                      preview does not answer rejects with "{command}: not
//                                      available in the preview"
//   lockedNotebookOf(error)            the id of the locked notebook an error names, or null
//   secureList, secureCreate, secureOpen, secureLock, secureLockAll, secureSetPassword, secureRename,
//   secureDelete, secureEmptyTrash, secureNotes, secureMoveIn, secureMoveOut,
//   secureMergeFingerprints, secureMerge, secureTags, secureTagCreate
//   normaliseListEntry, normaliseNote, normaliseMove, normaliseTag   the answer shapes, for tests
import { inShell, loadPreview, shellCall } from './api.js';

export function invokeSecure(command, args) {
  const body = args === undefined ? {} : args;
  if (inShell) return shellCall(command, body);
  return loadPreview().then((preview) => {
    const offered = preview.previewSecureOffer(command, body);
    if (!offered) throw new Error(`${command}: not available in the preview`);
    return offered;
  });
}

// ---- The locked marker ----

const LOCKED = 'SECURE_LOCKED';
const MARKER = /SECURE_LOCKED[\s:=#"'()[\]{}-]+([0-9a-fA-F][0-9a-fA-F-]{7,})/;

function markerIn(text) {
  const m = MARKER.exec(String(text ?? ''));
  return m ? m[1] : null;
}

const nonEmptyText = (value) => typeof value === 'string' && value !== '';

export function lockedNotebookOf(error) {
  if (error == null) return null;
  if (typeof error === 'string') return markerIn(error);
  if (error instanceof Error) return markerIn(error.message);
  if (typeof error !== 'object') return null;
  const marked = [error.code, error.kind, error.error].some((v) => typeof v === 'string' && v.startsWith(LOCKED));
  if (marked) {
    const named = [error.notebook, error.notebookId, error.nb, error.id, error.data].find(nonEmptyText);
    if (named) return named;
  }
  return markerIn(error.message);
}

// ---- Answer shapes ----

const time = (value) => (typeof value === 'number' && Number.isFinite(value) ? value : 0);
const text = (value) => (typeof value === 'string' ? value : '');
const hasTextId = (entry) => !!entry && typeof entry === 'object' && typeof entry.id === 'string';

export function normaliseListEntry(entry) {
  const out = { id: entry.id, name: text(entry.name), open: !!entry.open };
  if (nonEmptyText(entry.error)) out.error = entry.error;
  const damaged = Number(entry.damagedTags);
  if (Number.isFinite(damaged) && damaged > 0) out.damagedTags = damaged;
  return out;
}

export function normaliseNote(entry, tagNames = new Map()) {
  const created = time(entry.created);
  const deletedAt = time(entry.deletedAt);
  return {
    id: entry.id,
    title: text(entry.title),
    snippet: text(entry.snippet),
    created,
    updated: typeof entry.updated === 'number' && Number.isFinite(entry.updated) ? entry.updated : created,
    pinned: !!entry.pinned,
    tags: (Array.isArray(entry.tags) ? entry.tags : []).map((id) => (tagNames.has(id) ? tagNames.get(id) : id)),
    deletedAt: entry.deletedAt == null || deletedAt === 0 ? null : deletedAt,
  };
}

export function normaliseMove(answer) {
  const a = answer && typeof answer === 'object' ? answer : {};
  const movedList = Array.isArray(a.moved) ? a.moved : Array.isArray(a.done) ? a.done : [];
  const moved = [];
  const copies = [];
  for (const item of movedList) {
    if (typeof item === 'string') {
      moved.push(item);
      copies.push({ from: item, to: '' });
    } else if (item && typeof item === 'object') {
      const from = text(item.from) || text(item.id);
      moved.push(from);
      copies.push({ from, to: text(item.to) });
    }
  }
  const refusedList = [a.refused, a.failed, a.errors, a.refusals].find((list) => list !== undefined && list !== null);
  const refused = (Array.isArray(refusedList) ? refusedList : []).map((item) => {
    if (typeof item === 'string') return { id: item, reason: '' };
    const o = item && typeof item === 'object' ? item : {};
    return { id: text(o.id), reason: text(o.reason) || text(o.error) || text(o.message) };
  });
  const out = { moved, copies, refused };
  if (nonEmptyText(a.indexError)) out.indexError = a.indexError;
  return out;
}

export const normaliseTag = (entry) => ({ id: entry.id, name: text(entry.name), color: entry.color ?? null });

// ---- The wrappers ----

export async function secureList() {
  const answer = await invokeSecure('secure_list', {});
  return (Array.isArray(answer) ? answer : []).filter(hasTextId).map(normaliseListEntry);
}

export async function secureCreate(name, password) {
  const answer = await invokeSecure('secure_create', { name, password });
  if (typeof answer === 'string') return answer;
  return answer && answer.id != null ? String(answer.id) : '';
}

export const secureOpen = (id, password) => invokeSecure('secure_open', { id, password });
export const secureLock = (id) => invokeSecure('secure_lock', { id });
export const secureLockAll = () => invokeSecure('secure_lock_all', {});
export const secureSetPassword = (id, oldPassword, newPassword) => invokeSecure('secure_set_password', { id, old: oldPassword, new: newPassword });
export const secureRename = (id, name) => invokeSecure('secure_rename', { id, name });
export const secureDelete = (id, password) => invokeSecure('secure_delete', { id, password });

export async function secureEmptyTrash(id) {
  const answer = await invokeSecure('secure_empty_trash', { id });
  return typeof answer === 'number' && Number.isFinite(answer) ? answer : 0;
}

export async function secureTags(id) {
  const answer = await invokeSecure('secure_tags', { id });
  return (Array.isArray(answer) ? answer : []).filter((t) => hasTextId(t) && !t.deleted).map(normaliseTag);
}

export const secureTagCreate = (id, name, color) => invokeSecure('secure_tag_create', { id, name, color: color ?? null });

const titleOrder = (a, b) => a.title.toLowerCase().localeCompare(b.title.toLowerCase());

export async function secureNotes(id, options = {}) {
  const sort = options.sort || 'updated';
  const desc = options.desc !== false;
  const trash = !!options.trash;
  const query = String(options.query ?? '').trim();
  const answer = await invokeSecure('secure_notes', { id, query: query || null, sort, asc: !desc, trash, tag: null });
  let tags = [];
  try {
    tags = await secureTags(id);
  } catch {
    // Without the tags the notes keep their tag ids.
  }
  const names = new Map(tags.filter((t) => t.name !== '').map((t) => [t.id, t.name]));
  const wanted = options.tag != null && options.tag !== '' ? String(options.tag).toLowerCase() : null;
  const notes = (Array.isArray(answer) ? answer : [])
    .filter(hasTextId)
    .map((entry) => normaliseNote(entry, names))
    .filter((n) => (n.deletedAt !== null) === trash)
    .filter((n) => wanted === null || n.tags.some((t) => String(t).toLowerCase() === wanted));
  const direction = desc ? -1 : 1;
  const byKey = sort === 'title' ? titleOrder : (a, b) => a[sort === 'created' ? 'created' : 'updated'] - b[sort === 'created' ? 'created' : 'updated'];
  return notes.sort((a, b) => {
    if (!trash && a.pinned !== b.pinned) return a.pinned ? -1 : 1;
    return direction * byKey(a, b) || a.id.localeCompare(b.id);
  });
}

export async function secureMoveIn(ids, notebook) {
  return normaliseMove(await invokeSecure('secure_move_in', { ids, notebook }));
}

export async function secureMoveOut(ids, target, notebook) {
  return normaliseMove(await invokeSecure('secure_move_out', { ids, notebook: notebook ?? null, target }));
}

export const secureMergeFingerprints = (id, ids) => invokeSecure('secure_merge_fingerprints', { id, ids });
export const secureMerge = (id, ids, expected, untitled, op) => invokeSecure('secure_merge', { id, ids, expected, untitled, op });
