/*
 * Picks failed transfers for another try and lists what is given up on, reading the stuck, known
 * and catalog tables. The retry query and the held list use the same out-of-space filter and the
 * same limit of five failures, so a change to either has to be made in both. migration_held reads
 * the titles first, since the notes list walks them and the files list looks its titles up in
 * them. It builds the file entries after the database mutex is released.
 */
#include "sync/stuck.hpp"

#include <fmt/format.h>

#include <map>
#include <mutex>

#include "sync/engine.hpp"
#include "sync/paths.hpp"
#include "vault/paths.hpp"
#include "vault/session.hpp"

namespace orvik {
namespace {

constexpr size_t kHeldLimit = 200;

// Catalog id -> title (a NULL title reads as ""); nothing when the statement cannot run.
std::optional<std::map<std::string, std::string>> catalog_titles(SqliteConnection& db) {
  // A step that fails ends the loop just as the last row does, so the titles read up to then are
  // returned.
  auto stmt = db.prepare("SELECT id, title FROM catalog");
  if (!stmt) return std::nullopt;
  std::map<std::string, std::string> titles;
  for (;;) {
    auto row = stmt->step();
    if (!row || !*row) break;
    auto id = stmt->column_text(0);
    if (!id) continue;
    titles[std::move(*id)] = stmt->column_text(1).value_or("");
  }
  return titles;
}

// Whether `known` may hold a row for the path: a failed lookup answers true, so the note is not
// offered as missing.
bool known_row_or_unknown(SqliteConnection& db, const std::string& path) {
  auto stmt = db.prepare("SELECT 1 FROM known WHERE path=?");
  if (!stmt) return true;
  stmt->bind_text(1, path);
  auto row = stmt->step();
  // A step error and a found row both answer true; only a lookup that ran and found nothing
  // answers false.
  return !row || *row;
}

// The catalog title of the first segment of the path that is a catalog note's id.
OrderedJson title_of_path(const std::map<std::string, std::string>& titles, const std::string& path) {
  // Walks the segments from left to right. In "notes/ab/<id>/note.json" the third one gives the
  // title; a segment shaped like an id but absent from the catalog does not end the search.
  size_t start = 0;
  for (;;) {
    const size_t slash = path.find('/', start);
    const std::string segment = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (is_record_id(segment)) {
      if (auto it = titles.find(segment); it != titles.end()) return it->second;
    }
    if (slash == std::string::npos) return nullptr;
    start = slash + 1;
  }
}

}  // namespace

// A bare chain of ORs: a caller that joins it with AND or NOT must put it in parentheses, as these
// bind tighter in SQL.
std::string disk_full_error_filter() {
  return "err LIKE '%No space left%' OR err LIKE '%quota exceeded%' OR err LIKE '%(os error 28)%' OR "
         "err LIKE '%(os error 69)%'";
}

// A row with 7 tries and "No space left" comes back only with include_out_of_space; one with 7
// tries and another error comes back in neither case.
std::vector<std::string> stuck_retry_query(SqliteConnection& db, bool include_out_of_space) {
  const std::string sql =
      include_out_of_space
          ? fmt::format("SELECT path FROM stuck WHERE err NOT LIKE '%missing in the cloud%' AND (tries < 5 OR {}) "
                        "ORDER BY tries, at",
                        disk_full_error_filter())
          : fmt::format("SELECT path FROM stuck WHERE err NOT LIKE '%missing in the cloud%' AND tries < 5 AND NOT ({}) "
                        "ORDER BY tries, at",
                        disk_full_error_filter());
  std::vector<std::string> paths;
  auto stmt = db.prepare(sql);
  if (!stmt) return paths;
  for (;;) {
    auto row = stmt->step();
    if (!row || !*row) break;
    if (auto path = stmt->column_text(0)) paths.push_back(std::move(*path));
  }
  return paths;
}

OrderedJson empty_migration_held() {
  OrderedJson out = OrderedJson::object();
  out["notes"] = OrderedJson::array();
  out["files"] = OrderedJson::array();
  return out;
}

OrderedJson migration_held(SyncEngine& engine) {
  OrderedJson out = empty_migration_held();
  std::optional<std::map<std::string, std::string>> titles;
  {
    std::lock_guard lock(engine.db_mutex);
    titles = catalog_titles(engine.db);
  }
  if (!titles) return out;

  {
    const Path& root = engine.vault->vault_root;
    std::lock_guard lock(engine.db_mutex);
    for (const auto& [id, title] : *titles) {
      // Counts the notes added, not the catalog rows examined. The map is sorted, so the lowest
      // ids are the ones kept.
      if (out["notes"].size() >= kHeldLimit) break;
      if (!is_record_id(id) || note_file_exists(root, id)) continue;
      if (known_row_or_unknown(engine.db, "notes/" + id.substr(0, 2) + "/" + id + "/note.json")) continue;
      OrderedJson note = OrderedJson::object();
      note["id"] = id;
      note["title"] = title;
      out["notes"].push_back(std::move(note));
    }
  }

  std::vector<std::pair<std::string, std::string>> rows;  // (path, err)
  {
    std::lock_guard lock(engine.db_mutex);
    // Without an ORDER BY, SQLite decides which rows fill the limit when more match.
    auto stmt = engine.db.prepare(fmt::format(
        "SELECT path, err FROM stuck WHERE err NOT LIKE '%missing in the cloud%' AND tries >= 5 AND NOT ({}) LIMIT {}",
        disk_full_error_filter(), kHeldLimit));
    if (!stmt) return out;
    for (;;) {
      auto row = stmt->step();
      if (!row || !*row) break;
      auto path = stmt->column_text(0);
      auto err = stmt->column_text(1);
      if (path && err) rows.emplace_back(std::move(*path), std::move(*err));
    }
  }
  for (auto& [path, err] : rows) {
    // Looked up before path is moved into the object below, which would leave nothing to search.
    OrderedJson title = title_of_path(*titles, path);
    OrderedJson file = OrderedJson::object();
    file["path"] = std::move(path);
    file["error"] = std::move(err);
    file["title"] = std::move(title);
    out["files"].push_back(std::move(file));
  }
  return out;
}

}  // namespace orvik
