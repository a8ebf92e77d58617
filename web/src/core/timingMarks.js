// Named moments of the main window in the page's user timing (performance.mark), read by the
// on-demand journey that measures a large vault: the opening's steps and each search from its Enter
// to its first card. A name keeps only its latest moment, so a window that runs for weeks holds one
// entry per name.
//
// Exports:
//   TIMING            the names (below)
//   markTime(name)    marks now, in place of the name's earlier mark
//   markSoon(name)    marks once the tasks queued now have run: called during a drawing pass,
//                     after the frame it draws has been painted

export const TIMING = Object.freeze({
  vaultOpened: 'orvik:vault-opened',
  searchEnter: 'orvik:search-enter',
  listSearchSent: 'orvik:list-search-sent',
  listSearchAnswered: 'orvik:list-search-answered',
  listCardDrawn: 'orvik:list-card-drawn',
});

const timing = typeof performance !== 'undefined' && typeof performance.mark === 'function' ? performance : null;

export function markTime(name) {
  if (!timing) return;
  timing.clearMarks(name);
  timing.mark(name);
}

export function markSoon(name) {
  setTimeout(() => markTime(name), 0);
}
