// The per-notebook download mode: full notes or titles only on this device. Asks before a
// notebook of a vault outside ORVIK Sync drops its downloaded notes.
//
// Exports: notebookSyncMode(notebookId, name, mode)   notebookId "*" is the default for all
import { syncNotebookModeSet } from '../core/api.js';
import { publish, reloadMeta, uiState } from '../core/appContext.js';
import { tr } from '../core/i18n.js';
import { confirmDialog, errText, fmtCount, toast } from '../core/uiHelpers.js';

export async function notebookSyncMode(notebookId, name, mode) {
  const osync = !!uiState.syncModes?.osync;
  if (mode === 'catalog' && !osync) {
    const first = notebookId === '*'
      ? tr('Notebooks without their own setting keep only titles and summaries here.')
      : `${tr('Notebook ')}"${name}"${tr(' keeps only titles and summaries here.')}`;
    const ok = await confirmDialog(tr('Titles only on this device'), [
      first, tr('Downloaded notes without unsent edits are removed from this device. Nothing is deleted on the server.'),
    ], tr('Keep titles only'));
    if (!ok) return;
  }
  try {
    const answer = await syncNotebookModeSet(notebookId, mode);
    await reloadMeta();
    publish('refresh');
    if (osync && mode === 'catalog') {
      toast(`${tr('✓ Notebook ')}"${name}"${tr(' keeps titles only on this device. Its notes leave this device once your device with the whole vault has them.')}`);
    } else if (mode === 'full') {
      toast(tr('✓ Notes are downloading in the background'));
    } else {
      const kept = Number(answer?.kept) || 0;
      toast(tr('✓ {0} notes removed from this device{1}', fmtCount(Number(answer?.removed) || 0),
        kept ? tr(', {0} kept until their edits reach the server', fmtCount(kept)) : ''));
    }
  } catch (e) {
    toast(errText(e), 'err');
  }
}
