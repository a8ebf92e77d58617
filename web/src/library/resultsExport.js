// Export results: every note of the search in force as Markdown, in one file or as one file each
// in a ZIP. Notes are read one at a time under a progress dialog whose Stop ends without writing.
// Locked notes, notes shown unlocked and notes of encrypted notebooks are skipped and counted, so
// that no decrypted text leaves in bulk.
//
// Exports:
//   exportResults(list)                 asks the form, reads, writes and saves; list: the note list
//   zipEntryNames(titles) -> names       the ZIP's entry names, repeats numbered " (2)", " (3)"
//   joinMarkdown(texts)                  the single file: the notes joined by a "---" line
import { noteGet, searchIds } from '../core/api.js';
import { uiState } from '../core/appContext.js';
import { tr } from '../core/i18n.js';
import { choiceDialog, errText, progressDialog, toast } from '../core/uiHelpers.js';
import { exportFileName, metaLine, noteMarkdown, saveExport, zipStored } from '../export/noteExport.js';
import { currentSecureView } from '../locks/secureViews.js';

export function zipEntryNames(titles) {
  const used = new Set();
  return titles.map((title) => {
    const first = exportFileName(title, 'md');
    const stem = first.slice(0, -3);
    let name = first;
    for (let n = 2; used.has(name.toLowerCase()); n += 1) name = `${stem} (${n}).md`;
    used.add(name.toLowerCase());
    return name;
  });
}

export function joinMarkdown(texts) {
  return texts.map((text) => text.replace(/\n+$/, '')).join('\n\n---\n\n') + '\n';
}

const heldBack = (note) => !note || typeof note !== 'object' || !!note.locked || !!note.lockedView || !!note.lockKind;

async function readNotes(ids) {
  let stopped = false;
  const progress = progressDialog(tr('Export results'), () => {
    stopped = true;
  });
  const notes = [];
  let skipped = 0;
  try {
    for (let i = 0; i < ids.length; i += 1) {
      progress.set(i, ids.length);
      if (stopped) return null;
      let note = null;
      try {
        note = await noteGet(ids[i]);
      } catch {
        note = null;
      }
      if (stopped) return null;
      if (heldBack(note)) skipped += 1;
      else notes.push(note);
    }
  } finally {
    progress.close();
  }
  return { notes, skipped };
}

export async function exportResults(list) {
  if (!list || !(list.total > 0) || currentSecureView()) return;
  const choice = await choiceDialog(tr('Export results'), [tr('{0} notes of this search', list.total)], [
    { label: tr('One Markdown file'), enabled: true },
    { label: tr('Markdown files in a ZIP'), enabled: true },
  ]);
  if (choice < 0) return;
  try {
    const ids = await searchIds(list.view(), uiState.sort, uiState.desc);
    const read = await readNotes(Array.isArray(ids) ? ids : []);
    if (!read) return;
    const { notes, skipped } = read;
    const after = skipped ? ` ${tr('{0} skipped: locked or unreadable', skipped)}` : '';
    if (!notes.length) {
      toast(tr('Nothing to export') + after, 'err');
      return;
    }
    const texts = notes.map((note) => noteMarkdown(note, metaLine(note)));
    const base = tr('Search results');
    if (choice === 0) {
      await saveExport(exportFileName(base, 'md'), new Blob([joinMarkdown(texts)], { type: 'text/markdown' }), 'md', after);
    } else {
      const names = zipEntryNames(notes.map((note) => note.title));
      const zip = zipStored(names.map((name, i) => ({ name, data: texts[i] })), 'application/zip');
      await saveExport(exportFileName(base, 'zip'), zip, 'zip', after);
    }
  } catch (error) {
    toast(tr('Export failed: {0}', errText(error)), 'err');
  }
}
