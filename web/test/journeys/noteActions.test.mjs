// Acting on notes in the real program, on a vault made with orvik-cmd: a click on a card, a
// Ctrl-click on another and Ctrl+Backspace move both to Trash with the toast "2 notes in Trash" and
// its Undo; Undo brings them back ("✓ 2 notes back from Trash"). A screenshot is kept; afterwards
// orvik-cmd finds nothing in Trash. Clicks and keys go through WebDriver's input actions.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { promisify } from 'node:util';
import { BUILD_DIR, JOURNEY_MS, ORVIK_CMD_MS, startDesktop } from './support/desktop.mjs';
import { launchIntoVault } from './support/orvikCmd.mjs';
import { clickAt, clickWith } from './support/pointer.mjs';
import { recordToasts } from './support/toasts.mjs';

const ORVIK_CMD = path.join(BUILD_DIR, 'tests', 'tools', 'orvik-cmd');
const run = promisify(execFile);
const CONTROL = '\uE009';
const BACKSPACE = '\uE003';

// Runs one orvik-cmd script and answers its answers (events and diagnostic lines left out).
async function orvikCmd(env, commands) {
  const child = run(ORVIK_CMD, [], { env, timeout: ORVIK_CMD_MS, maxBuffer: 64 << 20 });
  child.child.stdin.end(commands.map((c) => JSON.stringify(c)).join('\n') + '\n');
  const { stdout } = await child;
  const answers = stdout.split('\n').filter((line) => line.startsWith('{')).map((line) => JSON.parse(line)).filter((a) => !('event' in a));
  const failed = answers.find((a) => 'err' in a);
  if (failed) throw new Error(`orvik-cmd: ${failed.err}`);
  return answers.map((a) => a.ok);
}

async function makeVault(env, folder) {
  const open = { cmd: 'vault_open', args: { path: folder } };
  const [, notebook] = await orvikCmd(env, [open, { cmd: 'notebook_save', args: { notebook: { id: '', name: 'Inbox', stack: null, created: 0, updated: 0 } } }]);
  const created = (await orvikCmd(env, [open, ...Array.from({ length: 5 }, () => ({ cmd: 'note_create', args: { notebook: notebook.id } }))])).slice(1);
  await orvikCmd(env, [open, ...created.map((record, i) => {
    const doc = { type: 'doc', content: [{ type: 'paragraph', content: [{ type: 'text', text: `Text of journey note ${i + 1}.` }] }] };
    return { cmd: 'note_save', args: { note: { ...record, title: `Journey note ${i + 1}`, doc } } };
  })]);
}

async function pressKeys(session, keys) {
  await session.cmd('POST', '/actions', {
    actions: [{ type: 'key', id: 'keyboard', actions: [...keys.map((value) => ({ type: 'keyDown', value })), ...[...keys].reverse().map((value) => ({ type: 'keyUp', value }))] }],
  });
  await session.cmd('DELETE', '/actions');
}

test('two notes to Trash and back with Ctrl-click, Ctrl+Backspace and Undo in the real program', { timeout: JOURNEY_MS }, async (t) => {
  const desktop = await startDesktop(t);
  if (!desktop) return;
  assert.ok(fs.existsSync(ORVIK_CMD), `${ORVIK_CMD} is built with the program`);
  const vault = path.join(desktop.home, 'Actions vault');
  await makeVault(desktop.env, vault);

  const session = await launchIntoVault(desktop, vault);
  await desktop.waitFor(() => document.querySelector('.list-col .list-count')?.textContent === '5');
  await desktop.waitFor(() => document.querySelector('.list-col .vrow[data-index="1"] .note-card:not(.skeleton)'));

  await clickWith(session, '.list-col .vrow[data-index="0"] .note-card-title');
  await clickWith(session, '.list-col .vrow[data-index="1"] .note-card-title', [CONTROL]);
  const bar = await desktop.waitFor(() => {
    const count = document.querySelector('.bulk-bar:not([hidden]) .bulk-count');
    return count && count.textContent === '2 selected' ? { chosen: document.querySelectorAll('.note-card.chosen').length } : null;
  });
  assert.equal(bar.chosen, 2);
  await desktop.screenshot('journey-note-actions-selected');

  // The key goes to the list, wherever the note pane put the focus when the first note opened.
  await recordToasts(session);
  await session.execute(() => document.querySelector('.list-col .note-list').focus());
  await pressKeys(session, [CONTROL, BACKSPACE]);
  // The toast offers Undo for 10 s, so the shot of the trashed list and the click on Undo follow
  // it at once: the wait answers where the button is, and the pointer goes straight there.
  const undo = await desktop.waitFor(() => {
    const button = document.querySelector('#toast.show .toast-action');
    if (!button || document.querySelector('#toast').textContent !== '2 notes in TrashUndo') return null;
    if (document.querySelector('.list-col .list-count')?.textContent !== '3') return null;
    const box = button.getBoundingClientRect();
    return { x: Math.round(box.left + box.width / 2), y: Math.round(box.top + box.height / 2) };
  });
  await desktop.screenshot('journey-note-actions-trashed');
  await clickAt(session, undo);
  await desktop.waitFor(() => window.__journeyToasts.some(({ text }) => text === '✓ 2 notes back from Trash'));
  await desktop.waitFor(() => document.querySelector('.list-col .list-count')?.textContent === '5');
  await desktop.screenshot('journey-note-actions');

  await desktop.exitProgram();
  const [, trash] = await orvikCmd(desktop.env, [
    { cmd: 'vault_open', args: { path: vault } },
    { cmd: 'search', args: { query: 'trash:true', sort: 'updated', desc: true, offset: 0, limit: 10 } },
  ]);
  assert.equal(trash.total, 0);
});
