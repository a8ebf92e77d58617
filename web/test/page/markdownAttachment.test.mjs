// The Markdown view under an attachment card in the preview program, in Chromium under the
// production policy: both modes keep typed text, the file's script never runs and its links are not
// followed, closing with unsaved changes asks first, and "Save" points the card to a new file.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { chromiumMissing, startPageHarness } from './support/browser.mjs';
import { openDemoNote } from './support/demoNote.mjs';

const skip = chromiumMissing() || false;
const harness = skip ? null : await startPageHarness();
const TITLE = 'Boiler service checklist';
const CARD = '.att-md .attachment-card';

async function openView(t) {
  const session = await openDemoNote(harness, t, TITLE);
  const { page } = session;
  await page.click(CARD);
  await page.waitForSelector('.mdi-body .note-content');
  return session;
}

test('Markdown card: both modes keep typed text; script inert, links not followed; Save points the card to a new file', { skip }, async (t) => {
  const session = await openView(t);
  const { page } = session;
  assert.equal(await page.textContent('.mdi-body h1'), 'Paper trading notes');
  assert.equal(await page.locator('.mdi-body table').count(), 1);
  assert.equal(await page.evaluate(() => window.__markdownScriptRan ?? false), false);
  assert.equal(await page.textContent('.mdi-bar .pdfi-status'), '');
  assert.equal(await page.locator('.mdi-bar button:text-is("Save")').isDisabled(), true);

  // A plain click on a link in the editable view opens nothing.
  const popups = [];
  page.context().on('page', (p) => popups.push(p.url()));
  await page.click('.mdi-body a:text-is("exchange reference")');
  await page.click('.mdi-body a:text-is("do not follow")', { modifiers: ['Control'] });
  // A link of the test's own outside the view, Ctrl-clicked after them, opens a page: pages open in
  // the order asked, so once it is there any page the view's links had opened would be too.
  await page.evaluate(() => document.body.append(Object.assign(document.createElement('a'), { id: 'control-link', href: '/control-page', textContent: 'control' })));
  const control = page.context().waitForEvent('page');
  await page.click('#control-link', { modifiers: ['Control'] });
  await (await control).close();
  assert.equal(popups.length, 1, 'only the control link opened a page');
  popups.length = 0;

  await page.click('.mdi-bar button[data-mode="src"]');
  const area = page.locator('.mdi-src');
  assert.match(await area.inputValue(), /\| Day \| Trades \| Result \|/);
  await area.press('Control+End');
  await area.type('\nTyped in Markdown mode.\n');
  assert.equal(await page.textContent('.mdi-bar .pdfi-status'), 'Unsaved changes');
  await page.click('.mdi-bar button[data-mode="rich"]');
  assert.match(await page.textContent('.mdi-body .note-content'), /Typed in Markdown mode\./);
  await page.click('.mdi-bar button[data-mode="src"]');
  assert.match(await page.locator('.mdi-src').inputValue(), /Typed in Markdown mode\./);
  await session.screenshot('markdown-attachment-source');

  const lineBefore = await page.textContent('.att-md .att-line');
  await page.click('.mdi-bar button:text-is("Save")');
  await page.waitForFunction(() => /✓ File saved/.test(document.querySelector('#toast')?.textContent || ''));
  assert.equal(await page.textContent('.mdi-bar .pdfi-status'), '');
  assert.notEqual(await page.textContent('.att-md .att-line'), lineBefore);
  // Saved: closing goes at once.
  await page.click('.mdi-close');
  assert.equal(await page.locator('.mdi').count(), 0);
  assert.equal(await page.evaluate(() => window.__markdownScriptRan ?? false), false);
});

test('closing with unsaved changes asks first', { skip }, async (t) => {
  const { page } = await openView(t);
  await page.click('.mdi-body .note-content p:has-text("Docs")');
  await page.keyboard.press('End');
  await page.keyboard.type(' edited');
  assert.equal(await page.textContent('.mdi-bar .pdfi-status'), 'Unsaved changes');
  await page.click('.mdi-close');
  await page.waitForSelector('.modal-title:text-is("Unsaved changes")');
  await page.click('.modal-actions button.secondary');
  assert.equal(await page.locator('.mdi').count(), 1);
  await page.click('.mdi-close');
  assert.match(await page.textContent('.modal-actions button[type=submit]'), /Close without saving/);
  await page.click('.modal-actions button[type=submit]');
  await page.waitForFunction(() => !document.querySelector('.mdi'));
});

// Italic runs of the note's own text (the view's editor sits inside the note's).
const noteItalics = (page) => page.evaluate(() => [...document.querySelectorAll('.np-editor-host em')].filter((em) => !em.closest('.att-panel')).length);
const barServesView = (page) => page.evaluate(() => document.querySelector('.editor-toolbar').classList.contains('md-doc'));

test('the note\'s formatting bar serves the view\'s editor while it has the focus, and the note\'s text again after', { skip }, async (t) => {
  const { page } = await openView(t);
  assert.equal(await barServesView(page), false);
  const italicsBefore = await noteItalics(page);
  await page.click('.mdi-body h1');
  await page.waitForFunction(() => document.querySelector('.editor-toolbar').classList.contains('md-doc'));
  await page.keyboard.press('Control+a');
  await page.click('.editor-toolbar .tb-italic');
  assert.equal(await page.textContent('.mdi-body h1 em'), 'Paper trading notes');
  assert.equal(await page.textContent('.mdi-bar .pdfi-status'), 'Unsaved changes');
  assert.equal(await noteItalics(page), italicsBefore, 'the note itself is unchanged');
  assert.equal(await barServesView(page), true);

  await page.click('.np-editor-host > .ProseMirror p >> nth=0');
  await page.waitForFunction(() => !document.querySelector('.editor-toolbar').classList.contains('md-doc'));
});

test('phone: the view fills the screen and holds the formatting bar while the formatted text shows; the bar goes back to its place', { skip }, async (t) => {
  const session = await openDemoNote(harness, t, TITLE, { viewport: { width: 400, height: 800 }, hasTouch: true });
  const { page } = session;
  await page.click(CARD);
  await page.waitForSelector('.mdi-body .note-content');
  const place = () => page.evaluate(() => {
    const bar = document.querySelector('.np-toolbar');
    return { inView: !!bar.closest('.mdi'), next: bar.nextElementSibling?.className || null };
  });
  assert.deepEqual(await place(), { inView: true, next: 'mdi-body' });
  const view = await page.locator('.att-panel.mdi').boundingBox();
  assert.deepEqual([view.x, view.y, view.width, view.height], [0, 0, 400, 800]);
  await session.screenshot('markdown-attachment-phone');

  await page.click('.mdi-bar button[data-mode="src"]');
  assert.deepEqual(await place(), { inView: false, next: 'np-scroll' });
  await page.click('.mdi-bar button[data-mode="rich"]');
  await page.waitForSelector('.mdi-body .note-content');
  assert.equal((await place()).inView, true);
  await page.click('.mdi-close');
  assert.equal(await page.locator('.mdi').count(), 0);
  assert.deepEqual(await place(), { inView: false, next: 'np-scroll' });
});
