// Placeholder of the ENEX import. The native menu's `menu-import-enex` calls runEnexImport and the
// boot's self-test calls importEnexFiles; the editor replaces this module with the real import,
// keeping the exports. Until then nothing is imported.
//
// Exports:
//   runEnexImport(onDone)               the interactive import; onDone(reports) after a finished one
//   importEnexFiles(paths, onProgress)  -> per-file reports ([] here)

export async function runEnexImport(onDone) {
  void onDone;
}

export async function importEnexFiles(paths, onProgress) {
  void paths;
  void onProgress;
  return [];
}
