/*
 * Reads and writes the rows that record which attachments have had their text extracted, along
 * with a small key-value table of markers. The functions bind a cached statement and run it once,
 * except the orphan delete, which runs it for each name. Storing text, an empty mark or a marker
 * answers a labelled error, while reads and clean-up calls turn a database error into an empty or
 * ignored result. The stamp from `mark_prune_pending` is what `clear_prune_pending` has to be
 * given.
 */
#include "index/attach_rows.hpp"

#include <atomic>

#include "util/clock.hpp"
#include "util/unicode_text.hpp"

namespace orvik {
namespace {

constexpr std::string_view kBlobTextLabel = "blob_text";
constexpr std::string_view kAttachMetaLabel = "attach_meta";

// The `WHERE` belongs to the update branch: when the row on file is final, nothing is written and
// the statement still succeeds, so the caller cannot tell the two outcomes apart.
constexpr const char* kMarkEmpty =
    "INSERT INTO blob_text(sha, kind, chars, text, at) VALUES(?,?,0,'',?)\n"
    "ON CONFLICT(sha) DO UPDATE SET kind=excluded.kind, chars=0, text='', at=excluded.at\n"
    "WHERE blob_text.kind = 'retry'";

std::unexpected<std::string> fail(std::string_view label, const SqlError& e) {
  return std::unexpected(sql_error_text(label, e));
}

}  // namespace

std::optional<std::string> blob_text_of(SqliteConnection& conn, std::string_view sha) {
  auto stmt = conn.cached("SELECT text FROM blob_text WHERE sha=?");
  if (!stmt) return std::nullopt;
  (*stmt)->bind_text(1, sha);
  auto row = (*stmt)->step();
  if (!row || !*row) return std::nullopt;
  // A NULL text reads as no text, not as no row.
  return (*stmt)->column_text(0).value_or(std::string());
}

std::expected<void, std::string> put_blob_text(SqliteConnection& conn, std::string_view sha, std::string_view kind,
                                               std::string_view text) {
  // Unlike `mark_blob_text_empty`, this also overwrites a final row. `chars` is not the byte
  // length: U+00E9 takes two bytes and counts as 1.
  auto stmt = conn.cached("INSERT OR REPLACE INTO blob_text(sha, kind, chars, text, at) VALUES(?,?,?,?,?)");
  if (!stmt) return fail(kBlobTextLabel, stmt.error());
  (*stmt)
      ->bind_text(1, sha)
      .bind_text(2, kind)
      .bind_int64(3, static_cast<int64_t>(utf8_char_count(text)))
      .bind_text(4, text)
      .bind_int64(5, now_ms());
  if (auto r = (*stmt)->run(); !r) return fail(kBlobTextLabel, r.error());
  return {};
}

std::expected<void, std::string> mark_blob_text_empty(SqliteConnection& conn, std::string_view sha,
                                                      std::string_view kind) {
  auto stmt = conn.cached(kMarkEmpty);
  if (!stmt) return fail(kBlobTextLabel, stmt.error());
  (*stmt)->bind_text(1, sha).bind_text(2, kind).bind_int64(3, now_ms());
  if (auto r = (*stmt)->run(); !r) return fail(kBlobTextLabel, r.error());
  return {};
}

bool has_blob_text(SqliteConnection& conn, std::string_view sha, int64_t now_ms) {
  // A retry row stamped 1000 settles the attachment while `now_ms` is below 86401000; at exactly
  // that value `at > ?` compares 1000 with 1000 and fails.
  auto stmt = conn.cached("SELECT 1 FROM blob_text WHERE sha=? AND (kind <> 'retry' OR at > ?)");
  if (!stmt) return false;
  (*stmt)->bind_text(1, sha).bind_int64(2, now_ms - kRetryRowLifetimeMs);
  auto row = (*stmt)->step();
  return row && *row;
}

uint64_t delete_orphan_blob_text(SqliteConnection& conn, const std::vector<std::string>& names) {
  if (names.empty()) return 0;
  (void)conn.exec("PRAGMA secure_delete=ON;");
  auto stmt = conn.cached("DELETE FROM blob_text WHERE sha = ?1 AND NOT EXISTS (SELECT 1 FROM note_blobs WHERE sha = ?1)");
  if (!stmt) return 0;
  uint64_t deleted = 0;
  for (const auto& name : names) {
    (*stmt)->reset();
    (*stmt)->bind_text(1, name);
    // `sqlite3_changes` reports the last completed write on the connection, so it is read right
    // after a successful run.
    if ((*stmt)->run()) deleted += static_cast<uint64_t>(sqlite3_changes(conn.handle()));
  }
  return deleted;
}

std::optional<std::string> attach_meta_get(SqliteConnection& conn, std::string_view key) {
  auto stmt = conn.cached("SELECT v FROM attach_meta WHERE k=?");
  if (!stmt) return std::nullopt;
  (*stmt)->bind_text(1, key);
  auto row = (*stmt)->step();
  if (!row || !*row) return std::nullopt;
  // A NULL value reads as nothing here, the same as a missing row, unlike in `blob_text_of`.
  return (*stmt)->column_text(0);
}

std::expected<void, std::string> attach_meta_put(SqliteConnection& conn, std::string_view key,
                                                 std::string_view value) {
  auto stmt = conn.cached("INSERT OR REPLACE INTO attach_meta(k, v) VALUES(?,?)");
  if (!stmt) return fail(kAttachMetaLabel, stmt.error());
  (*stmt)->bind_text(1, key).bind_text(2, value);
  if (auto r = (*stmt)->run(); !r) return fail(kAttachMetaLabel, r.error());
  return {};
}

std::expected<std::string, std::string> mark_prune_pending(SqliteConnection& conn) {
  static std::atomic<uint64_t> counter{0};
  // `fetch_add` returns the old value, so the first two calls, both within millisecond 5000, give
  // "5000.1" and "5000.2".
  std::string stamp = std::to_string(now_ms()) + "." + std::to_string(counter.fetch_add(1) + 1);
  if (auto r = attach_meta_put(conn, "prune_pending", stamp); !r) return std::unexpected(r.error());
  return stamp;
}

void clear_prune_pending(SqliteConnection& conn, std::string_view stamp) {
  // Comparison and reset are one statement, so no newer stamp can slip in between them.
  auto stmt = conn.cached("UPDATE attach_meta SET v='0' WHERE k=? AND v=?");
  if (!stmt) return;
  (*stmt)->bind_text(1, "prune_pending").bind_text(2, stamp);
  (void)(*stmt)->run();
}

void drop_attach_pending(SqliteConnection& conn, std::string_view sha) {
  auto stmt = conn.cached("DELETE FROM attach_pending WHERE sha=?");
  if (!stmt) return;
  (*stmt)->bind_text(1, sha);
  (void)(*stmt)->run();
}

}  // namespace orvik
