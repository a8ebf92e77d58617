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
#include <unordered_set>
#include <vector>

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

// The same lookups for `notes` alone: each one's tags with their redirects, the names of the tags
// they resolve to, and its notebook's name. For a few notes (a save) these are a handful of keyed
// reads where the whole tables would be hundreds of rows. Error label "meta".
std::expected<IndexNameMaps, std::string> load_index_names_of(SqliteConnection& conn,
                                                              const std::vector<const NoteIndexFields*>& notes);

// Replaces every row of `fields.id`. `rel_path` is the note file's path relative to the vault root,
// or nothing for a note known only from the server; `mtime` (ms) and `size` (bytes) are stored as
// given.
std::expected<void, std::string> insert_note_rows(SqliteConnection& conn, const NoteIndexFields& fields,
                                                  std::optional<std::string_view> rel_path, int64_t mtime,
                                                  int64_t size, const IndexNameMaps& maps);

// Writes the rows of a run of notes, each as insert_note_rows would, but with their full-text rows
// (and the removal of the full-text rows they replace) held back and written one after another by
// flush(). Every statement that fires a trigger opens a statement savepoint, and the full-text table
// writes out what it holds in memory at each savepoint: a full-text row written between two notes'
// other rows was flushed on its own, as a segment that the table's merges then had to fold in,
// which made most of the cost of indexing many notes. Held back, a run's full-text changes are
// flushed together at the commit.
//
// The fields given to add() must outlive the next flush(). A note added twice has the first
// version's full-text row written before its rows are replaced. Nothing held back is visible to a
// search until flush(), which must run before the transaction commits and before the caller
// deletes the rows of a note it added; a batch destroyed unflushed writes nothing more.
class NoteRowsBatch {
 public:
  NoteRowsBatch(SqliteConnection& conn, const IndexNameMaps& maps) : conn_(conn), maps_(maps) {}
  NoteRowsBatch(const NoteRowsBatch&) = delete;
  NoteRowsBatch& operator=(const NoteRowsBatch&) = delete;

  // Replaces every row of `fields.id` but its full-text row, which waits for flush(). Arguments and
  // errors as insert_note_rows.
  std::expected<void, std::string> add(const NoteIndexFields& fields, std::optional<std::string_view> rel_path,
                                       int64_t mtime, int64_t size);

  // Removes the full-text rows of the notes' replaced rows, then writes the ones held back in the
  // order their notes were added. Error labels "delete fts", "insert fts".
  std::expected<void, std::string> flush();

 private:
  struct HeldText {
    const NoteIndexFields* fields;
    int64_t rowid;
    std::string tags;      // the tags' names
    std::string notebook;  // the notebook's name
    std::string ocr;       // the text of the note's attachments
  };
  SqliteConnection& conn_;
  const IndexNameMaps& maps_;
  std::vector<HeldText> held_;
  std::vector<int64_t> held_deletes_;  // the full-text rowids of the rows replaced
  std::unordered_set<std::string_view> held_ids_;
};

// Removes every row of the note (links from other notes to it stay) and records the change with a
// running rebuild of the same file. Answers whether a `notes` row existed.
std::expected<bool, std::string> delete_note_rows(SqliteConnection& conn, std::string_view note_id);

}  // namespace orvik
