// Encrypted notebooks in the library, in Chromium under the production policy: on a fixture page
// whose list of encrypted notebooks comes from the preview's `?secure` states, the sidebar rows, the
// unlock form in place of a closed notebook's list, the view's header menus and bar, the New
// encrypted notebook dialog and moves in and out; under the fake shell, the shell's refusal in the
// dialog's status line. Export results as a download in the preview and through the save dialog.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { chromiumMissing, startPageHarness } from './support/browser.mjs';

const skip = chromiumMissing() || false;
const harness = skip ? null : await startPageHarness({ fixtures: { secureLibrary: 'fixtures/secureLibrary.js' } });
const PASSWORD = 'lantern4417';

async function openPage(t, { query = '?secure', shell } = {}) {
  const session = await harness.open(t, { path: `/fixtures/secureLibrary/${query}`, viewport: { width: 1280, height: 860 }, shell });
  await session.page.waitForSelector('#app[data-ready="yes"]');
  return session;
}

const secureRows = async (page) => (await showSecureRows(page), page.$$eval('.sidebar-list .secure-item', (els) => els.map((el) => ({
  label: el.querySelector('.label').textContent,
  tip: el.querySelector('.label').title,
  open: el.classList.contains('open'),
  active: el.classList.contains('active'),
}))));
const cardTitles = (page) => page.$$eval('.note-list .note-card:not(.skeleton) .note-card-title', (els) => els.map((el) => el.textContent.trim()));
const popupLabels = (page) => page.$$eval('.tb-pop .menu-item', (els) => els.map((el) => el.textContent));
const ctxLabels = (page) => page.$$eval('.ctx-menu:last-of-type > .ctx-item .ctx-label, .ctx-menu:last-of-type > .ctx-sep', (els) => els.map((el) => el.textContent || '-'));
const waitToast = (page, re) => page.waitForFunction((src) => new RegExp(src).test(document.querySelector('#toast.show')?.textContent ?? ''), re.source);
const toastText = (page) => page.evaluate(() => document.querySelector('#toast.show')?.textContent ?? '');
const waitCards = (page, n) => page.waitForFunction((count) => document.querySelector('.list-count')?.textContent !== '…'
  && document.querySelectorAll('.note-list .note-card:not(.skeleton)').length === count, n);

// The encrypted rows come after Trash, at the end of the sidebar's virtual list.
async function showSecureRows(page) {
  await page.evaluate(() => {
    const list = document.querySelector('.sidebar-list');
    list.scrollTop = list.scrollHeight;
  });
  await page.waitForSelector('.sidebar-list .secure-item');
}

async function clickRow(page, label) {
  await showSecureRows(page);
  await page.click(`.sidebar-list .secure-item:has(.label:text-is("${label}"))`);
}

async function openNotebook(page, label) {
  await clickRow(page, label);
  await page.waitForSelector('.secure-box .secure-locked input.field');
  await page.fill('.secure-box .secure-locked input.field', PASSWORD);
  await page.click('.secure-box .secure-locked button[type="submit"]');
  await page.waitForSelector('.secure-box', { state: 'hidden' });
}

test('a closed notebook shows its unlock form; open, its view has its own filters, no Relevance, and a Trash bar of Restore and Delete permanently', { skip }, async (t) => {
  const { page } = await openPage(t);
  assert.deepEqual(await secureRows(page), [
    { label: 'Letters', tip: 'Letters: locked', open: false, active: false },
    { label: 'Private', tip: 'Private: locked', open: false, active: false },
  ]);
  await clickRow(page, 'Private');
  await page.waitForSelector('.secure-box .secure-locked');
  assert.equal(await page.textContent('.list-title'), 'Private');
  assert.equal(await page.isVisible('.note-list'), false);
  assert.equal(await page.textContent('.secure-box .secure-locked > .set-info'), 'This notebook is encrypted. Its password opens every note in it.');
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute('autocomplete')), 'current-password');

  await page.fill('.secure-box input.field', 'not the one');
  await page.click('.secure-box button[type="submit"]');
  await page.waitForFunction(() => document.querySelector('.secure-box .secure-line').textContent.startsWith('⚠'));
  assert.equal(await page.textContent('.secure-box .secure-line'), '⚠ Wrong password');

  await page.fill('.secure-box input.field', PASSWORD);
  await page.click('.secure-box button[type="submit"]');
  await waitCards(page, 3);
  assert.equal(await page.inputValue('.secure-box input.field').catch(() => ''), '');
  assert.equal(await page.isVisible('.list-header .secure-lock'), true);
  assert.deepEqual((await secureRows(page)).find((r) => r.label === 'Private'), { label: 'Private', tip: 'Private', open: true, active: true });
  assert.deepEqual(await page.evaluate(() => secure.keeper()).then((k) => [k.active, k.notebookSession, k.reloadOnLock]), [true, true, true]);

  await page.click('.list-sort');
  assert.deepEqual(await popupLabels(page), ['✓ Date updated', 'Date created', 'Title', '✓ Newest first', 'Oldest first']);
  await page.click('.list-sort');
  await page.click('.list-filter');
  assert.deepEqual(await popupLabels(page), ['✓ All notes', 'Trash', '#bank', '#medical']);
  await page.click('.tb-pop .menu-item:text-is("#bank")');
  await waitCards(page, 2);
  assert.match(await page.evaluate(() => secure.query()), /^secure:[0-9a-f-]+ tag:bank$/);
  assert.equal(await page.textContent('.search-scope-name'), 'In notebook: Private · #bank');

  // The short note menu, then one note to the notebook's Trash.
  await page.click('.note-list .note-card:not(.skeleton) >> nth=0', { button: 'right' });
  assert.deepEqual(await ctxLabels(page), ['Open', 'Move to notebook', 'Move to Trash', '-', 'Copy internal link', 'Merge notes', 'Copy title']);
  await page.click('.ctx-menu .ctx-item:has(.ctx-label:text-is("Move to Trash"))');
  await waitToast(page, /in Trash/);
  await page.click('.list-filter');
  await page.click('.tb-pop .menu-item:text-is("Trash")');
  await waitCards(page, 1);
  assert.equal(await page.isVisible('.list-header .secure-empty-trash'), true);
  await page.click('.list-select');
  await page.click('.note-list .note-card:not(.skeleton) >> nth=0');
  await page.waitForFunction(() => document.querySelector('.bulk-slot button'));
  assert.deepEqual(await page.$$eval('.bulk-slot button', (els) => els.map((el) => el.textContent)), ['Restore', 'Delete permanently']);
});

test('New encrypted notebook: the password pair holds Create back, then the notebook is created, opened and shown', { skip }, async (t) => {
  const { page } = await openPage(t);
  await page.click('.side-section .side-action[title="New notebook"]');
  await page.click('.nb-kind[data-kind="encrypted"]');
  await page.waitForSelector('.enc-modal');
  assert.equal(await page.textContent('.enc-modal .modal-title'), 'New encrypted notebook');
  const create = '.enc-modal button[type="submit"]';
  const fields = '.enc-modal .enc-pair input';
  await page.fill('.enc-modal input[placeholder="Notebook name"]', 'Diary');
  await page.fill(`${fields} >> nth=0`, 'seven77');
  await page.fill(`${fields} >> nth=1`, 'seven77');
  assert.equal(await page.textContent('.enc-modal .enc-pair .set-info'), '7 characters, at least 8');
  assert.equal(await page.isDisabled(create), true);
  await page.fill(`${fields} >> nth=0`, 'eight888');
  await page.fill(`${fields} >> nth=1`, 'eight889');
  assert.equal(await page.textContent('.enc-modal .enc-pair .set-info'), 'The two passwords differ');
  assert.equal(await page.isDisabled(create), true);
  await page.fill(`${fields} >> nth=1`, 'eight888');
  assert.equal(await page.isDisabled(create), false);
  // A name taken in another letter case stays in the dialog.
  await page.fill('.enc-modal input[placeholder="Notebook name"]', 'PRIVATE');
  await page.click(create);
  assert.equal(await page.textContent('.enc-modal .enc-status'), '⚠ Notebook "PRIVATE" already exists');
  await page.fill('.enc-modal input[placeholder="Notebook name"]', 'Diary');
  await page.click(create);
  await waitToast(page, /Encrypted notebook created/);
  assert.equal(await page.$('.enc-modal'), null);
  const rows = await secureRows(page);
  assert.deepEqual(rows.find((r) => r.label === 'Diary'), { label: 'Diary', tip: 'Diary', open: true, active: true });
  const created = (await page.evaluate(() => secure.notebooks())).find((nb) => nb.name === 'Diary');
  assert.equal(await page.evaluate(() => secure.query()), `secure:${created.id}`);
  assert.equal(await page.textContent('.list-title'), 'Diary');
});

test('moving a note into an open encrypted notebook offers to delete the originals; moving it out asks in the singular', { skip }, async (t) => {
  const { page } = await openPage(t, { query: '?secure=2' });
  await page.waitForFunction(() => document.querySelectorAll('.note-list .note-card:not(.skeleton)').length > 0);
  const first = (await cardTitles(page))[0];
  await page.click('.note-list .note-card:not(.skeleton) >> nth=0', { button: 'right' });
  await page.hover('.ctx-menu .ctx-item:has(.ctx-label:text-is("Move to notebook"))');
  await page.hover('.ctx-menu .ctx-item:has(.ctx-label:text-is("Encrypted notebooks"))');
  await page.click('.ctx-menu .ctx-item:has(.ctx-label:text-is("Letters"))');
  await waitToast(page, /moved to "Letters"/);
  assert.equal(await toastText(page), '1 note moved to "Letters". The originals are in Trash.Delete originals permanently');

  await clickRow(page, 'Letters');
  await waitCards(page, 1);
  assert.deepEqual(await cardTitles(page), [first]);
  await page.click('.note-list .note-card:not(.skeleton) >> nth=0', { button: 'right' });
  await page.hover('.ctx-menu .ctx-item:has(.ctx-label:text-is("Move to notebook"))');
  const regular = await page.$$eval('.ctx-menu:last-of-type > .ctx-item:not(.has-sub) .ctx-label', (els) => els.map((el) => el.textContent));
  await page.click(`.ctx-menu:last-of-type .ctx-item:not(.has-sub):has(.ctx-label:text-is("${regular[0]}"))`);
  await page.waitForSelector('.modal-overlay .modal-title:text-is("Move out of the encrypted notebook")');
  assert.deepEqual(await page.$$eval('.modal-overlay .modal-text', (els) => els.map((el) => el.textContent)),
    [`The note will be stored unencrypted in "${regular[0]}".`, 'Anyone who can open the vault folder can read them.']);
  await page.click('.modal-overlay button[type="submit"]');
  await waitToast(page, new RegExp(`moved to "${regular[0].replace(/\W/g, '\\$&')}"`));
  assert.equal(await toastText(page), `1 note moved to "${regular[0]}"`);
  await waitCards(page, 0);
});

test('under the shell, New encrypted notebook shows the shell refusal and no encrypted row appears', { skip }, async (t) => {
  const META = { notebooks_list: [], tags_list: [], searches_list: [], favorites_list: [], sync_notebook_modes: null, search: { total: 0, items: [] } };
  const { page, shell } = await openPage(t, { query: '', shell: { answers: META } });
  await page.click('.side-section .side-action[title="New notebook"]');
  await page.click('.nb-kind[data-kind="encrypted"]');
  await page.fill('.enc-modal input[placeholder="Notebook name"]', 'Diary');
  await page.fill('.enc-modal .enc-pair input >> nth=0', 'eight888');
  await page.fill('.enc-modal .enc-pair input >> nth=1', 'eight888');
  await page.click('.enc-modal button[type="submit"]');
  await page.waitForFunction(() => document.querySelector('.enc-modal .enc-status').textContent.startsWith('⚠'));
  assert.equal(await page.textContent('.enc-modal .enc-status'), '⚠ Command secure_create not found');
  assert.equal(await page.isDisabled('.enc-modal button[type="submit"]'), false);
  assert.deepEqual((await shell.calls()).filter((c) => c.cmd === 'secure_create').map((c) => c.args.name), ['Diary']);
  assert.equal(await page.$('.sidebar-list .secure-item'), null);
});

async function exportThree(page, choice) {
  await page.click('.search-row2 .export-results');
  await page.waitForSelector('.modal-overlay .modal-title:text-is("Export results")');
  await page.click(`.modal-overlay button:text-is("${choice}")`);
}

test('Export results in the preview: one Markdown file, or a ZIP that unzip accepts; a locked note among them is skipped and counted', { skip }, async (t) => {
  const { page } = await openPage(t, { query: '' });
  await page.waitForFunction(() => document.querySelectorAll('.note-list .note-card:not(.skeleton)').length > 3);
  // A notebook of four notes or more: all but one plain, one locked.
  const notebook = (await page.evaluate(() => secure.regular())).find((nb) => Number(nb.count) >= 4);
  const query = `notebook:"${notebook.name}"`;
  const ids = await page.evaluate((q) => secure.ids(q), query);
  await page.evaluate((id) => secure.encrypt(id, 'eight888'), ids[0]);
  await page.evaluate((q) => secure.publish('query', q), query);
  await page.waitForFunction((n) => document.querySelector('.list-count')?.textContent === String(n), ids.length);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'orvik-export-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));

  let download = page.waitForEvent('download');
  await exportThree(page, 'One Markdown file');
  let file = await download;
  assert.equal(file.suggestedFilename(), 'Search results.md');
  const md = path.join(dir, 'one.md');
  await file.saveAs(md);
  const text = fs.readFileSync(md, 'utf8');
  assert.equal(text.split('\n---\n').length, ids.length - 1);
  await waitToast(page, /Saved/);
  assert.equal(await toastText(page), '✓ Saved: Search results.md 1 skipped: locked or unreadable');

  download = page.waitForEvent('download');
  await exportThree(page, 'Markdown files in a ZIP');
  file = await download;
  const zip = path.join(dir, 'all.zip');
  await file.saveAs(zip);
  const listing = execFileSync('unzip', ['-t', zip], { encoding: 'utf8' });
  assert.match(listing, /No errors detected/);
  assert.equal((listing.match(/testing: .*\.md\s+OK/g) || []).length, ids.length - 1);
});

test('Export results under the shell goes through the save dialog and file_write; a cancelled dialog writes nothing', { skip }, async (t) => {
  const note = (id, title) => ({ id, title, created: 1, updated: 2, notebook: 'nb', tags: [], snippet: '', doc: { type: 'doc', content: [{ type: 'paragraph', content: [{ type: 'text', text: `body ${id}` }] }] } });
  const notes = [note('n1', 'Same'), note('n2', 'Same'), note('n3', 'Other')];
  const META = {
    notebooks_list: [{ id: 'nb', name: 'Home', count: 3 }], tags_list: [], searches_list: [], favorites_list: [], sync_notebook_modes: null,
    search: { total: 3, items: notes.map(({ doc, ...rest }) => rest) }, search_ids: ['n1', 'n2', 'n3'], file_write: null,
  };
  const { page, shell } = await openPage(t, { query: '', shell: { answers: META } });
  await page.evaluate(() => {
    window.__fakeShellRoute = (name, args) => (name === 'note_get' ? window.__notes[args.id] : undefined);
  });
  await page.evaluate((list) => { window.__notes = Object.fromEntries(list.map((n) => [n.id, n])); }, notes);
  await page.waitForFunction(() => document.querySelectorAll('.note-list .note-card:not(.skeleton)').length === 3);
  await exportThree(page, 'Markdown files in a ZIP');
  await page.waitForFunction(() => document.querySelector('.progress-text') === null);
  assert.deepEqual((await shell.calls()).filter((c) => c.cmd === 'file_write'), []);
  await shell.queueDialog('/home/u/results.zip');
  await exportThree(page, 'Markdown files in a ZIP');
  await waitToast(page, /Saved/);
  assert.equal(await toastText(page), '✓ Saved: /home/u/results.zip');
  const [write] = (await shell.calls()).filter((c) => c.cmd === 'file_write');
  assert.equal(write.args.path, '/home/u/results.zip');
  const bytes = Buffer.from(write.args.data, 'base64').toString('latin1');
  assert.deepEqual(bytes.match(/(Same|Other)( \(2\))?\.md/g).slice(0, 3), ['Same.md', 'Same (2).md', 'Other.md']);
});
