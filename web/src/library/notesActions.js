// The library's organising actions: create, rename, restack and delete notebooks, rename stacks,
// rename, merge and delete tags (with the Tag cleanup window), rename and delete saved searches,
// and the move of dropped notes into a notebook. Each change goes through the back end's
// commands, reloads the shared lists and then shows its result.
//
// Exports:
//   newNotebook(stack), renameNotebook(nb), moveToStack(nb), renameStack(name), deleteNotebook(nb)
//   renameTag(tag), mergeTags(tags, keepId) -> bool, deleteTag(tag), deleteTags(tags) -> bool
//   renameSearch(search), deleteSearch(search), openTagCleanup(preselectId)
//   moveNotesToNotebook(ids, notebook), moveToTrash(ids)   both with their undo entries
//   findDuplicates(), tagsFromText()      the dialogs, loaded when first asked for
//   decisions, tested as tables: notebookNameTaken(name, notebooks, secure), mergeOrder(tags),
//   namesLine(names, limit), tagsCountQuery(tags)
import {
  notebookDelete, notebookSave, noteTrashReceipt, notesBulkUpdate, notesRestoreIf, notesUntrashIf, onBulkProgress, searchDelete, searchNotes, searchSave,
  tagDelete, tagMerge, tagSave, tagsDelete,
} from '../core/api.js';
import { mergeState, publish, reloadMeta, uiState } from '../core/appContext.js';
import { plural, tr } from '../core/i18n.js';
import {
  askText, confirmDialog, errText, fmtCount, h, progressDialog, quoteValue, toast, toastAction,
} from '../core/uiHelpers.js';
import { undoEntry, undoStack } from '../core/undoStack.js';
import { chooseNotebookKind } from './notebookCreate.js';
import { openTagCleanupWindow } from './tagCleanup.js';

const fold = (text) => String(text ?? '').toLocaleLowerCase();
const currentQuery = () => String(uiState.query || '').trim();
const nbQuery = (name) => `notebook:${quoteValue(String(name))}`;
const stackQuery = (name) => `stack:${quoteValue(String(name))}`;
const tagQuery = (name) => `tag:${quoteValue(String(name))}`;

function fail(e) {
  toast(errText(e), 'err');
}

// ---- Decisions ----

export function notebookNameTaken(name, notebooks, secure) {
  const wanted = fold(name);
  return [...(notebooks || []), ...(secure || [])].some((nb) => fold(nb?.name) === wanted);
}

// Most notes first, ties by name: the first is the tag that stays unless one is given.
export function mergeOrder(tags) {
  return [...tags].sort((a, b) => (Number(b.count) || 0) - (Number(a.count) || 0) || String(a.name).localeCompare(String(b.name)));
}

export function namesLine(names, limit = 20) {
  const shown = names.slice(0, limit).join(', ');
  return names.length > limit ? shown + tr(', and {0} more', names.length - limit) : shown;
}

export function tagsCountQuery(tags) {
  return `any: ${tags.map((t) => tagQuery(t.name)).join(' ')}`;
}

// Notes carrying any of the tags, Trash included; null when counting fails.
async function countTagNotes(tags) {
  const query = tagsCountQuery(tags);
  try {
    const [live, trashed] = await Promise.all([
      searchNotes(query, 'updated', true, 0, 1),
      searchNotes(`trash:true ${query}`, 'updated', true, 0, 1),
    ]);
    return (Number(live?.total) || 0) + (Number(trashed?.total) || 0);
  } catch {
    return null;
  }
}

const follow = (oldQuery, newQuery) => publish(...(currentQuery() === oldQuery ? ['query', newQuery] : ['refresh']));

// ---- Notebooks and stacks ----

export async function newNotebook(stack = '') {
  const kind = await chooseNotebookKind();
  if (kind !== 'regular') return;
  const name = await askText(tr('New notebook'), '', tr('Notebook name'));
  if (!name) return;
  if (notebookNameTaken(name, uiState.notebooks, uiState.secure)) {
    toast(tr('Notebook "{0}" already exists', name), 'err');
    return;
  }
  try {
    const saved = await notebookSave({ id: '', name, stack: stack || '' });
    await reloadMeta();
    toast(tr('✓ Notebook created'));
    publish('query', nbQuery(saved?.name ?? name));
  } catch (e) {
    fail(e);
  }
}

export async function renameNotebook(nb) {
  const name = await askText(tr('Rename notebook'), nb.name, tr('Notebook name'));
  if (!name || name === nb.name) return;
  try {
    await notebookSave({ id: nb.id, name, stack: nb.stack || '', created: nb.created, updated: nb.updated });
    await reloadMeta();
    toast(tr('✓ Renamed'));
    follow(nbQuery(nb.name), nbQuery(name));
  } catch (e) {
    fail(e);
  }
}

export async function moveToStack(nb) {
  const stack = await askText(tr('Stack for this notebook (empty means no stack)'), nb.stack || '', tr('Stack name'), { allowEmpty: true });
  if (stack == null) return;
  try {
    await notebookSave({ id: nb.id, name: nb.name, stack, created: nb.created, updated: nb.updated });
    await reloadMeta();
    toast(tr('✓ Saved'));
  } catch (e) {
    fail(e);
  }
}

export async function renameStack(stack) {
  const members = uiState.notebooks.filter((nb) => nb.stack === stack);
  const name = await askText(tr('Rename stack ({0} notebooks)', members.length), stack, tr('Stack name'));
  if (!name || name === stack) return;
  let saved = 0;
  try {
    for (const nb of members) {
      await notebookSave({ id: nb.id, name: nb.name, stack: name, created: nb.created, updated: nb.updated });
      saved++;
    }
  } catch (e) {
    fail(e);
    if (saved) await reloadMeta();
    return;
  }
  await reloadMeta();
  toast(tr('✓ Stack renamed, {0} notebooks updated', saved));
  follow(stackQuery(stack), stackQuery(name));
}

export async function deleteNotebook(nb) {
  const count = Number(nb.count) || 0;
  if (count > 0) {
    toast(tr('"{0}" holds {1} notes', nb.name, fmtCount(count)), 'err');
    return;
  }
  const ok = await confirmDialog(tr('Delete notebook'), [
    tr('Notebook "{0}" is empty and will be deleted.', nb.name),
    tr('A note in Trash still counts as being in the notebook: the core refuses the delete while one is there.'),
  ], tr('Delete'));
  if (!ok) return;
  try {
    await notebookDelete(nb.id);
    await reloadMeta();
    toast(tr('✓ Notebook deleted'));
    follow(nbQuery(nb.name), '');
  } catch (e) {
    fail(e);
  }
}

// ---- Tags ----

export async function renameTag(tag) {
  const name = await askText(tr('Rename tag'), tag.name, tr('Tag name'));
  if (!name || name === tag.name) return;
  try {
    await tagSave({ id: tag.id, name, parent: tag.parent ?? null, synonyms: tag.synonyms || [], created: tag.created, updated: tag.updated });
    await reloadMeta();
    toast(tr('✓ Renamed'));
    follow(tagQuery(tag.name), tagQuery(name));
  } catch (e) {
    fail(e);
  }
}

const notesWord = (n) => plural(n, 'note', 'notes');

export async function mergeTags(tags, keepId) {
  if (!tags || tags.length < 2) {
    toast(tr('Pick at least two tags'), 'err');
    return false;
  }
  const ordered = mergeOrder(tags);
  const keep = ordered.find((t) => t.id === keepId) || ordered[0];
  const select = h('select', { class: 'field merge-keep' },
    ...ordered.map((t) => h('option', { value: t.id, selected: t.id === keep.id }, `${t.name}  (${fmtCount(Number(t.count) || 0)} ${notesWord(Number(t.count) || 0)})`)));
  const goingNames = h('b', { class: 'merge-going' });
  const intro = h('div', { class: 'modal-text merge-intro' });
  const countLine = h('div', { class: 'modal-text merge-count' });
  let generation = 0;
  const describe = async () => {
    const going = ordered.filter((t) => t.id !== select.value);
    intro.textContent = going.length === 1
      ? tr('This tag disappears, its name becomes a synonym of the tag above:')
      : tr('These {0} tags disappear, their names become synonyms of the tag above:', going.length);
    goingNames.textContent = going.map((t) => t.name).join(', ');
    countLine.textContent = tr('Counting notes…');
    const mine = ++generation;
    const n = await countTagNotes(going);
    if (mine !== generation) return;
    countLine.textContent = n == null
      ? tr('Notes carrying the merged tags will be rewritten. Merging cannot be undone.')
      : tr('{0} {1} will be rewritten (Trash included). Merging cannot be undone.', fmtCount(n), notesWord(n));
  };
  select.addEventListener('change', describe);
  describe();
  const ok = await confirmDialog(tr('Merge tags'), [tr('Tag that stays:'), select, intro, goingNames, countLine], tr('Merge'));
  generation++;
  if (!ok) return false;
  const intoId = select.value;
  const from = ordered.filter((t) => t.id !== intoId).map((t) => t.id);
  try {
    const answer = await tagMerge(from, intoId);
    await reloadMeta();
    const stays = uiState.tags.find((t) => t.id === intoId);
    const q = currentQuery();
    if (stays && q.toLowerCase().startsWith('tag:') && !uiState.tags.some((t) => tagQuery(t.name) === q)) publish('query', tagQuery(stays.name));
    else publish('refresh');
    toast(answer?.deferred
      ? tr('✓ Merged. The main device updates the notes when it is online.')
      : tr('✓ Merged, {0} notes changed', fmtCount(Number(answer?.notesChanged) || 0)));
    return true;
  } catch (e) {
    fail(e);
    return false;
  }
}

export async function deleteTag(tag) {
  const counted = await countTagNotes([tag]);
  const n = counted ?? (Number(tag.count) || 0);
  const ok = await confirmDialog(tr('Delete tag'), [
    tr('Tag "{0}" comes off {1} {2} (Trash included) and is deleted.', tag.name, fmtCount(n), notesWord(n)),
    tr('The notes stay; only the tag goes. This cannot be undone.'),
  ], tr('Delete tag'));
  if (!ok) return false;
  try {
    const answer = await tagDelete(tag.id);
    await reloadMeta();
    toast(answer?.deferred
      ? tr('✓ Tag deleted. The main device updates the notes when it is online.')
      : tr('✓ Tag deleted, {0} notes changed', fmtCount(Number(answer?.notesChanged) || 0)));
    follow(tagQuery(tag.name), '');
    return true;
  } catch (e) {
    fail(e);
    return false;
  }
}

export async function deleteTags(tags) {
  if (!tags || !tags.length) return false;
  if (tags.length === 1) {
    await deleteTag(tags[0]);
    return true;
  }
  try {
    await reloadMeta();
  } catch {
    // The lists as they were still tell which tags exist.
  }
  const wanted = new Set(tags.map((t) => t.id));
  const live = uiState.tags.filter((t) => wanted.has(t.id));
  if (!live.length) {
    toast(tr('These tags are already gone'), 'err');
    return false;
  }
  const uses = live.reduce((sum, t) => sum + (Number(t.count) || 0), 0);
  const ok = await confirmDialog(tr('Delete tags'), [
    tr('{0} tags are deleted and come off the notes. Uses in total: {1}.', live.length, fmtCount(uses)),
    namesLine(live.map((t) => t.name)),
    tr('The notes stay, only the tags go. This cannot be undone.'),
  ], tr('Delete tags'));
  if (!ok) return false;
  const progress = progressDialog(tr('Deleting tags'));
  progress.set(0, live.length, null, tr('{0} tags, each note is rewritten once', live.length));
  try {
    const answer = await tagsDelete(live.map((t) => t.id));
    progress.set(live.length, live.length);
    await reloadMeta();
    toast(answer?.deferred
      ? tr('✓ {0} tags deleted. The main device updates the notes when it is online.', fmtCount(Number(answer?.tagsDeleted) || 0))
      : tr('✓ {0} tags deleted, {1} notes changed', fmtCount(Number(answer?.tagsDeleted) || 0), fmtCount(Number(answer?.notesChanged) || 0)));
    publish('refresh');
    return true;
  } catch (e) {
    fail(e);
    return false;
  } finally {
    progress.close();
  }
}

export function openTagCleanup(preselectId) {
  return openTagCleanupWindow(preselectId == null ? [] : [preselectId], { mergeTags, deleteTags, renameTag });
}

// ---- Saved searches ----

export async function renameSearch(search) {
  const name = await askText(tr('Rename saved search'), search.name, tr('Name'));
  if (!name || name === search.name) return;
  try {
    await searchSave({ ...search, name });
    await reloadMeta();
    toast(tr('✓ Renamed'));
  } catch (e) {
    fail(e);
  }
}

export async function deleteSearch(search) {
  const ok = await confirmDialog(tr('Delete saved search'), [
    tr('"{0}" is removed from the sidebar.', search.name),
    tr('The notes it finds are not touched.'),
  ], tr('Delete'));
  if (!ok) return;
  try {
    await searchDelete(search.id);
    await reloadMeta();
    toast(tr('✓ Deleted'));
  } catch (e) {
    fail(e);
  }
}

// ---- Moving dropped notes into a notebook ----

const BUSY_TEXT = 'The notes are being merged. Try again in a moment.';

// [reason, count] for the known reasons and `error` for the rest.
function skipCounts(skipped, known) {
  const counts = Object.fromEntries([...known, 'error'].map((k) => [k, 0]));
  for (const item of Array.isArray(skipped) ? skipped : []) counts[known.includes(item?.reason) ? item.reason : 'error']++;
  return Object.entries(counts);
}

function restoreItems(receipts, targetId) {
  return (receipts || [])
    .filter((r) => r && r.prevNotebook && r.prevNotebook !== targetId)
    .map((r) => ({ id: r.id, expectNotebook: targetId, expectUpdated: r.newUpdated, restoreNotebook: r.prevNotebook }));
}

async function bulkMove(ids, notebook) {
  const progress = progressDialog(tr('Moving to "{0}"', notebook.name));
  progress.set(0, ids.length);
  let unlisten = null;
  try {
    unlisten = await onBulkProgress((p) => progress.set(Number(p?.done) || 0, Number(p?.total) || ids.length));
    return await notesBulkUpdate(ids, { notebook: notebook.id });
  } finally {
    if (typeof unlisten === 'function') unlisten();
    progress.close();
  }
}

export async function moveNotesToNotebook(ids, notebook) {
  if (mergeState.merging) {
    toast(tr(BUSY_TEXT), 'err');
    return;
  }
  if (!ids || !ids.length || !notebook) return;
  publish('acted', ids);
  let answer;
  try {
    answer = await bulkMove(ids, notebook);
  } catch (e) {
    toast(tr('⚠ nothing changed: {0}', errText(e)), 'err');
    return;
  }
  await reloadMeta();
  const receipts = Array.isArray(answer?.receipts) ? answer.receipts : [];
  publish('moved', receipts.map((r) => r.id));
  publish('refresh');
  let items = restoreItems(receipts, notebook.id);
  const noPrevious = receipts.filter((r) => r && !r.prevNotebook).length;
  const updated = Number(answer?.updated) || 0;
  const errors = Number(answer?.errors) || 0;
  const locked = Number(answer?.locked) || 0;
  const movedText = (n) => tr('{0} {1} moved to "{2}"', fmtCount(n), notesWord(n), notebook.name);
  let text = movedText(updated);
  if (errors > 0) text += tr(', {0} failed', errors);
  if (locked > 0) text += tr(', {0} not moved: encrypted notebook', locked);
  if (noPrevious > 0) text += tr(', {0} cannot be undone (no previous notebook)', noPrevious);
  if (!items.length) {
    toast(text, errors > 0 || locked > 0 ? 'err' : 'ok');
    return;
  }
  let kept = [];
  const entry = {
    label: tr('Move {0} {1}', items.length, notesWord(items.length)),
    async undo() {
      let result;
      try {
        result = await notesRestoreIf(items);
      } catch (e) {
        toast(tr('⚠ nothing changed: {0}', errText(e) || tr('the core did not answer')), 'err');
        return false;
      }
      await reloadMeta();
      publish('refresh');
      kept = Array.isArray(result?.restored) ? result.restored : [];
      const skipped = skipCounts(result?.skipped, ['changed', 'deleted', 'missing', 'locked']);
      const total = skipped.reduce((s, [, n]) => s + n, 0);
      if (!total) {
        toast(tr('✓ {0} {1} moved back', kept.length, notesWord(kept.length)));
      } else {
        const words = {
          changed: '{0} changed after the move', deleted: '{0} in Trash', missing: '{0} gone or their notebook is gone',
          locked: '{0} encrypted: Undo does not cover them', error: '{0} failed',
        };
        const why = skipped.filter(([, n]) => n).map(([k, n]) => tr(words[k], n)).join(', ');
        toast(tr('{0} moved back, {1} skipped ({2})', kept.length, total, why), 'err');
      }
      return kept.length > 0;
    },
    async redo() {
      if (!kept.length) return false;
      let again;
      try {
        again = await notesBulkUpdate(kept, { notebook: notebook.id });
      } catch (e) {
        toast(tr('⚠ nothing changed: {0}', errText(e)), 'err');
        return false;
      }
      items = restoreItems(again?.receipts, notebook.id);
      await reloadMeta();
      publish('moved', (again?.receipts || []).map((r) => r.id));
      publish('refresh');
      toast(movedText(Number(again?.updated) || 0));
      return items.length > 0;
    },
  };
  undoStack.push(entry);
  toastAction(text, tr('Undo'), () => undoEntry(entry), 15000);
}

// ---- Move to Trash ----

async function trashOneByOne(ids, title) {
  const progress = ids.length > 1 ? progressDialog(title) : null;
  progress?.set(0, ids.length);
  const receipts = [];
  const errors = [];
  try {
    for (let i = 0; i < ids.length; i++) {
      try {
        receipts.push(await noteTrashReceipt(ids[i]));
      } catch (e) {
        errors.push(errText(e));
      }
      if (progress && ((i + 1) % 5 === 0 || i === ids.length - 1)) {
        progress.set(i + 1, ids.length, errors.length ? tr('⚠ {0} failed', errors.length) : null);
        await new Promise((resolve) => setTimeout(resolve, 0));
      }
    }
  } finally {
    progress?.close();
  }
  return { receipts, errors };
}

export async function moveToTrash(ids) {
  if (mergeState.merging) {
    toast(tr(BUSY_TEXT), 'err');
    return;
  }
  if (!ids || !ids.length) return;
  if (ids.length > 1) publish('acted', ids);
  const { receipts, errors } = await trashOneByOne(ids, tr('Moving to Trash'));
  if (ids.length === 1 && errors.length) {
    toast(errors[0], 'err');
    return;
  }
  await reloadMeta();
  publish('moved', receipts.map((r) => r.id));
  if (ids.length === 1) publish('removed', ids[0]);
  else publish('refresh');
  if (!receipts.length) {
    if (errors.length) toast(tr('⚠ {0} notes updated, {1} failed: {2}', 0, errors.length, errors[0]), 'err');
    return;
  }
  const inTrash = (n, failed) => tr('{0} {1} in Trash{2}', n, notesWord(n), failed ? tr(', {0} failed', failed) : '');
  const text = inTrash(receipts.length, errors.length);
  let undoable = receipts.filter((r) => !r.already);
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
        toast(tr('⚠ nothing changed: {0}', tr('the core did not answer')), 'err');
        return false;
      }
      await reloadMeta();
      publish('refresh');
      kept = Array.isArray(result?.restored) ? result.restored : [];
      const skipped = skipCounts(result?.skipped, ['changed', 'missing']);
      const total = skipped.reduce((sum, [, n]) => sum + n, 0);
      if (!total) {
        toast(tr('✓ {0} {1} back from Trash', kept.length, notesWord(kept.length)));
      } else {
        const words = { changed: '{0} restored or deleted again since', missing: '{0} gone', error: '{0} failed' };
        const why = skipped.filter(([, n]) => n).map(([k, n]) => tr(words[k], n)).join(', ');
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
      undoable = again.filter((r) => !r.already);
      await reloadMeta();
      publish('moved', kept);
      publish('refresh');
      toast(inTrash(again.length, 0));
      return again.length > 0;
    },
  };
  undoStack.push(entry);
  toastAction(text, tr('Undo'), () => undoEntry(entry));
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
