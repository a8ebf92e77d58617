// An open of an SQLite file while another connection holds it: the open runs on a thread while a
// second connection keeps the file under an exclusive lock, and the lock is let go only once the
// open waits for it in SQLite's busy handler (seen through a VFS that counts the handler's sleeps),
// or once the open has ended without waiting.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>

namespace orvik::testing {

struct HeldOpen {
  bool waited = false;                     // the open slept in the busy handler while the file was held
  std::expected<void, std::string> result;  // the open's own outcome
};

// `path` must name a file that does not exist yet; `open` opens it and closes what it opened.
HeldOpen open_while_held(const std::filesystem::path& path, const std::function<std::expected<void, std::string>()>& open);

}  // namespace orvik::testing
