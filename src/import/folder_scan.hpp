// What folders chosen for import hold: the supported documents in a natural name order, how many
// other files were left out and how many subfolders were seen, at most 2000 paths. The scan reads
// only folder listings and entry kinds; it opens no file and changes nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace orvik {

inline constexpr size_t kFolderScanLimit = 2000;

// The accumulator of one scan, owned by its caller.
struct FolderScan {
  std::vector<std::string> files;  // paths (bytes as the system gives them), in the order found
  uint64_t skipped = 0;            // files left out (hidden ones are not counted)
  uint64_t subdirs = 0;            // subfolders seen (hidden ones are not counted)
  bool capped = false;             // a file had to be left out because `files` was full
};

struct FolderScanResult {
  std::vector<std::string> folders;  // the last component of each given folder
  FolderScan scan;
};

// True when the extension (lower-cased) is one of the supported document formats.
bool is_supported_extension(std::string_view lower_extension);

// The natural, case-insensitive order of names: <0, 0 or >0. Both names are lower-cased one code
// point at a time (full mapping); runs of ASCII digits compare by value, leading zeros dropped
// ("a007b" equals "a7b"); other characters by code point; a text that ends first is smaller.
// Invalid UTF-8 counts as U+FFFD.
int compare_file_names(std::string_view a, std::string_view b);

// Walks one folder into `scan`: its supported files sorted by name, then (when `deep`) each
// subfolder in name order, depth first. Hidden entries (names beginning with ".") are passed over,
// links to folders are never followed, an unlistable folder adds nothing. Once `files` holds
// kFolderScanLimit paths a folder's next supported file sets `capped` and ends that folder's walk.
void walk_folder(const std::filesystem::path& folder, bool deep, FolderScan& scan);

// Scans the given paths in order: a folder (links followed) is named in `folders` and walked; a
// regular file is taken whatever its extension; anything else, or a missing path, is ignored.
FolderScanResult folder_scan(const std::vector<std::string>& paths, bool deep);

// The name a folder is shown by: its last normal path component, or the whole path when it has
// none ("/", "..").
std::string folder_display_name(const std::string& path);

}  // namespace orvik
