// The real program on a vault of 300 notes made with orvik-cmd: the main window's list column
// shows the count and the cards; scrolling to the end loads every page and leaves no placeholder.
// A screenshot of the list is kept as a test artefact.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { BUILD_DIR, JOURNEY_MS, ORVIK_CMD_MS, startDesktop } from './support/desktop.mjs';

const ORVIK_CMD = path.join(BUILD_DIR, 'tests', 'tools', 'orvik-cmd');
const NOTES = 300;

// Runs one orvik-cmd script (one command a line) and answers its answers; events and diagnostic
// lines (never JSON objects) are left out.
function orvikCmd(env, commands) {
  const input = commands.map((c) => JSON.stringify(c)).join('\n') + '\n';
  const out = spawnSync(ORVIK_CMD, [], { input, env, encoding: 'utf8', timeout: ORVIK_CMD_MS, maxBuffer: 64 << 20 });
  if (out.status !== 0) throw new Error(`orvik-cmd failed (${out.status}): ${out.stderr}`);
  const answers = out.stdout.split('\n').filter((line) => line.startsWith('{')).map((line) => JSON.parse(line)).filter((a) => !('event' in a));
  const failed = answers.find((a) => 'err' in a);
  if (failed) throw new Error(`orvik-cmd: ${failed.err}`);
  return answers.map((a) => a.ok);
}

function makeVault(env, folder) {
  const open = { cmd: 'vault_open', args: { path: folder } };
  const [, notebook] = orvikCmd(env, [open, { cmd: 'notebook_save', args: { notebook: { id: '', name: 'Inbox', stack: null, created: 0, updated: 0 } } }]);
  const creates = Array.from({ length: NOTES }, () => ({ cmd: 'note_create', args: { notebook: notebook.id } }));
  const created = orvikCmd(env, [open, ...creates]).slice(1);
  const saves = created.map((record, i) => {
    const text = `Journey note number ${i + 1}, written by the test.`;
    const doc = { type: 'doc', content: [{ type: 'paragraph', content: [{ type: 'text', text }] }] };
    return { cmd: 'note_save', args: { note: { ...record, title: `Journey note ${String(i + 1).padStart(3, '0')}`, doc } } };
  });
  orvikCmd(env, [open, ...saves]);
}

test('the note list of a 300-note vault in the real program', { timeout: JOURNEY_MS }, async (t) => {
  const desktop = await startDesktop(t);
  if (!desktop) return;
  assert.ok(fs.existsSync(ORVIK_CMD), `${ORVIK_CMD} is built with the program`);
  makeVault(desktop.env, path.join(desktop.home, 'Journey vault'));

  await desktop.launchMain();
  // The main window's layout mounts the list into its column.
  await desktop.waitFor(() => document.querySelector('.list-col .note-list'));
  await desktop.waitFor(() => document.querySelector('.list-col .list-count')?.textContent === '300');
  await desktop.waitFor(() => document.querySelector('.list-col .note-card:not(.skeleton)'));
  const first = await desktop.waitFor(() => ({
    title: document.querySelector('.list-title').textContent,
    cards: document.querySelectorAll('.list-col .note-card').length,
    rows: document.querySelectorAll('.list-col .vrow').length,
    headings: document.querySelectorAll('.list-col .group-label').length,
  }));
  assert.equal(first.title, 'All notes');
  assert.ok(first.rows > 0 && first.rows < 60, JSON.stringify(first));
  assert.ok(first.headings >= 1, 'cards stand under a date heading');
  await desktop.screenshot('journey-note-list');

  // Scroll to the end the way a reader would, a screen at a time.
  await desktop.waitFor(() => {
    const list = document.querySelector('.list-col .note-list');
    list.scrollTop += list.clientHeight;
    return list.scrollTop + list.clientHeight >= list.scrollHeight - 1;
  });
  const end = await desktop.waitFor(() => {
    const rows = [...document.querySelectorAll('.list-col .vrow')];
    const last = rows.find((row) => row.dataset.index === '299');
    if (!last || document.querySelector('.list-col .note-card.skeleton')) return null;
    return { lastTitle: last.querySelector('.note-card-title-text')?.textContent, skeletons: 0 };
  });
  assert.equal(end.lastTitle, 'Journey note 001', 'the oldest note is last');
  await desktop.screenshot('journey-note-list-end');
});
