/*
 * Finds the data folder of an earlier installation beside this one and copies its databases and
 * small files over. Databases are first written as ".part" files in the new folder, their row
 * counts compared with the source, and renamed to their final names once the whole set has passed;
 * settings and key files follow. A database in WAL mode is read from a temporary snapshot, so that
 * opening it creates no files in the old folder. read_legacy_status decides whether a move is
 * offered, and migrate_legacy_data asks it again before it starts.
 */
#include "legacy/legacy.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <mutex>
#include <system_error>

#include "config/config_file.hpp"
#include "index/unicase.hpp"
#include "util/fs.hpp"
#include "vault/atomic_write.hpp"

namespace orvik {
namespace {

constexpr const char* kLegacyFolderName = "com.pelmorin.tavlen";
// The row counts of these tables are what a copy is judged by. A database needn't have all of
// them.
constexpr const char* kCountedTables[] = {"notes", "note_vec", "blob_text", "tag_llm"};
constexpr const char* kSmallFiles[] = {"config.json", "clipper.json", "search-history.json"};

// SQLite hands over lengths and no terminating zero, so the views are built from both.
int legacy_unicase_collation(void*, int a_len, const void* a, int b_len, const void* b) {
  auto order = unicase_compare(std::string_view(static_cast<const char*>(a), static_cast<size_t>(a_len)),
                               std::string_view(static_cast<const char*>(b), static_cast<size_t>(b_len)));
  return order < 0 ? -1 : order > 0 ? 1 : 0;
}

// Empty when the config can't be read or has no string under "lastVault".
std::optional<std::string> last_vault_in(const Path& folder) {
  auto config = read_json_file(folder / "config.json");
  if (!config) return std::nullopt;
  const std::string* last = json_string_member(*config, "lastVault");
  if (!last) return std::nullopt;
  return *last;
}

// Whether the database file's header says WAL mode (read and write versions 2): opening such a
// file, even read-only, makes SQLite create its shared-memory and log files beside it.
bool is_wal_database(const Path& path) {
  std::ifstream in(path, std::ios::binary);
  char header[20] = {};
  if (!in.read(header, sizeof header)) return false;
  // The length 16 is given because the signature ends in a zero byte, which a view made from the
  // bare literal would cut off. A file shorter than 20 bytes counts as not WAL.
  return std::string_view(header, 16) == std::string_view("SQLite format 3\0", 16) && header[18] == 2 &&
         header[19] == 2;
}

void remove_quietly(const Path& path) {
  // The error is dropped: most calls are made in case a file is there, and a missing one is
  // normal.
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

// The side files SQLite may leave beside a database it opened in WAL mode.
void remove_side_files(const Path& db) {
  remove_quietly(db.string() + "-wal");
  remove_quietly(db.string() + "-shm");
}

// A private copy of a WAL-mode database and its log in the data folder, read instead of the
// original; removed when it goes out of scope.
class Snapshot {
 public:
  Snapshot() = default;
  // Not copyable, since the first copy to be destroyed would delete the folder under the other.
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;
  ~Snapshot() {
    if (!folder_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(folder_, ec);
    }
  }

  // Copies `db` and its "-wal" file into <data_dir>/<name>.snapshot; answers the copied database.
  std::expected<Path, std::string> take(const Path& data_dir, const Path& db) {
    // Set before the first step that can fail, so the destructor also removes a half-made
    // snapshot.
    folder_ = data_dir / (db.filename().string() + ".snapshot");
    std::error_code ec;
    // A run that was cut short may have left the folder, and mkdir fails on one that exists.
    std::filesystem::remove_all(folder_, ec);
    if (::mkdir(folder_.c_str(), 0700) != 0)
      return std::unexpected(db.string() + ": snapshot: " + io_error_text(errno));
    const Path copy = folder_ / db.filename();
    const CopyFileOptions owner_only{.mode = 0600, .exact_mode = true};
    if (auto r = copy_file_data(db, copy, owner_only); !r) return std::unexpected(db.string() + ": " + r.error());
    const Path wal = db.string() + "-wal";
    // SQLite looks for the log under the database's own name plus "-wal", so the copy keeps that
    // pattern. Without the log, changes not yet written back into the main file would be missing.
    // No log at all is fine.
    if (std::filesystem::is_regular_file(wal, ec)) {
      if (auto r = copy_file_data(wal, copy.string() + "-wal", owner_only); !r)
        return std::unexpected(wal.string() + ": " + r.error());
    }
    return copy;
  }

 private:
  Path folder_;
};

// Copies one small file owner-only from its first byte, then renames it into place.
std::expected<void, std::string> copy_private_file(const Path& from, const Path& to) {
  auto bytes = read_file_bytes(from);
  if (!bytes) return std::unexpected(from.string() + ": " + bytes.error());
  return write_file_atomic(to, *bytes, {.mode = 0600});
}

// A finished copy and the name it gets once the whole set has passed.
struct PlannedMove {
  Path part;
  Path target;
};

}  // namespace

// "/a/data" gives a folder in "/a". A relative name without a parent, or the root itself, gives an
// empty path, which the callers take as no earlier version.
Path legacy_dir_for(const Path& data_dir) {
  const Path parent = data_dir.parent_path();
  if (parent.empty() || parent == data_dir) return {};
  return parent / kLegacyFolderName;
}

std::vector<Path> list_prefixed_files(const Path& folder, std::string_view prefix, std::string_view suffix) {
  std::vector<Path> out;
  if (folder.empty()) return out;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return out;
  for (std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    // The length test keeps prefix and suffix from sharing characters: "abc" doesn't match "ab"
    // and "bc". A log such as "index-a.sqlite-wal" fails on the suffix and isn't listed as a
    // database.
    if (name.size() >= prefix.size() + suffix.size() && name.starts_with(prefix) && name.ends_with(suffix))
      out.push_back(it->path());
  }
  // A directory is read in no fixed order; sorting makes the results repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

std::expected<SqliteConnection, std::string> open_legacy_db(const Path& path) {
  auto conn = SqliteConnection::open(path.string(), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
  if (!conn) return std::unexpected(path.string() + ": " + conn.error().message);
  // A collation belongs to the connection and isn't stored in the file, so each connection
  // registers it before a statement needs it.
  int rc = sqlite3_create_collation_v2(conn->handle(), "UNICASE", SQLITE_UTF8, nullptr, legacy_unicase_collation, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(std::string(sqlite3_errmsg(conn->handle())));
  return std::move(*conn);
}

OrderedJson table_row_counts(const Path& path) {
  OrderedJson counts = OrderedJson::object();
  auto conn = open_legacy_db(path);
  if (!conn) return counts;
  for (const char* table : kCountedTables) {
    auto n = conn->query_int64(std::string("SELECT count(*) FROM ") + table);
    // A table that can't be counted gets no key, so one that was lost in the copy makes the two
    // results differ.
    if (n) counts[table] = *n;
  }
  return counts;
}

OrderedJson LegacyStatus::to_json() const {
  return OrderedJson{{"available", available},
                     {"legacyDir", legacy_dir},
                     {"lastVault", last_vault ? OrderedJson(*last_vault) : OrderedJson(nullptr)},
                     {"running", running}};
}

LegacyStatus read_legacy_status(const Path& data_dir, const RunningProbe& running) {
  LegacyStatus status;
  const Path legacy = legacy_dir_for(data_dir);
  const bool earlier_index = !list_prefixed_files(legacy, "index-", ".sqlite").empty();
  const bool own_index = !list_prefixed_files(data_dir, "index-", ".sqlite").empty();
  const bool own_vault = last_vault_in(data_dir).has_value();
  // All three must hold: an old index exists, and this folder has neither an index nor a
  // remembered vault. Data already in use here is thus never offered for replacement.
  status.available = earlier_index && !own_index && !own_vault;
  status.legacy_dir = legacy.string();
  // With an empty path, "config.json" would be looked up in the working directory.
  if (!legacy.empty()) status.last_vault = last_vault_in(legacy);
  status.running = running && running();
  return status;
}

// Works in three stages: copy and check each database, rename the checked copies, then copy the
// small files. Nothing gets its final name before the first stage has passed for the whole set.
std::expected<OrderedJson, std::string> migrate_legacy_data(const Path& data_dir, const RunningProbe& running,
                                                            const LegacyMoveHooks& hooks) {
  if (running && running())
    return std::unexpected("Quit the previous ORVIK Archive first: it keeps syncing, and the copy would fall behind.");
  // The probe was asked just above; the status need not ask again.
  const LegacyStatus status = read_legacy_status(data_dir, nullptr);
  if (!status.available) return std::unexpected("Nothing to move: no previous version, or this app already has a vault.");
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) return std::unexpected(io_error_text(ec));

  const Path legacy = legacy_dir_for(data_dir);
  std::vector<Path> databases = list_prefixed_files(legacy, "index-", ".sqlite");
  for (auto& p : list_prefixed_files(legacy, "sync-", ".sqlite")) databases.push_back(std::move(p));

  OrderedJson copied = OrderedJson::array();
  std::vector<PlannedMove> moves;
  std::vector<std::string> problems;
  for (const auto& db : databases) {
    const std::string name = db.filename().string();
    const Path part = data_dir / (name + ".part");
    // VACUUM INTO refuses a target that has content, so a leftover from an earlier run must go
    // first.
    remove_quietly(part);
    remove_side_files(part);

    // Lives until the end of this round, because the row counts below read `source` again after
    // the connection is closed.
    Snapshot snapshot;
    Path source = db;
    if (is_wal_database(db)) {
      auto taken = snapshot.take(data_dir, db);
      if (!taken) return std::unexpected(taken.error());
      source = *taken;
    }
    auto conn = open_legacy_db(source);
    if (!conn) {
      if (source == db) return std::unexpected(conn.error());
      return std::unexpected(db.string() + ": read from a copy with its log: " + conn.error());
    }
    std::optional<std::string> failed;
    // The copy is owner-only from its first byte: it holds the text of every note. SQLite fills
    // an empty file it finds.
    if (int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600); fd >= 0) ::close(fd);
    {
      // The inner block ends the statement before the connection is closed.
      auto stmt = conn->prepare("VACUUM INTO ?1");
      if (!stmt) {
        failed = stmt.error().message;
      } else {
        stmt->bind_text(1, part.string());
        if (auto done = stmt->run(); !done) failed = done.error().message;
      }
    }
    conn->close();
    // A failed copy doesn't stop the loop, so the final message can name several files at once.
    if (failed) {
      problems.push_back(name + ": " + *failed);
      continue;
    }
    // Called before the counting, so a change the hook makes to the copy shows up in the
    // comparison.
    if (hooks.after_copy) hooks.after_copy(part);
    const OrderedJson before = table_row_counts(source);
    const OrderedJson after = table_row_counts(part);
    // Counting opened the copy and may have left side files; the rename moves just the main file.
    remove_side_files(part);
    // Recorded before the counts are compared, so a copy that differs is among those removed
    // below.
    moves.push_back(PlannedMove{part, data_dir / name});
    // With 120 notes before and 118 after, the message holds {"notes":120} → {"notes":118} behind
    // the file name.
    if (before != after) problems.push_back(name + ": " + before.dump() + " → " + after.dump());
    copied.push_back(OrderedJson{{"file", name}, {"rows", after}});
  }

  if (!problems.empty()) {
    for (const auto& move : moves) remove_quietly(move.part);
    std::string joined;
    for (const auto& p : problems) joined += (joined.empty() ? "" : "; ") + p;
    return std::unexpected("Row counts differ after copying, nothing was switched: " + joined);
  }

  // Both names are in the same folder, so each rename is a single step without copying data.
  for (const auto& move : moves) {
    std::filesystem::rename(move.part, move.target, ec);
    if (ec) return std::unexpected(io_error_text(ec));
  }

  OrderedJson files = OrderedJson::array();
  std::vector<Path> small = list_prefixed_files(legacy, "vault-key-", ".txt");
  for (const char* name : kSmallFiles)
    if (std::filesystem::is_regular_file(legacy / name, ec)) small.push_back(legacy / name);
  for (const auto& from : small) {
    const std::string name = from.filename().string();
    std::expected<void, std::string> written;
    if (name == "config.json") {
      // Settings writers read, change and rewrite the whole file under this lock.
      std::lock_guard lock(config_lock());
      // Runs with the lock held, just before the write.
      if (hooks.before_config) hooks.before_config();
      written = copy_private_file(from, data_dir / name);
    } else {
      written = copy_private_file(from, data_dir / name);
    }
    if (!written) return std::unexpected(written.error());
    files.push_back(name);
  }

  return OrderedJson{{"databases", copied},
                     {"files", files},
                     {"lastVault", status.last_vault ? OrderedJson(*status.last_vault) : OrderedJson(nullptr)}};
}

}  // namespace orvik
