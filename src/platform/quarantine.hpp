// Marking a file copied out of the vault as downloaded, so that the system checks it when another
// application opens it.
//
// Linux desktops keep no such mark: this writes nothing. What keeps an exported copy from being run
// by a double click here is how it is created (mode 0644, never executable; see blob_export).
#pragma once

#include <filesystem>

namespace orvik {

// Sets the downloaded mark on `path` where the system has one; every failure is ignored.
void mark_quarantined(const std::filesystem::path& path);

}  // namespace orvik
