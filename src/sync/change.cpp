/*
 * Turns the body of a journal answer into a list of typed changes. The raw text is first scanned
 * for repeated keys, then parsed, and each entry is read together with what the scan found for it.
 * Entries are strict: one bad entry fails the whole page, so no change is dropped unnoticed. The
 * page's own `next`, `seq`, `more` and `epoch` are lenient, and a missing or mistyped one does not
 * fail it.
 */
#include "sync/change.hpp"

#include <limits>

#include <fmt/format.h>

#include "util/strict_json.hpp"
#include "util/json_types.hpp"

namespace orvik {
namespace {

// Reads field `index` (0 seq, 1 path, 2 sha256, 3 size, 4 deleted) into `out`.
std::expected<void, std::string> change_read_field(int index, const Json& v, Change& out) {
  switch (index) {
    case 0: {
      auto r = read_strict_i64(v);
      if (!r) return std::unexpected(r.error());
      out.seq = *r;
      return {};
    }
    case 1: {
      auto r = read_strict_text(v);
      if (!r) return std::unexpected(r.error());
      out.path = std::move(*r);
      return {};
    }
    case 2: {
      auto r = read_strict_opt_text(v);
      if (!r) return std::unexpected(r.error());
      out.sha256 = std::move(*r);
      return {};
    }
    case 3: {
      auto r = read_strict_i64(v);
      if (!r) return std::unexpected(r.error());
      out.size = *r;
      return {};
    }
    default: {
      auto r = read_strict_bool(v);
      if (!r) return std::unexpected(r.error());
      out.deleted = *r;
      return {};
    }
  }
}

// The order is shared by the cases of change_read_field, the `seen` flags and the positions in an
// array entry, so it must change in all of them together.
constexpr const char* kChangeFields[] = {"seq", "path", "sha256", "size", "deleted"};

// A wrong type is treated like a missing member here, whereas in an entry it is an error.
std::optional<int64_t> i64_member(const Json& page, const char* key) {
  auto it = page.find(key);
  if (it == page.end()) return std::nullopt;
  auto r = read_strict_i64(*it);
  if (!r) return std::nullopt;
  return *r;
}

}  // namespace

std::expected<Change, std::string> read_change(const Json& entry, const std::optional<std::string>& duplicate_key) {
  Change out;
  if (entry.is_object()) {
    // A parsed object holds each key once, so the repetition has to be found in the text and
    // passed in.
    if (duplicate_key) return std::unexpected(fmt::format("duplicate field `{}`", *duplicate_key));
    bool seen[5] = {};
    for (auto it = entry.begin(); it != entry.end(); ++it) {
      for (int i = 0; i < 5; ++i) {
        // A key that matches none of the five names is passed over without an error.
        if (it.key() != kChangeFields[i]) continue;
        seen[i] = true;
        if (auto r = change_read_field(i, it.value(), out); !r) return std::unexpected(r.error());
      }
    }
    // Just `seq` and `path` are required; the others keep the defaults of `Change` when absent.
    if (!seen[0]) return std::unexpected("missing field `seq`");
    if (!seen[1]) return std::unexpected("missing field `path`");
    return out;
  }
  if (entry.is_array()) {
    // An array is read by position and may leave off its tail: [7,"a"] gives seq 7 and path "a",
    // while one element or six are refused.
    if (entry.size() < 2)
      return std::unexpected(fmt::format("invalid length {}, expected struct Change with 5 elements", entry.size()));
    if (entry.size() > 5)
      return std::unexpected(fmt::format("invalid length {}, expected fewer elements in array", entry.size()));
    for (size_t i = 0; i < entry.size(); ++i)
      if (auto r = change_read_field(static_cast<int>(i), entry[i], out); !r) return std::unexpected(r.error());
    return out;
  }
  return std::unexpected(invalid_type_text(entry, "struct Change"));
}

std::expected<ChangesPage, SyncError> read_changes_page(std::string_view body) {
  auto duplicates = find_duplicate_keys(body, "changes");
  if (!duplicates) {
    // Let the ordinary parser name the fault.
    auto parsed = parse_json_text(body);
    return std::unexpected(SyncError::offline("answer cut short: " + (parsed ? std::string("invalid JSON") : parsed.error())));
  }
  auto parsed = parse_json_text(body);
  if (!parsed) return std::unexpected(SyncError::offline("answer cut short: " + parsed.error()));
  const Json& page = *parsed;
  auto fail = [](const std::string& reason) { return std::unexpected(SyncError::offline("changes: " + reason)); };
  if (!page.is_object()) return fail(invalid_type_text(page, "struct ChangesPage"));
  auto changes = page.find("changes");
  if (changes == page.end()) return fail("missing field `changes`");
  if (!changes->is_array()) return fail(invalid_type_text(*changes, "a sequence"));
  ChangesPage out;
  out.changes.reserve(changes->size());
  for (size_t i = 0; i < changes->size(); ++i) {
    auto dup = duplicates->find(i);
    auto change = read_change((*changes)[i], dup == duplicates->end() ? std::nullopt
                                                                       : std::optional<std::string>(dup->second));
    if (!change) return fail(change.error());
    out.changes.push_back(std::move(*change));
  }
  out.next = i64_member(page, "next");
  out.seq = i64_member(page, "seq").value_or(0);
  auto more = page.find("more");
  // Only a JSON true counts: 1 or the string "true" reads as false, as does a missing `more`.
  out.more = more != page.end() && more->is_boolean() && more->get<bool>();
  if (const auto* epoch = json_string_member(page, "epoch")) out.epoch = *epoch;
  return out;
}

}  // namespace orvik
