// Encrypted notebooks in the library, in Chromium under the production policy: on a fixture page
// whose list of encrypted notebooks comes from the preview's `?secure` states, the sidebar rows, the
// unlock form in place of a closed notebook's list, the view's header menus and bar, the New
// encrypted notebook dialog, the notebook's menu (Change password, Rename, Delete) and Empty Trash,
// a note of it in the note pane, and moves in, out and between; on the `legacy` state the removal of
// an earlier version's encryption; under the fake shell, the shell's refusal in the dialog's status
// line. Export results as a download in the preview and through the save dialog.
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

async function openPage(t, { query = '?secure', shell, clock } = {}) {
  const session = await harness.open(t, { path: `/fixtures/secureLibrary/${query}`, viewport: { width: 1280, height: 860 }, shell, clock });
  if (clock) await runUntil(session.page, () => document.getElementById('app').dataset.ready === 'yes');
  else await session.page.waitForSelector('#app[data-ready="yes"]');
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
const pick = (page, label) => page.click(`.ctx-menu:last-of-type .ctx-item:has(.ctx-label:text-is("${label}"))`);
const modalTexts = (page) => page.$$eval('.modal-overlay .modal-text', (els) => els.map((el) => el.textContent));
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

async function rowMenu(page, label) {
  await showSecureRows(page);
  await page.click(`.sidebar-list .secure-item:has(.label:text-is("${label}"))`, { button: 'right' });
  return ctxLabels(page);
}

// The password dialog of the make-sure-open step, answered with the password or Cancel.
async function answerOpenStep(page, password) {
  await page.waitForSelector('.enc-modal .secure-locked input.field');
  if (password == null) {
    await page.click('.enc-modal button:text-is("Cancel")');
    return;
  }
  await page.fill('.enc-modal .secure-locked input.field', password);
  await page.click('.enc-modal .secure-locked button[type="submit"]');
  await page.waitForSelector('.enc-modal .secure-locked', { state: 'detached' });
}

async function askedText(page, value) {
  await page.waitForSelector('.modal-overlay .modal-title:text-is("Rename notebook")');
  await page.fill('.modal-overlay input.field', value);
  await page.click('.modal-overlay button[type="submit"]');
}

async function openNotebook(page, label) {
  await clickRow(page, label);
  await page.waitForSelector('.secure-box .secure-locked input.field');
  await page.fill('.secure-box .secure-locked input.field', PASSWORD);
  await page.click('.secure-box .secure-locked button[type="submit"]');
  await page.waitForSelector('.secure-box', { state: 'hidden' });
}

test('a closed notebook shows its unlock form; open, its notes leave out what it does not offer, its view has its own filters, no Relevance, a Trash bar of Restore and Delete permanently, and its own Empty Trash', { skip }, async (t) => {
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
  assert.equal(await page.evaluate(() => document.querySelector('.secure-box input.field')?.value ?? ''), '');
  assert.equal(await page.isVisible('.list-header .secure-lock'), true);
  assert.deepEqual((await secureRows(page)).find((r) => r.label === 'Private'), { label: 'Private', tip: 'Private', open: true, active: true });
  assert.deepEqual(await page.evaluate(() => secure.keeper()).then((k) => [k.active, k.notebookSession, k.reloadOnLock]), [true, true, true]);

  // A note of the notebook in the pane: the notebook's banner, and neither Versions… nor Summary.
  await page.click('.note-list .note-card:not(.skeleton) >> nth=0');
  await page.waitForSelector('.np-banner:not([hidden])');
  assert.match(await page.textContent('.np-banner'), /^Encrypted notebook\. It locks after 5 minutes without activity\./);
  await page.click('.np-more');
  const more = await ctxLabels(page);
  assert.ok(more.includes('Lock now') && !more.includes('Versions…'), more.join(', '));
  await page.keyboard.press('Escape');
  await page.click('.tb-summary');
  await waitToast(page, /^Not available in encrypted notebooks$/);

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
  const trashed = (await cardTitles(page))[0];
  await page.click('.note-list .note-card:not(.skeleton) >> nth=0', { button: 'right' });
  assert.deepEqual(await ctxLabels(page), ['Open', 'Move to notebook', 'Move to Trash', '-', 'Copy internal link', 'Merge notes', 'Copy title']);
  await pick(page, 'Move to Trash');
  await waitToast(page, /in Trash/);
  await page.click('.list-filter');
  await page.click('.tb-pop .menu-item:text-is("Trash")');
  await waitCards(page, 1);
  assert.equal(await page.isVisible('.list-header .secure-empty-trash'), true);
  await page.click('.list-select');
  await page.click('.note-list .note-card:not(.skeleton) >> nth=0');
  await page.waitForFunction(() => document.querySelector('.bulk-slot button'));
  assert.deepEqual(await page.$$eval('.bulk-slot button', (els) => els.map((el) => el.textContent)), ['Restore', 'Delete permanently']);

  // The notebook's Empty Trash names what goes, then finds nothing more.
  await page.click('.list-header .secure-empty-trash');
  await page.waitForSelector('.enc-modal .modal-title:text-is("Empty Trash")');
  assert.deepEqual(await modalTexts(page), ['These 1 note in "Private" are deleted for good:', 'This cannot be undone.']);
  assert.deepEqual(await page.$$eval('.enc-modal .purge-list li', (els) => els.map((el) => el.textContent)), [trashed]);
  assert.equal(await page.textContent('.enc-modal button[type="submit"]'), 'Delete 1 note');
  await page.click('.enc-modal button[type="submit"]');
  await waitToast(page, /Trash emptied/);
  assert.equal(await toastText(page), '✓ Trash emptied, 1 note deleted');
  await waitCards(page, 0);
  await page.click('.list-header .secure-empty-trash');
  await waitToast(page, /^Trash is empty$/);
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

test('the notebook menu: Change password checks the current one; Rename and Delete open a closed notebook first; Delete of an open one asks its password', { skip }, async (t) => {
  const { page } = await openPage(t);
  const NEW = 'harbour5522';
  assert.deepEqual(await rowMenu(page, 'Private'), ['New notebook…', '-', 'Rename…', '-', 'Lock now', 'Change password…', '-', 'Delete notebook…']);
  assert.equal(await page.getAttribute('.ctx-menu .ctx-item:has(.ctx-label:text-is("Lock now"))', 'aria-disabled'), 'true');

  await pick(page, 'Change password…');
  await page.waitForSelector('.enc-modal .modal-title:text-is(\'Password of "Private"\')');
  const submit = '.enc-modal button[type="submit"]';
  await page.fill('.enc-modal input[placeholder="Current password"]', 'not the one');
  await page.fill('.enc-modal .enc-pair input >> nth=0', NEW);
  assert.equal(await page.isDisabled(submit), true);
  await page.fill('.enc-modal .enc-pair input >> nth=1', NEW);
  await page.click(submit);
  await page.waitForFunction(() => document.querySelector('.enc-modal .enc-status').textContent.startsWith('⚠'));
  assert.equal(await page.textContent('.enc-modal .enc-status'), '⚠ Wrong password');
  await page.fill('.enc-modal input[placeholder="Current password"]', PASSWORD);
  await page.click(submit);
  await waitToast(page, /Password changed/);
  assert.equal(await toastText(page), '✓ Password changed');
  assert.equal(await page.$('.enc-modal'), null);

  // Rename of a closed notebook: Cancel at the password ends it; the new password opens it; a taken
  // name (letter case aside) stays; once open no password is asked.
  await rowMenu(page, 'Private');
  await pick(page, 'Rename…');
  await answerOpenStep(page, null);
  assert.equal(await page.$('.modal-overlay'), null);
  await rowMenu(page, 'Private');
  await pick(page, 'Rename…');
  await answerOpenStep(page, NEW);
  assert.equal(await page.inputValue('.modal-overlay input.field'), 'Private');
  await askedText(page, 'LETTERS');
  await waitToast(page, /already exists/);
  assert.equal(await toastText(page), '⚠ Notebook "LETTERS" already exists');
  await rowMenu(page, 'Private');
  await pick(page, 'Rename…');
  await askedText(page, 'Vault');
  await waitToast(page, /Renamed/);
  assert.deepEqual((await secureRows(page)).map((r) => [r.label, r.open]), [['Letters', false], ['Vault', true]]);

  // Delete of the open notebook in view: the dialog asks the password; a wrong one keeps it.
  await clickRow(page, 'Vault');
  await waitCards(page, 3);
  await page.evaluate(() => secure.heard());
  const deleteVault = async (password) => {
    await rowMenu(page, 'Vault');
    await pick(page, 'Delete notebook…');
    await page.waitForSelector('.enc-modal .modal-title:text-is(\'Delete notebook "Vault"\')');
    assert.deepEqual(await modalTexts(page), ['"Vault" holds 3 notes, Trash included.', 'The notebook and its notes will be deleted from all your devices. This cannot be undone.']);
    assert.equal(await page.isDisabled('.enc-modal button.danger'), true);
    await page.fill('.enc-modal input[type="password"]', password);
    await page.click('.enc-modal button.danger');
  };
  await deleteVault('not the one');
  await waitToast(page, /^Wrong password$/);
  assert.equal((await secureRows(page)).length, 2);
  await deleteVault(NEW);
  await waitToast(page, /deleted/);
  assert.equal(await toastText(page), '✓ Notebook "Vault" deleted');
  assert.equal(await page.evaluate(() => secure.query()), '');
  const heard = await page.evaluate(() => secure.heard());
  assert.equal(heard.filter((line) => line.startsWith('closeNotes')).map((line) => JSON.parse(line.slice('closeNotes '.length)).length).join(), '3,3');

  // Delete of a closed notebook: the password of the make-sure step serves, none is asked again.
  await rowMenu(page, 'Letters');
  await pick(page, 'Delete notebook…');
  await answerOpenStep(page, PASSWORD);
  await page.waitForSelector('.enc-modal .modal-title:text-is(\'Delete notebook "Letters"\')');
  assert.equal(await page.$('.enc-modal input[type="password"]'), null);
  assert.equal((await modalTexts(page))[0], '"Letters" holds 0 notes, Trash included.');
  await page.click('.enc-modal button.danger');
  await waitToast(page, /"Letters" deleted/);
  await page.waitForFunction(() => !document.querySelector('.sidebar-list .secure-item'));
});

test('moving a note into an open encrypted notebook offers to delete the originals; between two it does not ask; out of one it asks in the singular', { skip }, async (t) => {
  const { page } = await openPage(t, { query: '?secure=2' });
  await page.waitForFunction(() => document.querySelectorAll('.note-list .note-card:not(.skeleton)').length > 0);
  const first = (await cardTitles(page))[0];
  await page.click('.note-list .note-card:not(.skeleton) >> nth=0', { button: 'right' });
  await page.hover('.ctx-menu .ctx-item:has(.ctx-label:text-is("Move to notebook"))');
  await page.hover('.ctx-menu .ctx-item:has(.ctx-label:text-is("Encrypted notebooks"))');
  await page.click('.ctx-menu .ctx-item:has(.ctx-label:text-is("Letters"))');
  await waitToast(page, /moved to "Letters"/);
  assert.equal(await toastText(page), '1 note moved to "Letters". The originals are in Trash.Delete originals permanently');

  await openNotebook(page, 'Private');
  await waitCards(page, 3);
  const second = (await cardTitles(page))[0];
  await page.click('.note-list .note-card:not(.skeleton) >> nth=0', { button: 'right' });
  await page.hover('.ctx-menu .ctx-item:has(.ctx-label:text-is("Move to notebook"))');
  await pick(page, 'Letters');
  await waitToast(page, /moved to "Letters"$/);
  assert.equal(await toastText(page), '1 note moved to "Letters"');
  assert.equal(await page.$('.modal-overlay'), null);
  await waitCards(page, 2);

  await clickRow(page, 'Letters');
  await waitCards(page, 2);
  assert.deepEqual((await cardTitles(page)).sort(), [first, second].sort());
  await page.click('.note-list .note-card:not(.skeleton) >> nth=0', { button: 'right' });
  await page.hover('.ctx-menu .ctx-item:has(.ctx-label:text-is("Move to notebook"))');
  const targets = await page.$$eval('.ctx-menu:last-of-type > .ctx-item:not(.has-sub) .ctx-label', (els) => els.map((el) => el.textContent));
  assert.equal(targets.at(-1), 'Private');
  const regular = targets.slice(0, -1);
  await page.click(`.ctx-menu:last-of-type .ctx-item:not(.has-sub):has(.ctx-label:text-is("${regular[0]}"))`);
  await page.waitForSelector('.modal-overlay .modal-title:text-is("Move out of the encrypted notebook")');
  assert.deepEqual(await page.$$eval('.modal-overlay .modal-text', (els) => els.map((el) => el.textContent)),
    [`The note will be stored unencrypted in "${regular[0]}".`, 'Anyone who can open the vault folder can read them.']);
  await page.click('.modal-overlay button[type="submit"]');
  await waitToast(page, new RegExp(`moved to "${regular[0].replace(/\W/g, '\\$&')}"`));
  assert.equal(await toastText(page), `1 note moved to "${regular[0]}"`);
  await waitCards(page, 1);
});

test('earlier-version encryption: a locked note needs its password before Remove encryption, the pane then removes it; the notebook banner removes it from a notebook', { skip }, async (t) => {
  const { page } = await openPage(t, { query: '?legacy' });
  const legacy = await page.evaluate(() => secure.legacy);
  const card = `.note-list .note-card:not(.skeleton):has(.note-card-title-text:text-is(${JSON.stringify(legacy.note.title)}))`;
  assert.equal(await page.isVisible(`${card} .lock-mark-box`), true);
  await page.click(card, { button: 'right' });
  await pick(page, 'Remove encryption');
  await waitToast(page, /password first/);
  assert.equal(await toastText(page), 'Open the note with its password first');

  // The menu opened the note: its form takes the password, its banner removes the encryption.
  await page.waitForSelector('.np-unlock');
  await page.fill('.np-unlock-password', legacy.password);
  await page.press('.np-unlock-password', 'Enter');
  await page.waitForSelector('.np-banner:not([hidden])');
  assert.equal(await page.evaluate(() => secure.keeper().active), true);
  await page.click('.np-banner button:text-is("Remove encryption")');
  await waitToast(page, /Encryption removed/);
  assert.equal(await toastText(page), '✓ Encryption removed');
  await page.waitForFunction(() => document.querySelector('.np-banner').hidden);
  await page.waitForSelector(`${card} .lock-mark-box`, { state: 'detached' });

  await page.evaluate((name) => secure.publish('query', `notebook:"${name}"`), legacy.notebook);
  await page.waitForSelector('.list-legacy-note:not([hidden])');
  assert.match(await page.textContent('.list-legacy-note'), /^This notebook uses the encryption of an earlier version\. Remove encryption from this notebook$/);
  await page.evaluate(() => secure.heard());
  await page.click('.list-legacy-note button');
  const title = `Remove encryption from "${legacy.notebook}"?`;
  await page.waitForSelector(`.modal-overlay .modal-title:text-is('${title}')`);
  assert.deepEqual(await modalTexts(page), ['Every note in it is stored without encryption again.']);
  await page.click('.modal-overlay button[type="submit"]');
  await page.waitForSelector(`.modal-overlay:has(.progress-track) .modal-title:text-is('${title}')`);
  await waitToast(page, /Encryption removed,/);
  assert.equal(await toastText(page), '✓ Encryption removed, 3 notes');
  assert.equal(await page.$('.modal-overlay'), null);
  // The lists reload after the toast and the dialog's close; the refresh comes at the end of that.
  await page.waitForFunction(() => {
    window.__heardSince = (window.__heardSince || []).concat(secure.heard());
    return window.__heardSince.includes('refresh');
  });
});

// Runs the page's paused clock in small steps until the condition holds in the page.
async function runUntil(page, condition, limit = 20000, arg = undefined) {
  for (let spent = 0; spent < limit; spent += 100) {
    if (await page.evaluate(condition, arg)) return;
    await page.clock.runFor(100);
  }
  assert.fail(`not reached in ${limit} ms of page time: ${condition}`);
}

test('the keeper on the page clock: input every 5 s keeps an unlocked note open, five idle minutes lock it at the next check and reload the page', { skip }, async (t) => {
  const { page } = await openPage(t, { query: '?legacy', clock: true });
  const legacy = await page.evaluate(() => secure.legacy);
  // The list draws on the page's own time: ready can come before the cards on a slow machine.
  await runUntil(page, (title) => [...document.querySelectorAll('.note-list .note-card:not(.skeleton) .note-card-title-text')]
    .some((el) => el.textContent === title), 20000, legacy.note.title);
  await page.click(`.note-list .note-card:not(.skeleton):has(.note-card-title-text:text-is(${JSON.stringify(legacy.note.title)}))`);
  await runUntil(page, () => !!document.querySelector('.np-unlock-password'));
  await page.fill('.np-unlock-password', legacy.password);
  await page.press('.np-unlock-password', 'Enter');
  await runUntil(page, () => !!document.querySelector('.np-banner:not([hidden])'));
  const state = () => page.evaluate(() => ({ active: secure.keeper().active, reloads: secure.reloads() }));

  for (let i = 0; i < 48; i++) {
    await page.keyboard.press('Shift');
    await page.clock.runFor(5000);
  }
  assert.deepEqual(await state(), { active: true, reloads: 0 });
  // 5 s idle so far: at 295 s nothing has happened, by 315 s a check has locked.
  await page.clock.runFor(290000);
  assert.deepEqual(await state(), { active: true, reloads: 0 });
  await page.clock.runFor(20000);
  await runUntil(page, () => secure.reloads() > 0, 2000);
  assert.deepEqual(await state(), { active: false, reloads: 1 });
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
