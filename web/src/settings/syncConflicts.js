// Sync conflicts: the count behind the header's conflicts button, and the dialog in which the user
// keeps one of the two versions of each note that two devices edited.
//
// Exports:
//   countConflicts() -> count   folds away copies equal to their note, counts the copies that belong
//                               to a note, and shows the count on the header's button
//                               (#sync-conflicts), hidden at 0; never rejects (failures count 0)
//   resolvableConflictCount(list) -> count   the copies of conflicts_list's answer that belong to
//                               a note, the only ones the dialog can resolve
//   showConflictsDialog(onClose)   the dialog; closing it by any way counts again, refreshes the
//                               note list and calls onClose
//   CONFLICTS_BUTTON_ID
//
// Titles, texts and device names come from other devices' files: they are set as text only.
import { conflictResolve, conflictsDetail, conflictsList, conflictsTidy } from '../core/api.js';
import { publish } from '../core/appContext.js';
import { tr } from '../core/i18n.js';
import { confirmDialog, errText, fmtCount, fmtDateTime, h, openModal, rawErrorText, toast } from '../core/uiHelpers.js';
import { askPassword } from '../locks/legacyDecrypt.js';

export const CONFLICTS_BUTTON_ID = 'sync-conflicts';

// The back end's refusals, recognised on their raw text before translation.
const OWN_PASSWORD = 'this version of the note has its own password; enter it to keep a copy in Trash';
const LOST_ATTACHMENTS = 'attachments of the other version are not on this device';

// Copies the dialog can never show (without a note of their own) do not count.
export function resolvableConflictCount(list) {
  return Array.isArray(list) ? list.filter((entry) => entry && entry.noteId).length : 0;
}

export async function countConflicts() {
  await conflictsTidy().catch(() => 0);
  const count = resolvableConflictCount(await conflictsList().catch(() => []));
  const button = document.getElementById(CONFLICTS_BUTTON_ID);
  if (button) {
    button.hidden = count === 0;
    button.textContent = count ? tr('⚠ {0} sync conflicts', fmtCount(count)) : '';
    if (count) button.title = tr('Two versions of the same note: click to choose');
    else button.removeAttribute('title');
  }
  return count;
}

// The number after the last ":" of the missing-attachments refusal, 0 when it is not one.
function lostCount(text) {
  const tail = text.slice(text.lastIndexOf(':') + 1).trim();
  return /^\d+$/.test(tail) ? Number(tail) : 0;
}

function side(label, version) {
  const v = version || {};
  const title = String(v.title ?? '').trim() ? String(v.title) : tr('Untitled');
  let text;
  if (v.locked) text = tr('🔒 Encrypted note');
  else if (v.text == null || String(v.text) === '') text = '—';
  else text = String(v.text);
  return h('div', { class: 'conflict-side' },
    h('div', { class: 'conflict-from' }, label),
    h('div', { class: 'conflict-title' }, title),
    h('div', { class: `conflict-text${v.locked ? ' locked' : ''}` }, text));
}

// One dialog at a time: a second press while it loads or shows does nothing.
let openDialog = null;

export async function showConflictsDialog(onClose) {
  if (openDialog) return;
  openDialog = 'loading';
  let conflicts;
  try {
    await conflictsTidy();
    conflicts = await conflictsDetail();
  } catch (error) {
    openDialog = null;
    toast(errText(error), 'err');
    return;
  }
  conflicts = (Array.isArray(conflicts) ? conflicts : []).filter((c) => c && c.path);
  if (!conflicts.length) {
    openDialog = null;
    toast(tr('✓ No sync conflicts left'));
    await countConflicts();
    onClose?.();
    return;
  }

  let damaged = 0;
  let closed = false;
  const list = h('div', { class: 'conflict-list' });
  const closeButton = h('button', { class: 'btn', type: 'button' }, tr('Close'));
  const damagedText = () => tr('{0} attachments of the discarded version could not be read and were not kept', fmtCount(damaged));

  const close = (notice) => {
    if (closed) return;
    closed = true;
    openDialog = null;
    dialog.close();
    if (notice) toast(notice.text, notice.kind);
    countConflicts().finally(() => {
      publish('refresh');
      onClose?.();
    });
  };

  // Asks the back end to keep one version, answering the two refusals it may give once each.
  const resolve = async (conflict, take, buttons) => {
    for (const button of buttons) button.disabled = true;
    const enable = () => {
      for (const button of buttons) button.disabled = false;
    };
    let password;
    let allowLost;
    let askedPassword = false;
    let askedLost = false;
    for (;;) {
      try {
        const answer = await conflictResolve(conflict.path, take, password, allowLost);
        damaged += Number(answer && answer.damaged) || 0;
        break;
      } catch (error) {
        const raw = rawErrorText(error);
        if (raw === OWN_PASSWORD && !askedPassword) {
          askedPassword = true;
          password = await askPassword(tr('Password of the other version'), tr('Password'));
          if (password == null) {
            enable();
            return;
          }
          continue;
        }
        if (raw.startsWith(LOST_ATTACHMENTS) && !askedLost) {
          askedLost = true;
          const agreed = await confirmDialog(tr('Resolve anyway?'),
            [tr('{0} attachments of the discarded version are not on this device. The copy in Trash will be kept without them.', fmtCount(lostCount(raw)))],
            tr('Resolve anyway'));
          if (!agreed) {
            enable();
            return;
          }
          allowLost = true;
          continue;
        }
        toast(errText(error), 'err');
        enable();
        return;
      }
    }
    if (closed) return;
    conflicts = conflicts.filter((c) => c !== conflict);
    if (!conflicts.length) {
      close(damaged > 0 ? { text: damagedText(), kind: 'err' } : { text: tr('✓ No sync conflicts left'), kind: 'ok' });
      return;
    }
    if (damaged > 0) toast(damagedText(), 'err');
    draw();
  };

  const row = (conflict) => {
    const at = Number(conflict.at) || 0;
    const locked = Boolean(conflict.mine?.locked || conflict.other?.locked);
    const keep = h('button', { class: 'btn secondary', type: 'button' }, tr("Keep this device's version"));
    const takeOther = h('button', { class: 'btn', type: 'button' }, tr('Take the other version'));
    const buttons = [keep, takeOther];
    keep.addEventListener('click', () => resolve(conflict, false, buttons));
    takeOther.addEventListener('click', () => resolve(conflict, true, buttons));
    return h('div', { class: 'conflict-row' },
      h('div', { class: 'conflict-sides' },
        side(tr('This device'), conflict.mine),
        side(tr('From {0}, {1}', String(conflict.device ?? ''), at ? fmtDateTime(at) : ''), conflict.other)),
      h('div', { class: 'modal-text conflict-note' }, locked
        ? tr('The other version goes to Trash as a separate note.')
        : tr("The other version stays in the note's history and can be restored there.")),
      h('div', { class: 'conflict-actions' }, keep, takeOther));
  };

  const draw = () => list.replaceChildren(...conflicts.map(row));

  const dialog = openModal({
    title: tr('Sync conflicts'),
    body: [h('div', { class: 'modal-text' }, tr('Two versions of the same note were edited on different devices. Pick the one to keep.')), list],
    actions: [closeButton],
    cancel: () => close(null),
  });
  dialog.modal.classList.add('conflicts-modal');
  openDialog = dialog;
  closeButton.addEventListener('click', () => close(null));
  draw();
  closeButton.focus();
}
