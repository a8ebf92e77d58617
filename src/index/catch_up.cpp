#include "index/catch_up.hpp"

#include <chrono>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "util/events.hpp"
#include "index/meta_mirror.hpp"
#include "index/note_rows.hpp"
#include "index/schema.hpp"

namespace orvik {
namespace {

struct KnownFile {
  int64_t mtime = 0;
  int64_t size = 0;
};

// The file state the index recorded for every note it has a file for. Notes known only from the
// sync catalog (no rel_path) are not listed, so a catch-up never removes them.
std::expected<std::unordered_map<std::string, KnownFile>, std::string> known_note_files(SqliteConnection& conn) {
  std::unordered_map<std::string, KnownFile> known;
  auto stmt = conn.prepare("SELECT id, mtime, size FROM notes WHERE rel_path IS NOT NULL");
  if (!stmt) return std::unexpected(sql_error_text("known", stmt.error()));
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(sql_error_text("known", row.error()));
    if (!*row) break;
    auto id = stmt->column_text(0);
    if (!id) continue;
    known.insert_or_assign(std::move(*id), KnownFile{stmt->column_int64(1), stmt->column_int64(2)});
  }
  return known;
}

}  // namespace

std::expected<CatchUpSummary, std::string> sync_index_with_vault(SqliteConnection& conn, const Path& vault, bool full,
                                                                 const ProgressSink& progress, IndexBatch& batch) {
  const auto start = std::chrono::steady_clock::now();
  NoteFileScan scan = scan_note_files(vault);

  auto tx = SqliteTransaction::begin(conn, /*immediate=*/false);
  if (!tx) return std::unexpected(sql_error_text("begin", tx.error()));
  // Every early return drops `tx`, which rolls back everything done so far.
  if (full)
    if (auto r = create_index_schema(conn); !r) return std::unexpected(r.error());
  auto changes = mirror_meta_records(conn, vault);
  if (!changes) return std::unexpected(changes.error());
  auto known = known_note_files(conn);
  if (!known) return std::unexpected(known.error());
  auto affected = meta_note_ids(conn, changes->tags, changes->notebooks);
  if (!affected) return std::unexpected(affected.error());

  std::unordered_set<std::string> seen;
  std::vector<NoteFileEntry> changed;
  for (const auto& entry : scan.entries) {
    // A stray copy of a note in another shard folder is listed under the same id and path; the
    // note is one note, read from its own folder, and is counted once.
    if (!seen.insert(entry.id).second) continue;
    auto it = known->find(entry.id);
    bool differs = it == known->end() || it->second.mtime != entry.mtime ||
                   it->second.size != static_cast<int64_t>(entry.size) || affected->contains(entry.id);
    if (differs) changed.push_back(entry);
  }

  uint64_t removed = 0;
  for (const auto& [id, file] : *known) {
    if (seen.contains(id)) continue;
    if (auto r = delete_note_rows(conn, id); !r) return std::unexpected(r.error());
    ++removed;
  }

  // An empty index gets every note: the list tables are made once from the finished rows rather
  // than kept row by row by their triggers.
  const bool fresh = known->empty() && !changed.empty();
  if (fresh)
    if (auto r = drop_list_tables(conn); !r) return std::unexpected(r.error());
  auto counts = reindex_notes_parallel(conn, vault, changed, progress, batch, /*check_new=*/false);
  if (!counts) return std::unexpected(counts.error());
  if (fresh)
    if (auto r = create_list_tables(conn); !r) return std::unexpected(r.error());
  if (auto r = tx->commit(); !r) return std::unexpected(sql_error_text("commit", r.error()));

  CatchUpSummary summary;
  summary.scanned = seen.size();
  summary.updated = counts->indexed;
  summary.removed = removed;
  summary.conflicts = scan.conflict_copies;
  summary.ms = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  summary.errors = counts->failed;
  return summary;
}

void emit_index_progress(uint64_t done, uint64_t total, bool rebuild) {
  emit_event("index-progress", progress_json(Progress{done, total, rebuild}));
}

ProgressSink index_progress_sink(std::shared_ptr<VaultSession> session) {
  return [session = std::move(session)](uint64_t done, uint64_t total) {
    emit_index_progress(done, total, session && session->rebuild_running.load());
  };
}

}  // namespace orvik
