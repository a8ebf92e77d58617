// The organising dialogs opened from the sidebar, in Chromium under the production policy with the
// fake shell: New notebook with its kind dialog, rename and restack, stack renames, deleting the
// notebook on show, merging and deleting tags, and the Tag cleanup window.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { chromiumMissing, startPageHarness } from './support/browser.mjs';

const skip = chromiumMissing() || false;
const harness = skip ? null : await startPageHarness({ fixtures: { sidebarProbe: 'fixtures/sidebarProbe.js' } });

const tag = (id, name, count = 1) => ({ id, name, parent: null, count, synonyms: [] });
const NOTEBOOKS = [
  ...['Bills', 'Garden', 'Tools', 'Car'].map((name, i) => ({ id: `h${i}`, name, stack: 'Home', count: 1, created: 1, updated: 2 })),
  { id: 'n1', name: 'Receipts', stack: 'Paper', count: 0, created: 1, updated: 2 },
];
const TAGS = [tag('a', 'alpha', 5), tag('b', 'beta', 9), tag('c', 'gamma', 2), tag('d', 'once', 1), tag('e', 'unused', 0)];
const META = { notebooks_list: NOTEBOOKS, tags_list: TAGS, searches_list: [], favorites_list: [], sync_notebook_modes: null };

async function open(t, answers = {}) {
  const session = await harness.open(t, {
    path: '/fixtures/sidebarProbe/',
    shell: { answers: { ...META, notebook_save: {}, search: { total: 3, notes: [] }, ...answers } },
    viewport: { width: 1200, height: 900 },
  });
  await session.page.waitForSelector('#app[data-ready="yes"]');
  await session.page.evaluate(() => window.probe.heard());
  return session;
}

const row = (page, label) => page.locator('.sidebar-list .vrow:not(.fav-item)', { has: page.locator(`.label:text-is("${label}")`) });
const callsOf = async (shell, cmd) => (await shell.calls()).filter((c) => c.cmd === cmd).map((c) => c.args);
const heard = (page) => page.evaluate(() => window.probe.heard());
async function choose(page, label, item) {
  await row(page, label).click({ button: 'right' });
  await page.click(`.ctx-menu .ctx-item:has(.ctx-label:text-is("${item}"))`);
}
async function prompt(page, value, { cancel = false } = {}) {
  await page.waitForSelector('.modal-overlay input.field');
  if (cancel) return page.click('.modal-overlay button.secondary');
  await page.fill('.modal-overlay input.field', value);
  await page.click('.modal-overlay button[type="submit"]');
}
const toastText = (page) => page.evaluate(() => document.getElementById('toast')?.textContent ?? '');
const waitToast = (page, re) => page.waitForFunction((source) => new RegExp(source).test(document.getElementById('toast')?.textContent || ''), re.source);

test('New notebook: the kind dialog, a name taken in another letter case, then a created one', { skip }, async (t) => {
  const { page, shell } = await open(t);
  await page.click('.side-section .side-action[title="New notebook"]');
  await page.waitForSelector('.nb-kind-modal');
  assert.deepEqual(await page.$$eval('.nb-kind', (els) => els.map((e) => [e.dataset.kind, e.querySelector('.nb-kind-name').textContent])),
    [['regular', 'Regular'], ['encrypted', 'Encrypted']]);
  assert.equal(await page.evaluate(() => document.activeElement.dataset.kind), 'regular');
  await page.click('.nb-kind[data-kind="regular"]');
  await prompt(page, 'RECEIPTS');
  await waitToast(page, /already exists/);
  assert.equal(await toastText(page), 'Notebook "RECEIPTS" already exists');
  assert.deepEqual(await callsOf(shell, 'notebook_save'), []);

  await shell.answer('notebook_save', { id: 'x', name: 'Letters', stack: 'Home' });
  await choose(page, 'Home', 'New notebook in this stack…');
  await page.click('.nb-kind[data-kind="regular"]');
  await prompt(page, 'Letters');
  await waitToast(page, /Notebook created/);
  assert.deepEqual(await callsOf(shell, 'notebook_save'), [{ notebook: { id: '', name: 'Letters', stack: 'Home' } }]);
  assert.deepEqual(await heard(page), ['query notebook:Letters']);
});

test('rename by double click, move to stack (Cancel keeps, empty removes), rename a stack of four', { skip }, async (t) => {
  const { page, shell } = await open(t);
  await row(page, 'Paper').locator('.caret').click();
  await row(page, 'Receipts').dblclick();
  await prompt(page, 'Bills 2');
  await waitToast(page, /Renamed/);
  assert.deepEqual(await callsOf(shell, 'notebook_save'), [{ notebook: { id: 'n1', name: 'Bills 2', stack: 'Paper', created: 1, updated: 2 } }]);

  await choose(page, 'Receipts', 'Move to stack…');
  await prompt(page, '', { cancel: true });
  await choose(page, 'Receipts', 'Move to stack…');
  await prompt(page, '');
  await waitToast(page, /Saved/);
  assert.deepEqual((await callsOf(shell, 'notebook_save')).slice(1).map((a) => a.notebook.stack), ['']);

  await page.evaluate(() => window.probe.publish('query', 'stack:Home'));
  await heard(page);
  await row(page, 'Home').dblclick();
  assert.equal(await page.textContent('.modal-overlay .modal-title'), 'Rename stack (4 notebooks)');
  await prompt(page, 'House');
  await waitToast(page, /Stack renamed, 4 notebooks updated/);
  const saves = (await callsOf(shell, 'notebook_save')).slice(2).map((a) => [a.notebook.name, a.notebook.stack]);
  assert.deepEqual(saves, [['Bills', 'House'], ['Garden', 'House'], ['Tools', 'House'], ['Car', 'House']]);
  // The double click's own clicks chose the stack first.
  assert.deepEqual((await heard(page)).slice(-1), ['query stack:House']);
});

test('deleting the notebook on show returns the list to All notes', { skip }, async (t) => {
  const { page, shell } = await open(t, { notebook_delete: null });
  await row(page, 'Paper').locator('.caret').click();
  await row(page, 'Receipts').click();
  await heard(page);
  await choose(page, 'Receipts', 'Delete notebook');
  await page.waitForSelector('.modal-overlay .modal-title:text-is("Delete notebook")');
  await page.click('.modal-overlay button[type="submit"]');
  await waitToast(page, /Notebook deleted/);
  assert.deepEqual(await callsOf(shell, 'notebook_delete'), [{ id: 'n1' }]);
  assert.deepEqual(await heard(page), ['query ']);
});

test('Tag cleanup: one-note filter, merge preselects the tag with most notes, deleting 25 names 20', { skip }, async (t) => {
  const { page, shell } = await open(t, { tag_merge: { notesChanged: 11 } });
  await page.click('.side-section .side-action:text-is("Cleanup")');
  await page.waitForSelector('.cleanup-overlay .cleanup-row');
  const names = () => page.$$eval('.cleanup-row .cleanup-name', (els) => els.sort((a, b) => a.offsetTop - b.offsetTop).map((e) => e.textContent));
  assert.deepEqual(await names(), ['beta', 'alpha', 'gamma', 'once', 'unused']);
  assert.equal(await page.textContent('.cleanup-stats'), '5 tags total, 1 used by one note, 1 unused. Showing 5.');
  await page.check('#cleanup-one');
  assert.deepEqual(await names(), ['once']);
  await page.uncheck('#cleanup-one');
  for (const name of ['alpha', 'beta', 'gamma']) await page.click(`.cleanup-row:has(.cleanup-name:text-is("${name}"))`);
  assert.equal(await page.textContent('.cleanup-selected'), '3 selected');
  await page.click('.cleanup-actions button:text-is("Merge selected…")');
  await page.waitForSelector('.modal-overlay .modal-title:text-is("Merge tags")');
  assert.equal(await page.$eval('select.merge-keep', (s) => s.selectedOptions[0].textContent), 'beta  (9 notes)');
  await page.waitForSelector('.merge-count:has-text("will be rewritten (Trash included)")');
  assert.equal(await page.textContent('.merge-going'), 'alpha, gamma');
  await page.click('.modal-overlay .modal:has(.merge-keep) button[type="submit"]');
  await waitToast(page, /Merged, 11 notes changed/);
  assert.deepEqual(await callsOf(shell, 'tag_merge'), [{ from: ['a', 'c'], into: 'b' }]);
  assert.equal(await page.textContent('.cleanup-selected'), 'Nothing selected');

  const many = Array.from({ length: 25 }, (_, i) => tag(`m${i}`, `tag${String(i).padStart(2, '0')}`, 1));
  await shell.answer('tags_list', many);
  await page.click('.cleanup-controls button:text-is("Refresh")');
  await page.waitForFunction(() => document.querySelector('.cleanup-stats').textContent.startsWith('25 tags'));
  await page.click('.cleanup-actions button:text-is("Select all")');
  await page.click('.cleanup-actions button:text-is("Delete selected…")');
  await page.waitForSelector('.modal-overlay .modal-title:text-is("Delete tags")');
  const lines = await page.$$eval('.modal-overlay .modal:has(.modal-title:text-is("Delete tags")) .modal-text', (els) => els.map((e) => e.textContent));
  assert.equal(lines[0], '25 tags are deleted and come off the notes. Uses in total: 25.');
  assert.equal(lines[1], `${many.slice(0, 20).map((x) => x.name).join(', ')}, and 5 more`);
  await page.locator('.modal-overlay').last().locator('button.secondary').click();
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => !document.querySelector('.cleanup-overlay'));
});

test('duplicates: none found shows the statistics; a group of three trashes the two older copies with Undo', { skip }, async (t) => {
  const NONE = { scanned: 12, exactNotes: 0, similarNotes: 0, exact: [], similar: [] };
  const { page, shell } = await open(t, { duplicates_find: NONE });
  await choose(page, 'All notes', 'Find duplicate notes…');
  await page.waitForSelector('.dup-modal .dup-none');
  assert.equal(await page.textContent('.dup-stats'), '12 notes compared. Same text: 0 notes in 0 groups. Same title, nearly the same text: 0 in 0 groups.');
  assert.equal(await page.textContent('.dup-none'), 'No duplicates found');
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => !document.querySelector('.dup-modal'));

  const note = (id, updated) => ({ id, title: 'Same', updated, chars: 420, notebook: 'Inbox' });
  await shell.answer('duplicates_find', { scanned: 12, exactNotes: 3, similarNotes: 0, exact: [{ key: 'k', chars: 420, notes: [note('old', 100), note('new', 300), note('mid', 200)] }], similar: [] });
  await page.evaluate(() => {
    window.__fakeShellRoute = (name, args) => (name === 'note_trash_receipt' ? { id: args.id, deletedAt: 5, trashId: `tr-${args.id}` } : undefined);
  });
  await page.locator('.sidebar-list [data-key="all"]').click({ button: 'right' });
  await page.click('.ctx-menu .ctx-item:has(.ctx-label:text-is("Find duplicate notes…"))');
  await page.waitForSelector('.dup-group');
  assert.deepEqual(await page.$$eval('.dup-row', (els) => els.map((e) => e.classList.contains('keep'))), [true, false, false]);
  assert.match(await page.textContent('.dup-row.keep .dup-meta'), /Inbox · newest, stays$/);
  await page.click('.dup-group-head button');
  await page.waitForSelector('.modal-title:text-is("Move duplicates to Trash")');
  await page.locator('.modal-overlay').last().locator('button[type="submit"]').click();
  await waitToast(page, /in Trash/);
  assert.deepEqual(await callsOf(shell, 'note_trash_receipt'), [{ id: 'mid' }, { id: 'old' }]);
  assert.match(await toastText(page), /^2 notes in Trash/);
  await shell.answer('notes_untrash_if', { restored: ['mid', 'old'], skipped: [] });
  await page.click('#toast button');
  await waitToast(page, /back from Trash/);
  assert.deepEqual((await callsOf(shell, 'notes_untrash_if'))[0].items, [
    { id: 'mid', expectDeletedAt: 5, expectTrashId: 'tr-mid' }, { id: 'old', expectDeletedAt: 5, expectTrashId: 'tr-old' },
  ]);
});
