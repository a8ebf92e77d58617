// The index runners with their line in the header's `#sync-status`: the catch-up after a vault was
// opened at start, and the full reindex of the menu and of opening another vault. While one runs,
// `index-progress` feeds the rebuild tracker and the line reads the rebuild's words, or the run's
// own counts when the progress is not a rebuild.
//
// Exports:
//   reindexWithStatus(full = true)   index_sync {full}: "⟳ Indexing {0} / {1}" as it goes, then the
//                                    result on the line, the toast "✓ {0} notes scanned in {1} s",
//                                    notebooks and tags reloaded and the list refreshed; a failure is
//                                    the toast "Reindex failed: {0}"
//   catchUpIndex()                   index_sync {full: false}: "⟳ Syncing index", "⟳ Syncing {0} / {1}"
//                                    as it goes, the result with the run's figures as its tooltip, a
//                                    refresh when notes changed, the conflict count again; a "✓"
//                                    result clears itself after CLEAR_AFTER_MS; a failure reads
//                                    "⚠ Index sync failed" with the error as its tooltip
//   CLEAR_AFTER_MS
// Both answer a promise that settles (never rejects) when the run is over: the summary, or null
// after a failure. The line's `data-run` says "running" while a run goes on and "over" once the last
// one ended (unlike the text, which may clear itself, it stays until the next run); its
// `data-short` holds the first character of a result, for the narrow header. Each run listens to
// `index-progress` only while it runs, and clears the rebuild tracker at its end.
import { indexSync, onIndexProgress } from '../core/api.js';
import { publish, reloadMeta } from '../core/appContext.js';
import { localeTag, tr } from '../core/i18n.js';
import { rebuildTracker } from '../core/indexRebuildStatus.js';
import { errText, fmtCount, toast } from '../core/uiHelpers.js';
import { countConflicts } from './syncConflicts.js';

export const CLEAR_AFTER_MS = 5000;

const LOOKS = ['busy', 'ok', 'err'];

let running = 0;
let clearTimer = null;

function statusLine() {
  return document.getElementById('sync-status');
}

// look: "busy", "ok", "err" or none; title: the tooltip (removed when absent).
function show(text, look, title) {
  const line = statusLine();
  if (!line) return;
  clearTimeout(clearTimer);
  clearTimer = null;
  line.textContent = text;
  line.classList.remove(...LOOKS);
  if (look) line.classList.add(look);
  if (look === 'ok' || look === 'err') line.dataset.short = text.slice(0, 1);
  else delete line.dataset.short;
  if (title) line.title = title;
  else line.removeAttribute('title');
}

function clearLaterWhenDone() {
  const line = statusLine();
  if (!line) return;
  clearTimer = setTimeout(() => {
    clearTimer = null;
    if (!line.textContent.startsWith('✓')) return;
    line.textContent = '';
    line.classList.remove(...LOOKS);
    line.removeAttribute('title');
    delete line.dataset.short;
  }, CLEAR_AFTER_MS);
}

function markRun(state) {
  const line = statusLine();
  if (line) line.dataset.run = state;
}

const count = (n) => Number(n) || 0;

// Milliseconds as seconds with one decimal, in the interface locale.
function seconds(ms) {
  return new Intl.NumberFormat(localeTag, { minimumFractionDigits: 1, maximumFractionDigits: 1 }).format(ms / 1000);
}

function resultText(summary) {
  const errors = count(summary && summary.errors);
  return errors
    ? { text: tr('⚠ {0} notes unreadable', fmtCount(errors)), look: 'err' }
    : { text: tr('✓ Index up to date'), look: 'ok' };
}

// Runs index_sync with the line following its progress (fallback: the line of a progress that is
// not a rebuild). The listener and the rebuild tracker end with the run whatever happens.
async function withProgress(full, fallback) {
  running += 1;
  markRun('running');
  let off = null;
  let over = false;
  const listening = onIndexProgress((payload) => {
    if (over) return;
    rebuildTracker.update(payload);
    show(rebuildTracker.label(payload, fallback), 'busy');
  }).then((stop) => {
    if (over) stop?.();
    else off = stop;
  }, () => {});
  try {
    return await indexSync(full);
  } finally {
    over = true;
    off?.();
    void listening;
    rebuildTracker.clear();
    running -= 1;
    if (!running) markRun('over');
  }
}

async function refreshLists() {
  await reloadMeta().catch(() => {});
  publish('refresh');
}

export async function reindexWithStatus(full = true) {
  show(tr('⟳ Syncing index'), 'busy');
  const counts = (p) => tr('⟳ Indexing {0} / {1}', fmtCount(count(p.done)), fmtCount(count(p.total)));
  let summary;
  try {
    summary = await withProgress(full !== false, counts);
  } catch (error) {
    show('', null);
    toast(tr('Reindex failed: {0}', errText(error)), 'err');
    return null;
  }
  const { text, look } = resultText(summary);
  show(text, look);
  toast(tr('✓ {0} notes scanned in {1} s', fmtCount(count(summary && summary.scanned)), seconds(count(summary && summary.ms))));
  await refreshLists();
  return summary;
}

export async function catchUpIndex() {
  show(tr('⟳ Syncing index'), 'busy');
  const counts = (p) => tr('⟳ Syncing {0} / {1}', fmtCount(count(p.done)), fmtCount(count(p.total)));
  let summary;
  try {
    summary = await withProgress(false, counts);
  } catch (error) {
    show(tr('⚠ Index sync failed'), 'err', errText(error));
    return null;
  }
  const s = summary || {};
  const { text, look } = resultText(s);
  show(text, look, tr('{0} scanned, {1} updated, {2} removed, {3} unreadable, {4} ms',
    fmtCount(count(s.scanned)), fmtCount(count(s.updated)), fmtCount(count(s.removed)),
    fmtCount(count(s.errors)), fmtCount(count(s.ms))));
  if (look === 'ok') clearLaterWhenDone();
  // What the index now holds must reach the screen when notes changed: the sidebar's counts and the
  // list's rows (the current query runs again).
  if (count(s.updated) > 0 || count(s.removed) > 0) await refreshLists();
  await countConflicts().catch(() => 0);
  return summary;
}
