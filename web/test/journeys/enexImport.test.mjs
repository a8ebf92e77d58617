// The ENEX import in the real program: the native menu's "menu-import-enex" (fired through the
// bridge) opens the GTK file dialog titled "Choose Evernote export files", which is answered with
// a generated "Recipes.enex" (30 dated notes with tags; a picture and a table in "Tomato soup", a
// PDF in "Apple pie"; written by orvik-enex-export). The import reports its 30 notes, the notebook
// shows in the sidebar with its notes in the list, and the picture draws in its open note. A second
// import of the same file skips every note as already there, and afterwards orvik-cmd's search
// finds a word of a note's body.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { BUILD_DIR, JOURNEY_MS, startDesktop } from './support/desktop.mjs';
import { launchIntoVault, runOrvikCmd } from './support/orvikCmd.mjs';
import { recordToasts } from './support/toasts.mjs';

const EXPORT_TOOL = path.join(BUILD_DIR, 'tests', 'tools', 'orvik-enex-export');

async function importFromMenu(desktop, session, enex, screenshot) {
  await recordToasts(session);
  await desktop.fireEvent('menu-import-enex');
  await desktop.waitFor(() => document.body.dataset.busy === 'import');
  await desktop.answerDialog(enex, { title: 'Choose Evernote export files', screenshot });
  return desktop.waitFor(() => window.__journeyToasts.length && !document.body.dataset.busy && window.__journeyToasts);
}

test('ENEX import from the menu in the real program', { timeout: JOURNEY_MS }, async (t) => {
  const desktop = await startDesktop(t);
  if (!desktop) return;
  const vault = path.join(desktop.home, 'Archive');
  fs.mkdirSync(vault, { recursive: true });
  const enex = path.join(desktop.home, 'Export', 'Recipes.enex');
  fs.mkdirSync(path.dirname(enex), { recursive: true });
  execFileSync(EXPORT_TOOL, ['recipes', enex]);

  const session = await launchIntoVault(desktop, vault);
  const toasts = await importFromMenu(desktop, session, enex, 'journey-enex-import-dialog');
  assert.deepEqual(toasts, [{ text: '✓ 30 notes imported into Recipes', err: false }]);
  assert.equal(await session.execute(() => document.querySelectorAll('.modal-overlay, .progress-track').length), 0);

  await desktop.waitFor(() => [...document.querySelectorAll('.sidebar-list .side-item .label')].some((el) => el.textContent === 'Recipes'));
  await session.execute(() => [...document.querySelectorAll('.sidebar-list .side-item:not(.fav-item)')]
    .find((el) => el.querySelector('.label')?.textContent === 'Recipes').click());
  await desktop.waitFor(() => document.querySelector('.list-title')?.textContent === 'Recipes' && document.querySelector('.list-col .list-count')?.textContent === '30');
  await desktop.waitFor(() => {
    const card = [...document.querySelectorAll('.list-col .note-card')].find((c) => c.querySelector('.note-card-title-text')?.textContent === 'Tomato soup');
    if (!card) return false;
    card.click();
    return true;
  });
  await desktop.waitFor(() => document.querySelector('.note-content .np-image img')?.complete && document.querySelector('.note-content .np-image img').naturalWidth === 64);
  assert.ok(await session.execute(() => document.querySelector('.note-content table')?.textContent.includes('Tomatoes')), 'the table came with the note');
  await desktop.screenshot('journey-enex-imported');

  // The dialog's shot also lets the typed path settle before Return: on "Recent", which now lists
  // the export, a Return while the field still completes the name would be taken by the completion.
  const again = await importFromMenu(desktop, session, enex, 'journey-enex-import-again-dialog');
  assert.equal(again.length, 1, JSON.stringify(again));
  assert.equal(again[0].err, false);
  assert.ok(again[0].text.endsWith('30 notes were already in the archive and were skipped'), again[0].text);

  await desktop.exitProgram();
  const [, found] = await runOrvikCmd(desktop, [
    { cmd: 'vault_open', args: { path: vault } },
    { cmd: 'search', args: { query: 'cardamom', sort: 'updated', desc: true, offset: 0, limit: 10 } },
  ]);
  assert.equal(found.total, 1, JSON.stringify(found));
  assert.ok(JSON.stringify(found).includes('Chai'), JSON.stringify(found));
});
