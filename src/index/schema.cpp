/*
 * Builds and updates the tables of the search index. A file with another version number is
 * rebuilt, and the migration runs afterwards in either case. `notes` and `note_tags` hold the
 * data; `note_list` and `note_tag_rids` repeat parts of it in narrower form, and triggers pass
 * each change on, from `notes` to `note_list` and from `note_list` and `note_tags` to
 * `note_tag_rids`. The SQL sits in constants: statements with IF NOT EXISTS can run again at will,
 * the others need a drop or a check for absence first.
 */
#include "index/schema.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>
#include <string>
#include <string_view>

namespace orvik {
namespace {

// `notes` and `notes_fts` go together because their rowids pair up. Dropping a table also drops
// its indexes and triggers, so the list triggers on `notes` and `note_tags` need no lines of their
// own here.
constexpr const char* kDropDerived =
    "DROP TABLE IF EXISTS notes_fts; DROP TABLE IF EXISTS notes; DROP TABLE IF EXISTS note_tags; "
    "DROP TABLE IF EXISTS notebooks; DROP TABLE IF EXISTS tags; DROP TABLE IF EXISTS searches; "
    "DROP TABLE IF EXISTS favorites; DROP TABLE IF EXISTS tag_redirects; "
    "DROP TABLE IF EXISTS tag_redirect_rows; DROP TABLE IF EXISTS note_list; DROP TABLE IF EXISTS note_tag_rids;";

// Has no IF NOT EXISTS, so it fails unless kDropDerived ran before it. `contentless_delete` lets a
// full-text row be deleted by rowid, which a contentless table otherwise refuses, and `prefix`
// adds indexes for beginnings of two and three characters. The primary key of `note_tags` starts
// with the note, so finding the notes of a tag needs the separate index on `tag_id`.
constexpr const char* kCreateCore =
    "CREATE TABLE notes("
    "id TEXT PRIMARY KEY, rel_path TEXT, mtime INTEGER, size INTEGER, title TEXT, notebook TEXT, "
    "created INTEGER, updated INTEGER, deleted_at INTEGER, source_url TEXT, source_kind TEXT, "
    "mimes TEXT, has_todo INTEGER, todo_done INTEGER, todo_open INTEGER, has_encrypted INTEGER, "
    "snippet TEXT, thumb TEXT, pinned INTEGER NOT NULL DEFAULT 0, locked INTEGER NOT NULL DEFAULT 0);\n"
    "CREATE TABLE note_tags(note_id TEXT, tag_id TEXT, PRIMARY KEY(note_id, tag_id));\n"
    "CREATE TABLE notebooks(id TEXT PRIMARY KEY, name TEXT, stack TEXT);\n"
    "CREATE TABLE tags(id TEXT PRIMARY KEY, name TEXT, parent TEXT, synonyms TEXT);\n"
    "CREATE TABLE searches(id TEXT PRIMARY KEY, name TEXT, query TEXT);\n"
    "CREATE VIRTUAL TABLE notes_fts USING fts5("
    "note_id UNINDEXED, title, body, tags, notebook, ocr, url, "
    "content = '', contentless_delete = 1, "
    "tokenize = 'unicode61 remove_diacritics 2', prefix = '2 3');\n"
    "CREATE INDEX note_tags_tag ON note_tags(tag_id);\n"
    "CREATE INDEX notes_updated ON notes(updated);\n"
    "CREATE INDEX notes_created ON notes(created);\n"
    "CREATE INDEX notes_notebook ON notes(notebook);";

// Run by the rebuild and by the migration; after a rebuild the second run finds the table and
// changes nothing.
constexpr const char* kCreateFavorites =
    "CREATE TABLE IF NOT EXISTS favorites(id TEXT PRIMARY KEY, kind TEXT, ref TEXT, ord REAL, created INTEGER);";

constexpr const char* kCreateTagRedirects =
    "CREATE TABLE IF NOT EXISTS tag_redirects(from_id TEXT PRIMARY KEY, into_id TEXT NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS tag_redirect_rows(note_id TEXT NOT NULL, tag_id TEXT NOT NULL, "
    "PRIMARY KEY(note_id, tag_id));";

// These tables outlive a rebuild, so each statement must accept that its table is already there.
// `note_blobs` is keyed by note first; the extra index serves the opposite question, which notes
// hold a given `sha`.
constexpr const char* kCreateAttach =
    "CREATE TABLE IF NOT EXISTS blob_text(sha TEXT PRIMARY KEY, kind TEXT, chars INTEGER, text TEXT, at INTEGER);\n"
    "CREATE TABLE IF NOT EXISTS attach_meta(k TEXT PRIMARY KEY, v TEXT);\n"
    "CREATE TABLE IF NOT EXISTS attach_pending(sha TEXT PRIMARY KEY, pdf INTEGER NOT NULL, "
    "notes TEXT NOT NULL, at INTEGER NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS note_blobs(note_id TEXT NOT NULL, sha TEXT NOT NULL, PRIMARY KEY(note_id, sha));\n"
    "CREATE INDEX IF NOT EXISTS note_blobs_sha ON note_blobs(sha);";

constexpr const char* kCreateSemantic =
    "CREATE TABLE IF NOT EXISTS note_vec(note_id TEXT PRIMARY KEY, mtime INTEGER, hash TEXT, vec BLOB);\n"
    "CREATE TABLE IF NOT EXISTS tag_llm(note_id TEXT PRIMARY KEY, tags TEXT, at INTEGER);";

// The primary key answers which notes `src` links to; the index on `dst` answers which notes link
// to a given one.
constexpr const char* kCreateNoteLinks =
    "CREATE TABLE IF NOT EXISTS note_links(src TEXT, dst TEXT, PRIMARY KEY(src, dst));\n"
    "CREATE INDEX IF NOT EXISTS note_links_dst ON note_links(dst);";

// The search list's filter and sort columns of every `notes` row, under the same rowid, in a table
// narrow enough to stay in the page cache: a search filters, counts and sorts its matches here and
// reads the wide `notes` rows only for the page it shows. Triggers keep it equal to `notes`
// whoever writes there; `id` is unique, so a row can never outlive its note.
constexpr std::array<std::string_view, 13> kNoteListColumns = {
    "id",         "notebook",    "created", "updated",  "deleted_at", "pinned",       "source_url",
    "source_kind", "mimes",      "has_todo", "todo_done", "todo_open", "has_encrypted"};

// Joins the column names with commas, each behind `prefix`: "" gives "id, notebook, created, ..."
// and "new." gives "new.id, new.notebook, new.created, ...". Both lists come from the same array,
// so names and values in the triggers stay in the same order.
std::string note_list_columns(std::string_view prefix) {
  std::string out;
  for (std::string_view c : kNoteListColumns) out += fmt::format("{}{}{}", out.empty() ? "" : ", ", prefix, c);
  return out;
}

// A format string: {0} is the plain column list. A column added to kNoteListColumns must be added
// to this CREATE TABLE too, or the INSERT fails. SQLite allows NULL in a TEXT primary key, so rows
// without an id are filtered out before they meet the NOT NULL here.
constexpr const char* kCreateNoteList =
    "CREATE TABLE note_list(rid INTEGER PRIMARY KEY, id TEXT NOT NULL UNIQUE, notebook TEXT, created INTEGER, "
    "updated INTEGER, deleted_at INTEGER, pinned INTEGER NOT NULL DEFAULT 0, source_url TEXT, source_kind TEXT, "
    "mimes TEXT, has_todo INTEGER, todo_done INTEGER, todo_open INTEGER, has_encrypted INTEGER);\n"
    "INSERT INTO note_list(rid, {0}) SELECT rowid, {0} FROM notes WHERE id IS NOT NULL;";

// Indexes limited to live notes, which is what every list but the trash's shows.
constexpr const char* kCreateNoteListIndexes =
    "CREATE INDEX IF NOT EXISTS note_list_notebook ON note_list(notebook) WHERE deleted_at IS NULL;\n"
    "CREATE INDEX IF NOT EXISTS note_list_created ON note_list(created) WHERE deleted_at IS NULL;\n"
    "CREATE INDEX IF NOT EXISTS note_list_order ON note_list(pinned DESC, updated DESC, id) WHERE deleted_at IS NULL;\n"
    "CREATE INDEX IF NOT EXISTS note_tags_tag_note ON note_tags(tag_id, note_id);";

// {0} is the plain column list and {1} the same list with "new." in front. The update trigger
// deletes by the old rowid and inserts under the new one, so a changed id or rowid leaves no
// second row behind. It fires just for the listed columns: a write to `snippet` or `thumb` alone
// costs nothing here. OR REPLACE matters when a note is itself replaced in `notes` under a new
// rowid: by default no delete trigger fires for the old row, and the unique `id` pushes it out
// instead.
constexpr const char* kCreateNoteListTriggers =
    "CREATE TRIGGER IF NOT EXISTS note_list_insert AFTER INSERT ON notes WHEN new.id IS NOT NULL BEGIN\n"
    "  INSERT OR REPLACE INTO note_list(rid, {0}) VALUES(new.rowid, {1});\n"
    "END;\n"
    "CREATE TRIGGER IF NOT EXISTS note_list_delete AFTER DELETE ON notes BEGIN\n"
    "  DELETE FROM note_list WHERE rid = old.rowid;\n"
    "END;\n"
    "CREATE TRIGGER IF NOT EXISTS note_list_update AFTER UPDATE OF id, {0} ON notes BEGIN\n"
    "  DELETE FROM note_list WHERE rid = old.rowid;\n"
    "  INSERT OR REPLACE INTO note_list(rid, {0}) SELECT new.rowid, {1} WHERE new.id IS NOT NULL;\n"
    "END;";

// Tag membership by list rowid, so that a tag filter reads one range of this table and never
// looks a note id up. Kept by triggers on both sides: a tag row finds its note's rowid, a list row
// gathers its note's tags. A list row may replace another of the same id without a delete trigger
// (REPLACE fires none), so a new list row first clears whatever its rowid carried before.
constexpr const char* kCreateNoteTagRids =
    "CREATE TABLE note_tag_rids(tag_id TEXT NOT NULL, rid INTEGER NOT NULL, PRIMARY KEY(tag_id, rid)) WITHOUT ROWID;\n"
    "CREATE INDEX note_tag_rids_rid ON note_tag_rids(rid);\n"
    "INSERT OR IGNORE INTO note_tag_rids(tag_id, rid) SELECT nt.tag_id, l.rid FROM note_tags nt JOIN note_list l ON l.id = nt.note_id;";

// A note and its tags may be written in either order. A tag row that comes first finds no list row
// and adds nothing; the later insert into `note_list` then collects it from `note_tags`. A tag row
// that comes second finds the rowid itself.
constexpr const char* kCreateNoteTagRidsTriggers =
    "CREATE TRIGGER IF NOT EXISTS note_tag_rids_tag_insert AFTER INSERT ON note_tags BEGIN\n"
    "  INSERT OR IGNORE INTO note_tag_rids(tag_id, rid) SELECT new.tag_id, rid FROM note_list WHERE id = new.note_id;\n"
    "END;\n"
    "CREATE TRIGGER IF NOT EXISTS note_tag_rids_tag_delete AFTER DELETE ON note_tags BEGIN\n"
    "  DELETE FROM note_tag_rids WHERE tag_id = old.tag_id AND rid IN (SELECT rid FROM note_list WHERE id = old.note_id);\n"
    "END;\n"
    "CREATE TRIGGER IF NOT EXISTS note_tag_rids_tag_update AFTER UPDATE ON note_tags BEGIN\n"
    "  DELETE FROM note_tag_rids WHERE tag_id = old.tag_id AND rid IN (SELECT rid FROM note_list WHERE id = old.note_id);\n"
    "  INSERT OR IGNORE INTO note_tag_rids(tag_id, rid) SELECT new.tag_id, rid FROM note_list WHERE id = new.note_id;\n"
    "END;\n"
    "CREATE TRIGGER IF NOT EXISTS note_tag_rids_list_insert AFTER INSERT ON note_list BEGIN\n"
    "  DELETE FROM note_tag_rids WHERE rid = new.rid;\n"
    "  INSERT OR IGNORE INTO note_tag_rids(tag_id, rid) SELECT tag_id, new.rid FROM note_tags WHERE note_id = new.id;\n"
    "END;\n"
    "CREATE TRIGGER IF NOT EXISTS note_tag_rids_list_delete AFTER DELETE ON note_list BEGIN\n"
    "  DELETE FROM note_tag_rids WHERE rid = old.rid;\n"
    "END;";

// Runs one or more statements and puts `label` in front of the database error. It opens no
// transaction of its own, so statements before the failing one stay done unless the caller has one
// open.
std::expected<void, std::string> run(SqliteConnection& conn, std::string_view label, std::string_view sql) {
  auto r = conn.exec(sql);
  if (!r) return std::unexpected(sql_error_text(label, r.error()));
  return {};
}

// Adds `column` to `notes` unless the table already has it.
std::expected<void, std::string> add_notes_column(SqliteConnection& conn, std::string_view column) {
  auto stmt = conn.prepare(fmt::format("SELECT 1 FROM pragma_table_info('notes') WHERE name='{}'", column));
  if (!stmt) return std::unexpected(sql_error_text("table_info", stmt.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(sql_error_text("table_info", row.error()));
  // A row means the column exists, and ADD COLUMN would fail on it.
  if (*row) return {};
  // SQLite accepts a NOT NULL column on a filled table just with a default that isn't NULL; the
  // rows already there read as 0. The name is put into the SQL text because an identifier can't be
  // bound, so `column` must be a fixed name from the code.
  return run(conn, fmt::format("alter {}", column),
             fmt::format("ALTER TABLE notes ADD COLUMN {} INTEGER NOT NULL DEFAULT 0", column));
}

// The narrow list table, filled from `notes` when it is missing (an index of an earlier release),
// its indexes and the triggers that keep it in step, all or nothing.
std::expected<void, std::string> create_note_list(SqliteConnection& conn) {
  auto present = conn.query_int64("SELECT count(*) FROM sqlite_master WHERE type='table' AND name='note_list'");
  if (!present) return std::unexpected(sql_error_text("note_list", present.error()));
  if (*present == 0) {
    // An index old enough to lack some of the columns gets the table from the rebuild it is due.
    auto columns = conn.query_int64(fmt::format("SELECT count(*) FROM pragma_table_info('notes') WHERE name IN ('{}')",
                                                fmt::join(kNoteListColumns, "', '")));
    if (!columns) return std::unexpected(sql_error_text("note_list", columns.error()));
    // All 13 columns must be found. With 12, the INSERT that fills the table would fail, so
    // nothing is created and the call still succeeds.
    if (*columns < static_cast<int64_t>(kNoteListColumns.size())) return {};
  }
  // A savepoint works both inside a caller's transaction and without one, where a plain BEGIN
  // would fail inside another transaction.
  std::string sql = "SAVEPOINT note_list;\n";
  const std::string columns = note_list_columns(""), values = note_list_columns("new.");
  // The table is filled before its triggers are made. `note_tag_rids` comes later in the batch
  // because its fill joins `note_list`.
  if (*present == 0) sql += fmt::format(kCreateNoteList, columns);
  sql += kCreateNoteListIndexes;
  sql += fmt::format(kCreateNoteListTriggers, columns, values);
  auto rids = conn.query_int64("SELECT count(*) FROM sqlite_master WHERE type='table' AND name='note_tag_rids'");
  if (!rids) return std::unexpected(sql_error_text("note_tag_rids", rids.error()));
  // Checked apart from `note_list`, since a file may have the one and lack the other. The indexes
  // and triggers are sent each time and do nothing where they exist.
  if (*rids == 0) sql += kCreateNoteTagRids;
  sql += kCreateNoteTagRidsTriggers;
  sql += "\nRELEASE note_list;";
  auto r = conn.exec(sql);
  // ROLLBACK TO undoes the work but leaves the savepoint open, so RELEASE has to follow it. The
  // result of this cleanup is dropped so that the caller gets the error that caused it.
  if (!r) {
    (void)conn.exec("ROLLBACK TO note_list; RELEASE note_list;");
    return std::unexpected(sql_error_text("note_list", r.error()));
  }
  return {};
}

// The triggers named here sit on `notes` and `note_tags`, which stay; left in place, they would
// make the next write to those tables fail for want of a list table. The two triggers on
// `note_list` itself disappear with it.
constexpr const char* kDropListTables =
    "DROP TRIGGER IF EXISTS note_list_insert; DROP TRIGGER IF EXISTS note_list_delete;\n"
    "DROP TRIGGER IF EXISTS note_list_update; DROP TRIGGER IF EXISTS note_tag_rids_tag_insert;\n"
    "DROP TRIGGER IF EXISTS note_tag_rids_tag_delete; DROP TRIGGER IF EXISTS note_tag_rids_tag_update;\n"
    "DROP TABLE IF EXISTS note_tag_rids; DROP TABLE IF EXISTS note_list;";

}  // namespace

std::expected<void, std::string> drop_list_tables(SqliteConnection& conn) {
  return run(conn, "note_list", kDropListTables);
}

// After drop_list_tables both tables are missing, so this takes the path that fills them from
// `notes` and `note_tags`.
std::expected<void, std::string> create_list_tables(SqliteConnection& conn) { return create_note_list(conn); }

std::expected<void, std::string> create_attach_tables(SqliteConnection& conn) {
  return run(conn, "blob_text", kCreateAttach);
}

std::expected<void, std::string> create_semantic_tables(SqliteConnection& conn) {
  return run(conn, "semantic", kCreateSemantic);
}

// The order matters: the list tables read `notes` and `note_tags`, and the attachment tables must
// exist before rows are deleted from them, which in a new file they don't until this call.
std::expected<void, std::string> create_index_schema(SqliteConnection& conn) {
  if (auto r = run(conn, "drop", kDropDerived); !r) return r;
  if (auto r = run(conn, "creating schema", kCreateCore); !r) return r;
  if (auto r = run(conn, "favorites", kCreateFavorites); !r) return r;
  if (auto r = run(conn, "tag_redirects", kCreateTagRedirects); !r) return r;
  if (auto r = create_note_list(conn); !r) return r;
  if (auto r = create_attach_tables(conn); !r) return r;
  // The attachment queue refills note_blobs for every note once the marker is gone.
  if (auto r = run(conn, "note_blobs", "DELETE FROM note_blobs; DELETE FROM attach_meta WHERE k='note_blobs_ready';"); !r)
    return r;
  return run(conn, "user_version", fmt::format("PRAGMA user_version={}", kIndexSchemaVersion));
}

// `pinned` is one of the columns the list table copies, so it is added first; without it
// create_note_list would find 12 columns and leave the list tables out.
std::expected<void, std::string> migrate_index_schema(SqliteConnection& conn) {
  if (auto r = add_notes_column(conn, "pinned"); !r) return r;
  if (auto r = add_notes_column(conn, "locked"); !r) return r;
  if (auto r = run(conn, "favorites", kCreateFavorites); !r) return r;
  if (auto r = run(conn, "tag_redirects", kCreateTagRedirects); !r) return r;
  if (auto r = create_attach_tables(conn); !r) return r;
  if (auto r = create_semantic_tables(conn); !r) return r;
  if (auto r = run(conn, "note_links", kCreateNoteLinks); !r) return r;
  return create_note_list(conn);
}

// A new file reports version 0 and is built from nothing; a file with version 3 and a `notes`
// table goes straight to the migration. The migration also follows a rebuild, because `note_vec`,
// `tag_llm` and `note_links` are created just there.
std::expected<void, std::string> ensure_index_schema(SqliteConnection& conn) {
  auto version = conn.query_int64("PRAGMA user_version");
  if (!version) return std::unexpected(sql_error_text("user_version", version.error()));
  auto notes = conn.query_int64("SELECT count(*) FROM sqlite_master WHERE name='notes'");
  if (!notes) return std::unexpected(sql_error_text("sqlite_master", notes.error()));
  if (*version != kIndexSchemaVersion || *notes <= 0) {
    if (auto r = create_index_schema(conn); !r) return r;
  }
  return migrate_index_schema(conn);
}

}  // namespace orvik
