// A note's earlier versions, kept on this device: the list of them and Restore.
//
// Exports: openVersionsDialog(id, onRestored, commands) — onRestored(note) receives the restored
// note; commands {noteHistory, noteRestoreVersion} replace the wrappers (tests)
import * as api from '../core/api.js';
import { tr } from '../core/i18n.js';
import { confirmDialog, errText, fmtDateTime, fmtSize, h, openModal, toast } from '../core/uiHelpers.js';

export function openVersionsDialog(id, onRestored, commands = {}) {
  const history = commands.noteHistory || api.noteHistory;
  const restore = commands.noteRestoreVersion || api.noteRestoreVersion;
  const list = h('div', { class: 'versions-list' }, tr('Reading the history…'));
  const close = h('button', { type: 'button', class: 'btn secondary', onclick: () => dialog.close() }, tr('Close'));
  const dialog = openModal({
    title: tr('Versions of this note'),
    body: [h('div', { class: 'modal-text' }, tr('Every edit leaves the previous text here. The history is kept on this device only.')), list],
    actions: [close],
    cancel: () => dialog.close(),
  });
  dialog.modal.classList.add('versions-dialog');

  async function restoreEntry(entry, button) {
    const when = fmtDateTime(entry.at);
    const ok = await confirmDialog(tr('Restore this version'), [
      tr('The note goes back to the text of {0}.', when),
      tr('The current text is not lost: it becomes the newest version in this list.'),
    ], tr('Restore'));
    if (!ok) return;
    button.disabled = true;
    try {
      const note = await restore(id, entry.at);
      dialog.close();
      if (onRestored) onRestored(note);
      toast(tr('✓ Version restored'));
    } catch (error) {
      button.disabled = false;
      toast(errText(error), 'err');
    }
  }

  history(id).then((entries) => {
    if (!Array.isArray(entries) || !entries.length) {
      list.replaceChildren(tr('No earlier versions: the note has not been edited on this device.'));
      return;
    }
    list.replaceChildren(...entries.map((entry) => {
      const button = h('button', { type: 'button', class: 'btn' }, tr('Restore'));
      button.addEventListener('click', () => restoreEntry(entry, button));
      return h('div', { class: 'version-row' },
        h('div', { class: 'version-when' }, fmtDateTime(entry.at)),
        h('div', { class: 'version-title' }, entry.title || tr('Untitled')),
        h('div', { class: 'version-snippet' }, entry.snippet || ''),
        h('div', { class: 'version-size' }, fmtSize(Number(entry.size) || 0)),
        button);
    }));
  }, (error) => {
    list.replaceChildren(errText(error));
  });
  return dialog;
}
