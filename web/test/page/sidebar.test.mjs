// The sidebar in Chromium under the production policy, mounted by the layout under the fake shell:
// rows and counts, the filter, closed sections, favorites (missing, removal, reorder by drag),
// saved-search deletes, menus, note drops, and the organising dialogs it opens.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { chromiumMissing, startPageHarness } from './support/browser.mjs';

const skip = chromiumMissing() || false;
const harness = skip ? null : await startPageHarness({ fixtures: { sidebarProbe: 'fixtures/sidebarProbe.js' } });

const tag = (id, name, parent = null, count = 1) => ({ id, name, parent, count, synonyms: [] });
const NOTEBOOKS = [
  { id: 'n1', name: 'Bills', stack: 'Home', count: 3 },
  { id: 'n2', name: 'Garden', stack: 'Home', count: 4 },
  { id: 'n3', name: 'Work', stack: '', count: 7 },
  { id: 'n4', name: 'Empty', stack: '', count: 0 },
];
const TAGS = [tag('t1', 'travel', null, 5), tag('t2', 'italy', 't1', 9), tag('t3', 'rome', 't2', 2), tag('t4', 'self', 't4'), tag('t5', 'food', null, 1)];
const SEARCHES = [{ id: 's1', name: 'Acme', query: 'acme' }];
const FAVORITES = [
  { id: 'f1', kind: 'notebook', ref: 'n3', title: 'Work' },
  { id: 'f2', kind: 'notebook', ref: 'gone', title: 'Old', missing: true },
  { id: 'f3', kind: 'search', ref: 's1', title: 'Acme' },
];
// The layout mounts the note list, which asks for its first page (and again after a refresh).
const META = { notebooks_list: NOTEBOOKS, tags_list: TAGS, searches_list: SEARCHES, favorites_list: FAVORITES, sync_notebook_modes: null,
  search: { total: 0, items: [] } };

async function open(t, { answers = {}, errors, localStorage } = {}) {
  const session = await harness.open(t, {
    path: '/fixtures/sidebarProbe/',
    shell: { answers: { ...META, ...answers }, errors },
    localStorage,
    viewport: { width: 1200, height: 900 },
  });
  await session.page.waitForSelector('#app[data-ready="yes"]');
  return session;
}

const rowTexts = (page) => page.$$eval('.sidebar-list .vrow', (els) =>
  els.sort((a, b) => a.offsetTop - b.offsetTop).map((el) => (el.classList.contains('side-rule') ? '--' : el.querySelector('.label')?.textContent ?? '')));
const row = (page, label) => page.locator('.sidebar-list .vrow:not(.fav-item)', { has: page.locator(`.label:text-is("${label}")`) });
const fav = (page, label) => page.locator('.sidebar-list .fav-item', { has: page.locator(`.label:text-is("${label}")`) });
const callsOf = async (shell, cmd) => (await shell.calls()).filter((c) => c.cmd === cmd).map((c) => c.args);
const toastText = (page) => page.evaluate(() => document.getElementById('toast')?.textContent ?? null);
const menuLabels = (page) => page.$$eval('.ctx-menu .ctx-item', (els) => els.map((el) => el.textContent + (el.classList.contains('disabled') ? ' (off)' : '')));
async function menu(page, label) {
  await (typeof label === 'string' ? row(page, label) : label).click({ button: 'right' });
  return menuLabels(page);
}
async function answerPrompt(page, value) {
  const field = page.locator('.modal-overlay .modal input.field');
  await field.fill(value);
  await page.locator('.modal-overlay .modal button[type="submit"]').click();
}

test('rows: stacks with counts, sections and their stored closing, the filter and tag loops', { skip }, async (t) => {
  const session = await open(t);
  const { page } = session;
  assert.deepEqual(await rowTexts(page), [
    'All notes', 'Favorites  3', 'Work', 'Notebook', 'Acme', 'Notebooks  4', 'Empty', 'Home', 'Work',
    'Tags  5', 'food', 'self', 'travel', 'Saved searches  1', 'Acme', 'Trash',
  ]);
  assert.equal(await row(page, 'Home').locator('.count').textContent(), '7');
  await row(page, 'Home').locator('.caret').click();
  assert.deepEqual((await rowTexts(page)).slice(7, 10), ['Home', 'Bills', 'Garden']);

  await page.click('.side-section:has(.label:text-is("Notebooks  4"))');
  await page.click('.side-section:has(.label:text-is("Tags  5"))');
  assert.equal(await page.evaluate(() => localStorage.getItem('t4vlen.sidebar.closed')), '["notebooks","tags"]');
  assert.deepEqual(await rowTexts(page), ['All notes', 'Favorites  3', 'Work', 'Notebook', 'Acme', 'Notebooks  4', 'Tags  5', 'Saved searches  1', 'Acme', 'Trash']);

  await page.fill('.sidebar-filter', 'gard');
  assert.deepEqual(await rowTexts(page), ['All notes', 'Favorites  3', 'Work', 'Notebook', 'Acme', 'Notebooks  4', 'Home', 'Garden', 'Tags  5', 'Saved searches  1', 'Acme', 'Trash']);
  await page.fill('.sidebar-filter', 'rome');
  assert.deepEqual((await rowTexts(page)).slice(6, 10), ['Tags  5', 'travel', 'italy', 'rome']);
  await page.fill('.sidebar-filter', 'self');
  assert.deepEqual((await rowTexts(page)).slice(6, 8), ['Tags  5', 'self']);

  await page.reload();
  await page.waitForSelector('#app[data-ready="yes"]');
  assert.deepEqual((await rowTexts(page)).slice(5, 7), ['Notebooks  4', 'Tags  5']);
  await page.evaluate(() => localStorage.setItem('t4vlen.sidebar.closed', '{"not":"a list"}'));
  await page.reload();
  await page.waitForSelector('#app[data-ready="yes"]');
  assert.equal((await rowTexts(page)).length, 16);
});

test('choosing rows publishes the query; active marks follow it; a missing favorite does nothing', { skip }, async (t) => {
  const { page } = await open(t);
  await page.evaluate(() => window.probe.heard());
  await row(page, 'Home').click();
  await fav(page, 'Notebook').click();
  await page.locator('.fav-item:has(.label:text-is("Acme"))').click();
  await row(page, 'Trash').click();
  assert.deepEqual(await page.evaluate(() => window.probe.heard()), ['query stack:Home', 'query acme', 'query trash:true']);
  assert.deepEqual(await page.$$eval('.sidebar-list .active .label', (els) => els.map((e) => e.textContent)), ['Trash']);
  assert.equal(await fav(page, 'Notebook').locator('.fav-missing').textContent(), 'missing');
  assert.deepEqual(await page.$$eval('.sidebar-top > .side-actions button', (els) => els.map((e) => e.textContent.trim())),
    ['New note', 'Import folder', 'Duplicates', 'Auto tags']);
  await page.click('.side-actions button[title="New note"]');
  assert.deepEqual(await page.evaluate(() => window.probe.heard()), ['newNote']);
  await page.evaluate(() => window.probe.publish('tagCleanup', 't2'));
  await page.waitForSelector('.cleanup-overlay .cleanup-row.selected');
  assert.equal(await page.textContent('.cleanup-row.selected .cleanup-name'), 'italy');
  assert.equal(await fav(page, 'Notebook').locator('.fav-missing').getAttribute('title'), 'This notebook is gone from the vault');
});

test('favorites: Remove, removal of the last one, and reorder by dragging onto either half of a row', { skip }, async (t) => {
  const session = await open(t);
  const { page, shell } = session;
  await shell.answer('favorite_remove', null);
  await shell.answer('favorites_list', FAVORITES.filter((f) => f.id !== 'f2'));
  await fav(page, 'Notebook').locator('button.side-action').click();
  await page.waitForFunction(() => !document.querySelector('.fav-item.missing'));
  assert.deepEqual(await callsOf(shell, 'favorite_remove'), [{ id: 'f2' }]);

  await shell.answer('favorites_reorder', null);
  const favRow = (label) => page.locator('.fav-item', { has: page.locator(`.label:text-is("${label}")`) });
  const dropOn = async (from, onto, half) => {
    const box = await favRow(onto).boundingBox();
    await favRow(from).dragTo(favRow(onto), { targetPosition: { x: 20, y: half === 'upper' ? 2 : box.height - 2 } });
  };
  await dropOn('Work', 'Acme', 'upper');
  assert.deepEqual(await callsOf(shell, 'favorites_reorder'), []);
  await dropOn('Work', 'Acme', 'lower');
  assert.deepEqual(await callsOf(shell, 'favorites_reorder'), [{ ids: ['f3', 'f1'] }]);

  await shell.answer('favorites_list', []);
  await favRow('Work').click({ button: 'right' });
  await page.click('.ctx-menu .ctx-item:has-text("Remove from Favorites")');
  await page.waitForFunction(() => !document.querySelector('.fav-item'));
  assert.deepEqual((await rowTexts(page)).slice(0, 3), ['All notes', 'Favorites  0', 'Notebooks  4']);
});

test('saved searches: the row button deletes at once, the menu asks; menus of the other rows', { skip }, async (t) => {
  const session = await open(t);
  const { page, shell } = session;
  await shell.answer('search_delete', null);
  const searchRow = page.locator('[data-key="ss:s1"]');
  await searchRow.hover();
  await searchRow.locator('.row-del').click();
  await page.waitForFunction(() => document.querySelectorAll('.modal-overlay').length === 0);
  assert.deepEqual(await callsOf(shell, 'search_delete'), [{ id: 's1' }]);
  assert.equal(await page.locator('.modal-overlay').count(), 0);

  assert.deepEqual(await menu(page, searchRow), ['Rename…', 'Remove from Favorites', 'Delete']);
  await page.click('.ctx-menu .ctx-item:has-text("Delete")');
  await page.waitForSelector('.modal-overlay .modal-title:text-is("Delete saved search")');
  await page.click('.modal-overlay button.secondary');
  assert.equal((await callsOf(shell, 'search_delete')).length, 1);

  assert.deepEqual(await menu(page, 'Work'), [
    'New notebook…', 'Rename…', 'Move to stack…', 'Remove from Favorites',
    'Delete notebook (off)',
  ]);
  assert.match(await page.locator('.ctx-item:has-text("Delete notebook")').getAttribute('title'), /"Work" holds 7 notes/);
  await page.keyboard.press('Escape');
  await page.mouse.click(600, 10);
  assert.deepEqual(await menu(page, 'Empty'), ['New notebook…', 'Rename…', 'Move to stack…', 'Add to Favorites', 'Delete notebook']);
  await page.mouse.click(600, 10);
  assert.deepEqual(await menu(page, 'All notes'), ['New notebook…', 'Tag cleanup…', 'Find duplicate notes…', 'Tags from the text…']);
  await page.mouse.click(600, 10);
  assert.deepEqual(await menu(page, 'travel'), ['Rename…', 'Merge with…', 'Tag cleanup…', 'Tags from the text…', 'Add to Favorites', 'Delete tag']);
  await page.mouse.click(600, 10);
  assert.deepEqual(await menu(page, 'Home'), ['Rename stack…', 'New notebook in this stack…']);
  await page.mouse.click(600, 10);
  assert.deepEqual(await menu(page, 'Trash'), ['Empty Trash…Ctrl+Shift+Backspace']);
});

test('dropping cards on a notebook row moves them with an Undo toast; other data does nothing', { skip }, async (t) => {
  const session = await open(t);
  const { page, shell } = session;
  await shell.answer('notes_bulk_update', { updated: 2, errors: 0, locked: 0, receipts: [
    { id: 'a', prevNotebook: 'n3', newUpdated: 5 }, { id: 'b', prevNotebook: 'n3', newUpdated: 5 },
  ] });
  const drop = (label, data) => page.evaluate(([label, data]) => {
    const el = [...document.querySelectorAll('.sidebar-list .side-item')].find((e) => e.querySelector('.label')?.textContent === label);
    const dt = new DataTransfer();
    dt.setData('application/x-t4vlen-notes', data);
    el.dispatchEvent(new DragEvent('dragover', { dataTransfer: dt, bubbles: true, cancelable: true }));
    const marked = el.classList.contains('drop-target');
    el.dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
    return marked;
  }, [label, data]);
  for (const data of ['[]', 'nope', '[1,2]', '{"id":"a"}']) await drop('Empty', data);
  assert.deepEqual(await callsOf(shell, 'notes_bulk_update'), []);
  assert.equal(await drop('Empty', '["a","b"]'), true);
  await page.waitForFunction(() => /moved to/.test(document.getElementById('toast')?.textContent || ''));
  assert.deepEqual(await callsOf(shell, 'notes_bulk_update'), [{ ids: ['a', 'b'], set: { notebook: 'n4' } }]);
  assert.match(await toastText(page), /2 notes moved to "Empty".*Undo/);
  await shell.answer('notes_restore_if', { restored: ['a', 'b'] });
  await page.click('#toast button');
  await page.waitForFunction(() => /moved back/.test(document.getElementById('toast')?.textContent || ''));
  const [{ items }] = await callsOf(shell, 'notes_restore_if');
  assert.deepEqual(items.map((i) => [i.id, i.restoreNotebook, i.expectNotebook]), [['a', 'n3', 'n4'], ['b', 'n3', 'n4']]);
  assert.equal(await page.locator('.drop-target').count(), 0);
});
