// The library's actions on tags: rename, merge, delete one or several, and the Tag cleanup window.
// Each change goes through the back end's commands, reloads the shared lists and then shows its
// result; a list that showed what was renamed or deleted follows it.
//
// Exports:
//   renameTag(tag), mergeTags(tags, keepId) -> bool, deleteTag(tag), deleteTags(tags) -> bool
//   openTagCleanup(preselectId)
//   decisions, tested as tables: mergeOrder(tags), namesLine(names, limit), tagsCountQuery(tags)
import { searchNotes, tagDelete, tagMerge, tagSave, tagsDelete } from '../core/api.js';
import { publish, reloadMeta, uiState } from '../core/appContext.js';
import { tr } from '../core/i18n.js';
import { notesWord } from '../core/names.js';
import {
  askText, confirmDialog, errText, fmtCount, h, progressDialog, quoteValue, toast,
} from '../core/uiHelpers.js';
import { openTagCleanupWindow } from './tagCleanup.js';

const currentQuery = () => String(uiState.query || '').trim();
const tagQuery = (name) => `tag:${quoteValue(String(name))}`;
function fail(e) {
  toast(errText(e), 'err');
}
// A rename or delete of what the list shows takes the list along; otherwise it only refreshes.
const follow = (oldQuery, newQuery) => publish(...(currentQuery() === oldQuery ? ['query', newQuery] : ['refresh']));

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
