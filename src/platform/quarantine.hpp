// The download mark: what a system keeps on a file that came from the network, so that it is
// checked before it runs. Marking a file copied out of the vault, and reading or clearing the mark
// on the program's own bundle before it moves.
//
// Linux desktops keep no such mark: marking writes nothing, no path carries the mark, and clearing
// removes nothing. What keeps an exported copy from being run by a double click here is how it is
// created (mode 0644, never executable; see blob_export).
#pragma once

#include <expected>
#include <filesystem>

namespace orvik {

// Sets the downloaded mark on `path` where the system has one; every failure is ignored.
void mark_quarantined(const std::filesystem::path& path);

// Reading and clearing the mark on one path; a final symbolic link is never followed.
class DownloadMark {
 public:
  virtual ~DownloadMark() = default;
  // Whether the path itself carries the mark; any failure counts as no mark.
  virtual bool present(const std::filesystem::path& path) = 0;
  // True when a mark was removed, false when there was none, or the system's error number.
  virtual std::expected<bool, int> remove(const std::filesystem::path& path) = 0;
};

// The system's: on Linux no path carries the mark.
DownloadMark& system_download_mark();

}  // namespace orvik
