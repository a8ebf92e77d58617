#include "index/rebuild_side.hpp"

#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <iterator>
#include <utility>

#include <fmt/format.h>

#include "index/meta_mirror.hpp"
#include "index/open.hpp"
#include "index/schema.hpp"
#include "util/fs.hpp"
#include "vault/paths.hpp"

namespace orvik {
namespace {

std::unexpected<std::string> side_error(std::string_view label, const SqlError& e) {
  return std::unexpected(sql_error_text(label, e));
}

// Tables the vault scan and the metadata mirror write afresh; everything else is carried over.
constexpr std::array<std::string_view, 10> kRebuiltTables = {
    "notes",     "tags",       "searches",   "note_tags", "notebooks", "favorites", "note_blobs",
    "note_links", "note_list", "note_tag_rids",
};

bool table_is_rebuilt(std::string_view name) {
  if (name.starts_with("sqlite_") || name.starts_with("notes_fts")) return true;
  return std::find(kRebuiltTables.begin(), kRebuiltTables.end(), name) != kRebuiltTables.end();
}

// A name as an SQL identifier: in double quotes, every double quote inside doubled.
std::string quote_ident(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string joined_idents(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& name : names) {
    if (!out.empty()) out += ',';
    out += quote_ident(name);
  }
  return out;
}

// ---- running a definition read from the old index ----
//
// The old index is a file on disk; its sqlite_master texts are run on the side file, so they are
// held to what a carried-over table needs: one CREATE TABLE or CREATE INDEX statement that creates
// exactly the expected object in `main`. SQLite's authorizer reports what the statement would do
// while it is prepared, which no reading of the text could tell as surely.

enum class DefinitionKind { Table, Index };

struct DefinitionCheck {
  DefinitionKind kind;
  std::string_view table;  // the table created, or the table the index belongs to
  int creates = 0;         // objects of the expected kind created in main for that table
  bool refused = false;
};

bool is_main(const char* db) { return db != nullptr && std::string_view(db) == "main"; }

int authorize_definition(void* data, int action, const char* arg1, const char* arg2, const char* db, const char*) {
  auto* check = static_cast<DefinitionCheck*>(data);
  auto deny = [&] {
    check->refused = true;
    return SQLITE_DENY;
  };
  switch (action) {
    case SQLITE_CREATE_TABLE:
      if (!is_main(db) || !arg1) return deny();
      // An AUTOINCREMENT column brings SQLite's own sequence table along.
      if (std::string_view(arg1) == "sqlite_sequence") return SQLITE_OK;
      if (check->kind != DefinitionKind::Table || check->table != arg1) return deny();
      ++check->creates;
      return SQLITE_OK;
    case SQLITE_CREATE_INDEX:
      if (!is_main(db) || !arg1 || !arg2 || check->table != arg2) return deny();
      // UNIQUE and PRIMARY KEY constraints of a table come with indexes SQLite names itself.
      if (check->kind == DefinitionKind::Table)
        return std::string_view(arg1).starts_with("sqlite_autoindex_") ? SQLITE_OK : deny();
      ++check->creates;
      return SQLITE_OK;
    case SQLITE_INSERT:
    case SQLITE_UPDATE:
    case SQLITE_READ:
    case SQLITE_REINDEX:
      // The schema row written in main, and the reads of the table an index covers.
      return is_main(db) ? SQLITE_OK : deny();
    case SQLITE_FUNCTION:
      // Expressions of an index, a default or a check constraint.
      return SQLITE_OK;
    default:
      // SELECT (a table made from a query), ATTACH, PRAGMA, triggers, views, virtual and temporary
      // tables, deletes, transactions.
      return deny();
  }
}

bool only_blanks_and_semicolons(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return c == ';' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  });
}

// Prepares and runs one definition from the old index. The errors name what was refused.
std::expected<void, std::string> run_old_definition(SqliteConnection& conn, const std::string& sql,
                                                    DefinitionKind kind, std::string_view table) {
  DefinitionCheck check{kind, table};
  sqlite3* db = conn.handle();
  sqlite3_set_authorizer(db, authorize_definition, &check);
  struct ClearAuthorizer {
    sqlite3* db;
    ~ClearAuthorizer() { sqlite3_set_authorizer(db, nullptr, nullptr); }
  } clear{db};

  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &raw, &tail);
  SqliteStatement stmt(raw, db);
  const std::string_view what = kind == DefinitionKind::Table ? "CREATE TABLE" : "CREATE INDEX";
  if (check.refused) return std::unexpected("not a single " + std::string(what) + " statement");
  if (rc != SQLITE_OK) return std::unexpected(std::string(sqlite3_errmsg(db)));
  if (!raw) return std::unexpected("empty definition");
  size_t used = static_cast<size_t>(tail - sql.c_str());
  if (!only_blanks_and_semicolons(std::string_view(sql).substr(used)) || check.creates != 1)
    return std::unexpected("not a single " + std::string(what) + " statement");
  if (auto r = stmt.run(); !r) return std::unexpected(r.error().message);
  return {};
}

// ---- listings ----

struct OldTable {
  std::string name;
  std::string sql;
};

std::expected<std::vector<OldTable>, std::string> old_tables(SqliteConnection& conn) {
  std::vector<OldTable> out;
  auto stmt = conn.prepare("SELECT name, sql FROM old.sqlite_master WHERE type='table' AND sql IS NOT NULL");
  if (!stmt) return side_error("old tables", stmt.error());
  for (;;) {
    auto row = stmt->step();
    if (!row) return side_error("old tables", row.error());
    if (!*row) break;
    auto name = stmt->column_text(0);
    auto sql = stmt->column_text(1);
    if (name && sql) out.push_back({std::move(*name), std::move(*sql)});
  }
  return out;
}

std::expected<std::vector<std::string>, std::string> old_index_definitions(SqliteConnection& conn,
                                                                           const std::string& table) {
  std::vector<std::string> out;
  auto stmt = conn.prepare("SELECT sql FROM old.sqlite_master WHERE type='index' AND tbl_name=? AND sql IS NOT NULL");
  if (!stmt) return side_error("old indexes", stmt.error());
  stmt->bind_text(1, table);
  for (;;) {
    auto row = stmt->step();
    if (!row) return side_error("old indexes", row.error());
    if (!*row) break;
    if (auto sql = stmt->column_text(0)) out.push_back(std::move(*sql));
  }
  return out;
}

std::expected<bool, std::string> main_has_table(SqliteConnection& conn, const std::string& name) {
  auto stmt = conn.prepare("SELECT count(*) FROM main.sqlite_master WHERE type='table' AND name=?");
  if (!stmt) return side_error("main tables", stmt.error());
  stmt->bind_text(1, name);
  auto row = stmt->step();
  if (!row) return side_error("main tables", row.error());
  return *row && stmt->column_int64(0) > 0;
}

// Creates a table the side file's schema lacks from its old definition, with its indexes.
std::expected<void, std::string> create_from_old(SqliteConnection& conn, const OldTable& table) {
  if (auto r = run_old_definition(conn, table.sql, DefinitionKind::Table, table.name); !r)
    return std::unexpected("creating " + table.name + ": " + r.error());
  auto indexes = old_index_definitions(conn, table.name);
  if (!indexes) return std::unexpected(indexes.error());
  for (const auto& sql : *indexes)
    if (auto r = run_old_definition(conn, sql, DefinitionKind::Index, table.name); !r)
      return std::unexpected("index of " + table.name + ": " + r.error());
  return {};
}

std::expected<void, std::string> copy_rows(SqliteConnection& conn, const std::string& table,
                                           const std::vector<std::string>& columns) {
  const std::string name = quote_ident(table);
  const std::string cols = joined_idents(columns);
  const std::string label = "copying " + table;
  for (const std::string& sql : {"DELETE FROM main." + name,
                                 "INSERT INTO main." + name + "(" + cols + ") SELECT " + cols + " FROM old." + name}) {
    auto stmt = conn.prepare(sql);
    if (!stmt) return side_error(label, stmt.error());
    if (auto r = stmt->run(); !r) return side_error(label, r.error());
  }
  return {};
}

void append_batch(IndexBatch& into, IndexBatch&& from) {
  into.pending.insert(into.pending.end(), std::make_move_iterator(from.pending.begin()),
                      std::make_move_iterator(from.pending.end()));
  into.newly_locked += from.newly_locked;
  into.orphan_text_deleted += from.orphan_text_deleted;
}

bool path_exists(const Path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0;
}

bool note_file_is_regular(const Path& vault, const std::string& id) {
  auto dir = note_dir(vault, id);
  if (!dir) return false;
  struct stat st{};
  return ::stat((*dir / "note.json").c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::expected<void, std::string> fsync_file(const Path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return std::unexpected("fsync " + path.string() + ": " + io_error_text(errno));
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected("fsync " + path.string() + ": " + io_error_text(err));
  return {};
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

}  // namespace

std::expected<std::vector<std::string>, std::string> table_columns(SqliteConnection& conn, std::string_view schema,
                                                                   std::string_view table) {
  std::vector<std::string> out;
  auto stmt = conn.prepare("SELECT name FROM pragma_table_info(?1, '" + std::string(schema) + "')");
  if (!stmt) return side_error("table_info", stmt.error());
  stmt->bind_text(1, table);
  for (;;) {
    auto row = stmt->step();
    if (!row) return side_error("table_info", row.error());
    if (!*row) break;
    if (auto name = stmt->column_text(0)) out.push_back(std::move(*name));
  }
  return out;
}

std::expected<uint64_t, std::string> copy_old_index_tables(SqliteConnection& conn) {
  auto tables = old_tables(conn);
  if (!tables) return std::unexpected(tables.error());
  uint64_t copied = 0;
  for (const OldTable& table : *tables) {
    if (table_is_rebuilt(table.name)) continue;
    auto present = main_has_table(conn, table.name);
    if (!present) return std::unexpected(present.error());
    if (!*present)
      if (auto r = create_from_old(conn, table); !r) return std::unexpected(r.error());

    auto main_cols = table_columns(conn, "main", table.name);
    if (!main_cols) return std::unexpected(main_cols.error());
    auto old_cols = table_columns(conn, "old", table.name);
    if (!old_cols) return std::unexpected(old_cols.error());
    std::vector<std::string> common;
    for (const auto& col : *main_cols)
      if (std::find(old_cols->begin(), old_cols->end(), col) != old_cols->end()) common.push_back(col);
    if (common.empty()) continue;

    if (auto r = copy_rows(conn, table.name, common); !r) return std::unexpected(r.error());
    ++copied;
  }
  // Without the key the attachment queue fills note_blobs again for every note of the new file.
  if (auto r = conn.exec("DELETE FROM main.attach_meta WHERE k='note_blobs_ready'"); !r)
    return side_error("note_blobs_ready", r.error());
  return copied;
}

std::expected<int64_t, std::string> read_old_data_version(SqliteConnection& conn) {
  auto v = conn.query_int64("PRAGMA old.data_version");
  if (!v) return side_error("data_version", v.error());
  return *v;
}

std::expected<RebuildContext, std::string> prepare_rebuild_db(const Path& index_path) {
  RebuildContext ctx;
  ctx.side_path = rebuild_db_path(index_path);
  if (auto r = remove_db_with_companions(ctx.side_path); !r) return std::unexpected(r.error());

  auto conn = open_index_db(ctx.side_path);
  if (!conn) return std::unexpected(conn.error());
  ctx.conn = std::move(*conn);
  if (auto r = ensure_index_schema(ctx.conn); !r) return std::unexpected(r.error());

  {
    auto attach = ctx.conn.prepare("ATTACH DATABASE ? AS old");
    if (!attach) return side_error("attach old index", attach.error());
    attach->bind_text(1, index_path.string());
    if (auto r = attach->run(); !r) return side_error("attach old index", r.error());
  }

  {
    auto tx = SqliteTransaction::begin(ctx.conn, /*immediate=*/false);
    if (!tx) return side_error("begin", tx.error());
    auto copied = copy_old_index_tables(ctx.conn);
    if (!copied) return std::unexpected(copied.error());  // `tx` rolls back
    if (auto r = tx->commit(); !r) return side_error("commit", r.error());
  }

  auto version = read_old_data_version(ctx.conn);
  if (!version) return std::unexpected(version.error());
  ctx.baseline = *version;
  return ctx;
}

namespace {
std::mutex& fill_hook_mutex() {
  static std::mutex m;
  return m;
}
std::function<void(SqliteConnection&)>& fill_hook() {
  static std::function<void(SqliteConnection&)> hook;
  return hook;
}

// Sets the side file's journal mode and checks that it took.
std::expected<void, std::string> set_journal_mode(SqliteConnection& conn, std::string_view wanted) {
  std::string mode;
  auto stmt = conn.prepare(fmt::format("PRAGMA main.journal_mode={}", wanted));
  if (!stmt) return side_error("journal_mode", stmt.error());
  auto row = stmt->step();
  if (!row) return side_error("journal_mode", row.error());
  if (*row) mode = stmt->column_text(0).value_or("");
  if (!equal_ignoring_ascii_case(mode, wanted))
    return std::unexpected(fmt::format("rebuilt index stayed in journal mode {}", mode));
  return {};
}

// The full-text table's buffer of pending entries for the first pass.
constexpr int kFirstPassHashBytes = 32 * 1024 * 1024;

// The first pass fills a file nothing else reads, which a crash leaves behind to be removed (the
// next opening or rebuild does): its pages go once, straight into the file, with the log of the few
// pages it had kept in memory and no flush per commit, and its full-text entries are buffered in
// large runs, so that the index is written in a few segments the final merge need hardly rewrite.
// The passes after it, the merge and the swap run under the write-ahead log as before; leaving the
// first pass's mode flushes the whole file.
std::expected<CatchUpSummary, std::string> fill_first_pass(RebuildContext& ctx, VaultSession& session,
                                                           const ProgressSink& progress, IndexBatch& batch) {
  if (auto r = set_journal_mode(ctx.conn, "memory"); !r) return std::unexpected(r.error());
  if (auto r = ctx.conn.exec(fmt::format("PRAGMA main.synchronous=OFF;"
                                         "INSERT INTO main.notes_fts(notes_fts, rank) VALUES('hashsize', {});",
                                         kFirstPassHashBytes));
      !r)
    return side_error("first pass", r.error());
  auto first = sync_index_with_vault(ctx.conn, session.vault_root, false, progress, batch);
  if (!first) return first;
  // The file keeps no setting of its own, as an index filled row by row keeps none.
  if (auto r = ctx.conn.exec(fmt::format("INSERT INTO main.notes_fts(notes_fts, rank) VALUES('hashsize', {});"
                                         "DELETE FROM main.notes_fts_config WHERE k = 'hashsize';"
                                         "PRAGMA main.synchronous=NORMAL;",
                                         kFtsDefaultHashBytes));
      !r)
    return side_error("first pass", r.error());
  if (auto r = set_journal_mode(ctx.conn, "wal"); !r) return std::unexpected(r.error());
  return first;
}
}  // namespace

void set_rebuild_fill_hook(std::function<void(SqliteConnection& side)> hook) {
  std::lock_guard lock(fill_hook_mutex());
  fill_hook() = std::move(hook);
}

std::expected<CatchUpSummary, std::string> fill_rebuild_db(RebuildContext& ctx, VaultSession& session,
                                                           const ProgressSink& progress) {
  IndexBatch first_batch;
  auto first = fill_first_pass(ctx, session, progress, first_batch);
  if (!first) return std::unexpected(first.error());
  append_batch(ctx.batch, std::move(first_batch));

  // Notes written while the first pass ran; their files have new times or are new.
  IndexBatch second_batch;
  auto second = sync_index_with_vault(ctx.conn, session.vault_root, false, ProgressSink(), second_batch);
  if (!second) return std::unexpected(second.error());
  append_batch(ctx.batch, std::move(second_batch));

  {
    std::lock_guard lock(fill_hook_mutex());
    if (fill_hook()) fill_hook()(ctx.conn);
  }
  auto count = ctx.conn.query_int64("SELECT count(*) FROM main.notes WHERE rel_path IS NOT NULL");
  if (!count) return side_error("count", count.error());
  const uint64_t readable = second->scanned > second->errors ? second->scanned - second->errors : 0;
  if (*count < 0 || static_cast<uint64_t>(*count) != readable)
    return std::unexpected("rebuilt index holds " + std::to_string(*count) + " notes, the vault scan read " +
                           std::to_string(readable));

  (void)ctx.conn.exec("INSERT INTO main.notes_fts(notes_fts) VALUES('optimize');");
  (void)ctx.conn.exec("PRAGMA main.wal_checkpoint(TRUNCATE)");

  CatchUpSummary summary;
  summary.scanned = second->scanned;
  summary.conflicts = second->conflicts;
  summary.errors = second->errors;
  summary.updated = first->updated + second->updated;
  summary.removed = first->removed + second->removed;
  summary.ms = first->ms + second->ms;
  return summary;
}

std::expected<uint64_t, std::string> catch_up_at_swap(RebuildContext& ctx, VaultSession& session,
                                                      std::vector<std::string> ids) {
  auto version = read_old_data_version(ctx.conn);
  if (!version) return std::unexpected(version.error());
  if (*version != ctx.baseline) {
    // Something committed to the live index since the preparation: kept tables and records may
    // have changed there too.
    auto tx = SqliteTransaction::begin(ctx.conn, /*immediate=*/false);
    if (!tx) return side_error("begin", tx.error());
    if (auto r = copy_old_index_tables(ctx.conn); !r) return std::unexpected(r.error());
    auto changes = mirror_meta_records(ctx.conn, session.vault_root);
    if (!changes) return std::unexpected(changes.error());
    auto affected = meta_note_ids(ctx.conn, changes->tags, changes->notebooks);
    if (!affected) return std::unexpected(affected.error());
    if (auto r = tx->commit(); !r) return side_error("commit", r.error());
    ids.insert(ids.end(), affected->begin(), affected->end());
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  }
  if (ids.empty()) return 0;

  IndexBatch batch;
  auto failed = index_notes_tx(ctx.conn, session.vault_root, ids, batch);
  if (!failed) return std::unexpected(failed.error());
  append_batch(ctx.batch, std::move(batch));

  // A note that went leaves its entry in the contentless full-text table until it is merged out.
  for (const auto& id : ids) {
    if (note_file_is_regular(session.vault_root, id)) continue;
    if (auto r = ctx.conn.exec("INSERT INTO main.notes_fts(notes_fts) VALUES('optimize');"); !r)
      return side_error("fts optimize", r.error());
    break;
  }
  return ids.size();
}

std::expected<RebuildContext, std::string> finish_rebuild_db(RebuildContext ctx) {
  if (auto r = ctx.conn.exec("DETACH DATABASE old"); !r) return side_error("detach old index", r.error());

  auto version = ctx.conn.query_int64("PRAGMA user_version");
  if (!version) return side_error("user_version", version.error());
  if (*version != kIndexSchemaVersion)
    return std::unexpected("rebuilt index has schema " + std::to_string(*version) + ", expected " +
                           std::to_string(kIndexSchemaVersion));

  if (auto r = set_journal_mode(ctx.conn, "delete"); !r) return std::unexpected(r.error());

  if (auto r = ctx.conn.close_now(); !r) return std::unexpected("closing rebuilt index: " + r.error().message);

  Path wal = ctx.side_path;
  wal += "-wal";
  if (path_exists(wal)) return std::unexpected(std::string("rebuilt index left a WAL file"));

  if (auto r = fsync_file(ctx.side_path); !r) return std::unexpected(r.error());
  return ctx;
}

}  // namespace orvik
