// A note's rows in the search index: `notes`, `notes_fts`, `note_tags`, `tag_redirect_rows`,
// `note_links` and `note_blobs`, written and removed together.
//
// Every function works on the connection it is given and takes no lock and opens no transaction of
// its own: callers run a batch inside one transaction (which makes a note's rows all-or-nothing),
// on the session's index connection while holding its lock, or on a rebuild's side-file connection.
// Statements come from the connection's statement cache. Errors read "<label>: <database error>".
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "index/note_text.hpp"
#include "util/sqlite.hpp"

namespace orvik {

// Lookups the row writer needs, read once per batch from the index's own metadata tables.
struct IndexNameMaps {
  std::unordered_map<std::string, std::string> tag_names;       // tags.id -> name
  std::unordered_map<std::string, std::string> notebook_names;  // notebooks.id -> name
  // tag_redirects.from_id -> into_id; an empty target means the tag is gone.
  std::unordered_map<std::string, std::string> tag_redirects;
};

// Error label "meta".
std::expected<IndexNameMaps, std::string> load_index_name_maps(SqliteConnection& conn);

// Replaces every row of `fields.id`. `rel_path` is the note file's path relative to the vault root,
// or nothing for a note known only from the server; `mtime` (ms) and `size` (bytes) are stored as
// given.
std::expected<void, std::string> insert_note_rows(SqliteConnection& conn, const NoteIndexFields& fields,
                                                  std::optional<std::string_view> rel_path, int64_t mtime,
                                                  int64_t size, const IndexNameMaps& maps);

// Removes every row of the note (links from other notes to it stay) and records the change with a
// running rebuild of the same file. Answers whether a `notes` row existed.
std::expected<bool, std::string> delete_note_rows(SqliteConnection& conn, std::string_view note_id);

}  // namespace orvik
