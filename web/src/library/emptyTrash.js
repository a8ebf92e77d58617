// Empty Trash: lists what goes (the first 500 notes by their last change), asks, deletes every note
// in Trash for good under the activity indicator, and reports. Started by the native menu
// (`menu-empty-trash`), the sidebar's Trash row and the library view.
//
// Exports:
//   emptyTrash() -> promise settled when the flow is over
//   EMPTY_TRASH_LISTED   how many notes the question names
//   emptyTrashResult(answer) -> {text, err}   the result line of the back end's answer
import { searchNotes, trashEmpty } from '../core/api.js';
import { trackActivity } from '../core/activityIndicator.js';
import { mergeState, publish, reloadMeta } from '../core/appContext.js';
import { plural, tr } from '../core/i18n.js';
import { confirmDialog, errText, fmtCount, h, toast } from '../core/uiHelpers.js';

export const EMPTY_TRASH_LISTED = 500;

const notesWord = (n) => plural(n, 'note', 'notes');

export function emptyTrashResult(answer) {
  const purged = Number(answer?.purged) || 0;
  const errors = Array.isArray(answer?.errors) ? answer.errors : [];
  const skipped = Number(answer?.skipped) || 0;
  const sent = Number(answer?.sent) || 0;
  if (errors.length) return { text: tr('⚠ {0} deleted, {1} left: {2}', fmtCount(purged), fmtCount(errors.length), String(errors[0])), err: true };
  if (skipped) {
    return {
      text: tr('⚠ {0} deleted; {1} notes are only titles here and stay in the Trash: empty the Trash on a device that keeps all notes', fmtCount(purged), fmtCount(skipped)),
      err: true,
    };
  }
  if (sent) return { text: tr('✓ {0} deleted; {1} more are deleted on a device that keeps all notes and leave this list when it confirms', fmtCount(purged), fmtCount(sent)), err: false };
  return { text: tr('✓ Trash emptied, {0} {1} deleted', fmtCount(purged), notesWord(purged)), err: false };
}

function purgeList(items, total) {
  const list = h('ol', { class: 'purge-list' }, ...items.map((item) => h('li', null,
    item.title ? String(item.title) : tr('Untitled'),
    item.notebookName ? h('span', { class: 'purge-nb' }, `  ${item.notebookName}`) : null)));
  const more = total > items.length ? h('div', { class: 'purge-more' }, tr('and {0} more', fmtCount(total - items.length))) : null;
  return [list, more].filter(Boolean);
}

export async function emptyTrash() {
  if (mergeState.merging) {
    toast(tr('The notes are being merged. Try again in a moment.'), 'err');
    return;
  }
  let answer;
  try {
    answer = await searchNotes('trash:true', 'updated', true, 0, EMPTY_TRASH_LISTED);
  } catch (e) {
    toast(errText(e), 'err');
    return;
  }
  const total = Math.max(0, Math.floor(Number(answer?.total) || 0));
  if (!total) {
    toast(tr('Trash is empty'));
    return;
  }
  const items = Array.isArray(answer?.items) ? answer.items : [];
  const intro = total === 1
    ? tr('This note and all its previous versions will be permanently deleted:')
    : tr('These {0} {1} and all their previous versions will be permanently deleted:', fmtCount(total), notesWord(total));
  const box = h('div', { class: 'purge-box' }, ...purgeList(items, total));
  const ok = await confirmDialog(tr('Empty Trash'), [intro, box, tr('This cannot be undone.')], tr('Delete {0} {1}', fmtCount(total), notesWord(total)));
  if (!ok) return;
  let result;
  try {
    result = await trackActivity(tr('Emptying the Trash…'), () => trashEmpty(), 0);
  } catch (e) {
    toast(errText(e), 'err');
    return;
  }
  await reloadMeta().catch(() => {});
  publish('refresh');
  const { text, err } = emptyTrashResult(result);
  toast(text, err ? 'err' : 'ok');
}
