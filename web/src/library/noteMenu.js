// The note cards' context menu: what can be done to the clicked note, or to the selection when the
// clicked note is chosen. Items that act on a selection wait until it is checked against the list;
// items that work on one note are disabled while several are chosen.
//
// Exports:
//   noteMenuItems(list, controls, item, extra) -> the menu's items (extra ones first)
//   showNoteMenu(list, controls, item, x, y, extra)
//   notebookMenu(notebooks, pick, other, secureItems), addTagMenu(tags, pick, other), TOP_TAGS
import { publish, settleNote, uiState } from '../core/appContext.js';
import { removeNoteEncryption } from '../locks/legacyDecrypt.js';
import { SEP, showContextMenu } from '../core/contextMenu.js';
import { tr } from '../core/i18n.js';
import { noteGet } from '../core/api.js';
import { copyText, fmtCount, toast } from '../core/uiHelpers.js';
import { copySourceUrl, createTableOfContents } from '../links/linkNotes.js';
import { undoStack } from '../core/undoStack.js';
import { noteHtmlExport } from '../export/noteExport.js';
import { notesFavoriteItem } from './favoritesActions.js';
import {
  deletePermanently, moveIntoSecureMenu, moveNotesToNotebook, moveToTrash, restoreFromTrash, secureMoveMenu,
} from './bulkNoteActions.js';
import { changeOneTag, changeTags } from './noteTagActions.js';
import { currentSecureView, secureMergeItem } from '../locks/secureViews.js';

export const TOP_TAGS = 12;

const byName = (a, b) => String(a.name ?? '').localeCompare(String(b.name ?? ''));

// Notebooks of a stack under a submenu per stack, then the lone ones; "Other notebook…" last.
export function notebookMenu(notebooks, pick, other, secureItems = []) {
  const stacks = new Map();
  const lone = [];
  for (const nb of [...(notebooks || [])].sort(byName)) {
    if (nb.stack) {
      if (!stacks.has(nb.stack)) stacks.set(nb.stack, []);
      stacks.get(nb.stack).push(nb);
    } else {
      lone.push(nb);
    }
  }
  const entry = (nb) => ({ label: `${nb.name}  ${fmtCount(Number(nb.count) || 0)}`, run: () => pick(nb) });
  const items = [...stacks.keys()].sort((a, b) => String(a).localeCompare(String(b)))
    .map((stack) => ({ label: stack, submenu: () => stacks.get(stack).map(entry) }));
  if (items.length && lone.length) items.push(SEP);
  items.push(...lone.map(entry));
  if (secureItems.length) items.push(SEP, { label: tr('Encrypted notebooks'), submenu: () => secureItems });
  items.push(SEP, { label: tr('Other notebook…'), run: other });
  return items;
}

// The tags with most notes (ties by name), or the note that there are none; "Other tag…" last.
export function addTagMenu(tags, pick, other) {
  const top = [...(tags || [])]
    .sort((a, b) => (Number(b.count) || 0) - (Number(a.count) || 0) || byName(a, b))
    .slice(0, TOP_TAGS);
  const items = top.length
    ? top.map((tag) => ({ label: tag.name, run: () => pick(tag) }))
    : [{ label: tr('No tags in this vault'), disabled: true }];
  return [...items, SEP, { label: tr('Other tag…'), run: other }];
}

function undoItems() {
  const busy = undoStack.isBusy;
  return [
    SEP,
    {
      label: undoStack.undoLabel ? tr('Undo {0}', undoStack.undoLabel) : tr('Undo'),
      disabled: busy || !undoStack.canUndo,
      hint: !busy && !undoStack.canUndo ? tr('Nothing to undo') : null,
      run: () => undoStack.undo(),
    },
    {
      label: undoStack.redoLabel ? tr('Redo {0}', undoStack.redoLabel) : tr('Redo'),
      disabled: busy || !undoStack.canRedo,
      hint: !busy && !undoStack.canRedo ? tr('Nothing to redo') : null,
      run: () => undoStack.redo(),
    },
  ];
}

function loadedItem(list, id) {
  const index = list.indexOfId(id);
  return index >= 0 ? list.itemAt(index) : null;
}

export function noteMenuItems(list, controls, item, extra = []) {
  const engine = list.engine;
  const chosen = engine.sel.has(item.id);
  const ids = chosen ? [...engine.sel.ids] : [item.id];
  const n = ids.length;
  const several = n > 1;
  const ticket = chosen && engine.ready ? engine.ticket() : null;
  // While the selection is not checked nothing acts on it.
  const waitHint = chosen && !engine.ready
    ? (engine.check === 'error' ? tr('The selection could not be checked against the list') : tr('Checking selection…'))
    : null;
  const nNotes = tr('{0} notes', fmtCount(n));
  const act = (label, run, { one = false, shortcut = null } = {}) => {
    if (one && several) return { label, disabled: true, hint: tr('{0} works on one note; {1} are selected', label, fmtCount(n)) };
    if (waitHint) return { label, disabled: true, hint: waitHint, shortcut };
    return { label, run, shortcut };
  };
  const sub = (label, submenu) => (waitHint ? { label, disabled: true, hint: waitHint } : { label, submenu });

  const items = [...extra, { label: tr('Open'), run: () => list.openNote(item.id) }];
  const view = currentSecureView();
  if (item.deletedAt != null || (view && view.trash)) {
    items.push(
      act(several ? tr('Restore {0}', nNotes) : tr('Restore'), () => restoreFromTrash(ids, ticket)),
      act(several ? tr('Delete {0} permanently', nNotes) : tr('Delete permanently'), () => deletePermanently(ids, ticket), { shortcut: '⌘⌫' }),
      ...undoItems(),
    );
    return items;
  }
  const noteTags = (Array.isArray(item.tags) ? item.tags : [])
    .map((name) => uiState.tags.find((t) => t.name === name))
    .filter(Boolean);
  const anyLocked = ids.some((id) => loadedItem(list, id)?.locked);
  const mergeItem = several && !anyLocked && !waitHint
    ? { label: tr('Merge {0} notes…', fmtCount(n)), run: () => controls.merge(ids, ticket) }
    : { label: several ? tr('Merge {0} notes…', fmtCount(n)) : tr('Merge notes'), disabled: true, hint: waitHint || (several ? tr('Remove encryption first') : tr('Select several notes first')) };
  const titles = () => ids.map((id) => {
    const loaded = loadedItem(list, id);
    if (!loaded) return id;
    return loaded.title ? String(loaded.title) : tr('Untitled');
  }).join('\n');
  const trashItem = act(several ? tr('Move {0} to Trash', nNotes) : tr('Move to Trash'), () => moveToTrash(ids, ticket), { shortcut: '⌘⌫' });
  const linksItem = act(several ? tr('Copy {0} internal links', fmtCount(n)) : tr('Copy internal link'),
    () => copyText(ids.map((id) => `t4vlen://note/${id}`).join('\n'), several ? tr('Links') : tr('Link')));
  const titlesItem = act(several ? tr('Copy {0} titles', fmtCount(n)) : tr('Copy title'), () => copyText(titles(), several ? tr('Titles') : tr('Title')));
  if (view) {
    // Notes of an encrypted notebook: the short menu.
    const merge = secureMergeItem(n);
    items.push(
      sub(several ? tr('Move {0} to notebook', nNotes) : tr('Move to notebook'), () => secureMoveMenu(ids, view.id, ticket)),
      trashItem,
      SEP,
      linksItem,
      merge.disabled || waitHint ? { label: merge.label, disabled: true, hint: waitHint || merge.hint } : { label: merge.label, run: () => controls.merge(ids, ticket) },
      titlesItem,
    );
    return items;
  }
  items.push(
    trashItem,
    SEP,
    sub(several ? tr('Move {0} to notebook', nNotes) : tr('Move to notebook'),
      () => notebookMenu(uiState.notebooks, (nb) => moveNotesToNotebook(ids, nb, ticket), () => moveNotesToNotebook(ids, null, ticket), moveIntoSecureMenu(ids, ticket))),
    sub(several ? tr('Add tag to {0}', nNotes) : tr('Add tag'),
      () => addTagMenu(uiState.tags, (tag) => changeOneTag(ids, tag, true, ticket), () => changeTags(ids, true, ticket))),
    sub(several ? tr('Remove tag from {0}', nNotes) : tr('Remove tag'), () => [
      ...(noteTags.length
        ? noteTags.map((tag) => ({ label: tag.name, run: () => changeOneTag(ids, tag, false, ticket) }))
        : [{ label: tr('This note has no tags'), disabled: true }]),
      { label: tr('Another tag…'), run: () => changeTags(ids, false, ticket) },
    ]),
    SEP,
    linksItem,
    several && !waitHint
      ? { label: tr('Create table of contents note'), run: () => tableOfContents(list, ids) }
      : { label: tr('Create table of contents note'), disabled: true, hint: waitHint || tr('Select several notes first') },
    mergeItem,
    act(tr('Copy source URL'), () => copySourceUrl(ids[0]), { one: true }),
    titlesItem,
    SEP,
    waitHint ? { label: several ? tr('Add {0} notes to Favorites', fmtCount(n)) : tr('Add to Favorites'), disabled: true, hint: waitHint } : notesFavoriteItem(ids),
    SEP,
    ...removeEncryptionItems(item, act),
    act(tr('Export note…'), () => noteHtmlExport(item.id), { one: true }),
    ...undoItems(),
  );
  return items;
}

// "Remove encryption" for a note locked by an earlier version, unless its notebook is locked
// as a whole; the note opens again afterwards unless the removal of the open note failed.
function removeEncryptionItems(item, act) {
  if (!item.locked) return [];
  const notebook = (uiState.notebooks || []).find((nb) => nb.id === item.notebook);
  if (notebook && notebook.locked) return [];
  return [act(tr('Remove encryption'), async () => {
    const wasOpen = uiState.openNoteId === item.id;
    const removed = await removeNoteEncryption(item.id, () => settleNote(item.id));
    if (removed || !wasOpen) publish('open', item.id);
  }, { one: true })];
}

// The new note goes to the first chosen note's notebook (else the first notebook), opens, and the
// list reloads with the selection kept.
async function tableOfContents(list, ids) {
  let notebook = null;
  try {
    const first = await noteGet(ids[0]);
    notebook = (first && first.notebook) || null;
  } catch {
    notebook = null;
  }
  if (!notebook) notebook = (uiState.notebooks || [])[0]?.id ?? null;
  const id = await createTableOfContents(ids, notebook);
  if (!id) return;
  list.openNote(id);
  await list.fullLoad(true);
  toast(tr('✓ Table of contents created'));
}

export function showNoteMenu(list, controls, item, x, y, extra = []) {
  showContextMenu(x, y, noteMenuItems(list, controls, item, extra));
}
