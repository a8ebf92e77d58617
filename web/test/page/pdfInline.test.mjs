// The inline PDF viewer in the preview program, in Chromium under the production policy: the demo
// invoice opened under its card, pen marks saved as a new attachment, colours kept between viewers,
// zoom limits, a read-only note, and closing during a save.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { chromiumMissing, startPageHarness } from './support/browser.mjs';
import { openDemoNote } from './support/demoNote.mjs';

const skip = chromiumMissing() || false;
const harness = skip ? null : await startPageHarness();
const TITLE = 'Boiler service checklist';
const CARD = '.att-pdf .attachment-card';

async function openNote(t) {
  const session = await openDemoNote(harness, t, TITLE);
  await session.page.waitForSelector(CARD);
  return session;
}

async function openInvoice(t) {
  const session = await openNote(t);
  const { page } = session;
  await page.click(CARD);
  await page.waitForFunction(() => /^1 of \d+$/.test(document.querySelector('.pdfi-pages')?.textContent || ''));
  await page.waitForSelector('.pdfi .page canvas, .pdfi .page .canvasWrapper');
  return session;
}

const status = (page) => page.textContent('.pdfi-status');
async function drawStroke(page) {
  await page.click('.pdfi-tool[data-tool="draw"]');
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
  await page.waitForFunction(() => document.querySelector('.pdfi-status').textContent === '✓ Saved into the PDF', null, { timeout: 20000 });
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
  const dot = await page.$eval('.pdfi-tool[data-tool="highlight"] .pdfi-dot', (el) => getComputedStyle(el).backgroundColor);
  assert.equal(dot, 'rgb(255, 203, 230)');

  await drawStroke(page);
  await page.waitForFunction(() => document.querySelector('.pdfi-status').textContent === 'Marks not saved yet');
  for (let i = 0; i < 12; i += 1) await page.click('.pdfi-bar button:text-is("−")');
  await page.waitForTimeout(100);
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
