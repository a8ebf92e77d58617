// Keeping the library true to the vault, in the real program:
// - a note moved to another notebook in its header leaves that notebook's list and both sidebar
//   counts follow; a note open from Trash closes when Empty Trash deletes it.
// Shots of each step are kept as test artefacts.
import assert from 'node:assert/strict';
import path from 'node:path';
import { test } from 'node:test';
import { JOURNEY_MS, startDesktop } from './support/desktop.mjs';
import { launchIntoVault, runOrvikCmd } from './support/orvikCmd.mjs';
import { recordToasts } from './support/toasts.mjs';

test('a header notebook change leaves the notebook\'s list with both counts following; Empty Trash closes the note open from Trash', { timeout: JOURNEY_MS }, async (t) => {
  const desktop = await startDesktop(t);
  if (!desktop) return;
  const vault = path.join(desktop.home, 'Notes');
  const open = { cmd: 'vault_open', args: { path: vault } };
  const [, inbox, archive] = await runOrvikCmd(desktop, [
    open,
    { cmd: 'notebook_save', args: { notebook: { id: '', name: 'Inbox', stack: null, created: 0, updated: 0 } } },
    { cmd: 'notebook_save', args: { notebook: { id: '', name: 'Archive', stack: null, created: 0, updated: 0 } } },
  ]);
  const created = (await runOrvikCmd(desktop, [open, ...Array.from({ length: 3 }, () => ({ cmd: 'note_create', args: { notebook: inbox.id } }))])).slice(1);
  await runOrvikCmd(desktop, [open, ...created.map((record, i) => {
    const doc = { type: 'doc', content: [{ type: 'paragraph', content: [{ type: 'text', text: `Text of moving note ${i + 1}.` }] }] };
    return { cmd: 'note_save', args: { note: { ...record, title: `Moving note ${i + 1}`, doc } } };
  })]);

  const session = await launchIntoVault(desktop, vault);
  await recordToasts(session);
  await desktop.waitFor((a, b) => document.querySelector(`.side-item[data-key="nb:${a}"]`) && document.querySelector(`.side-item[data-key="nb:${b}"]`), inbox.id, archive.id);
  await session.execute((id) => document.querySelector(`.side-item[data-key="nb:${id}"]`).click(), inbox.id);
  await desktop.waitFor(() => document.querySelector('.list-count')?.textContent === '3' && document.querySelectorAll('.note-card:not(.skeleton)').length === 3);
  assert.deepEqual(await session.execute((a, b) => [a, b].map((id) => document.querySelector(`.side-item[data-key="nb:${id}"] .count`)?.textContent), inbox.id, archive.id), ['3', '0']);

  // Open the first card and choose Archive in its header.
  const moving = await session.execute(() => {
    const card = document.querySelector('.vrow[data-index="0"] .note-card');
    card.click();
    return card.querySelector('.note-card-title-text')?.textContent ?? null;
  });
  await desktop.waitFor(() => document.querySelector('.note-pane .np-notebook') && !document.querySelector('.np-note[hidden]'));
  // Changes before the editor has settled are not edits: wait for it.
  await desktop.waitFor(() => document.querySelector('.note-pane .np-status')?.textContent === 'All changes saved');
  const chosenAt = Date.now();
  await session.execute((id) => {
    const select = document.querySelector('.note-pane .np-notebook');
    select.value = id;
    select.dispatchEvent(new Event('change', { bubbles: true }));
    return true;
  }, archive.id);
  await desktop.waitFor((a, b) => {
    const count = (id) => document.querySelector(`.side-item[data-key="nb:${id}"] .count`)?.textContent;
    return count(a) === '2' && count(b) === '1' && document.querySelector('.list-count')?.textContent === '2'
      && document.querySelectorAll('.note-card:not(.skeleton)').length === 2;
  }, inbox.id, archive.id);
  const followedMs = Date.now() - chosenAt;
  t.diagnostic(`the list and the sidebar followed the move in ${followedMs} ms${moving ? ` (${moving})` : ''}`);
  await desktop.screenshot('journey-header-move');
  const moved = await runOrvikCmd(desktop, [open, { cmd: 'notebooks_list', args: {} }]);
  assert.deepEqual(Object.fromEntries(moved[1].filter((nb) => nb.id === inbox.id || nb.id === archive.id).map((nb) => [nb.name, nb.count])), { Inbox: 2, Archive: 1 });

  // Trash the open note from its header, open it from Trash, then empty the Trash.
  await session.execute(() => [...document.querySelectorAll('.note-pane .np-header button')].find((b) => b.textContent.trim() === 'Trash').click());
  await desktop.waitFor(() => !document.querySelector('.note-pane .np-empty').hidden);
  await session.execute(() => document.querySelector('.side-item[data-key="trash"]').click());
  await desktop.waitFor(() => document.querySelector('.list-count')?.textContent === '1' && document.querySelector('.note-card:not(.skeleton)'));
  await session.execute(() => document.querySelector('.vrow[data-index="0"] .note-card').click());
  await desktop.waitFor(() => [...document.querySelectorAll('.note-pane button')].some((b) => b.textContent === 'Restore' && b.offsetParent));
  await desktop.screenshot('journey-trash-note-open');
  await desktop.fireEvent('menu-empty-trash');
  await desktop.waitFor(() => document.querySelector('.modal-overlay button[type="submit"]'));
  await session.execute(() => document.querySelector('.modal-overlay button[type="submit"]').click());
  await desktop.waitFor(() => !document.querySelector('.note-pane .np-empty').hidden && document.querySelector('.list-count')?.textContent === '0');
  const pane = await session.execute(() => ({
    empty: document.querySelector('.note-pane .np-empty').textContent,
    restore: [...document.querySelectorAll('.note-pane button')].some((b) => b.textContent === 'Restore' && b.offsetParent),
  }));
  assert.deepEqual(pane, { empty: 'Select a note from the list', restore: false });
  await desktop.waitFor(() => window.__journeyToasts.some((toast) => toast.text === '✓ Trash emptied, 1 note deleted'));
  await desktop.screenshot('journey-empty-trash-closed');
  const seen = await session.execute(() => window.__journeyToasts.map((toast) => toast.text));
  assert.ok(!seen.some((text) => /No such file|os error/.test(text)), JSON.stringify(seen));

  await desktop.exitProgram();
  assert.doesNotMatch(desktop.log(), /\[ui\] (error|promise):/, 'no window error was logged');
});
