// The dialogs beside the note pane in Chromium under the production policy: Versions… from More
// actions (preview), the summary dialog inserting at the top as one undo step (preview) and its
// failure path with a provider that lacks a key (fake shell), and the folder import dialog.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { chromiumMissing, startPageHarness } from './support/browser.mjs';

const skip = chromiumMissing() || false;
const harness = skip ? null : await startPageHarness({ fixtures: { noteDialogs: 'fixtures/noteDialogs.js' } });

const LONG = 'The harbour survey found three damaged piers and a silted channel. Repairs start in May and dredging follows in June. '
  + 'The budget holds if the steel arrives on time, otherwise the second pier waits until autumn.';
const para = (text) => ({ type: 'paragraph', content: [{ type: 'text', text }] });

async function openNote(t, options = {}) {
  const session = await harness.open(t, { path: '/fixtures/noteDialogs/', ...options });
  const { page } = session;
  await page.evaluate(() => window.notePage.ready);
  await page.evaluate((list) => window.notePage.seed(list), [{ id: 'n1', title: 'Harbour', doc: { type: 'doc', content: [para(LONG)] }, updated: Date.UTC(2026, 5, 1) }]);
  await page.click('nav button[data-id="n1"]');
  await page.waitForFunction(() => window.notePage.pane.state.settled);
  return { session, page };
}

test('preview: Versions… lists the earlier versions and Restore brings one back', { skip }, async (t) => {
  const { page, session } = await openNote(t);
  await page.click('.np-more');
  await page.click('.ctx-item:has-text("Versions…")');
  await page.waitForSelector('.version-row');
  assert.equal(await page.locator('.version-row').count(), 3);
  assert.equal(await page.textContent('.modal-title'), 'Versions of this note');
  assert.match(await page.textContent('.version-row'), /Harbour[\s\S]*1\.8 KB/);
  await session.screenshot('note-versions-preview');
  await page.locator('.version-row .btn').first().click();
  await page.waitForSelector('.modal-title:has-text("Restore this version")');
  await page.click('.modal-overlay:last-child button[type="submit"]');
  await page.waitForFunction(() => document.querySelector('.toast')?.textContent === '✓ Version restored');
  assert.equal(await page.locator('.versions-list').count(), 0);
  assert.equal(await page.inputValue('.np-title'), 'Harbour');
});

test('preview: the summary goes in at the top of the note and one undo takes it out', { skip }, async (t) => {
  const { page } = await openNote(t);
  await page.evaluate(() => window.noteDialogs.summary());
  await page.waitForSelector('.summary-dialog button:has-text("Insert into the note"):not([disabled])');
  assert.match(await page.textContent('.summary-body'), /harbour survey found three damaged piers/);
  assert.equal(await page.locator('.summary-body ul li strong').count() > 0, true);
  await page.click('.summary-dialog button:has-text("Insert into the note")');
  await page.waitForFunction(() => /Summary added at the top/.test(document.querySelector('.toast')?.textContent || ''));
  const first = await page.evaluate(() => {
    const p = document.querySelector('.note-content').firstElementChild;
    return [p.tagName, p.textContent, p.querySelector('strong')?.textContent];
  });
  assert.deepEqual(first, ['P', 'Summary', 'Summary']);
  await page.keyboard.press('Control+z');
  await page.waitForFunction((text) => document.querySelector('.note-content').textContent === text, LONG);
});

test('fake shell: a refused summary with a provider that needs a key says so and offers the AI settings', { skip }, async (t) => {
  const { page } = await openNote(t, { shell: { answers: {} } });
  await page.evaluate(() => {
    window.notePage.override('ai_summarize', () => Promise.reject('Command ai_summarize not found'));
    window.notePage.override('ai_config_get', () => ({ provider: 'groq', providers: [{ key: 'groq', label: 'Groq' }], needsKey: true, hasKey: false, sendText: true }));
    window.noteDialogs.summary();
  });
  await page.waitForSelector('.summary-dialog button:has-text("Open AI settings")');
  assert.match(await page.textContent('.summary-body'), /Command ai_summarize not found[\s\S]*Summary needs an AI service with your key\./);
  assert.match(await page.textContent('.summary-hint'), /Add the key in Settings → AI/);
  assert.equal(await page.locator('.summary-dialog button:has-text("Insert into the note")').count(), 0);
  assert.equal(await page.locator('.summary-dialog button:has-text("Copy")').count(), 0);
});

test('fake shell: the folder import dialog counts the documents, looks into subfolders on request and answers the choice', { skip }, async (t) => {
  const { page } = await openNote(t, { shell: { answers: {} } });
  await page.evaluate(() => {
    window.notePage.override('folder_scan', ({ deep }) => (deep
      ? { folders: ['/home/u/Docs'], files: ['/home/u/Docs/a.md', '/home/u/Docs/sub/b.docx', '/home/u/Docs/sub/c.rtf'], skipped: ['/home/u/Docs/x.bin'], subdirs: 1, capped: false }
      : { folders: ['/home/u/Docs'], files: ['/home/u/Docs/a.md'], skipped: ['/home/u/Docs/x.bin', '/home/u/Docs/y.exe'], subdirs: 1, capped: true }));
    window.__answer = window.noteDialogs.folderImport(['/home/u/Docs']);
  });
  await page.waitForSelector('.modal-title:has-text("Import documents from “Docs”")');
  assert.equal(await page.textContent('.folder-import-count'), '1 document of supported formats');
  assert.equal(await page.textContent('.folder-import-hint'), '2 other files are left out. Only the first 2,000 files are taken');
  await page.check('.folder-import-deep');
  await page.waitForFunction(() => document.querySelector('.folder-import-count').textContent === '3 documents of supported formats');
  await page.check('input[name="folder-mode"][value="each"]');
  await page.click('.modal button[type="submit"]');
  assert.deepEqual(await page.evaluate(() => window.__answer), { mode: 'each', files: ['/home/u/Docs/a.md', '/home/u/Docs/sub/b.docx', '/home/u/Docs/sub/c.rtf'], title: 'Docs' });
  await page.evaluate(() => {
    window.notePage.override('folder_scan', () => ({ folders: [], files: [], skipped: [], subdirs: 0, capped: false }));
  });
  assert.equal(await page.evaluate(() => window.noteDialogs.folderImport(['/home/u/a.pdf'])), null);
});
