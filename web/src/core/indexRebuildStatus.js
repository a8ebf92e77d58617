// Whether the search index is being rebuilt, for the note list's empty-list note. The index
// runners of indexStatus.js feed it from `index-progress` while they run and clear it when they end.
//
// Exports:
//   rebuildState()            {active, done, total}: a copy of the current state
//   updateRebuild(progress)   an `index-progress` payload ({done, total, rebuild})
//   clearRebuild()            no rebuild any more
//   subscribeRebuild(fn)      fn(state) after every change -> unsubscribe
//   rebuildListNote(total)    "Rebuilding the search index…" (translated) when the list holds no
//                             notes and a rebuild runs, else ""
//   rebuildText(progress)     the rebuild's words for a progress: with its count when the total is known
//   rebuildLabel(progress, fallback)   "⟳ " and rebuildText for a rebuild's progress, else
//                             fallback(progress): what an index line shows while a runner runs
//   rebuildTracker            {update, clear, subscribe, text, label}: the same operations as one object
//
// Subscribers hear of a change only: an update that leaves active, done and total as they were, or
// a clear while no rebuild was active, tells nobody.
import { tr } from './i18n.js';
import { fmtCount } from './uiHelpers.js';

let state = { active: false, done: 0, total: 0 };
const countOf = (n) => (Number.isFinite(Number(n)) ? Number(n) : 0);
const listeners = new Set();

function set(next) {
  const changed = next.active !== state.active || next.done !== state.done || next.total !== state.total;
  state = next;
  if (!changed) return;
  for (const listener of [...listeners]) {
    try {
      listener({ ...state });
    } catch (error) {
      console.error(error);
    }
  }
}

export function rebuildState() {
  return { ...state };
}

export function updateRebuild(progress) {
  const p = progress || {};
  set({ active: p.rebuild === true, done: countOf(p.done), total: countOf(p.total) });
}

export function clearRebuild() {
  if (!state.active) {
    state = { active: false, done: 0, total: 0 };
    return;
  }
  set({ active: false, done: 0, total: 0 });
}

export function subscribeRebuild(fn) {
  listeners.add(fn);
  return () => listeners.delete(fn);
}

export function rebuildListNote(total) {
  return total === 0 && state.active ? tr('Rebuilding the search index…') : '';
}

export function rebuildText(progress) {
  const total = countOf(progress && progress.total);
  return total > 0
    ? tr('Rebuilding the search index: {0} of {1}', fmtCount(countOf(progress.done)), fmtCount(total))
    : tr('Rebuilding the search index…');
}

export function rebuildLabel(progress, fallback) {
  if (progress && progress.rebuild === true) return `⟳ ${rebuildText(progress)}`;
  return fallback(progress || {});
}

export const rebuildTracker = Object.freeze({
  update: updateRebuild,
  clear: clearRebuild,
  subscribe: subscribeRebuild,
  text: rebuildText,
  label: rebuildLabel,
});
