// One note's catalog row: what a device keeps of a note of a catalog-mode notebook (title, snippet,
// tags, times, thumbnail, size), as the sync database's `catalog` table stores it and as catalog
// files and the catalog feed carry it in JSON.
//
// The JSON reader is strict, as the server and other devices are peers this device does not
// trust: a member given twice, a missing `id`, a value of the wrong type or an integer outside the
// signed 64-bit range refuses the whole row. Nothing here holds state; `write_catalog_row` runs on
// the connection it is given (the caller holds the engine's database mutex).
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sync/protocol.hpp"
#include "util/json.hpp"
#include "util/sqlite.hpp"

namespace orvik {

struct CatRow {
  std::string id;
  std::optional<std::string> notebook;
  std::string title;
  std::string snippet;
  std::vector<std::string> tags;
  std::optional<int64_t> created;     // ms since the epoch
  std::optional<int64_t> updated;     // ms since the epoch
  std::optional<int64_t> deleted_at;  // ms since the epoch; nothing: not in the Trash
  std::optional<std::string> thumb;   // attachment name of the thumbnail
  int64_t size_bytes = 0;
  bool removed = false;                      // withdrawn: applying the row deletes it
  std::map<std::string, std::string> blobs;  // attachment name -> name of its sealed copy
  friend bool operator==(const CatRow&, const CatRow&) = default;
};

// Reads one row: an object by member name (other members skipped), or an array of at least the
// first nine values in the order of the fields above. `duplicate_key` is the first member the
// object gave twice, as found while parsing. Errors: "duplicate field `<name>`", "missing field
// `id`", "invalid type: <found>, expected struct CatRow" (or "a map", "i64", "a string", "a
// sequence", "a boolean" for a field), "invalid value: integer `<n>`, expected i64", "invalid
// length <n>, expected struct CatRow with 12 elements", "invalid length <n>, expected fewer
// elements in array".
std::expected<CatRow, std::string> read_cat_row(const Json& value,
                                                const std::optional<std::string>& duplicate_key = std::nullopt);

// Reads a text that holds exactly one row (white space around it allowed). Errors: the parser's,
// then those of read_cat_row.
std::expected<CatRow, std::string> parse_cat_row(std::string_view text);

// The compact JSON text a catalog file holds: every field but `removed`, keys in byte order, null
// for an absent notebook, time or thumbnail. Error: the serialiser's text (a text that is not
// UTF-8).
std::expected<std::string, std::string> catalog_file_text(const CatRow& row);

// The tag list as the `catalog` table stores it: a compact JSON array of strings.
std::string catalog_tags_text(const std::vector<std::string>& tags);

// The note id of a catalog path "catalog/<id>.json" whose id follows the record-id rule; nothing
// for any other path.
std::optional<std::string> catalog_path_id(std::string_view path);
// "catalog/<id>.json".
std::string catalog_path(std::string_view id);

// A removed row deletes the `catalog` row of its id; any other replaces it (`blobs` is not
// stored). Error: the database's message.
std::expected<void, std::string> write_catalog_row(SqliteConnection& db, const CatRow& row);

// One page of `/v1/catalog`.
struct CatalogPage {
  std::vector<CatRow> rows;
  std::optional<int64_t> next;  // nothing: the cursor stays where it was
  bool more = false;            // only the boolean true counts
};

// Reads the answer body of `/v1/catalog`. A body that does not parse is Offline "answer cut short:
// <error>"; an answer that is not an object, or whose `rows` is missing or not an array of
// well-formed rows, is Offline "catalog: <error>".
std::expected<CatalogPage, SyncError> read_catalog_page(std::string_view body);
// The same answer read through the parsed tree of the whole body, which read_catalog_page leaves
// every unusual page to (a row as an array, a member given twice, an error).
std::expected<CatalogPage, SyncError> read_catalog_page_tree(std::string_view body);

}  // namespace orvik
