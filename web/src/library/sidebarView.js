// Placeholder of the sidebar (All notes, favorites, notebooks, tags, saved searches, Trash). The
// layout calls mountSidebar once with the `aside.sidebar`; the library replaces this module with the
// real sidebar, keeping the signature. Until then the column stays empty.
//
// Exports: mountSidebar(aside).

export function mountSidebar(aside) {
  void aside;
}
