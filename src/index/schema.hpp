// The schema of a vault's search index (schema version 3, in SQLite's user_version), and the steps
// that create, migrate and complete it.
//
// Everything in the index can be derived again from the vault, except the extracted attachment
// text and the attachment queue, which a rebuild carries over. Rules every user of the index keeps:
// a note's `notes_fts` row has the rowid of its `notes` row (the full-text table is contentless, so
// its columns read back as NULL and queries join by rowid), and the index is never vacuumed, since
// VACUUM may renumber `notes` rowids.
//
// Each operation runs on the caller's thread on a connection the caller owns, and returns
// "<label>: <database error>" on failure. A batch that fails midway keeps what already ran; the
// version number is written last, so the next open repeats the steps.
#pragma once

#include <expected>
#include <string>

#include "util/sqlite.hpp"

namespace orvik {

inline constexpr int kIndexSchemaVersion = 3;

// SQLite's own size of the full-text table's buffer of pending entries, which a fill or a pull that
// sets another for a while sets back before removing its setting.
inline constexpr int kFtsDefaultHashBytes = 1 << 20;

// Brings any index file to version 3: creates the schema when the version differs or `notes` is
// missing, then migrates.
std::expected<void, std::string> ensure_index_schema(SqliteConnection& conn);

// Drops the derived tables and creates version 3 afresh. Keeps the attachment-text tables, the
// semantic tables, `note_links` and `note_links_ready`; empties `note_blobs`.
std::expected<void, std::string> create_index_schema(SqliteConnection& conn);

// Adds what a version-3 file of an earlier release may lack; drops nothing and leaves the version.
std::expected<void, std::string> migrate_index_schema(SqliteConnection& conn);

// The list tables that searches filter (`note_list`, `note_tag_rids`) are kept by triggers on
// every write to `notes` and `note_tags`. A fill that writes every note of an empty index drops
// them with `drop_list_tables` and makes them once at its end with `create_list_tables`, which
// fills them from `notes` and `note_tags` and puts the triggers back. Labels "note_list" and
// "note_tag_rids".
std::expected<void, std::string> drop_list_tables(SqliteConnection& conn);
std::expected<void, std::string> create_list_tables(SqliteConnection& conn);

// The attachment-text tables (`blob_text`, `attach_meta`, `attach_pending`, `note_blobs`), created
// when missing. Label "blob_text".
std::expected<void, std::string> create_attach_tables(SqliteConnection& conn);

// `note_vec` and `tag_llm`, created when missing. Label "semantic".
std::expected<void, std::string> create_semantic_tables(SqliteConnection& conn);

}  // namespace orvik
