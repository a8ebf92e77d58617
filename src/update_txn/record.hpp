// The update transaction record and its files in the application data folder.
//
// An update transaction is the program's written promise that it has begun to replace its own
// application bundle and has not yet seen the new copy run. The one open transaction is
// `update-txn.json`; records it supersedes go to `update-txn-history.json` (the newest 20); a
// damaged record is copied byte for byte to `update-txn.damaged-<ms>[-<n>].json` before anything
// overwrites it; `update-txn-<id>.ack` tells the relaunch script that a moved copy started.
//
// Every JSON file here is pretty-printed with a two-space indent and no trailing newline; the
// record's keys keep the order of `Txn` (not sorted). Reading is strict: a key given twice, a
// fraction for `started`, a byte-order mark or anything but white space after the value make a
// record damaged. The same seven values are also accepted as an array in the record's order.
//
// No lock guards these files: the callers run one update flow at a time.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/clock.hpp"
#include "util/json.hpp"

namespace orvik {

using Path = std::filesystem::path;

struct Txn {
  std::string id;            // 1 to 64 ASCII letters, digits, "-" or "_"
  std::string kind;          // "update" or "move"
  std::string from_version;  // the version that began it
  std::string to_version;    // the version expected after the restart
  std::string app_path;      // the bundle that is to run after the restart
  std::optional<std::string> backup_path;  // where the previous copy waits
  int64_t started = 0;       // whole seconds since the Unix epoch
  friend bool operator==(const Txn&, const Txn&) = default;
};

// What reading `update-txn.json` found.
struct TxnFileState {
  enum class Kind { Missing, Found, Damaged, Unreadable };
  Kind kind = Kind::Missing;
  Txn txn;            // Found
  std::string bytes;  // Damaged: the bytes read
  std::string error;  // Unreadable: "<path>: <system error>"
};

inline constexpr std::string_view kTxnFileName = "update-txn.json";
inline constexpr std::string_view kTxnHistoryFileName = "update-txn-history.json";
inline constexpr size_t kTxnHistoryLimit = 20;

// The id rule: 1 to 64 characters, each an ASCII letter, digit, "-" or "_". The id becomes part of
// file names, so nothing else passes.
bool is_valid_txn_id(std::string_view id);
// The text in double quotes with quotes, backslashes and control characters escaped, as error and
// log lines show a value that may be hostile: "\"a\\\"b\"".
std::string quoted_text(std::string_view text);

// Strict reading of one record (see above); the error names the first fault.
std::expected<Txn, std::string> parse_txn(std::string_view text);
// The record's JSON form: keys in `Txn` order, `backup_path` null when none; and its file text.
OrderedJson txn_json(const Txn& txn);
std::string render_txn(const Txn& txn);

TxnFileState update_txn_file(const Path& folder);
// Writes the record through `update-txn.json.tmp`, flushed before it is renamed over the record
// and the folder flushed after: an interrupted update depends on this one file. Errors:
// "<path>: <system error>".
std::expected<void, std::string> write_update_txn(const Path& folder, const Txn& txn);
// Deletes `update-txn.json`; a missing file is a failure too.
std::expected<void, std::string> remove_update_txn(const Path& folder);
// Begins a transaction: checks the id, keeps a damaged record, archives a record it supersedes,
// writes the new one and answers it. `clock` stamps the record and any damaged copy.
std::expected<Txn, std::string> start_update_txn(const Path& folder, std::string_view id, std::string_view kind,
                                                 std::string_view from_version, std::string_view to_version,
                                                 const Path& app_path, const std::optional<Path>& backup_path,
                                                 const Clock& clock = SystemClock::instance());
// Copies damaged bytes to `<stem>.damaged-<ms>.json` (or `-<n>` up to 999 when taken), created
// exclusively and flushed; answers the copy's path.
std::expected<Path, std::string> preserve_damaged_record(const Path& folder, std::string_view stem,
                                                         std::string_view bytes,
                                                         const Clock& clock = SystemClock::instance());
Path ack_file_path(const Path& folder, std::string_view id);
// Deletes every `update-txn-*.ack` in the folder except the kept id's; failures are ignored.
void prune_ack_files(const Path& folder, const std::optional<std::string>& keep_id);
// Creates the file, or truncates it, with no content. The error is the system's text.
std::expected<void, std::string> write_empty_file(const Path& path);

}  // namespace orvik
