// This device's archive of universal key pairs (`note-key-archive.json`) and the place of the key
// files in the application data folder.
//
// Every universal key-pair entry read from a vault's `vault.json` is filed into the archive, so
// that a pair which later disappears from the vault can still be restored. The archive is
// {"blocks": [{"block": <entry as it stood>, "seen": <epoch ms>, "vault": <vault key text>}, ...]},
// oldest first, at most 200 blocks, written 0600 (the entries hold password-wrapped secrets).
//
// Filings are serialised by the filed set's mutex, held across the archive's read and write; a
// failed filing is retried at most once a minute of uptime. Thread-safe.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "util/clock.hpp"
#include "util/json.hpp"
#include "vault/paths.hpp"

namespace orvik {

// The pins file's place, `note-key-pins.json` in the application data folder, fixed once per
// process by the setup hook (later calls change nothing). The archive lives beside it. While it
// is unset, nothing reads or writes either file.
void set_note_key_pins_path(const Path& path);
std::optional<Path> note_key_pins_path();
// Replaces the place unconditionally (nothing: unset), for tests.
void set_note_key_pins_path_for_testing(std::optional<Path> path);

// `note-key-archive.json` beside the pins file; nothing while the pins place is unset or has no
// parent folder.
std::optional<Path> key_archive_path();

// The text that names a vault in the archive and the pins: the vault folder's canonical path
// (symbolic links resolved; invalid UTF-8 replaced by U+FFFD), or the path as given when it cannot
// be made canonical.
std::string vault_key_text(const Path& vault);

// Files the usable key pairs of a `vault.json` value into the archive. Never fails its caller:
// failures are logged as "[note-lock] the device archive of key pairs: <failure>" and recorded
// for `archive_error`. Returns at once, reading no file, when every pair was filed already by this
// process or a failure is less than 60 seconds of uptime old.
void archive_key_pairs(const Path& vault, const Json& vault_json);

// What reading the archive found: its blocks, or why it could not be read.
struct ArchiveReadFailure {
  std::string text;  // "reading <path>: <error>"
};
struct ArchiveDamaged {
  std::string text;  // "<path> is damaged"
};
using KeyArchiveRead = std::variant<std::vector<Json>, ArchiveReadFailure, ArchiveDamaged>;

// The blocks of the archive at `path` (empty when the file does not exist).
KeyArchiveRead read_key_archive(const Path& path);

// The blocks of this device's archive; empty when the place is unset or the archive does not read.
std::vector<Json> key_archive_blocks();

// The last filing failure's text while one is recorded.
std::optional<std::string> archive_error();

// The wall clock of the archive's "seen" stamps and keep-aside names; the system clock unless a
// test set another (nullptr restores it). The clock must outlive its use.
void set_key_archive_clock(const Clock* clock);

// Forgets the filed set, the failed set and the last failure, for tests.
void reset_key_archive_state_for_testing();

// Most blocks the archive keeps; the oldest go first.
inline constexpr size_t kKeyArchiveMaxBlocks = 200;

}  // namespace orvik
