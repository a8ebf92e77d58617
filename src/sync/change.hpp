// The records of the server's change journal (`GET /v1/changes`) and the reader of one page.
//
// An entry is read strictly: a key given twice, a missing `seq` or `path`, a number that is not an
// integer in the signed 64-bit range, or a value of the wrong type fails the whole page. Nothing
// here holds state.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sync/protocol.hpp"
#include "util/json.hpp"

namespace orvik {

struct Change {
  int64_t seq = 0;
  std::string path;
  std::optional<std::string> sha256;  // null: nothing to fetch
  int64_t size = 0;
  bool deleted = false;

  // A deletion carries no content to fetch: `deleted` is set or there is no digest.
  bool is_deletion() const { return deleted || !sha256; }
  friend bool operator==(const Change&, const Change&) = default;
};

// Reads one entry: an object by key or an array by position (seq, path, sha256, size, deleted).
// `duplicate_key` is the first key the entry's object gave twice, as found while parsing (a parsed
// value cannot hold it). Errors name the fault: "duplicate field `seq`", "missing field `path`",
// "invalid type: ..., expected i64", "invalid length 1, expected struct Change with 5 elements".
std::expected<Change, std::string> read_change(const Json& entry,
                                               const std::optional<std::string>& duplicate_key = std::nullopt);

// One page of the journal.
struct ChangesPage {
  std::vector<Change> changes;
  std::optional<int64_t> next;  // nothing: the cursor stays where it was
  bool more = false;            // only the boolean true counts
  int64_t seq = 0;              // the journal's last seq; 0 when not a signed 64-bit integer
  std::optional<std::string> epoch;
};

// Reads the answer body of `/v1/changes`. A body that does not parse is Offline "answer cut short:
// <error>"; an answer that is not an object, or whose `changes` is not an array of well-formed
// entries, is Offline "changes: <error>".
std::expected<ChangesPage, SyncError> read_changes_page(std::string_view body);

}  // namespace orvik
