// Opening and removing the encryption that earlier versions put on single notes. The current
// version creates no such encryption; it only opens it with the note's password and takes it off.
//
// Exports:
//   unlockLegacyNote(id, password)          the noteUnlock wrapper, then marks the note-lock session as
//                                           used; rejects with the back end's text
//   removeNoteEncryption(id, firstStep)     runs firstStep (e.g. saving the open note), then
//                                           the noteDecrypt wrapper; toasts the outcome, reloads the
//                                           metadata and refreshes the list; answers true on success
import { trackActivity } from '../core/activityIndicator.js';
import { noteDecrypt, noteLockTouch, noteUnlock } from '../core/api.js';
import { publish, reloadMeta } from '../core/appContext.js';
import { tr } from '../core/i18n.js';
import { errText, toast } from '../core/uiHelpers.js';
import { markNoteOnScreen } from '../library/secureSessions.js';

export async function unlockLegacyNote(id, password) {
  await noteUnlock(id, password);
  markNoteOnScreen({ id });
  noteLockTouch().catch(() => {});
}

export async function removeNoteEncryption(id, firstStep) {
  try {
    if (typeof firstStep === 'function') await firstStep();
    const answer = await trackActivity(tr('⟳ Removing encryption…'), () => noteDecrypt(id));
    const missing = Number(answer && answer.missing) || 0;
    toast(missing > 0 ? tr('The note is decrypted. {0} attachments were already missing before.', missing) : tr('✓ Encryption removed'));
    try {
      await reloadMeta();
    } catch {
      publish('meta');
    }
    publish('refresh');
    return true;
  } catch (error) {
    const raw = String(error && error.message !== undefined ? error.message : error);
    toast(raw.includes('encrypted; enter the password') ? tr('Open the note with its password first') : errText(error), 'err');
    return false;
  }
}
