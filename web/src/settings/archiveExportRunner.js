// The whole-archive export. Not built yet: it does nothing.
//
// Exports: runArchiveExport(title).

export async function runArchiveExport(title) {
  void title;
}
