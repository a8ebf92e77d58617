// Evernote export files (ENEX) into the open vault. Each file becomes a notebook named after it;
// the back end's ENEX reader reads the file and stores the attachments, this module turns each
// note's ENML body into a note document, matches tags and notebooks by name, skips notes already in
// the archive and hands the finished notes back in batches.
//
// Exports:
//   runEnexImport(onDone)               the interactive import (file choice, progress dialog,
//                                       toast, remarks dialog); onDone(reports) after a finished one
//   importEnexFiles(paths, onProgress)  -> per-file reports {path, notebook, notebookId, notes,
//                                       resources, warnings: [{title, warning}], noteIds, skipped};
//                                       onProgress({file, fileIndex, files, pos, total, notes})
//   importEnexFromMenu()                what the native menu's "menu-import-enex" runs: the import,
//                                       then the metadata reloaded and `refresh` published
//   buildNote(converter, enexNote, notebookId, tagIds) -> {note, warnings}
//   enexNoteKey(title, created, updated) -> the duplicate key, or null without a time
//   baseName(path)                      the notebook name a file gives
//
// Remarks are kept in English (they are stored in the note) and translated when shown.
import { chooseEnexFiles, enexClose, enexCommit, enexNext, enexOpen, notebookSave, notebooksList, searchNotes, tagSave, tagsList } from '../core/api.js';
import { publish, reloadMeta } from '../core/appContext.js';
import { plural, tr, trKey, trMessage } from '../core/i18n.js';
import { errText, fmtCount, h, progressDialog, toast } from '../core/uiHelpers.js';
import { attachmentHtml, docPlainText, enmlConverter, flattenDeepNesting, tidyDocJson } from './enmlConverter.js';

const BATCH_NOTES = 25;
const SEARCH_PAGE = 500;
const MAX_REMARKS_SHOWN = 200;
const MEGABYTE = 1048576;
const NESTING_LIMIT = 30;

const REMARKS = {
  noAttachment: trKey('en-media {0} ({1}): the ENEX has no attachment with this md5'),
  flattened: trKey('Deeply nested content was flattened and the text no longer matches the original'),
  notSaved: trKey('The note could not be saved: {0}'),
};

const fill = (text, ...args) => text.replace(/\{(\d+)\}/g, (whole, i) => (Number(i) < args.length ? String(args[Number(i)]) : whole));
const errorMessage = (error) => (typeof error === 'string' ? error : error && error.message != null ? String(error.message) : String(error));

export function baseName(path) {
  const name = String(path ?? '').split(/[\\/]/).pop().replace(/\.enex$/i, '').trim();
  return name || 'Evernote';
}

export function enexNoteKey(title, created, updated) {
  const time = created != null ? created : updated;
  if (time == null) return null;
  return `${title || tr('Untitled')}\u0000${time}`;
}

// "YYYYMMDDTHHMMSSZ" as UTC milliseconds; anything else is no date.
function subjectDate(text) {
  const m = /^(\d{4})(\d{2})(\d{2})T(\d{2})(\d{2})(\d{2})Z$/.exec(typeof text === 'string' ? text.trim() : '');
  if (!m) return null;
  const [year, month, day, hours, minutes, seconds] = m.slice(1).map(Number);
  if (month < 1 || month > 12 || day < 1 || day > 31 || hours > 23 || minutes > 59 || seconds > 59) return null;
  return Date.UTC(year, month - 1, day, hours, minutes, seconds);
}

const mediaRecordOf = (resource) => ({
  kind: String(resource.mime || '').toLowerCase().startsWith('image/') ? 'image' : 'file',
  blob: resource.sha256 || null,
  name: resource.name ?? null,
  mime: resource.mime ?? null,
  size: resource.size ?? null,
});

const withoutSourceUrl = (resource) => {
  const { sourceUrl, ...rest } = resource;
  void sourceUrl;
  return rest;
};

export function buildNote(converter, enex, notebookId, tagIds) {
  const resources = Array.isArray(enex.resources) ? enex.resources : [];
  // The first resource of each MD5 stands for it; a later one with the same MD5 is never referred to.
  const media = new Map();
  const standing = new Map();
  resources.forEach((resource, index) => {
    const md5 = String(resource.md5 || '').toLowerCase();
    if (!md5 || media.has(md5)) return;
    media.set(md5, mediaRecordOf(resource));
    standing.set(md5, index);
  });

  const { html, stats } = converter.convertEnml(enex.enml || '', { media });
  const doc = tidyDocJson(converter.htmlToJSON(html));
  const warnings = [...(enex.warnings || []).map(String), ...stats.warnings];

  const missing = [];
  const referred = [];
  for (const md5 of stats.referencedMd5) {
    if (media.has(md5)) {
      referred.push(standing.get(md5));
      continue;
    }
    const mime = stats.unknownMedia.get(md5) ?? 'application/octet-stream';
    warnings.push(fill(REMARKS.noAttachment, md5, mime));
    missing.push({
      sha256: null, md5: /^[0-9a-f]{32}$/.test(md5) ? md5 : null, mime, name: null, size: null,
      width: null, height: null, missing: true, ocr: null,
    });
  }
  const referredSet = new Set(referred);
  const unreferred = resources.map((_, i) => i).filter((i) => !referredSet.has(i));

  if (!Array.isArray(doc.content)) doc.content = [];
  for (const index of unreferred) {
    const extra = tidyDocJson(converter.htmlToJSON(`<p>${attachmentHtml(mediaRecordOf(resources[index]), {})}</p>`));
    doc.content.push(...(extra.content || []));
  }
  if (!doc.content.length) doc.content.push({ type: 'paragraph', attrs: { textAlign: null } });

  const before = docPlainText(doc);
  flattenDeepNesting(doc, NESTING_LIMIT);
  if (docPlainText(doc) !== before) warnings.push(REMARKS.flattened);

  const attrs = enex.attrs || {};
  const now = Date.now();
  const created = enex.created ?? enex.updated ?? now;
  const updated = Math.max(enex.updated ?? enex.created ?? created, created);
  const note = {
    title: enex.title || tr('Untitled'),
    notebook: notebookId,
    tags: [...new Set(tagIds || [])],
    created,
    updated,
    deletedAt: null,
    source: { url: attrs['source-url'] ?? null, application: attrs['source-application'] ?? null, kind: 'evernote' },
    doc,
    resources: [...referred, ...unreferred].map((i) => withoutSourceUrl(resources[i])).concat(missing),
    evernote: { contentClass: attrs['content-class'] ?? null, subjectDate: subjectDate(attrs['subject-date']), importWarnings: warnings },
  };
  return { note, warnings };
}

// Reports that hold remarks, by how many notes had them (a note can have several remarks).
const notesWithRemarks = new WeakMap();

async function tagLookup() {
  const tags = (await tagsList()) || [];
  const ordered = [...tags].sort((a, b) => (a.parent ? 1 : 0) - (b.parent ? 1 : 0) || (String(a.id) < String(b.id) ? -1 : String(a.id) > String(b.id) ? 1 : 0));
  const byName = new Map();
  for (const tag of ordered) {
    const key = String(tag.name ?? '').trim().toLowerCase();
    if (!byName.has(key)) byName.set(key, tag.id);
  }
  return byName;
}

async function existingNoteKeys(name, notebookId) {
  const counts = new Map();
  const query = /["*\\]/.test(name) ? '' : `notebook:"${name}"`;
  for (let offset = 0; ; offset += SEARCH_PAGE) {
    const page = (await searchNotes(query, 'created', false, offset, SEARCH_PAGE)) || {};
    const items = page.items || [];
    for (const item of items) {
      if (item.notebook !== notebookId || item.deletedAt != null) continue;
      const key = enexNoteKey(item.title, item.created, null);
      if (key != null) counts.set(key, (counts.get(key) || 0) + 1);
    }
    if (items.length < SEARCH_PAGE || offset + SEARCH_PAGE >= (page.total ?? 0)) break;
  }
  return counts;
}

async function commitNotes(notes, report, remarked) {
  const written = (answer) => {
    report.noteIds.push(...((answer && answer.ids) || []));
    report.notes += (answer && answer.written) || 0;
  };
  try {
    written(await enexCommit(notes));
  } catch (error) {
    if (!/recursion limit|too deeply nested/i.test(errorMessage(error))) throw error;
    // A note too deep for the back end fails the whole batch: the others still go in, one by one.
    for (const note of notes) {
      try {
        written(await enexCommit([note]));
      } catch (single) {
        report.warnings.push({ title: note.title, warning: fill(REMARKS.notSaved, errorMessage(single)) });
        remarked.add(note);
      }
    }
  }
}

export async function importEnexFiles(paths, onProgress) {
  const progress = (report) => {
    if (onProgress) onProgress(report);
  };
  const notebooks = new Map();
  for (const nb of (await notebooksList()) || []) {
    const key = String(nb.name ?? '').toLowerCase();
    if (!notebooks.has(key)) notebooks.set(key, nb.id);
  }
  const tags = await tagLookup();
  const reports = [];

  for (let fileIndex = 0; fileIndex < paths.length; fileIndex++) {
    const path = paths[fileIndex];
    const name = baseName(path);
    const file = name;
    const report = { path, notebook: name, notebookId: null, notes: 0, resources: 0, warnings: [], noteIds: [], skipped: 0 };
    const remarked = new Set();
    try {
      // The file is opened before its notebook is made, so a file that cannot be read leaves none.
      const opened = await enexOpen(path);
      let notebookId = notebooks.get(name.toLowerCase());
      if (notebookId == null) {
        const saved = await notebookSave({ id: '', name, stack: null });
        notebookId = saved.id;
        notebooks.set(name.toLowerCase(), notebookId);
      }
      report.notebookId = notebookId;
      const existing = await existingNoteKeys(name, notebookId);
      progress({ file, fileIndex, files: paths.length, pos: 0, total: opened && opened.total != null ? opened.total : 0, notes: 0 });

      for (;;) {
        const batch = (await enexNext(BATCH_NOTES, notebookId)) || {};
        const built = [];
        for (const enex of batch.notes || []) {
          const key = enexNoteKey(enex.title, enex.created, enex.updated);
          if (key != null && (existing.get(key) || 0) > 0) {
            existing.set(key, existing.get(key) - 1);
            report.skipped++;
            continue;
          }
          const tagIds = [];
          for (const tagName of enex.tags || []) {
            const trimmed = String(tagName ?? '').trim();
            if (!trimmed) continue;
            let id = tags.get(trimmed.toLowerCase());
            if (id == null) {
              const now = Date.now();
              const saved = await tagSave({ id: '', name: trimmed, parent: null, synonyms: [], created: now, updated: now });
              id = saved.id;
              tags.set(trimmed.toLowerCase(), id);
            }
            tagIds.push(id);
          }
          const { note, warnings } = buildNote(enmlConverter, enex, notebookId, tagIds);
          for (const warning of warnings) report.warnings.push({ title: note.title, warning });
          if (warnings.length) remarked.add(note);
          report.resources += note.resources.length;
          built.push(note);
        }
        if (built.length) await commitNotes(built, report, remarked);
        progress({ file, fileIndex, files: paths.length, pos: batch.pos ?? 0, total: batch.total ?? 0, notes: report.notes });
        if (batch.done) break;
      }
    } finally {
      await enexClose().catch(() => {});
    }
    notesWithRemarks.set(report, remarked.size);
    reports.push(report);
  }
  return reports;
}

function progressLine(p) {
  const which = p.files > 1 ? tr('file {0} of {1}, ', p.fileIndex + 1, p.files) : '';
  return tr('{0}{1}: {2} {3}, {4} of {5} MB', which, p.file, fmtCount(p.notes), plural(p.notes, 'note', 'notes'),
    ((p.pos || 0) / MEGABYTE).toFixed(1), ((p.total || 0) / MEGABYTE).toFixed(1));
}

function showRemarks(reports) {
  const rows = [];
  let noted = 0;
  for (const report of reports) {
    noted += notesWithRemarks.get(report) || 0;
    for (const { title, warning } of report.warnings) {
      if (rows.length >= MAX_REMARKS_SHOWN) break;
      rows.push(h('div', { class: 'import-warning' },
        h('b', null, `${report.notebook} / ${title || tr('Untitled')}`),
        h('div', null, trMessage(warning))));
    }
  }
  const close = () => overlay.remove();
  const ok = h('button', { type: 'button', class: 'btn', onclick: close }, tr('OK'));
  const modal = h('div', { class: 'modal enc-modal', role: 'dialog', 'aria-modal': 'true' },
    h('div', { class: 'modal-title' }, tr('Imported with remarks')),
    h('div', { class: 'modal-text' }, tr('{0} {1} came in with something missing. The notes are there; this is what could not be carried over.',
      fmtCount(noted), plural(noted, 'note', 'notes'))),
    h('div', { class: 'import-warnings' }, ...rows),
    h('div', { class: 'modal-actions' }, ok));
  const overlay = h('div', { class: 'modal-overlay' }, modal);
  overlay.addEventListener('mousedown', (e) => {
    if (e.target === overlay) close();
  });
  document.body.append(overlay);
  ok.focus();
}

export async function runEnexImport(onDone) {
  const body = document.body;
  body.dataset.busy = 'import';
  let dialog = null;
  try {
    let paths;
    try {
      paths = await chooseEnexFiles();
    } catch (error) {
      toast(errText(error), 'err');
      return;
    }
    if (!paths || !paths.length) return;
    dialog = progressDialog(tr('Importing from Evernote'));
    const shown = dialog;
    const reports = await importEnexFiles(paths, (p) => shown.set(p.pos || 0, p.total || 0, null, progressLine(p)));
    dialog.close();
    dialog = null;

    for (const report of reports) {
      for (const { title, warning } of report.warnings) console.warn(`[enex] ${report.notebook} / ${title}: ${warning}`);
    }
    const written = reports.reduce((sum, r) => sum + r.notes, 0);
    const skipped = reports.reduce((sum, r) => sum + r.skipped, 0);
    let text = tr('✓ {0} {1} imported into {2}', fmtCount(written), plural(written, 'note', 'notes'), reports.map((r) => r.notebook).join(', '));
    if (skipped) text += ` ${tr('{0} notes were already in the archive and were skipped', fmtCount(skipped))}`;
    toast(text);
    if (onDone) onDone(reports);
    if (reports.some((r) => r.warnings.length)) showRemarks(reports);
  } catch (error) {
    toast(errText(error), 'err');
  } finally {
    if (dialog) dialog.close();
    delete body.dataset.busy;
  }
}

export function importEnexFromMenu() {
  return runEnexImport(() => {
    reloadMeta().catch((error) => console.warn('[enex] reloading the library after the import:', errText(error)));
    publish('refresh');
  });
}
