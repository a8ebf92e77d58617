// Opening a vault brought from elsewhere, in the real program: a vault of 3,000 notes made by the
// bench's generator, with no index on this computer, chosen through "Choose another folder…" and GTK's
// folder chooser on a fresh profile: the setup screen shows "Indexing {0} / {1}" while it indexes,
// then the library shows the vault's notes with no further click; a restart opens straight into
// the library with the same count. Shots of each step are kept as test artefacts.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { promisify } from 'node:util';
import { BUILD_DIR, indexCaughtUp, JOURNEY_MS, ORVIK_CMD_MS, startDesktop } from './support/desktop.mjs';

const run = promisify(execFile);
const BENCH = path.join(BUILD_DIR, 'bench', 'orvik-bench');
const NOTES = 3000;

// Notes of the vault outside Trash, read from the files themselves.
function notesOutsideTrash(vault) {
  let count = 0;
  const root = path.join(vault, 'notes');
  for (const shard of fs.readdirSync(root)) {
    for (const id of fs.readdirSync(path.join(root, shard))) {
      const file = path.join(root, shard, id, 'note.json');
      if (!fs.existsSync(file)) continue;
      const note = JSON.parse(fs.readFileSync(file, 'utf8'));
      if (note.deletedAt == null) count += 1;
    }
  }
  return count;
}

const listCount = () => {
  const text = document.querySelector('.list-count')?.textContent;
  return text && text !== '…' ? text : null;
};
const asNumber = (text) => Number(String(text).replace(/[^\d]/g, ''));

test('a vault without an index here opens through "Choose another folder…" with its progress and then its notes; a restart opens at once', { timeout: JOURNEY_MS }, async (t) => {
  const desktop = await startDesktop(t);
  if (!desktop) return;
  // The generator writes the vault (and an index of its own, elsewhere); the program's profile
  // holds no index of it. No figure is named, so none is measured.
  const keep = path.join(desktop.home, 'generated');
  await run(BENCH, ['--notes', String(NOTES), '--only', 'none', '--keep-vault', keep], { env: desktop.env, timeout: ORVIK_CMD_MS, maxBuffer: 64 << 20 });
  const vault = path.join(keep, `vault-${NOTES}`);
  const expected = notesOutsideTrash(vault);
  assert.ok(expected > NOTES / 2, `${expected} notes outside Trash`);

  const session = await desktop.launchMain();
  await desktop.waitFor(() => document.querySelector('.setup .setup-choose'));
  // Every text the progress line shows, kept by the page itself (the line goes with the screen).
  await session.execute(() => {
    window.__progress = [];
    const screen = document.querySelector('.setup');
    new MutationObserver(() => {
      const text = screen.querySelector('.setup-progress-text')?.textContent;
      if (text && text !== window.__progress[window.__progress.length - 1]) window.__progress.push(text);
    }).observe(screen, { childList: true, characterData: true, subtree: true });
    setTimeout(() => document.querySelector('.setup-choose').click(), 0);
    return true;
  });
  await desktop.answerFolderDialog(vault, { title: 'Choose vault folder', screenshot: 'journey-vault-open-chooser' });
  // The shot shows the progress line unless the indexing was over first (its texts are checked below).
  await desktop.waitFor(() => /^Indexing [\d,]+ \/ /.test(document.querySelector('.setup-progress-text')?.textContent || '') || document.querySelector('header.header'));
  await desktop.screenshot('journey-vault-open-indexing');

  await desktop.waitFor(() => document.querySelector('header.header') && document.querySelector('.note-card:not(.skeleton)'));
  const shown = asNumber(await desktop.waitFor(listCount));
  assert.equal(shown, expected, 'the list counts every note outside Trash without a click');
  const library = await session.execute(() => ({
    title: document.querySelector('.list-title')?.textContent,
    active: document.querySelector('.side-item.active')?.dataset.key,
    cards: document.querySelectorAll('.note-card:not(.skeleton)').length > 0,
  }));
  assert.deepEqual(library, { title: 'All notes', active: 'all', cards: true });
  const progress = await session.execute(() => window.__progress);
  assert.equal(progress[0], `Opening ${vault}`);
  assert.ok(progress.some((text) => /^Indexing [\d,]+ \/ [\d,]+$/.test(text)), JSON.stringify(progress));
  assert.match(progress[progress.length - 1], /^✓ [\d,]+ notes indexed in \d+\.\d s$/);
  const total = await session.execute(() => window.__VESSA_INTERNALS__.invoke('search', { query: '', sort: 'updated', desc: true, offset: 0, limit: 1 }).then((a) => a.total));
  assert.equal(total, expected);
  await desktop.screenshot('journey-vault-open-library');
  await desktop.exitProgram();

  // The next start opens the remembered vault with its index: the first count is the full one.
  const again = await desktop.launchMain();
  await desktop.waitFor(() => document.querySelector('header.header') || document.querySelector('.setup'));
  assert.equal(await again.execute(() => !!document.querySelector('.setup')), false, 'no setup screen after a restart');
  assert.equal(asNumber(await desktop.waitFor(listCount)), expected);
  await desktop.screenshot('journey-vault-open-restart-first');
  await desktop.waitFor(indexCaughtUp);
  assert.equal(asNumber(await desktop.waitFor(listCount)), expected);
  await desktop.screenshot('journey-vault-open-restart');
  await desktop.exitProgram();
  assert.doesNotMatch(desktop.log(), /\[ui\] (error|promise):/, 'no window error was logged');
});
