// The inline PDF viewer in the real program: a vault made with orvik-cmd holds a note with a
// two-page PDF attachment; a click on its card shows the viewer under it, reading "1 of 2", with no
// policy violation in the page or in the program's output. The shot is kept as a test artefact.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { startDesktop } from './support/desktop.mjs';
import { launchIntoVault, runOrvikCmd } from './support/orvikCmd.mjs';
import { samplePdf } from './support/samplePdf.mjs';

const para = (...content) => ({ type: 'paragraph', content });

test('a PDF card opens the viewer under it: "1 of 2", no policy violation', { timeout: 300000 }, async (t) => {
  const desktop = await startDesktop(t);
  if (!desktop) return;
  const vault = path.join(desktop.home, 'Archive');
  fs.mkdirSync(vault, { recursive: true });
  const bytes = samplePdf(['Harbour survey, page one', 'Harbour survey, page two']);
  const [, notebook, blob] = await runOrvikCmd(desktop, [
    { cmd: 'vault_open', args: { path: vault } },
    { cmd: 'notebook_save', args: { notebook: { name: 'Harbour' } } },
    { cmd: 'blob_put', args: { bytes: bytes.toString('base64'), mime: 'application/pdf', name: 'survey.pdf' } },
  ]);
  const [, created] = await runOrvikCmd(desktop, [
    { cmd: 'vault_open', args: { path: vault } },
    { cmd: 'note_create', args: { notebook: notebook.id } },
  ]);
  const attachment = { type: 'attachment', attrs: { blob: blob.sha256, name: 'survey.pdf', mime: 'application/pdf', size: bytes.length } };
  await runOrvikCmd(desktop, [
    { cmd: 'vault_open', args: { path: vault } },
    { cmd: 'note_save', args: { note: {
      ...created,
      title: 'Survey',
      doc: { type: 'doc', content: [para({ type: 'text', text: 'The survey: ' }), para(attachment)] },
      resources: [{ sha256: blob.sha256, mime: 'application/pdf', name: 'survey.pdf', size: bytes.length }],
    } } },
  ]);

  const session = await launchIntoVault(desktop, vault);
  await session.execute(() => {
    window.__violations = [];
    document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(`${e.effectiveDirective} ${e.blockedURI}`));
  });
  await desktop.waitFor(() => document.getElementById('sync-status')?.textContent !== '⟳ Syncing index');
  await desktop.waitFor(() => [...document.querySelectorAll('.note-card-title-text')].some((el) => el.textContent === 'Survey'));
  await session.execute(() => [...document.querySelectorAll('.note-card-title-text')].find((el) => el.textContent === 'Survey').click());
  await desktop.waitFor(() => document.querySelector('.np-title')?.value === 'Survey' && document.querySelector('.att-pdf .attachment-card'));
  await session.execute(() => document.querySelector('.att-pdf .attachment-card').click());
  await desktop.waitFor(() => document.querySelector('.pdfi-pages')?.textContent === '1 of 2');
  await desktop.waitFor(() => document.querySelector('.pdfi .page .canvasWrapper canvas'));
  await new Promise((resolve) => setTimeout(resolve, 1500));
  await desktop.screenshot('journey-pdf-inline');
  const state = await session.execute(() => ({
    status: document.querySelector('.pdfi-status').textContent,
    tools: [...document.querySelectorAll('.pdfi-tool')].map((b) => b.dataset.tool),
    violations: window.__violations,
  }));
  assert.equal(state.status, '');
  assert.deepEqual(state.tools, ['select', 'highlight', 'draw', 'text', 'erase', 'hand']);
  assert.deepEqual(state.violations, []);
  assert.doesNotMatch(desktop.log(), /Content Security Policy|Refused to (load|execute|connect|create)/);
});
