// Marks a page as started: the root element gets `data-started="<page>"` once its entry module
// has run, so tests (and later the boot) can tell a loaded page from one whose modules failed.
//
// Exports: markStarted(page).

export function markStarted(page) {
  document.documentElement.setAttribute('data-started', page);
}
