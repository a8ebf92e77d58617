// The library's actions on notebooks and stacks: create, rename, move to a stack, rename a stack and
// delete. Each change goes through the back end's commands, reloads the shared lists and then shows
// its result; a list that showed what was renamed or deleted follows it.
//
// Exports: newNotebook(stack), renameNotebook(nb), moveToStack(nb), renameStack(name), deleteNotebook(nb)
import { notebookDelete, notebookSave } from '../core/api.js';
import { publish, reloadMeta, uiState } from '../core/appContext.js';
import { tr } from '../core/i18n.js';
import { notebookNameTaken } from '../core/names.js';
import { askText, confirmDialog, errText, fmtCount, quoteValue, toast } from '../core/uiHelpers.js';
import { chooseNotebookKind } from './notebookCreate.js';

const currentQuery = () => String(uiState.query || '').trim();
const nbQuery = (name) => `notebook:${quoteValue(String(name))}`;
const stackQuery = (name) => `stack:${quoteValue(String(name))}`;
function fail(e) {
  toast(errText(e), 'err');
}
// A rename or delete of what the list shows takes the list along; otherwise it only refreshes.
const follow = (oldQuery, newQuery) => publish(...(currentQuery() === oldQuery ? ['query', newQuery] : ['refresh']));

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
