// The inline PDF viewer in the real program: a vault made with orvik-cmd holds a note with a
// two-page PDF attachment; a click on its card shows the viewer under it, reading "1 of 2", with no
// policy violation in the page or in the program's output. A real drag with the highlighter over a
// word of the page marks it, and "Save to PDF" stores the marked file. The shots are kept as test
// artefacts.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { JOURNEY_MS, startDesktop } from './support/desktop.mjs';
import { launchIntoVault, runOrvikCmd } from './support/orvikCmd.mjs';
import { samplePdf } from './support/samplePdf.mjs';
import { spanCharBoxes } from '../support/pdfText.mjs';

const para = (...content) => ({ type: 'paragraph', content });

// A real click (WebDriver input) on the element a CSS selector (or an XPath) finds.
async function realClick(session, selector, using = 'css selector') {
  const found = await session.cmd('POST', '/element', { using, value: selector });
  await session.cmd('POST', '/actions', {
    actions: [{
      type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' },
      actions: [{ type: 'pointerMove', origin: found, x: 0, y: 0 }, { type: 'pointerDown', button: 0 }, { type: 'pointerUp', button: 0 }],
    }],
  });
  await session.cmd('DELETE', '/actions');
}

test('a PDF card opens the viewer under it: "1 of 2", no policy violation', { timeout: JOURNEY_MS }, async (t) => {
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
  await desktop.waitFor(() => [...document.querySelectorAll('.note-card-title-text')].some((el) => el.textContent === 'Survey'));
  await session.execute(() => [...document.querySelectorAll('.note-card-title-text')].find((el) => el.textContent === 'Survey').click());
  await desktop.waitFor(() => document.querySelector('.np-title')?.value === 'Survey' && document.querySelector('.att-pdf .attachment-card'));
  await session.execute(() => document.querySelector('.att-pdf .attachment-card').click());
  await desktop.waitFor(() => document.querySelector('.pdfi-pages')?.textContent === '1 of 2');
  // The viewer lays the text over the first page once its canvas is drawn, and the layer that
  // takes marks after that.
  await desktop.waitFor(() => {
    const page = document.querySelector('.pdfi .page[data-page-number="1"]');
    return page && page.querySelector('.canvasWrapper canvas') && /Harbour survey, page one/.test(page.querySelector('.textLayer')?.textContent || '')
      && page.querySelector('.annotationEditorLayer');
  });
  await desktop.screenshot('journey-pdf-inline');
  const state = await session.execute(() => ({
    status: document.querySelector('.pdfi-status').textContent,
    tools: [...document.querySelectorAll('.pdfi-tool')].map((b) => b.dataset.tool),
    violations: window.__violations,
  }));
  assert.equal(state.status, '');
  assert.deepEqual(state.tools, ['select', 'highlight', 'draw', 'text', 'erase', 'hand']);
  assert.deepEqual(state.violations, []);

  // The highlighter, dragged by the pointer from the start of "survey" to its end.
  await realClick(session, '.pdfi-tool[data-tool="highlight"]');
  await desktop.waitFor(() => document.querySelector('.pdfi-tool[data-tool="highlight"]').getAttribute('aria-pressed') === 'true');
  const { boxes: [first, last] } = await session.execute(spanCharBoxes, { source: 'survey', offsets: [0, 5] });
  const y = Math.round(first.y + first.h / 2);
  await session.cmd('POST', '/actions', {
    actions: [{
      type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' },
      actions: [
        { type: 'pointerMove', origin: 'viewport', x: Math.round(first.x + 1), y },
        { type: 'pointerDown', button: 0 },
        { type: 'pointerMove', origin: 'viewport', x: Math.round(last.x + last.w / 2), y, duration: 200 },
        { type: 'pointerMove', origin: 'viewport', x: Math.round(last.x + last.w - 1), y, duration: 100 },
        { type: 'pointerUp', button: 0 },
      ],
    }],
  });
  await session.cmd('DELETE', '/actions');
  await desktop.waitFor(() => document.querySelector('.pdfi .annotationEditorLayer .highlightEditor'));
  await desktop.waitFor(() => document.querySelector('.pdfi-status').textContent === 'Marks not saved yet');
  const windows = await desktop.shownWindows();
  await realClick(session, '//div[contains(@class, "pdfi-bar")]/button[text()="Save to PDF"]', 'xpath');
  await desktop.waitFor(() => document.querySelector('.pdfi-status').textContent === '✓ Saved into the PDF');
  // The pointer leaves the button, so its tooltip (a window of its own) is gone from the shot.
  await session.cmd('POST', '/actions', {
    actions: [{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' }, actions: [{ type: 'pointerMove', origin: 'viewport', x: 400, y: 600 }] }],
  });
  await session.cmd('DELETE', '/actions');
  await desktop.waitFor(() => !document.querySelector('.pdfi-bar button:hover'));
  await desktop.waitForOnlyWindows(windows);
  await desktop.screenshot('journey-pdf-inline-highlight');
  const saved = await session.execute(() => ({ line: document.querySelector('.att-pdf .att-line').textContent, violations: window.__violations }));
  assert.match(saved.line, /^PDF document · /);
  assert.deepEqual(saved.violations, []);
  assert.doesNotMatch(desktop.log(), /Content Security Policy|Refused to (load|execute|connect|create)/);
});
