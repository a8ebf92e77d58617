// Files and folders handed to the running program by a second launch, as the file manager's
// "Open With ORVIK Archive" or `orvik-archive <paths…>` in a terminal do: with the main window
// closed (hidden, through the menu's "Close Window"), the second launch hands its paths over and
// ends, the window shows again and the note list imports them. A folder asks first ("Import
// documents from “Docs”", its two documents counted; a screenshot is kept); three files make one
// new note holding them in their order.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { promisify } from 'node:util';
import { JOURNEY_MS, PROGRAM, startDesktop, WAIT_MS, waitUntil } from './support/desktop.mjs';
import { launchIntoVault, runOrvikCmd } from './support/orvikCmd.mjs';
import { readNote } from './support/vaultFiles.mjs';

const run = promisify(execFile);

async function makeVault(env, folder) {
  const open = { cmd: 'vault_open', args: { path: folder } };
  await runOrvikCmd(env, [open, { cmd: 'notebook_save', args: { notebook: { id: '', name: 'Inbox', stack: null, created: 0, updated: 0 } } }]);
}

test('a folder and then three files handed over by a second launch', { timeout: JOURNEY_MS }, async (t) => {
  const desktop = await startDesktop(t);
  if (!desktop) return;
  const vault = path.join(desktop.home, 'Notes');
  await makeVault(desktop.env, vault);
  const docs = path.join(desktop.home, 'Docs');
  fs.mkdirSync(docs);
  fs.writeFileSync(path.join(docs, 'a.md'), '# Alpha\n\nThe first document.\n');
  fs.writeFileSync(path.join(docs, 'b.txt'), 'The second document.\n');
  const loose = path.join(desktop.home, 'Loose');
  fs.mkdirSync(loose);
  const files = ['one.txt', 'two.md', 'three.txt'].map((name, i) => {
    const file = path.join(loose, name);
    fs.writeFileSync(file, `Loose file number ${i + 1}.\n`);
    return file;
  });

  const session = await launchIntoVault(desktop, vault);
  const main = await desktop.waitForWindow('ORVIK Archive');
  const shown = async () => (await desktop.shownWindows()).includes(main);

  // Closing the main window only hides it; the program runs on.
  const closeMain = async () => {
    await run('gdbus', ['call', '--session', '--dest', 'biz.orvik.archive', '--object-path', '/biz/orvik/archive',
      '--method', 'org.gtk.Actions.Activate', 'sys-close-window', '[]', '{}'], { env: desktop.env, timeout: 30000 });
    await waitUntil(async () => !(await shown()), 'the main window to hide');
  };
  // The second launch hands its paths to the running program and ends by itself (a failure or a
  // second program that stays fails the call); the first program runs on.
  const secondLaunch = async (paths) => {
    await run(PROGRAM, paths, { env: desktop.env, timeout: WAIT_MS });
    process.kill(desktop.programPid, 0);
  };

  await closeMain();
  await secondLaunch([docs]);
  await waitUntil(shown, 'the main window to show again');
  const dialog = await desktop.waitFor(() => {
    const modal = document.querySelector('.modal-overlay .modal');
    return modal && modal.querySelector('.folder-import-count') && {
      title: modal.querySelector('.modal-title').textContent,
      count: modal.querySelector('.folder-import-count').textContent,
    };
  });
  assert.deepEqual(dialog, { title: 'Import documents from “Docs”', count: '2 documents of supported formats' });
  await desktop.waitForStillWindow(main);
  await desktop.screenshot('journey-open-with');
  await session.execute(() => {
    setTimeout(() => document.querySelector('.modal-overlay .modal .modal-actions .btn:not(.secondary)').click(), 0);
    return true;
  });
  const docsId = await desktop.waitFor(() => !document.querySelector('.modal-overlay') && document.querySelector('.np-status')?.textContent === 'All changes saved'
    && [...document.querySelectorAll('[data-note-id]')].find((row) => row.querySelector('.note-card-title-text')?.textContent === 'Docs')?.dataset.noteId);
  // The note is saved once empty when it is made, then again with the documents.
  const docsText = await waitUntil(() => {
    const saved = JSON.stringify(readNote(vault, docsId)?.doc ?? null);
    return saved.includes('The second document.') && saved;
  }, 'the folder\'s documents in its note file');
  assert.ok(docsText.indexOf('The first document.') >= 0 && docsText.indexOf('The first document.') < docsText.indexOf('The second document.'), docsText);

  await closeMain();
  await secondLaunch(files);
  await waitUntil(shown, 'the main window to show again');
  // One new note, opened, its files added and saved.
  const id = await desktop.waitFor(() => {
    const rows = [...document.querySelectorAll('[data-note-id]')];
    const fresh = rows.find((row) => row.querySelector('.note-card-title-text')?.textContent !== 'Docs');
    return rows.length === 2 && fresh && document.querySelector('.np-status')?.textContent === 'All changes saved' && fresh.dataset.noteId;
  });
  const note = await waitUntil(() => {
    const saved = readNote(vault, id);
    return saved && /Loose file number 3\./.test(JSON.stringify(saved.doc)) && saved;
  }, 'the three files in the new note\'s file');
  // One paragraph per file, in the order given; the line end closing each file adds no blank line.
  const paragraphs = note.doc.content.map((block) => (block.content || []).map((c) => (c.type === 'text' ? c.text : `<${c.type}>`)).join(''));
  assert.deepEqual(paragraphs, ['Loose file number 1.', 'Loose file number 2.', 'Loose file number 3.'], JSON.stringify(note.doc));
  assert.equal(note.title, 'Loose file number 1.', 'the first text file names the note');
  await desktop.waitForStillWindow(main);
  await desktop.screenshot('journey-open-with-files');
});
