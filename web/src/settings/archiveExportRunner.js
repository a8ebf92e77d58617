// The export of the whole archive to a folder of Markdown files: the folder chooser, the
// confirmation, a progress window fed by `export-progress`, then the summary line and either the
// success toast or the notice of what is missing from the archive.
//
// Exports:
//   runArchiveExport(withFiles, busy, done)   withFiles: attachments copied beside the notes;
//                                              busy(true) while it runs and busy(false) after, in
//                                              every case; done(summary line) after a success.
//                                              A press while an export runs starts nothing.
//   exportSummaryLine(summary)                 the summary line of an export's answer
//   exportGapLines(summary)                    the notice's lines, empty when nothing is missing
import { archiveExport, chooseFolder, onExportProgress } from '../core/api.js';
import { tr } from '../core/i18n.js';
import { confirmDialog, errText, fmtCount, fmtSize, noticeDialog, progressDialog, toast } from '../core/uiHelpers.js';

// One export at a time for the whole page: the settings button and the menu item share it.
let running = false;

const count = (value) => Number(value) || 0;

export function exportSummaryLine(summary) {
  const s = summary || {};
  let line = tr('{0} notes in {1} notebooks, ', fmtCount(count(s.notes)), fmtCount(count(s.notebooks)))
    + tr('{0} attachments, {1} written', fmtCount(count(s.files)), fmtSize(count(s.bytes)));
  if (count(s.encrypted) > 0) line += tr(', {0} encrypted notes in encrypted form', fmtCount(count(s.encrypted)));
  if (count(s.secureNotebooks) > 0) line += tr(', {0} encrypted notebooks in encrypted form', fmtCount(count(s.secureNotebooks)));
  return line;
}

// The gaps in the order the user reads them: what is missing first, then what is kept sealed.
export function exportGapLines(summary) {
  const s = summary || {};
  const missing = count(s.filesMissing);
  const failed = count(s.errors);
  const unreadable = count(s.secureUnreadable);
  if (missing === 0 && failed === 0 && unreadable === 0) return [];
  const lines = [];
  if (missing > 0) lines.push(tr('{0} attachments are not on this device yet, so they are not in the archive.', fmtCount(missing)));
  if (failed > 0) lines.push(tr('{0} notes could not be read and are not in the archive.', fmtCount(failed)));
  if (count(s.encrypted) > 0) {
    lines.push(tr('{0} encrypted notes are saved in the encrypted folder in their encrypted form.', fmtCount(count(s.encrypted))));
  }
  if (unreadable > 0) {
    lines.push(tr('{0} files of encrypted notebooks could not be read and are not in the archive.', fmtCount(unreadable)));
  }
  if (count(s.secureNotebooks) > 0) {
    lines.push(tr('{0} encrypted notebooks are saved in the secure folder in their encrypted form. They open in ORVIK Archive with their passwords.',
      fmtCount(count(s.secureNotebooks))));
  }
  return lines;
}

export async function runArchiveExport(withFiles, busy, done) {
  if (running) return;
  // Taken before the first await, so a second press during the folder chooser starts nothing too.
  running = true;
  try {
    let dir;
    try {
      dir = await chooseFolder(tr('Choose an empty folder for the archive'));
    } catch (error) {
      toast(errText(error), 'err');
      return;
    }
    if (!dir) return;
    const copying = withFiles
      ? tr(' Attachments are copied to _files next to them.')
      : tr(' Attachments are not copied; the links to them stay.');
    const agreed = await confirmDialog(tr('Export the whole archive'), [
      tr('Folder: {0}', dir),
      tr('Every note becomes a Markdown file inside a folder named after its notebook.{0}', copying),
      tr('Files already there with the same name are overwritten.'),
    ], tr('Export'));
    if (!agreed) return;
    await exportInto(dir, Boolean(withFiles), busy, done);
  } finally {
    running = false;
  }
}

async function exportInto(dir, withFiles, busy, done) {
  busy?.(true);
  const progress = progressDialog(tr('Writing the archive'));
  progress.set(0, 0, '', '');
  let stopListening = null;
  let closed = false;
  const listening = onExportProgress((p) => {
    if (!closed) progress.set(count(p && p.done), count(p && p.total));
  }).then((stop) => { stopListening = stop; }, () => {});
  try {
    const summary = await archiveExport(dir, withFiles);
    done?.(exportSummaryLine(summary));
    const gaps = exportGapLines(summary);
    closed = true;
    progress.close();
    // Not awaited: the export is over once the notice shows, whenever it is closed.
    if (gaps.length) noticeDialog(tr('Archive exported with gaps'), gaps, tr('OK'));
    else toast(tr('✓ Archive exported'));
  } catch (error) {
    toast(errText(error), 'err');
  } finally {
    closed = true;
    progress.close();
    await listening;
    if (typeof stopListening === 'function') stopListening();
    busy?.(false);
  }
}
