// Whole folders of documents into notes. The menu's folder import asks for a folder and hands it
// to the note list as a `files` request; the note list, meeting folders among the paths of such a
// request, asks this dialog whether to make one note of all the documents or one note per file.
//
// Exports:
//   chooseImportFolder()              the menu's folder import (`menu-import-folder`)
//   folderImportDialog(paths) -> null when no path is a folder (the caller treats them as files),
//                                else {mode: "one" | "each", files, title}; a cancelled dialog
//                                answers mode "one" with no files
import * as api from '../core/api.js';
import { publish } from '../core/appContext.js';
import { plural, tr } from '../core/i18n.js';
import { errText, fmtCount, h, openModal, toast } from '../core/uiHelpers.js';

export async function chooseImportFolder() {
  try {
    const folder = await api.chooseFolder(tr('Choose a folder with documents'));
    if (folder) publish('files', [folder]);
  } catch (error) {
    toast(errText(error), 'err');
  }
}

const folderName = (path) => String(path).replace(/[/\\]+$/, '').split(/[/\\]/).pop() || String(path);

function countLine(scan) {
  const n = (scan.files || []).length;
  if (!n) return tr('No documents of supported formats here');
  return tr('{0} {1} of supported formats', fmtCount(n), plural(n, 'document', 'documents'));
}

function hintLine(scan) {
  const parts = [];
  const skipped = (scan.skipped || []).length;
  if (skipped) parts.push(tr('{0} other files are left out', fmtCount(skipped)));
  if (scan.capped) parts.push(tr('Only the first {0} files are taken', fmtCount(2000)));
  return parts.join('. ');
}

export async function folderImportDialog(paths) {
  if (!api.inShell) return null;
  const list = (paths || []).filter(Boolean);
  let scan = await api.folderScan(list, false);
  const folders = (scan && scan.folders) || [];
  if (!folders.length) return null;
  const title = folders.map(folderName).join(', ');

  return new Promise((resolve) => {
    const count = h('div', { class: 'folder-import-count' }, countLine(scan));
    const hint = h('div', { class: 'folder-import-hint' }, hintLine(scan));
    const choice = (value, label, line, checked) => h('label', { class: 'folder-import-choice' },
      h('input', { type: 'radio', name: 'folder-mode', class: 'export-kind', value, checked: checked || null }),
      h('span', null, label, h('small', null, line)));
    const one = choice('one', tr('All files in one note'), tr('One note named after the folder; the documents go one after another.'), true);
    const each = choice('each', tr('Each file in a separate note'), tr('A new note per document, named after the file.'), false);
    const importButton = h('button', { type: 'submit', class: 'btn' }, tr('Import'));
    const body = [count, hint, one, each];
    let finish = () => {};
    const refresh = () => {
      count.textContent = countLine(scan);
      hint.textContent = hintLine(scan);
      importButton.disabled = !(scan.files || []).length;
    };
    if (scan.subdirs > 0) {
      const deep = h('input', { type: 'checkbox', class: 'folder-import-deep' });
      let shallow = scan;
      let deepScan = null;
      deep.addEventListener('change', async () => {
        if (!deep.checked) {
          scan = shallow;
          refresh();
          return;
        }
        if (deepScan) {
          scan = deepScan;
          refresh();
          return;
        }
        count.textContent = tr('Reading…');
        importButton.disabled = true;
        try {
          deepScan = await api.folderScan(list, true);
          scan = deepScan;
        } catch {
          deep.checked = false;
        }
        refresh();
      });
      body.push(h('label', { class: 'folder-import-choice' }, deep, h('span', null, tr('Include subfolders'))));
    }
    const cancelButton = h('button', { type: 'button', class: 'btn secondary', onclick: () => finish({ mode: 'one', files: [], title }) }, tr('Cancel'));
    const dialog = openModal({
      tag: 'form',
      title: tr('Import documents from “{0}”', title),
      body,
      actions: [cancelButton, importButton],
      cancel: () => finish({ mode: 'one', files: [], title }),
      onSubmit: () => {
        if (importButton.disabled) return;
        const mode = dialog.modal.querySelector('input[name="folder-mode"]:checked')?.value === 'each' ? 'each' : 'one';
        finish({ mode, files: [...(scan.files || [])], title });
      },
    });
    let done = false;
    finish = (answer) => {
      if (done) return;
      done = true;
      dialog.close();
      resolve(answer);
    };
    refresh();
    importButton.focus();
  });
}
