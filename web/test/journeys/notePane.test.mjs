// The note pane in the real program, on a vault made with orvik-cmd: a note opened from the list
// takes typed text into its note.json by its autosave; its internal link opens a note whose file
// holds a node the schema does not know, which shows read-only with the schema banner and whose
// file is not rewritten, even once the pane has left it.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { REPO_ROOT } from '../../build.mjs';
import { indexCaughtUp, JOURNEY_MS, mainStarted, startDesktop, waitUntil } from './support/desktop.mjs';
import { runOrvikCmd } from './support/orvikCmd.mjs';
import { noteFile, readNote } from './support/vaultFiles.mjs';

const orvikCmd = runOrvikCmd;

const para = (text) => ({ type: 'paragraph', content: [{ type: 'text', text }] });
const linkTo = (id) => ({ type: 'paragraph', content: [{ type: 'text', text: 'See the odd note', marks: [{ type: 'link', attrs: { href: `t4vlen://note/${id}` } }] }] });
// Whether the main window has the note list to open notes from; without it the journey opens the
// first note through the boot's quick action, as a launcher shortcut does.
const HAS_LIST = fs.existsSync(path.join(REPO_ROOT, 'web', 'src', 'library', 'noteCards.js'));

test('typing into a note in the real program saves it; an unknown node opens read-only', { timeout: JOURNEY_MS }, async (t) => {
  // Until the main window has its layout there is no column to mount the pane in.
  if (!fs.existsSync(path.join(REPO_ROOT, 'web', 'src', 'app', 'appLayout.js'))) {
    t.skip('the main window has no layout to mount the note pane in yet');
    return;
  }
  const desktop = await startDesktop(t);
  if (!desktop) return;
  const vault = path.join(desktop.home, 'Archive');
  fs.mkdirSync(vault, { recursive: true });
  const [, notebook] = await orvikCmd(desktop, [
    { cmd: 'vault_open', args: { path: vault } },
    { cmd: 'notebook_save', args: { notebook: { name: 'Journeys' } } },
  ]);
  const [, plain, odd] = await orvikCmd(desktop, [
    { cmd: 'vault_open', args: { path: vault } },
    { cmd: 'note_create', args: { notebook: notebook.id } },
    { cmd: 'note_create', args: { notebook: notebook.id } },
  ]);
  await orvikCmd(desktop, [
    { cmd: 'vault_open', args: { path: vault } },
    { cmd: 'note_save', args: { note: { ...plain, title: 'Journey note', doc: { type: 'doc', content: [para('Written by the journey'), linkTo(odd.id)] } } } },
    { cmd: 'note_save', args: { note: { ...odd, title: 'Odd note', doc: { type: 'doc', content: [para('Known part'), { type: 'whiteboard', attrs: { shapes: 3 }, content: [para('inside the unknown')] }] } } } },
  ]);
  const oddFile = noteFile(vault, odd.id);
  assert.ok(oddFile, 'the odd note has a file');
  const oddBefore = fs.readFileSync(oddFile);

  const session = await desktop.launch();
  // The boot asks for a pending quick action 1.2 s after it built the layout.
  if (!HAS_LIST) await session.execute((id) => { window.TlActions = { take: () => `note:${id}` }; }, plain.id);
  await desktop.waitFor(mainStarted);
  const first = await desktop.waitFor(() => (document.querySelector('header.header') ? 'layout' : document.querySelector('.setup') ? 'setup' : null));
  assert.equal(first, 'layout', 'the boot opens the vault orvik-cmd recorded');
  await desktop.waitFor(() => document.querySelector('section.note-col .note-pane'));
  // The list finds the notes once the boot's catch-up of the index is over.
  await desktop.waitFor(indexCaughtUp);

  // Opening a note the way the user does: its card in the list.
  const waitOpen = (title) => desktop.waitFor((text) => document.querySelector('.np-title')?.value === text && document.querySelector('.np-status')?.textContent === 'All changes saved', title);
  const openFromList = async (title) => {
    if (!HAS_LIST) return waitOpen(title);
    await desktop.waitFor((text) => [...document.querySelectorAll('.note-card-title-text')].some((el) => el.textContent === text), title);
    await session.execute((text) => [...document.querySelectorAll('.note-card-title-text')].find((el) => el.textContent === text).click(), title);
    return waitOpen(title);
  };

  await openFromList('Journey note');
  // Real key presses through WebDriver, at the end of the text.
  const found = await session.cmd('POST', '/element', { using: 'css selector', value: '.note-content' });
  const element = found[Object.keys(found)[0]];
  await session.cmd('POST', `/element/${element}/click`, {});
  await session.execute(() => {
    const area = document.querySelector('.note-content');
    const range = document.createRange();
    range.selectNodeContents(area.firstElementChild);
    range.collapse(false);
    const selection = window.getSelection();
    selection.removeAllRanges();
    selection.addRange(range);
  });
  await session.cmd('POST', `/element/${element}/value`, { text: ' and typed here' });
  // Nothing more is done: the autosave alone writes the text into the note's file.
  await waitUntil(() => /and typed here/.test(JSON.stringify(readNote(vault, plain.id)?.doc)), 'the typed text in the note file');
  await desktop.waitFor(() => document.querySelector('.np-status').textContent === 'All changes saved');
  await desktop.screenshot('journey-note-pane-saved');

  // An internal link opens its note even in an editable note.
  const link = await session.cmd('POST', '/element', { using: 'css selector', value: '.note-content a' });
  await session.cmd('POST', `/element/${link[Object.keys(link)[0]]}/click`, {});
  await desktop.waitFor(() => document.querySelector('.np-title')?.value === 'Odd note');
  await desktop.waitFor(() => !document.querySelector('.np-banner').hidden);
  assert.match(await session.execute(() => document.querySelector('.np-banner').textContent), /content outside the editor schema/);
  assert.equal(await session.execute(() => document.querySelector('.note-content').getAttribute('contenteditable')), 'false');
  await desktop.screenshot('journey-note-pane-schema');
  // Leaving a note saves whatever it still had to save before the next one shows; back in the
  // first note, the odd one has had every chance to be written.
  await openFromList('Journey note');
  await desktop.exitProgram();
  assert.deepEqual(fs.readFileSync(oddFile), oddBefore, 'the odd note file is unchanged');
});
