// Merging notes in the real program, on a vault of three notes made with orvik-cmd: a click on a
// card and Ctrl-clicks on two more choose them, the note menu of a chosen card offers "Merge 3
// notes…", and "Merge" in the dialog makes one note of them with the originals in Trash (toast with
// Undo, the list counts 1, the pane shows the three headings; a screenshot is kept). Undo puts the
// merged note in Trash and brings the originals back; afterwards orvik-cmd finds only the merged
// note in Trash. The menu is opened by a `contextmenu` event sent at the card: WebKitWebDriver
// follows a right click with a left click on the card, which would deselect it.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { openContextMenu } from './support/contextMenu.mjs';
import { BUILD_DIR, JOURNEY_MS, startDesktop } from './support/desktop.mjs';
import { launchIntoVault, runOrvikCmd } from './support/orvikCmd.mjs';
import { clickAt, clickWith } from './support/pointer.mjs';
import { recordToasts } from './support/toasts.mjs';

const ORVIK_CMD = path.join(BUILD_DIR, 'tests', 'tools', 'orvik-cmd');
const CONTROL = '\uE009';

const paragraph = (text) => ({ type: 'doc', content: [{ type: 'paragraph', content: [{ type: 'text', text }] }] });

async function makeVault(env, folder) {
  const open = { cmd: 'vault_open', args: { path: folder } };
  const [, notebook] = await runOrvikCmd(env, [open, { cmd: 'notebook_save', args: { notebook: { id: '', name: 'Inbox', stack: null, created: 0, updated: 0 } } }]);
  const created = (await runOrvikCmd(env, [open, ...Array.from({ length: 3 }, () => ({ cmd: 'note_create', args: { notebook: notebook.id } }))])).slice(1);
  const notes = [['Alpha', 'Text of the first note.'], ['Beta', 'Text of the second note.'], ['', 'Text of the third note.']];
  await runOrvikCmd(env, [open, ...created.map((record, i) => ({ cmd: 'note_save', args: { note: { ...record, title: notes[i][0], doc: paragraph(notes[i][1]) } } }))]);
  return created.map((record) => record.id);
}

test('three notes merged from the note menu and the merge undone in the real program', { timeout: JOURNEY_MS }, async (t) => {
  const desktop = await startDesktop(t);
  if (!desktop) return;
  assert.ok(fs.existsSync(ORVIK_CMD), `${ORVIK_CMD} is built with the program`);
  const vault = path.join(desktop.home, 'Merge vault');
  const originals = await makeVault(desktop.env, vault);

  const session = await launchIntoVault(desktop, vault);
  await desktop.waitFor(() => document.querySelector('.list-col .list-count')?.textContent === '3');
  await desktop.waitFor(() => document.querySelector('.list-col .vrow[data-index="2"] .note-card:not(.skeleton)'));

  // The merged note takes the notes in list order (the newest first here), a blank title as "Untitled".
  const listed = await session.execute(() => [0, 1, 2].map((i) => document.querySelector(`.list-col .vrow[data-index="${i}"] .note-card-title`).textContent.trim()));
  const order = listed.map((title) => title || 'Untitled');
  assert.deepEqual([...order].sort(), ['Alpha', 'Beta', 'Untitled']);

  await clickWith(session, '.list-col .vrow[data-index="0"] .note-card-title');
  await clickWith(session, '.list-col .vrow[data-index="1"] .note-card-title', [CONTROL]);
  await clickWith(session, '.list-col .vrow[data-index="2"] .note-card-title', [CONTROL]);
  await desktop.waitFor(() => document.querySelector('.bulk-bar:not([hidden]) .bulk-count')?.textContent === '3 selected'
    && document.querySelectorAll('.note-card.chosen').length === 3);

  assert.equal(await openContextMenu(session, '.list-col .vrow[data-index="1"] .note-card'), true, 'the chosen card takes the right click');
  const item = await desktop.waitFor(() => {
    const found = [...document.querySelectorAll('.ctx-menu .ctx-item')].find((el) => el.textContent.includes('Merge 3 notes…'));
    return found ? { disabled: found.classList.contains('disabled') || found.getAttribute('aria-disabled') === 'true' } : null;
  });
  assert.equal(item.disabled, false);
  assert.equal(await session.execute(() => document.querySelectorAll('.note-card.chosen').length), 3, 'the menu keeps the choice');
  await session.execute(() => [...document.querySelectorAll('.ctx-menu .ctx-item')].find((el) => el.textContent.includes('Merge 3 notes…')).click());
  const confirm = await desktop.waitFor(() => document.querySelector('.modal-overlay button[type="submit"]')?.textContent);
  assert.equal(confirm, 'Merge');
  await recordToasts(session);
  await session.execute(() => document.querySelector('.modal-overlay button[type="submit"]').click());

  // The toast offers Undo for 15 s: the wait answers where the button is once the list and the pane
  // show the merged note, and the pointer goes straight there after the screenshot.
  const shown = await desktop.waitFor(() => {
    const button = document.querySelector('#toast.show .toast-action');
    if (!button || document.querySelector('#toast').textContent !== '✓ 3 notes merged; the originals are in TrashUndo') return null;
    if (document.querySelector('.list-col .list-count')?.textContent !== '1') return null;
    const headings = [...document.querySelectorAll('.note-col .ProseMirror h2')].map((h) => h.textContent);
    if (headings.length !== 3) return null;
    const box = button.getBoundingClientRect();
    return { headings, undo: { x: Math.round(box.left + box.width / 2), y: Math.round(box.top + box.height / 2) } };
  });
  assert.deepEqual(shown.headings, order);
  await desktop.screenshot('journey-note-merge');
  await clickAt(session, shown.undo);
  await desktop.waitFor(() => window.__journeyToasts.some(({ text }) => text === '✓ Merge undone: the merged note is in Trash, the originals are back'));
  await desktop.waitFor(() => document.querySelector('.list-col .list-count')?.textContent === '3');

  await desktop.exitProgram();
  const [, trash] = await runOrvikCmd(desktop.env, [
    { cmd: 'vault_open', args: { path: vault } },
    { cmd: 'search', args: { query: 'trash:true', sort: 'updated', desc: true, offset: 0, limit: 10 } },
  ]);
  assert.equal(trash.total, 1);
  assert.ok(!originals.includes(trash.items[0].id), 'only the merged note is in Trash');
});
