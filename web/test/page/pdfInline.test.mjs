// The inline PDF viewer in the preview program, in Chromium under the production policy: the demo
// invoice opened under its card, pen marks saved as a new attachment, colours kept between viewers,
// zoom limits, a read-only note, closing during a save, the highlighter's own text selection and
// highlighting a selection (desktop and phone), the eraser, text notes, the hand, and the old file
// kept in the note's resources (on the note pane's fixture page, where the stored note is readable).
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { chromiumMissing, startPageHarness } from './support/browser.mjs';
import { openDemoNote } from './support/demoNote.mjs';
import { spanCharBoxes } from '../support/pdfText.mjs';

const skip = chromiumMissing() || false;
const harness = skip ? null : await startPageHarness({ fixtures: { pdfNotePane: 'fixtures/notePane.js' } });
const TITLE = 'Boiler service checklist';
const CARD = '.att-pdf .attachment-card';

async function openNote(t) {
  const session = await openDemoNote(harness, t, TITLE);
  await session.page.waitForSelector(CARD);
  return session;
}

// Until the first page's text layer holds text.
const textShown = (page) => page.waitForFunction(() => [...document.querySelectorAll('.pdfi .page .textLayer span')].some((s) => s.firstChild?.nodeType === 3));

async function openInvoice(t) {
  const session = await openNote(t);
  const { page } = session;
  await page.click(CARD);
  await page.waitForFunction(() => /^1 of \d+$/.test(document.querySelector('.pdfi-pages')?.textContent || ''));
  await page.waitForSelector('.pdfi .page canvas, .pdfi .page .canvasWrapper');
  await textShown(page);
  return session;
}

const status = (page) => page.textContent('.pdfi-status');
async function drawStroke(page) {
  await page.click('.pdfi-tool[data-tool="draw"]');
  await page.waitForSelector('.pdfi .annotationEditorLayer.inkEditing');
  const box = await page.locator('.pdfi .page').first().boundingBox();
  await page.mouse.move(box.x + 100, box.y + 100);
  await page.mouse.down();
  await page.mouse.move(box.x + 160, box.y + 130, { steps: 6 });
  await page.mouse.move(box.x + 220, box.y + 110, { steps: 6 });
  await page.mouse.up();
}

test('a PDF card opens the viewer; pen marks are saved as a new attachment the card then points to', { skip }, async (t) => {
  const session = await openInvoice(t);
  const { page } = session;
  assert.equal(await status(page), '');
  assert.equal(await page.isVisible('.pdfi-palette'), true);
  assert.equal(await page.getAttribute('.pdfi-tool[data-tool="select"]', 'aria-pressed'), 'true');
  const saveButton = page.locator('.pdfi-bar button:text-is("Save to PDF")');
  const lineBefore = await page.textContent('.att-pdf .att-line');
  await session.screenshot('pdf-inline-open');
  assert.equal(await saveButton.isDisabled(), true);

  await drawStroke(page);
  await page.waitForFunction(() => document.querySelector('.pdfi-status').textContent === 'Marks not saved yet');
  assert.equal(await page.getAttribute('.pdfi-tool[data-tool="draw"]', 'aria-pressed'), 'true');
  await session.screenshot('pdf-inline-marks');
  // Saving while the pen is active returns to select first.
  await saveButton.click();
  await page.waitForFunction(() => document.querySelector('.pdfi-status').textContent === '✓ Saved into the PDF');
  assert.equal(await page.getAttribute('.pdfi-tool[data-tool="select"]', 'aria-pressed'), 'true');
  // The card now names a new blob; both files are in the note's resources after the save.
  await page.click('.np-save');
  await page.waitForFunction(() => document.querySelector('.np-status')?.textContent === 'All changes saved');
  // The card shows the new file: the same kind, the size of the file with the marks in it.
  const lineAfter = await page.textContent('.att-pdf .att-line');
  assert.match(lineAfter, /^PDF document · /);
  assert.notEqual(lineAfter, lineBefore);
});

test('colours outlive the viewer; zoom stops at 0.3; closing during a save saves nothing', { skip }, async (t) => {
  const { page } = await openInvoice(t);
  await page.click('.pdfi-tool[data-tool="highlight"]');
  await page.click('.pdfi-tool[data-tool="highlight"]');
  await page.click('.pdfi-colors .pdfi-swatch[data-color="#FFCBE6"]');
  assert.equal(await page.evaluate(() => localStorage.getItem('t4vlen.pdf.hl')), '#FFCBE6');
  await page.click('.pdfi-bar button:text-is("Close")');
  assert.equal(await page.locator('.pdfi').count(), 0);
  await page.click(CARD);
  await page.waitForFunction(() => /^1 of \d+$/.test(document.querySelector('.pdfi-pages')?.textContent || ''));
  await textShown(page);
  const dot = await page.$eval('.pdfi-tool[data-tool="highlight"] .pdfi-dot', (el) => getComputedStyle(el).backgroundColor);
  assert.equal(dot, 'rgb(255, 203, 230)');

  await drawStroke(page);
  await page.waitForFunction(() => document.querySelector('.pdfi-status').textContent === 'Marks not saved yet');
  // Each step sets the scale at once (the pages are drawn later).
  for (let i = 0; i < 12; i += 1) await page.click('.pdfi-bar button:text-is("−")');
  const scale = await page.evaluate(() => Number(getComputedStyle(document.querySelector('.pdfViewer')).getPropertyValue('--scale-factor')));
  // The viewer's scale factor counts CSS pixels per PDF point (96 / 72 at scale 1).
  assert.ok(Math.abs(scale - 0.3 * 96 / 72) < 0.01, `scale ${scale}`);

  // Close right after the save starts (the pen is active, so the save first waits for select).
  await page.evaluate(() => {
    const buttons = [...document.querySelectorAll('.pdfi-bar button')];
    buttons.find((b) => b.textContent === 'Save to PDF').click();
    buttons.find((b) => b.textContent === 'Close').click();
  });
  await page.waitForFunction(() => /The PDF was closed; nothing was saved/.test(document.querySelector('#toast')?.textContent || ''));
});

test('a read-only note shows no palette and no "Save to PDF"; zoom still works', { skip }, async (t) => {
  const session = await openNote(t);
  const { page } = session;
  await page.click('.np-more');
  await page.click('.ctx-menu .ctx-item:has(.ctx-label:text-is("View only"))');
  await page.click(CARD);
  await page.waitForFunction(() => /^1 of \d+$/.test(document.querySelector('.pdfi-pages')?.textContent || ''));
  await page.waitForSelector('.pdfi .page canvas');
  await session.screenshot('pdf-inline-read-only');
  assert.equal(await page.locator('.pdfi-palette').count(), 0);
  assert.equal(await page.locator('.pdfi-bar button:text-is("Save to PDF")').count(), 0);
  const scale = () => page.evaluate(() => Number(getComputedStyle(document.querySelector('.pdfViewer')).getPropertyValue('--scale-factor')));
  const first = await scale();
  await page.click('.pdfi-bar button:text-is("+")');
  await page.waitForFunction((s) => Number(getComputedStyle(document.querySelector('.pdfViewer')).getPropertyValue('--scale-factor')) > s, first);
});

// Selects characters [from, to) of that span as a user's selection would be.
const selectChars = (page, min, from, to) => page.evaluate(([least, a, b]) => {
  const span = [...document.querySelectorAll('.pdfi .page .textLayer span')]
    .find((s) => s.firstChild && s.firstChild.nodeType === 3 && s.firstChild.data.trim().length >= least);
  document.getSelection().setBaseAndExtent(span.firstChild, a, span.firstChild, b);
  return span.firstChild.data.slice(a, b);
}, [min, from, to]);

const marks = (page, kind) => page.locator(`.pdfi .annotationEditorLayer .${kind}`).count();
const pressed = (page, tool) => page.getAttribute(`.pdfi-tool[data-tool="${tool}"]`, 'aria-pressed');

test('highlighter: a drag selects from the character under the press to the one under the pointer and marks it; the eraser removes the mark', { skip }, async (t) => {
  const session = await openInvoice(t);
  const { page } = session;
  await page.click('.pdfi-tool[data-tool="highlight"]');
  assert.equal(await pressed(page, 'highlight'), 'true');
  const span = await page.evaluate(spanCharBoxes, { source: '.{10,}', offsets: [2, 7] });
  const [a, b] = span.boxes;
  // Left of the third character's middle, then right of the eighth's: characters 2 to 7.
  await page.mouse.move(a.x + a.w * 0.3, a.y + a.h / 2);
  await page.mouse.down();
  await page.mouse.move(b.x + b.w * 0.5, b.y + b.h / 2, { steps: 4 });
  await page.mouse.move(b.x + b.w * 0.7, b.y + b.h / 2, { steps: 2 });
  assert.equal(await page.evaluate(() => document.getSelection().toString()), span.text.slice(span.at + 2, span.at + 8));
  await page.mouse.up();
  await page.waitForSelector('.pdfi .annotationEditorLayer .highlightEditor');
  assert.equal(await marks(page, 'highlightEditor'), 1);
  await page.waitForFunction(() => document.querySelector('.pdfi-status').textContent === 'Marks not saved yet');
  await session.screenshot('pdf-inline-highlight');

  await page.click('.pdfi-tool[data-tool="erase"]');
  const mark = await page.locator('.pdfi .highlightEditor').boundingBox();
  await page.mouse.move(mark.x - 20, mark.y + mark.height / 2);
  await page.mouse.down();
  await page.mouse.move(mark.x + mark.width / 2, mark.y + mark.height / 2, { steps: 4 });
  await page.mouse.up();
  await page.waitForFunction(() => !document.querySelector('.pdfi .highlightEditor'));
  assert.equal(await page.locator('.pdfi-bar button:text-is("Save to PDF")').isDisabled(), false);
});

test('desktop: text already selected on the page is highlighted at once by the Highlight button', { skip }, async (t) => {
  const { page } = await openInvoice(t);
  const chosen = await selectChars(page, 6, 0, 5);
  assert.ok(chosen.trim().length > 0);
  await page.click('.pdfi-tool[data-tool="highlight"]');
  await page.waitForSelector('.pdfi .annotationEditorLayer .highlightEditor');
  assert.equal(await pressed(page, 'highlight'), 'true');
  assert.equal(await page.evaluate(() => document.getSelection().isCollapsed), true);
});

test('phone: Highlight marks the selection made before, even when the tap dropped it, then returns to select', { skip }, async (t) => {
  const session = await openDemoNote(harness, t, TITLE, { viewport: { width: 400, height: 800 }, hasTouch: true });
  const { page } = session;
  await page.click(CARD);
  await page.waitForFunction(() => /^1 of \d+$/.test(document.querySelector('.pdfi-pages')?.textContent || ''));
  await textShown(page);
  assert.equal(await page.getAttribute('.pdfi-tool[data-tool="highlight"]', 'title'), 'Highlighter: select text on the page, then tap here');

  await page.tap('.pdfi-tool[data-tool="highlight"]');
  await page.waitForFunction(() => /Press and hold a word, move the handles, then tap Highlight/.test(document.querySelector('#toast')?.textContent || ''));
  assert.equal(await pressed(page, 'select'), 'true');

  await selectChars(page, 6, 0, 4);
  await page.waitForFunction(() => /Tap Highlight to mark the selected text/.test(document.querySelector('#toast')?.textContent || ''));
  await page.evaluate(() => document.getSelection().removeAllRanges());
  await page.tap('.pdfi-tool[data-tool="highlight"]');
  await page.waitForSelector('.pdfi .annotationEditorLayer .highlightEditor');
  await page.waitForFunction(() => document.querySelector('.pdfi-tool[data-tool="select"]').getAttribute('aria-pressed') === 'true');
  assert.equal(await pressed(page, 'highlight'), 'false');
  await page.waitForFunction(() => document.querySelector('.pdfi-status').textContent === 'Marks not saved yet');
  await session.screenshot('pdf-inline-phone-highlight');
});

// The note pane's fixture page with one note holding the demo estimate PDF as an attachment.
async function openFixturePdf(t) {
  const session = await harness.open(t, { path: '/fixtures/pdfNotePane/' });
  const { page } = session;
  await page.evaluate(() => window.notePage.ready);
  const sha = await page.evaluate(async () => {
    const bytes = new Uint8Array(await (await fetch('/preview/estimate-en.pdf')).arrayBuffer());
    let binary = '';
    for (const b of bytes) binary += String.fromCharCode(b);
    const stored = await window.notePage.previewInvoke('blob_put', { bytes: btoa(binary), mime: 'application/pdf', name: 'estimate.pdf', note: 'p1' });
    await window.notePage.seed([{
      id: 'p1',
      title: 'Estimate',
      resources: [{ sha256: stored.sha256, md5: '', mime: 'application/pdf', name: 'estimate.pdf', size: bytes.length, width: null, height: null, missing: false, ocr: null }],
      doc: { type: 'doc', content: [
        { type: 'paragraph', content: [{ type: 'text', text: 'The estimate:' }] },
        { type: 'paragraph', content: [{ type: 'attachment', attrs: { blob: stored.sha256, name: 'estimate.pdf', mime: 'application/pdf', size: bytes.length } }] },
      ] },
    }]);
    return stored.sha256;
  });
  await page.click('nav button[data-id="p1"]');
  await page.waitForFunction(() => document.querySelector('.np-status')?.textContent === 'All changes saved' && window.notePage.pane.state.settled);
  await page.click('.attachment-card');
  await page.waitForFunction(() => /^1 of \d+$/.test(document.querySelector('.pdfi-pages')?.textContent || ''));
  await textShown(page);
  return { session, page, sha };
}

// The text tool, once the page takes notes (the viewer switches modes asynchronously).
async function textTool(page) {
  await page.click('.pdfi-tool[data-tool="text"]');
  await page.waitForSelector('.pdfi .annotationEditorLayer.freetextEditing:not(.disabled)');
}

// The view drawn at 1.5 times right after it opened: the page is then fitted to the width again,
// and that refit must neither drop the new, still empty note nor move it from the pointer.
test('a text note on a view drawn at 1.5 times lands at the pointer and keeps its text', { skip }, async (t) => {
  const { page } = await openFixturePdf(t);
  await page.evaluate(() => {
    document.querySelector('.pdfi-box').style.zoom = '1.5';
  });
  await textTool(page);
  const zoomed = await page.locator('.pdfi .page').first().boundingBox();
  await page.mouse.click(zoomed.x + 480, zoomed.y + 70);
  await page.waitForFunction(() => document.activeElement?.matches('.pdfi .freeTextEditor .internal'));
  await page.keyboard.type('Second');
  const second = await page.locator('.pdfi .freeTextEditor', { hasText: 'Second' }).boundingBox();
  assert.ok(Math.abs(second.x - (zoomed.x + 480)) < 40 && Math.abs(second.y - (zoomed.y + 70)) < 40, `note at ${second.x},${second.y}; click at ${zoomed.x + 480},${zoomed.y + 70}`);
  await page.click('.pdfi-tool[data-tool="select"]');
  await page.waitForFunction(() => document.querySelector('.pdfi-status').textContent === 'Marks not saved yet');
  assert.equal(await page.locator('.pdfi .freeTextEditor').count(), 1);
  assert.match(await page.textContent('.pdfi .freeTextEditor'), /Second/);
});

test('text notes land where clicked, the hand moves the page, and a save keeps the old file in resources', { skip }, async (t) => {
  const { session, page, sha } = await openFixturePdf(t);

  await textTool(page);
  const box = await page.locator('.pdfi .page').first().boundingBox();
  await page.mouse.click(box.x + 120, box.y + 160);
  await page.waitForSelector('.pdfi .freeTextEditor .internal');
  // PDF.js gives the new note's box the focus a moment after drawing it; typing waits for the caret.
  await page.waitForFunction(() => document.activeElement?.matches('.pdfi .freeTextEditor .internal'));
  await page.keyboard.type('Paid in full');
  const note = await page.locator('.pdfi .freeTextEditor', { hasText: 'Paid in full' }).boundingBox();
  assert.ok(Math.abs(note.x - (box.x + 120)) < 30 && Math.abs(note.y - (box.y + 160)) < 30, `note at ${note.x},${note.y}; click at ${box.x + 120},${box.y + 160}`);
  await page.click('.pdfi-tool[data-tool="select"]');
  assert.match(await page.textContent('.pdfi .freeTextEditor'), /Paid in full/);
  await page.waitForFunction(() => document.querySelector('.pdfi-status').textContent === 'Marks not saved yet');

  // The hand: the page follows the pointer.
  for (let i = 0; i < 3; i += 1) await page.click('.pdfi-bar button:text-is("+")');
  await page.click('.pdfi-tool[data-tool="hand"]');
  const scroll = await page.locator('.pdfi-scroll').boundingBox();
  const at = () => page.evaluate(() => {
    const s = document.querySelector('.pdfi-scroll');
    return { left: s.scrollLeft, top: s.scrollTop };
  });
  const before = await at();
  // The pane shows only the viewer's top: the drag stays there.
  await page.mouse.move(scroll.x + scroll.width / 2, scroll.y + 150);
  await page.mouse.down();
  await page.mouse.move(scroll.x + scroll.width / 2 - 60, scroll.y + 60, { steps: 5 });
  await page.mouse.up();
  const after = await at();
  assert.deepEqual([Math.round(after.left - before.left), Math.round(after.top - before.top)], [60, 90]);
  assert.equal(await page.locator('.pdfi .freeTextEditor').count(), 1, 'the hand adds nothing');

  await page.click('.pdfi-bar button:text-is("Save to PDF")');
  await page.waitForFunction(() => document.querySelector('.pdfi-status').textContent === '✓ Saved into the PDF');
  await page.evaluate(() => window.notePage.pane.flush());
  const stored = await page.evaluate(() => window.notePage.previewInvoke('note_get', { id: 'p1' }));
  const card = stored.doc.content[1].content[0].attrs;
  assert.notEqual(card.blob, sha);
  assert.equal(card.name, 'estimate.pdf');
  assert.deepEqual(stored.resources.map((r) => [r.sha256, r.mime, r.name]), [[sha, 'application/pdf', 'estimate.pdf'], [card.blob, 'application/pdf', 'estimate.pdf']]);
  await session.screenshot('pdf-inline-text-notes');
});
