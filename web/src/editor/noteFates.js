// What the note pane does when its open note stops being there: a note of an encrypted notebook
// that is gone, closed or in error opens again (which shows its locked view); a note open from Trash
// that was emptied or deleted for good closes; an action that failed because its note is gone
// closes the pane and says so in the user's words instead of the file system's.
//
// Exports: installNoteFates(pane)   adds pane.recheckSecure(), pane.closeIfGone() -> closed,
//                                    pane.actionFailed(id, error); pane: {state, commands, open, close}
import { publish, uiState } from '../core/appContext.js';
import { isSecureNote } from '../core/blobContext.js';
import { tr } from '../core/i18n.js';
import { errText, toast } from '../core/uiHelpers.js';

export function installNoteFates(pane) {
  // An open note of an encrypted notebook that is gone, closed or in error is opened again, which
  // shows its locked view; a frozen pane does this once the hold ends.
  pane.recheckSecure = () => {
    const run = () => {
      const current = pane.state.note;
      if (!current || !isSecureNote(current)) return;
      const nb = (uiState.secure || []).find((entry) => entry.id === current.notebook);
      if (!nb || !nb.open || nb.error) pane.open(current.id);
    };
    if (pane.state.held) pane.state.waitList.push(run);
    else run();
  };

  // Whether the note is gone from this device: its read answers that the note is not here (the
  // back end's answer for a note folder that no longer holds it). Any other answer, or a failing
  // read for another reason, counts as still there.
  const noteGone = async (id) => {
    try {
      await pane.commands.noteGet(id);
      return false;
    } catch (error) {
      return String(error && error.message !== undefined ? error.message : error).includes('note is not on this device');
    }
  };

  // A note open from Trash vanishes with Empty Trash or a permanent delete (here, or by another
  // device): the pane closes instead of offering actions on a note that no longer exists.
  pane.closeIfGone = async () => {
    const current = pane.state.note;
    if (!current || !current.deletedAt || pane.state.dirty || pane.state.saving) return false;
    if (!(await noteGone(current.id)) || pane.state.note !== current) return false;
    pane.close();
    return true;
  };

  // The failure of an action on the open note: when the note itself is gone, the pane closes and
  // says so in the user's words instead of the file system's.
  pane.actionFailed = async (id, error) => {
    if (await noteGone(id)) {
      if (pane.state.note && pane.state.note.id === id) pane.close();
      toast(tr('This note no longer exists'), 'err');
      publish('refresh');
      return;
    }
    toast(errText(error), 'err');
  };
}
