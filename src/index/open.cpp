#include "index/open.hpp"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "index/fts_tokens.hpp"
#include "index/schema.hpp"
#include "index/unicase.hpp"
#include "util/diag.hpp"
#include "util/fs.hpp"

namespace orvik {
namespace {

// The busy timeout comes first: the switch to WAL takes a lock, and without the timeout a second
// connection opening while another holds the file fails at once with "database is locked".
// The size limit lets the write-ahead log shrink again once it has been written back: a rebuild
// or a long batch grows it to the size of the index, and a process that ends without closing its
// connections leaves it behind at that size, for the next start to remove first (a third of a
// second for the log of a 100,000-note vault).
constexpr const char* kConnectionPragmas =
    "PRAGMA busy_timeout=10000; PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;\n"
    "         PRAGMA temp_store=MEMORY; PRAGMA cache_size=-32000; PRAGMA secure_delete=ON;\n"
    "         PRAGMA journal_size_limit=16777216;";

int unicase_collation(void*, int len_a, const void* a, int len_b, const void* b) {
  auto order = unicase_compare(std::string_view(static_cast<const char*>(a), static_cast<size_t>(len_a)),
                               std::string_view(static_cast<const char*>(b), static_cast<size_t>(len_b)));
  return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

bool path_present(const Path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0;
}

Path with_suffix(const Path& p, const char* suffix) {
  Path out = p;
  out += suffix;
  return out;
}

// True when SQLite itself says the file is not a readable database. Other failures (a busy file,
// a folder in its place) are left for the real open to report.
bool index_file_unreadable(const Path& index_path) {
  auto conn = SqliteConnection::open(index_path.string(), kIndexOpenFlags);
  SqlError error;
  if (conn) {
    auto count = conn->query_int64("SELECT count(*) FROM sqlite_master");
    if (count) return false;
    error = count.error();
  } else {
    error = conn.error();
  }
  return error.primary() == SQLITE_CORRUPT || error.primary() == SQLITE_NOTADB;
}

}  // namespace

std::expected<SqliteConnection, std::string> open_index_db(const Path& path) {
  auto conn = SqliteConnection::open(path.string(), kIndexOpenFlags);
  if (!conn) return std::unexpected("opening index " + path.string() + ": " + conn.error().message);
  if (auto r = conn->exec(kConnectionPragmas); !r) return std::unexpected(sql_error_text("pragma", r.error()));
  int rc = sqlite3_create_collation_v2(conn->handle(), "UNICASE", SQLITE_UTF8, nullptr, unicase_collation, nullptr);
  if (rc != SQLITE_OK) {
    SqlError e{rc, sqlite3_errmsg(conn->handle())};
    return std::unexpected(sql_error_text("collation", e));
  }
  return std::move(*conn);
}

std::expected<SqliteConnection, std::string> open_index_writer(const Path& path) {
  auto conn = open_index_db(path);
  if (!conn) return conn;
  // Without the wrapper the table tokenizes every text itself, as it always could.
  (void)hand_tokens_to_index(conn->handle());
  if (auto r = conn->exec(fmt::format("PRAGMA cache_size=-{};", kWriterCacheKiB)); !r)
    return std::unexpected(sql_error_text("pragma", r.error()));
  return conn;
}

std::expected<int64_t, std::string> vault_has_notes(SqliteConnection& conn) {
  auto r = conn.query_int64("SELECT EXISTS(SELECT 1 FROM notes)");
  if (!r) return std::unexpected(r.error().message);
  return *r;
}

bool index_has_notes(SqliteConnection& conn) {
  auto r = vault_has_notes(conn);
  return r && *r > 0;
}

Path rebuild_db_path(const Path& index_path) {
  Path name = index_path.filename();
  Path folder = index_path.has_filename() ? index_path.parent_path() : index_path;
  return folder / (name.string() + ".rebuild");
}

Path previous_index_path(const Path& index_path) {
  Path out = rebuild_db_path(index_path);
  out.replace_extension(".previous");
  return out;
}

std::expected<void, std::string> remove_db_with_companions(const Path& path) {
  for (const Path& p : {path, with_suffix(path, "-wal"), with_suffix(path, "-shm")}) {
    if (::unlink(p.c_str()) != 0 && errno != ENOENT)
      return std::unexpected("removing " + p.string() + ": " + io_error_text(errno));
  }
  return {};
}

std::expected<CheckedIndex, std::string> open_index_checked(const Path& index_path) {
  // A rebuild that was interrupted never swapped its file in: the live index is intact.
  Path side = rebuild_db_path(index_path);
  if (path_present(side) || path_present(with_suffix(side, "-wal")) || path_present(with_suffix(side, "-shm"))) {
    diag("[index]", "прерванная перестройка: " + side.string() + " удаляется, прежний индекс цел");
    if (auto r = remove_db_with_companions(side); !r) return std::unexpected(r.error());
  }

  // The second name of an index replaced by a rebuild that ended with the process.
  if (Path previous = previous_index_path(index_path); ::unlink(previous.c_str()) != 0 && errno != ENOENT)
    return std::unexpected("removing " + previous.string() + ": " + io_error_text(errno));

  // Nothing in the index is lost by starting afresh: it is rebuilt from the vault.
  if (path_present(index_path) && index_file_unreadable(index_path)) {
    diag("[index]", index_path.string() + " нечитаем: строится заново");
    if (auto r = remove_db_with_companions(index_path); !r) return std::unexpected(r.error());
  }

  auto conn = open_index_writer(index_path);
  if (!conn) return std::unexpected(conn.error());

  auto version = conn->query_int64("PRAGMA user_version");
  if (!version) return std::unexpected(sql_error_text("user_version", version.error()));
  auto notes_tables = conn->query_int64("SELECT count(*) FROM sqlite_master WHERE name='notes'");
  if (!notes_tables) return std::unexpected(sql_error_text("sqlite_master", notes_tables.error()));

  CheckedIndex out;
  std::expected<void, std::string> schema;
  bool has_notes_table = *notes_tables > 0;
  if (has_notes_table && *version == kIndexSchemaVersion) {
    out.state = index_has_notes(*conn) ? IndexOpenState::Ready : IndexOpenState::NeedsFill;
    schema = ensure_index_schema(*conn);
  } else if (!has_notes_table) {
    out.state = IndexOpenState::NeedsFill;
    schema = ensure_index_schema(*conn);
  } else if (index_has_notes(*conn)) {
    // Keep the old rows searchable until a rebuild replaces the file; the version stays, so the
    // next open asks for the rebuild again.
    out.state = IndexOpenState::NeedsRebuild;
    schema = migrate_index_schema(*conn);
  } else {
    out.state = IndexOpenState::NeedsFill;
    schema = ensure_index_schema(*conn);
  }
  if (!schema) return std::unexpected(schema.error());
  out.conn = std::move(*conn);
  return out;
}

}  // namespace orvik
