// The real program on a vault of five "alpha" and five "beta" notes made with orvik-cmd: a search
// typed into the field, the same search through the builder, and a new note from the menu's
// accelerator (Ctrl+N, pressed on the window through the X server). A screenshot is kept as a test
// artefact; afterwards orvik-cmd finds the typed search first in the history.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import path from 'node:path';
import { test } from 'node:test';
import { promisify } from 'node:util';
import { JOURNEY_MS, startDesktop } from './support/desktop.mjs';
import { launchIntoVault, runOrvikCmd } from './support/orvikCmd.mjs';

const run = promisify(execFile);

async function makeVault(env, folder) {
  const open = { cmd: 'vault_open', args: { path: folder } };
  const [, notebook] = await runOrvikCmd(env, [open, { cmd: 'notebook_save', args: { notebook: { id: '', name: 'Inbox', stack: null, created: 0, updated: 0 } } }]);
  const words = ['alpha', 'alpha', 'alpha', 'alpha', 'alpha', 'beta', 'beta', 'beta', 'beta', 'beta'];
  const created = (await runOrvikCmd(env, [open, ...words.map(() => ({ cmd: 'note_create', args: { notebook: notebook.id } }))])).slice(1);
  const saves = created.map((record, i) => {
    const doc = { type: 'doc', content: [{ type: 'paragraph', content: [{ type: 'text', text: `A ${words[i]} note, number ${i + 1}.` }] }] };
    return { cmd: 'note_save', args: { note: { ...record, title: `${words[i]} ${i + 1}`, doc } } };
  });
  await runOrvikCmd(env, [open, ...saves]);
  return created.map((record) => record.id);
}

// Types the text into the search field the way the keyboard does and presses Enter.
function typeSearch(text) {
  const field = document.querySelector('.query-input');
  field.focus();
  field.value = text;
  field.dispatchEvent(new InputEvent('input', { bubbles: true }));
  field.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }));
  return true;
}

test('search, the builder and a new note in the real program', { timeout: JOURNEY_MS }, async (t) => {
  const desktop = await startDesktop(t);
  if (!desktop) return;
  const vault = path.join(desktop.home, 'Search vault');
  const made = await makeVault(desktop.env, vault);
  const session = await launchIntoVault(desktop, vault);
  await desktop.waitFor(() => document.querySelector('.list-col .list-count')?.textContent === '10');

  await session.execute(typeSearch, 'beta');
  await desktop.waitFor(() => document.querySelector('.list-count').textContent === '5' && document.querySelector('.list-title').textContent === 'Search results');

  await session.execute(() => document.querySelector('.sb-open').click());
  await desktop.waitFor(() => document.querySelector('.sb-value')?.value === 'beta');
  await session.execute(() => [...document.querySelectorAll('.sb-foot button')].find((b) => b.textContent.includes('Search')).click());
  const builder = await desktop.waitFor(() => {
    if (document.querySelector('.sb-overlay') || document.querySelector('.list-count').textContent !== '5') return null;
    const cards = document.querySelectorAll('.list-col .note-card:not(.skeleton)').length;
    return cards ? { title: document.querySelector('.list-title').textContent, cards } : null;
  });
  assert.deepEqual(builder, { title: 'Builder results', cards: 5 });

  // Back to all notes, then the menu's accelerator makes a new note on top of the list.
  await session.execute(typeSearch, '');
  await desktop.waitFor(() => document.querySelector('.list-count').textContent === '10');
  await session.execute(() => document.activeElement.blur());
  const found = await run('xdotool', ['search', '--onlyvisible', '--name', '^ORVIK Archive$'], { env: desktop.env, timeout: 30000 });
  const windowId = found.stdout.trim().split('\n')[0];
  await run('xdotool', ['windowfocus', '--sync', windowId], { env: desktop.env, timeout: 30000 });
  await run('xdotool', ['key', '--clearmodifiers', 'ctrl+n'], { env: desktop.env, timeout: 30000 });
  // The count changes with the answer and the rows at the next drawing pass: the top row is read
  // once it holds a note that is not one of the ten.
  const top = await desktop.waitFor((known) => {
    if (document.querySelector('.list-count').textContent !== '11') return null;
    const row = document.querySelector('.list-col .vrow[data-index="0"]');
    const card = row?.querySelector('.note-card:not(.skeleton)');
    const id = row?.dataset.noteId;
    return card && id && !known.includes(id) ? { title: card.querySelector('.note-card-title-text')?.textContent ?? '' } : null;
  }, made);
  assert.equal(top.title.trim(), 'Untitled');
  await desktop.screenshot('journey-search-new-note');

  await desktop.exitProgram();
  const [, history] = await runOrvikCmd(desktop.env, [{ cmd: 'vault_open', args: { path: vault } }, { cmd: 'search_history_list', args: { limit: 5 } }]);
  assert.equal(history[0].q, 'beta');
});
