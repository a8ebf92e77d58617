// Attachments and versions in the real program, on a vault made with orvik-cmd where the note was
// edited twice: Ctrl+Shift+I opens the GTK file chooser, answered with a PDF's path, and the PDF's
// card shows in the text while its bytes lie under blobs/; More actions → Versions… lists the
// earlier versions and Restore brings one back. A folder of documents dropped on the window (the
// shell's drop event with its path) asks how to import them and makes one note of all. The shots
// are kept as test artefacts.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { JOURNEY_MS, startDesktop } from './support/desktop.mjs';
import { launchIntoVault, orvikCmd } from './support/orvikCmd.mjs';

const para = (text) => ({ type: 'paragraph', content: [{ type: 'text', text }] });

function filesUnder(dir) {
  if (!fs.existsSync(dir)) return [];
  return fs.readdirSync(dir, { withFileTypes: true, recursive: true }).filter((e) => e.isFile()).map((e) => path.join(e.parentPath ?? e.path, e.name));
}

// A one-page PDF with a line of text, offsets computed as it is written.
function smallPdf() {
  const objects = [
    '<< /Type /Catalog /Pages 2 0 R >>',
    '<< /Type /Pages /Kids [3 0 R] /Count 1 >>',
    '<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>',
    null,
    '<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>',
  ];
  const stream = 'BT /F1 18 Tf 30 100 Td (Harbour survey) Tj ET';
  objects[3] = `<< /Length ${stream.length} >>\nstream\n${stream}\nendstream`;
  let out = '%PDF-1.4\n';
  const offsets = objects.map((body, i) => {
    const at = out.length;
    out += `${i + 1} 0 obj\n${body}\nendobj\n`;
    return at;
  });
  const xref = out.length;
  out += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n${offsets.map((o) => `${String(o).padStart(10, '0')} 00000 n \n`).join('')}`;
  out += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return Buffer.from(out, 'latin1');
}

test('Insert file through the GTK chooser puts the PDF card in the note; Versions… restores an earlier text', { timeout: JOURNEY_MS }, async (t) => {
  const desktop = await startDesktop(t);
  if (!desktop) return;
  const vault = path.join(desktop.home, 'Archive');
  fs.mkdirSync(vault, { recursive: true });
  const pdf = path.join(desktop.home, 'Survey report.pdf');
  fs.writeFileSync(pdf, smallPdf());
  const [, notebook] = await orvikCmd(desktop, [
    { cmd: 'vault_open', args: { path: vault } },
    { cmd: 'notebook_save', args: { notebook: { name: 'Harbour' } } },
  ]);
  const [, created] = await orvikCmd(desktop, [
    { cmd: 'vault_open', args: { path: vault } },
    { cmd: 'note_create', args: { notebook: notebook.id } },
  ]);
  const [, first] = await orvikCmd(desktop, [
    { cmd: 'vault_open', args: { path: vault } },
    { cmd: 'note_save', args: { note: { ...created, title: 'Survey', doc: { type: 'doc', content: [para('First draft of the survey')] } } } },
  ]);
  await orvikCmd(desktop, [
    { cmd: 'vault_open', args: { path: vault } },
    { cmd: 'note_save', args: { note: { ...created, ...first, title: 'Survey', doc: { type: 'doc', content: [para('Second draft of the survey')] } } } },
  ]);

  const session = await launchIntoVault(desktop, vault);
  await desktop.waitFor(() => [...document.querySelectorAll('.note-card-title-text')].some((el) => el.textContent === 'Survey'));
  await session.execute(() => [...document.querySelectorAll('.note-card-title-text')].find((el) => el.textContent === 'Survey').click());
  await desktop.waitFor(() => document.querySelector('.np-title')?.value === 'Survey' && document.querySelector('.np-status')?.textContent === 'All changes saved');
  await session.execute(() => document.querySelector('.note-content').focus());

  // The Insert file shortcut, pressed as keys.
  await session.cmd('POST', '/actions', {
    actions: [{ type: 'key', id: 'keys', actions: [
      { type: 'keyDown', value: '\uE009' }, { type: 'keyDown', value: '\uE008' }, { type: 'keyDown', value: 'I' },
      { type: 'keyUp', value: 'I' }, { type: 'keyUp', value: '\uE008' }, { type: 'keyUp', value: '\uE009' },
    ] }],
  });
  await desktop.answerDialog(pdf, { title: 'Insert file', screenshot: 'journey-insert-file-dialog' });
  await desktop.waitFor(() => document.querySelector('.attachment-card .att-name')?.textContent === 'Survey report.pdf');
  assert.equal(await session.execute(() => document.querySelector('.attachment-card .att-line').textContent), `PDF document · ${fs.statSync(pdf).size} B`);
  await desktop.waitFor(() => document.querySelector('.np-status').textContent === 'All changes saved', null);
  const bytes = fs.readFileSync(pdf);
  const stored = filesUnder(path.join(vault, 'blobs')).filter((file) => fs.readFileSync(file).equals(bytes));
  assert.equal(stored.length, 1, `the PDF lies under blobs/ once: ${filesUnder(path.join(vault, 'blobs')).join(', ')}`);
  await desktop.screenshot('journey-note-attachment');

  // More actions → Versions…
  await session.execute(() => document.querySelector('.np-more').click());
  await desktop.waitFor(() => [...document.querySelectorAll('.ctx-item')].some((el) => el.textContent.includes('Versions…')));
  await session.execute(() => [...document.querySelectorAll('.ctx-item')].find((el) => el.textContent.includes('Versions…')).click());
  await desktop.waitFor(() => document.querySelectorAll('.version-row').length >= 2);
  const rows = await session.execute(() => [...document.querySelectorAll('.version-row')].map((row) => row.querySelector('.version-snippet').textContent));
  const older = rows.findIndex((snippet) => snippet.includes('First draft'));
  assert.ok(older >= 0, `the first draft is listed: ${JSON.stringify(rows)}`);
  await desktop.screenshot('journey-note-versions');
  await session.execute((i) => document.querySelectorAll('.version-row .btn')[i].click(), older);
  await desktop.waitFor(() => document.querySelector('.modal-overlay:last-child .modal-title')?.textContent === 'Restore this version');
  await session.execute(() => document.querySelector('.modal-overlay:last-child button[type="submit"]').click());
  await desktop.waitFor(() => /First draft of the survey/.test(document.querySelector('.note-content')?.textContent || '') && !document.querySelector('.versions-list'));
  await desktop.screenshot('journey-note-version-restored');
  await desktop.exitProgram();
});

test('a folder dropped on the window: the folder dialog counts its documents, and one note holds them all', { timeout: JOURNEY_MS }, async (t) => {
  const desktop = await startDesktop(t);
  if (!desktop) return;
  const vault = path.join(desktop.home, 'Archive');
  fs.mkdirSync(vault, { recursive: true });
  const docs = path.join(desktop.home, 'Harbour docs');
  fs.mkdirSync(docs, { recursive: true });
  fs.writeFileSync(path.join(docs, 'moorings.md'), '# Moorings\n\n- Pier A: 12 berths\n- Pier B: 8 berths\n');
  fs.writeFileSync(path.join(docs, 'tides.txt'), 'High water 06:40 and 19:05.\n');
  await orvikCmd(desktop, [
    { cmd: 'vault_open', args: { path: vault } },
    { cmd: 'notebook_save', args: { notebook: { name: 'Harbour' } } },
  ]);

  const session = await launchIntoVault(desktop, vault);
  // The shell reports a drop from another program as this event with local paths (a real drag
  // cannot be scripted under Xvfb).
  await desktop.fireEvent('vessa://drag-drop', { paths: [docs] });
  await desktop.waitFor(() => document.querySelector('.modal-title')?.textContent === 'Import documents from “Harbour docs”');
  assert.equal(await session.execute(() => document.querySelector('.folder-import-count').textContent), '2 documents of supported formats');
  await desktop.screenshot('journey-import-folder-dialog');
  await session.execute(() => document.querySelector('.modal button[type="submit"]').click());
  await desktop.waitFor(() => document.querySelector('.np-title')?.value === 'Harbour docs'
    && /Pier B: 8 berths/.test(document.querySelector('.note-content')?.textContent || '')
    && /High water 06:40/.test(document.querySelector('.note-content')?.textContent || ''));
  await desktop.waitFor(() => document.querySelector('.np-status')?.textContent === 'All changes saved');
  await desktop.screenshot('journey-import-folder-note');
  await desktop.exitProgram();
});
