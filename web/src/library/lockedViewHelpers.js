// What the note pane offers on a note shown in its locked view, and which notebook a
// `notebook:` query names (the list shows a notice for a notebook locked by an earlier version).
//
// Exports:
//   isOldLockKind(note)                        lockKind is own, universal or legacy
//   lockedNoteActions(note) -> ['remove'] | []
//   notebookOfQuery(query, notebooks) -> notebook | null
//   openLockedNotebookOfQuery(query, notebooks) -> notebook | null   locked and open only

const OLD_LOCK_KINDS = new Set(['own', 'universal', 'legacy']);

export function isOldLockKind(note) {
  return !!note && OLD_LOCK_KINDS.has(note.lockKind);
}

export function lockedNoteActions(note) {
  if (!note || !note.lockedView || note.deletedAt != null) return [];
  return isOldLockKind(note) ? ['remove'] : [];
}

const NOTEBOOK_QUERY = /^notebook:(?:"([^"]*)"|(\S+))$/i;

export function notebookOfQuery(query, notebooks) {
  const match = NOTEBOOK_QUERY.exec(String(query ?? '').trim());
  if (!match) return null;
  const name = (match[1] ?? match[2]).toLowerCase();
  return (notebooks || []).find((nb) => nb && String(nb.name).toLowerCase() === name) || null;
}

export function openLockedNotebookOfQuery(query, notebooks) {
  const notebook = notebookOfQuery(query, notebooks);
  return notebook && notebook.locked && notebook.lockOpen ? notebook : null;
}
