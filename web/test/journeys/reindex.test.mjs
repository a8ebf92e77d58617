// The index line in the real program, on a vault of 50 notes made with orvik-cmd: the catch-up
// after the start ends with "✓ Index up to date" and clears it 5 s later; "menu-reindex" rebuilds
// the index with the line following it and ends with "✓ Index up to date" and the toast
// "✓ 50 notes scanned in {1} s" (a screenshot is kept); no window error is logged.
import assert from 'node:assert/strict';
import path from 'node:path';
import { test } from 'node:test';
import { JOURNEY_MS, startDesktop } from './support/desktop.mjs';
import { launchIntoVault, runOrvikCmd } from './support/orvikCmd.mjs';
import { recordToasts } from './support/toasts.mjs';

const NOTES = 50;
const paragraph = (text) => ({ type: 'doc', content: [{ type: 'paragraph', content: [{ type: 'text', text }] }] });

async function makeVault(env, folder) {
  const open = { cmd: 'vault_open', args: { path: folder } };
  const [, notebook] = await runOrvikCmd(env, [open, { cmd: 'notebook_save', args: { notebook: { id: '', name: 'Inbox', stack: null, created: 0, updated: 0 } } }]);
  const created = (await runOrvikCmd(env, [open, ...Array.from({ length: NOTES }, () => ({ cmd: 'note_create', args: { notebook: notebook.id } }))])).slice(1);
  await runOrvikCmd(env, [open, ...created.map((record, i) => ({
    cmd: 'note_save', args: { note: { ...record, title: `Note ${i + 1}`, doc: paragraph(`Text of note ${i + 1}.`) } },
  }))]);
}

const indexLine = () => {
  const line = document.getElementById('sync-status');
  return line ? { text: line.textContent, run: line.dataset.run || '', short: line.dataset.short || '' } : null;
};

test('the index line after the start and through a full reindex from the menu', { timeout: JOURNEY_MS }, async (t) => {
  const desktop = await startDesktop(t);
  if (!desktop) return;
  const vault = path.join(desktop.home, 'Reindex vault');
  await makeVault(desktop.env, vault);

  const session = await launchIntoVault(desktop, vault);
  await desktop.waitFor((n) => document.querySelector('.list-col .list-count')?.textContent === String(n), NOTES);
  // The catch-up's "✓" line goes by itself.
  const afterStart = await session.execute(indexLine);
  assert.ok(['✓ Index up to date', ''].includes(afterStart.text), JSON.stringify(afterStart));
  await desktop.waitFor(() => document.getElementById('sync-status').textContent === '');

  // Every text the line shows during the reindex, kept by the page itself.
  await session.execute(() => {
    const line = document.getElementById('sync-status');
    window.__indexLine = [];
    new MutationObserver(() => {
      if (line.textContent && line.textContent !== window.__indexLine.at(-1)) window.__indexLine.push(line.textContent);
    }).observe(line, { childList: true, characterData: true, subtree: true });
    return true;
  });
  await recordToasts(session);
  await desktop.fireEvent('menu-reindex');
  const toast = await desktop.waitFor(() => window.__journeyToasts.find((s) => /^✓ 50 notes scanned in \d+\.\d s$/.test(s.text)));
  assert.equal(toast.err, false);
  const line = await desktop.waitFor(() => {
    const now = document.getElementById('sync-status');
    return now.dataset.run === 'over' && now.textContent === '✓ Index up to date' ? { short: now.dataset.short, ok: now.classList.contains('ok') } : null;
  });
  assert.deepEqual(line, { short: '✓', ok: true });
  await desktop.screenshot('journey-reindex');
  const shown = await session.execute(() => window.__indexLine);
  assert.equal(shown[0], '⟳ Syncing index');
  assert.equal(shown.at(-1), '✓ Index up to date');
  assert.ok(shown.slice(1, -1).every((text) => /^⟳ (Rebuilding the search index: [\d,]+ of [\d,]+|Rebuilding the search index…|Indexing [\d,]+ \/ [\d,]+)$/.test(text)), JSON.stringify(shown));
  assert.equal(await session.execute(() => document.querySelector('.list-col .list-count')?.textContent), String(NOTES));
  assert.doesNotMatch(desktop.log(), /\[ui\] (error|promise):/, 'no window error was logged');
});
