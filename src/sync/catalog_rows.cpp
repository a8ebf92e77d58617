/*
 * Reads rows of the `catalog` table and passes them, with the ids that have no row, to a writer
 * that updates the index. Ids whose note has a file here are dropped first; the rest are looked up
 * one by one, and each value's type is checked as it is read. A read error returns before the
 * writer runs, so the index is not changed from a partial list.
 */
#include "sync/catalog_rows.hpp"

#include <set>
#include <system_error>

#include <fmt/format.h>

#include "sync/db.hpp"
#include "sync/paths.hpp"
#include "vault/paths.hpp"
#include "vault/session.hpp"

namespace orvik {
namespace {

// row_at reads these by number, so a column added or moved here means changing the numbers there
// too.
constexpr const char* kColumns = "id,notebook,title,snippet,tags,created,updated,deleted_at,thumb,size_bytes";

// The stored type is tested first because SQLite converts on reading: the integer 5 read as text
// would pass as "5".
std::expected<std::optional<std::string>, std::string> text_at(SqliteStatement& stmt, int column) {
  switch (sqlite3_column_type(stmt.handle(), column)) {
    case SQLITE_NULL: return std::optional<std::string>();
    case SQLITE_TEXT: return stmt.column_text(column);
    default: return std::unexpected(fmt::format("catalog: column {} is not text", column));
  }
}

std::expected<std::optional<int64_t>, std::string> int_at(SqliteStatement& stmt, int column) {
  switch (sqlite3_column_type(stmt.handle(), column)) {
    case SQLITE_NULL: return std::optional<int64_t>();
    case SQLITE_INTEGER: return std::optional<int64_t>(stmt.column_int64(column));
    default: return std::unexpected(fmt::format("catalog: column {} is not an integer", column));
  }
}

std::vector<std::string> tags_of(const std::optional<std::string>& text) {
  std::vector<std::string> out;
  if (!text) return out;
  auto parsed = parse_json_text(*text);
  if (!parsed || !parsed->is_array()) return out;
  for (const auto& tag : *parsed) {
    // One entry that is no string voids the whole list: ["a",3] gives no tags, not just "a".
    if (!tag.is_string()) return {};
    out.push_back(tag.get<std::string>());
  }
  return out;
}

// The row under the statement's cursor, in the column order of kColumns.
std::expected<CatRow, std::string> row_at(SqliteStatement& stmt) {
  CatRow row;
  auto id = text_at(stmt, 0);
  if (!id) return std::unexpected(id.error());
  if (!*id) return std::unexpected("catalog: a row has no id");
  row.id = std::move(**id);
  // Title, snippet and tags go through optionals because the loop's list needs pointers of one
  // type; NULL then becomes an empty string or no tags. The size below is handled the same way and
  // becomes 0.
  std::optional<std::string> title, snippet, tags;
  for (auto [column, into] : {std::pair{1, &row.notebook}, std::pair{2, &title}, std::pair{3, &snippet},
                              std::pair{4, &tags}, std::pair{8, &row.thumb}}) {
    auto text = text_at(stmt, column);
    if (!text) return std::unexpected(text.error());
    *into = std::move(*text);
  }
  row.title = title.value_or("");
  row.snippet = snippet.value_or("");
  row.tags = tags_of(tags);
  std::optional<int64_t> size;
  for (auto [column, into] : {std::pair{5, &row.created}, std::pair{6, &row.updated}, std::pair{7, &row.deleted_at},
                              std::pair{9, &size}}) {
    auto n = int_at(stmt, column);
    if (!n) return std::unexpected(n.error());
    *into = *n;
  }
  row.size_bytes = size.value_or(0);
  return row;
}

// Reads rows while the statement yields them.
std::expected<void, std::string> read_rows(SqliteStatement& stmt, std::vector<CatRow>& out) {
  for (;;) {
    auto more = stmt.step();
    if (!more) return std::unexpected(sql_error_text("catalog", more.error()));
    if (!*more) return {};
    auto row = row_at(stmt);
    if (!row) return std::unexpected(row.error());
    out.push_back(std::move(*row));
  }
}

// A thumbnail is shown only from an attachment this device has.
void keep_present_thumb(const std::filesystem::path& root, CatRow& row) {
  if (!row.thumb) return;
  auto file = blob_file_path(root, *row.thumb);
  std::error_code ec;
  // The overload with an error code does not throw on a file system error; the file then counts as
  // absent.
  if (!file || !std::filesystem::exists(*file, ec)) row.thumb.reset();
}

}  // namespace

std::expected<void, std::string> index_catalog_rows(VaultSession& session, const std::filesystem::path& sync_db,
                                                    const std::vector<std::string>* ids,
                                                    const CatalogIndexWriter& writer) {
  std::vector<CatRow> rows;
  std::vector<std::string> gone;
  // A note whose file is here is indexed from that file and has no remote row to drop: its catalog
  // row is not even read (a pull's finish asks for every note it brought).
  std::vector<std::string> without_file;
  if (ids) {
    // `ids` is pointed at the local list, which is declared outside this block so that it outlives
    // it. Given A with a file, B with a catalog row and C with neither, B ends in `rows`, C in
    // `gone` and A in neither.
    without_file = ids_without_note_file(session.vault_root, *ids);
    ids = &without_file;
  }
  // A list emptied by the step above opens no database, but a writer is still called, with two
  // empty lists.
  if (!ids || !ids->empty()) {
    auto db = open_sync_db(sync_db.string());
    if (!db) return std::unexpected(db.error());
    if (!ids) {
      auto stmt = db->prepare(fmt::format("SELECT {} FROM catalog", kColumns));
      if (!stmt) return std::unexpected(sql_error_text("catalog", stmt.error()));
      if (auto read = read_rows(*stmt, rows); !read) return read;
    } else {
      auto stmt = db->prepare(fmt::format("SELECT {} FROM catalog WHERE id=?", kColumns));
      if (!stmt) return std::unexpected(sql_error_text("catalog", stmt.error()));
      std::set<std::string> found;
      for (const auto& id : *ids) {
        // SQLite refuses to bind to a statement that was stepped and not reset, so this comes
        // before each bind.
        stmt->reset();
        stmt->bind_text(1, id);
        const size_t before = rows.size();
        if (auto read = read_rows(*stmt, rows); !read) return read;
        if (rows.size() > before) found.insert(id);
      }
      for (const auto& id : *ids)
        if (!found.contains(id)) gone.push_back(id);
    }
  }
  for (auto& row : rows) keep_present_thumb(session.vault_root, row);
  if (!writer) return {};
  auto written = writer(session, rows, gone);
  if (!written) return std::unexpected(written.error());
  return {};
}

}  // namespace orvik
