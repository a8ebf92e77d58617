// Opening and removing the encryption that earlier versions put on single notes. The current
// version creates no such encryption; it only opens it with the note's password and takes it off.
//
// Exports:
//   unlockLegacyNote(id, password)          the noteUnlock wrapper, then marks the note-lock session as
//                                           used; rejects with the back end's text
//   removeNoteEncryption(id, firstStep)     runs firstStep (e.g. saving the open note), then
//                                           the noteDecrypt wrapper; toasts the outcome, reloads the
//                                           metadata and refreshes the list; answers true on success
//   removeNotebookEncryption(nb)            nb: {id, name, lockOpen}; the password when the lock is not
//                                           open, a confirmation, then every note with progress
//   askPassword(title, placeholder)         the typed password, or null
import { trackActivity } from '../core/activityIndicator.js';
import { noteDecrypt, noteLockTouch, noteUnlock, notebookDecrypt, notebookUnlock, onNotebookProgress } from '../core/api.js';
import { publish, reloadMeta } from '../core/appContext.js';
import { tr } from '../core/i18n.js';
import { confirmDialog, errText, h, openModal, progressDialog, toast } from '../core/uiHelpers.js';
import { mapUnlockError, passwordField } from './notebookDialogs.js';
import { markLockSession } from './secureSessions.js';

export async function unlockLegacyNote(id, password) {
  await noteUnlock(id, password);
  markLockSession();
  noteLockTouch().catch(() => {});
}

export function askPassword(title, placeholder) {
  return new Promise((resolve) => {
    const field = passwordField(placeholder, 'current-password');
    const unlock = h('button', { type: 'submit', class: 'btn', disabled: true }, tr('Unlock'));
    let dialog = null;
    const finish = (answer) => {
      field.value = '';
      dialog.close();
      resolve(answer);
    };
    field.addEventListener('input', () => {
      unlock.disabled = field.value === '';
    });
    const cancel = h('button', { type: 'button', class: 'btn secondary', onclick: () => finish(null) }, tr('Cancel'));
    dialog = openModal({
      tag: 'form', title, body: [field], actions: [cancel, unlock], cancel: () => finish(null),
      onSubmit: () => {
        if (field.value) finish(field.value);
      },
    });
    field.focus();
  });
}

async function reloadLists() {
  try {
    await reloadMeta();
  } catch {
    publish('meta');
  }
  publish('refresh');
}

export async function removeNotebookEncryption(nb) {
  if (!nb.lockOpen) {
    const password = await askPassword(tr('Password of "{0}"', nb.name), tr('Notebook password'));
    if (password == null) return false;
    try {
      await notebookUnlock(nb.id, password);
      markLockSession();
    } catch (error) {
      toast(`⚠ ${mapUnlockError(error)}`, 'err');
      return false;
    }
  }
  const title = tr('Remove encryption from "{0}"?', nb.name);
  if (!(await confirmDialog(title, [tr('Every note in it is stored without encryption again.')], tr('Remove encryption')))) return false;
  const progress = progressDialog(title);
  progress.set(0, 0, null, tr('⟳ Removing encryption…'));
  let stopListening = null;
  let removed = false;
  try {
    stopListening = await onNotebookProgress((step) => {
      const line = step && step.phase === 'finish' ? tr('Finishing…') : tr('Removing encryption: {0} of {1}', step?.done ?? 0, step?.total ?? 0);
      progress.set(step?.done ?? 0, step?.total ?? 0, null, `⟳ ${line}`);
    }).catch(() => null);
    const answer = await trackActivity(tr('⟳ Removing encryption…'), () => notebookDecrypt(nb.id));
    // A bare number counts the notes done.
    const done = typeof answer === 'number' ? answer : Number(answer && answer.done) || 0;
    const missing = Number(answer && answer.missing) || 0;
    toast(missing > 0
      ? tr('✓ Encryption removed, {0} notes. {1} attachments were already missing before.', done, missing)
      : tr('✓ Encryption removed, {0} notes', done));
    removed = true;
  } catch (error) {
    toast(`⚠ ${errText(error)}`, 'err');
  } finally {
    if (typeof stopListening === 'function') stopListening();
    progress.close();
    await reloadLists();
  }
  return removed;
}

export async function removeNoteEncryption(id, firstStep) {
  try {
    if (typeof firstStep === 'function') await firstStep();
    const answer = await trackActivity(tr('⟳ Removing encryption…'), () => noteDecrypt(id));
    const missing = Number(answer && answer.missing) || 0;
    toast(missing > 0 ? tr('The note is decrypted. {0} attachments were already missing before.', missing) : tr('✓ Encryption removed'));
    await reloadLists();
    return true;
  } catch (error) {
    const raw = String(error && error.message !== undefined ? error.message : error);
    toast(raw.includes('encrypted; enter the password') ? tr('Open the note with its password first') : errText(error), 'err');
    return false;
  }
}
