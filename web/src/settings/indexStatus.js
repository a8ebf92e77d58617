// The index runners with their line in the header's `#sync-status`: the catch-up after a vault was
// opened (and by the Sync button's re-read, which shows its own line) and the full reindex of the
// menu and of opening another vault. While one runs, `index-progress` feeds the rebuild tracker.
//
// Exports:
//   runIndexCatchUp()   "⟳ Syncing index", index_sync {full: false}, then the result
//   runFullReindex()    the same with full true and "⟳ Indexing {0} / {1}" as it goes
// After a run that changed notes (any full run), the notebooks and tags reload and the list runs its
// query again.
// Both answer a promise that settles (never rejects) when the run is over: the summary, or null
// after a failure, which the line shows as "⚠ " and the error. The line's `data-run` says
// "running" while a run goes on and "over" once the last one ended: unlike the text, which clears
// itself, it stays until the next run.
import { indexSync, onIndexProgress } from '../core/api.js';
import { publish, reloadMeta } from '../core/appContext.js';
import { tr } from '../core/i18n.js';
import { errText } from '../core/uiHelpers.js';
import { clearRebuild, updateRebuild } from '../core/indexRebuildStatus.js';

const CLEAR_AFTER_MS = 5000;

let running = 0;
let progressListener = null;
let clearTimer = null;

function statusLine() {
  return document.getElementById('sync-status');
}

function show(text, kind) {
  const line = statusLine();
  if (!line) return;
  clearTimeout(clearTimer);
  line.textContent = text;
  line.classList.toggle('err', kind === 'err');
  if (kind === 'ok') {
    clearTimer = setTimeout(() => {
      if (line.textContent === text) line.textContent = '';
    }, CLEAR_AFTER_MS);
  }
}

// The progress listener is installed once; it follows the newest runner's kind, and progress heard
// while none runs is not ours to show.
let progressIsFull = false;

function listenForProgress() {
  if (progressListener) return;
  progressListener = onIndexProgress((payload) => {
    if (!running) return;
    updateRebuild(payload);
    if (progressIsFull && payload && Number.isFinite(payload.total)) show(tr('⟳ Indexing {0} / {1}', payload.done, payload.total));
  }).catch(() => {});
}

function markRun(state) {
  const line = statusLine();
  if (line) line.dataset.run = state;
}

async function run(full) {
  running += 1;
  markRun('running');
  progressIsFull = full;
  listenForProgress();
  // The full run names its counts once the first progress tells them.
  show(tr('⟳ Syncing index'));
  try {
    const summary = await indexSync(full);
    const errors = Number(summary && summary.errors) || 0;
    show(errors ? tr('⚠ {0} notes unreadable', errors) : tr('✓ Index up to date'), errors ? 'err' : 'ok');
    // What the index now holds must reach the screen: the sidebar's counts and the list's rows.
    // A full run always refreshes them; a catch-up only when it changed notes.
    if (full || (summary && (Number(summary.updated) > 0 || Number(summary.removed) > 0))) {
      await reloadMeta().catch(() => {});
      publish('refresh');
    }
    return summary;
  } catch (error) {
    show(`⚠ ${errText(error)}`, 'err');
    return null;
  } finally {
    running -= 1;
    if (!running) {
      clearRebuild();
      markRun('over');
    }
  }
}

export function runIndexCatchUp() {
  return run(false);
}

export function runFullReindex() {
  return run(true);
}
