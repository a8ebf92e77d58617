// Find duplicate notes: the back end's groups of notes with the same text (and of notes with the
// same title and nearly the same text), newest first, with "Trash all but the newest" per group
// and for all exact groups at once. The dialog keeps its last answer until it closes.
//
// Exports: openDuplicatesDialog(), olderCopies(groups) -> ids of all but the newest of each group
import { duplicatesFind } from '../core/api.js';
import { publish, reloadMeta } from '../core/appContext.js';
import { tr } from '../core/i18n.js';
import { confirmDialog, errText, fmtCount, fmtDateTime, h, openModal, progressDialog, toast } from '../core/uiHelpers.js';
import { moveToTrash } from './bulkNoteActions.js';

const newestFirst = (notes) => [...(notes || [])].sort((a, b) => (Number(b.updated) || 0) - (Number(a.updated) || 0));

export function olderCopies(groups) {
  return (groups || []).flatMap((g) => newestFirst(g.notes).slice(1).map((n) => n.id));
}

export async function openDuplicatesDialog() {
  const body = h('div', { class: 'dup-body' }, h('div', { class: 'dup-wait' }, tr('Reading the notes…')));
  const closeButton = h('button', { type: 'button', class: 'btn secondary' }, tr('Close'));
  const dialog = openModal({ title: tr('Duplicate notes'), body: [body], actions: [closeButton], cancel: () => dialog.close() });
  dialog.modal.classList.add('dup-modal');
  closeButton.addEventListener('click', () => dialog.close());

  const trashOlder = async (groups, what) => {
    const ids = olderCopies(groups);
    if (!ids.length) return;
    const ok = await confirmDialog(tr('Move duplicates to Trash'), [
      tr('{0} {1} go to Trash; the newest copy of each stays.', fmtCount(ids.length), what),
      tr('Nothing is deleted for good: Trash keeps them until you empty it.'),
    ], tr('Move to Trash'));
    if (!ok) return;
    await moveToTrash(ids);
    await reloadMeta();
    publish('refresh');
    try {
      draw(await duplicatesFind(null));
    } catch (e) {
      toast(errText(e), 'err');
    }
  };

  const groupView = (group, exact) => {
    const notes = newestFirst(group.notes);
    const head = h('div', { class: 'dup-group-head' },
      h('span', {}, tr('{0} copies · {1} characters', notes.length, fmtCount(Number(group.chars) || 0))),
      h('button', { type: 'button', class: 'btn secondary small', onclick: () => trashOlder([group], tr('copies of this note')) }, tr('Trash all but the newest')));
    void exact;
    return h('div', { class: 'dup-group' }, head, ...notes.map((note, i) => h('div', { class: i === 0 ? 'dup-row keep' : 'dup-row' },
      h('div', { class: 'dup-title' }, String(note.title || '') || tr('Untitled')),
      h('div', { class: 'dup-meta' }, `${fmtDateTime(note.updated)} · ${note.notebook ?? ''}${i === 0 ? tr(' · newest, stays') : ''}`),
      h('button', {
        type: 'button', class: 'btn secondary small',
        onclick: () => {
          dialog.close();
          publish('open', note.id);
        },
      }, tr('Open')))));
  };

  function draw(answer) {
    const exact = Array.isArray(answer?.exact) ? answer.exact : [];
    const similar = Array.isArray(answer?.similar) ? answer.similar : [];
    const parts = [h('div', { class: 'dup-stats' },
      tr('{0} notes compared. Same text: {1} notes in {2} groups. ', fmtCount(Number(answer?.scanned) || 0), fmtCount(Number(answer?.exactNotes) || 0), exact.length) +
      tr('Same title, nearly the same text: {0} in {1} groups.', fmtCount(Number(answer?.similarNotes) || 0), similar.length))];
    if (exact.length) {
      parts.push(h('div', { class: 'dup-head' }, h('span', {}, tr('Same text')),
        h('button', { type: 'button', class: 'btn danger small', onclick: () => trashOlder(exact, tr('notes with the same text')) }, tr('Trash all but the newest'))));
      parts.push(...exact.map((g) => groupView(g, true)));
    }
    if (similar.length) {
      parts.push(h('div', { class: 'dup-head' }, h('span', {}, tr('Same title, nearly the same text'))));
      parts.push(...similar.map((g) => groupView(g, false)));
    }
    if (!exact.length && !similar.length) parts.push(h('div', { class: 'dup-none' }, tr('No duplicates found')));
    body.replaceChildren(...parts);
  }

  const progress = progressDialog(tr('Looking for duplicates'));
  progress.set(0, 1, null, tr('the whole archive is read once'));
  try {
    draw(await duplicatesFind(null));
  } catch (e) {
    body.replaceChildren(h('div', { class: 'dup-err' }, errText(e)));
  } finally {
    progress.close();
  }
}
