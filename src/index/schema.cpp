#include "index/schema.hpp"

#include <fmt/format.h>

namespace orvik {
namespace {

constexpr const char* kDropDerived =
    "DROP TABLE IF EXISTS notes_fts; DROP TABLE IF EXISTS notes; DROP TABLE IF EXISTS note_tags; "
    "DROP TABLE IF EXISTS notebooks; DROP TABLE IF EXISTS tags; DROP TABLE IF EXISTS searches; "
    "DROP TABLE IF EXISTS favorites; DROP TABLE IF EXISTS tag_redirects; "
    "DROP TABLE IF EXISTS tag_redirect_rows;";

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

constexpr const char* kCreateFavorites =
    "CREATE TABLE IF NOT EXISTS favorites(id TEXT PRIMARY KEY, kind TEXT, ref TEXT, ord REAL, created INTEGER);";

constexpr const char* kCreateTagRedirects =
    "CREATE TABLE IF NOT EXISTS tag_redirects(from_id TEXT PRIMARY KEY, into_id TEXT NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS tag_redirect_rows(note_id TEXT NOT NULL, tag_id TEXT NOT NULL, "
    "PRIMARY KEY(note_id, tag_id));";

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

constexpr const char* kCreateNoteLinks =
    "CREATE TABLE IF NOT EXISTS note_links(src TEXT, dst TEXT, PRIMARY KEY(src, dst));\n"
    "CREATE INDEX IF NOT EXISTS note_links_dst ON note_links(dst);";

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
  if (*row) return {};
  return run(conn, fmt::format("alter {}", column),
             fmt::format("ALTER TABLE notes ADD COLUMN {} INTEGER NOT NULL DEFAULT 0", column));
}

}  // namespace

std::expected<void, std::string> create_attach_tables(SqliteConnection& conn) {
  return run(conn, "blob_text", kCreateAttach);
}

std::expected<void, std::string> create_semantic_tables(SqliteConnection& conn) {
  return run(conn, "semantic", kCreateSemantic);
}

std::expected<void, std::string> create_index_schema(SqliteConnection& conn) {
  if (auto r = run(conn, "drop", kDropDerived); !r) return r;
  if (auto r = run(conn, "creating schema", kCreateCore); !r) return r;
  if (auto r = run(conn, "favorites", kCreateFavorites); !r) return r;
  if (auto r = run(conn, "tag_redirects", kCreateTagRedirects); !r) return r;
  if (auto r = create_attach_tables(conn); !r) return r;
  // The attachment queue refills note_blobs for every note once the marker is gone.
  if (auto r = run(conn, "note_blobs", "DELETE FROM note_blobs; DELETE FROM attach_meta WHERE k='note_blobs_ready';"); !r)
    return r;
  return run(conn, "user_version", fmt::format("PRAGMA user_version={}", kIndexSchemaVersion));
}

std::expected<void, std::string> migrate_index_schema(SqliteConnection& conn) {
  if (auto r = add_notes_column(conn, "pinned"); !r) return r;
  if (auto r = add_notes_column(conn, "locked"); !r) return r;
  if (auto r = run(conn, "favorites", kCreateFavorites); !r) return r;
  if (auto r = run(conn, "tag_redirects", kCreateTagRedirects); !r) return r;
  if (auto r = create_attach_tables(conn); !r) return r;
  if (auto r = create_semantic_tables(conn); !r) return r;
  return run(conn, "note_links", kCreateNoteLinks);
}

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
