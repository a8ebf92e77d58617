// A sync conflict resolved in the real program: a vault made with orvik-cmd holds the note "Plan",
// and beside it, written as another device's sync would leave it, a conflict copy from "laptop"
// titled "Plan from laptop". After the start the header shows "⚠ 1 sync conflicts"; its dialog
// shows both versions (a screenshot is kept); "Take the other version" closes it with
// "✓ No sync conflicts left", the button goes and the list shows the other version's title.
// Afterwards orvik-cmd finds no conflict left and the note's history holds the version of 1700000000000.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { JOURNEY_MS, startDesktop } from './support/desktop.mjs';
import { launchIntoVault, runOrvikCmd } from './support/orvikCmd.mjs';
import { recordToasts } from './support/toasts.mjs';
import { noteFile } from './support/vaultFiles.mjs';

const OTHER_AT = 1700000000000;
const paragraph = (text) => ({ type: 'doc', content: [{ type: 'paragraph', content: [{ type: 'text', text }] }] });

async function makeVault(env, folder) {
  const open = { cmd: 'vault_open', args: { path: folder } };
  const [, notebook] = await runOrvikCmd(env, [open, { cmd: 'notebook_save', args: { notebook: { id: '', name: 'Inbox', stack: null, created: 0, updated: 0 } } }]);
  const [, record] = await runOrvikCmd(env, [open, { cmd: 'note_create', args: { notebook: notebook.id } }]);
  await runOrvikCmd(env, [open, { cmd: 'note_save', args: { note: { ...record, title: 'Plan', doc: paragraph('Text of plan.') } } }]);
  // The other device's version, where its sync leaves it: beside the note's own file.
  const file = noteFile(folder, record.id);
  const stored = JSON.parse(fs.readFileSync(file, 'utf8'));
  const other = { ...stored, title: 'Plan from laptop', doc: paragraph('Text of the plan, as the laptop has it.'), updated: OTHER_AT };
  fs.writeFileSync(path.join(path.dirname(file), `note.conflict-laptop-${OTHER_AT}.json`), JSON.stringify(other));
  return record.id;
}

test('a conflict copy from another device resolved in the dialog by taking the other version', { timeout: JOURNEY_MS }, async (t) => {
  const desktop = await startDesktop(t);
  if (!desktop) return;
  const vault = path.join(desktop.home, 'Conflict vault');
  const id = await makeVault(desktop.env, vault);

  const session = await launchIntoVault(desktop, vault);
  const button = await desktop.waitFor(() => {
    const el = document.getElementById('sync-conflicts');
    return el && !el.hidden ? { text: el.textContent, title: el.title } : null;
  });
  assert.deepEqual(button, { text: '⚠ 1 sync conflicts', title: 'Two versions of the same note: click to choose' });

  await session.execute(() => {
    document.getElementById('sync-conflicts').click();
    return true;
  });
  const row = await desktop.waitFor(() => {
    const el = document.querySelector('.conflicts-modal .conflict-row');
    if (!el) return null;
    return {
      from: [...el.querySelectorAll('.conflict-from')].map((x) => x.textContent),
      titles: [...el.querySelectorAll('.conflict-title')].map((x) => x.textContent),
      expectedTime: new Date(1700000000000).toLocaleString('en-US', { year: 'numeric', month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit' }),
    };
  });
  assert.deepEqual(row.from, ['This device', `From laptop, ${row.expectedTime}`]);
  assert.deepEqual(row.titles, ['Plan', 'Plan from laptop']);
  await desktop.screenshot('journey-sync-conflicts');

  await recordToasts(session);
  await session.execute(() => {
    [...document.querySelectorAll('.conflicts-modal .conflict-row button')].find((b) => b.textContent === 'Take the other version').click();
    return true;
  });
  await desktop.waitFor(() => window.__journeyToasts.some((s) => s.text === '✓ No sync conflicts left'));
  await desktop.waitFor(() => !document.querySelector('.conflicts-modal') && document.getElementById('sync-conflicts').hidden);
  await desktop.waitFor(() => [...document.querySelectorAll('.list-col .note-card-title')].some((el) => el.textContent.trim() === 'Plan from laptop'));
  assert.doesNotMatch(desktop.log(), /\[ui\] (error|promise):/, 'no window error was logged');

  await desktop.exitProgram();
  const open = { cmd: 'vault_open', args: { path: vault } };
  const [, conflicts, history] = await runOrvikCmd(desktop.env, [open, { cmd: 'conflicts_list', args: {} }, { cmd: 'note_history', args: { id } }]);
  assert.deepEqual(conflicts, []);
  assert.ok(JSON.stringify(history).includes(String(OTHER_AT)), JSON.stringify(history));
});
