// The backup warning in the header and the backup banners above the note list. Not built yet:
// nothing is shown.
//
// Exports: mountBackupBanners(host, listColumn, onStorage)
//   host         the header's `.backup-warn` span
//   listColumn   the note list's column
//   onStorage    opens Settings at "storage" (the banners' button)

export function mountBackupBanners(host, listColumn, onStorage) {
  void host;
  void listColumn;
  void onStorage;
}
