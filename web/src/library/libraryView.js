// Placeholder of the library view: the note list, its header and the search bar. The layout calls
// mountLibraryView once when it builds the main window; the library replaces this module with the
// real view, keeping the signature.
//
// Exports:
//   mountLibraryView(listColumn, sidebar, options)
//     listColumn  the `section.list-col` to fill (empty when called)
//     sidebar     the `aside.sidebar` (the search box may dock there)
//     options     {searchHost}: null here, the note list hosts its own search bar; the header's
//                 `.hdr-search` div stays free for the search header
//   Until then the column stays empty.

export function mountLibraryView(listColumn, sidebar, options = {}) {
  void listColumn;
  void sidebar;
  void options;
}
