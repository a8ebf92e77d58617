#include "index/rebuild.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>
#include <unistd.h>
#include <utility>

#include <fmt/format.h>

#include "index/note_text.hpp"
#include "index/open.hpp"
#include "index/rebuild_registry.hpp"
#include "index/rebuild_side.hpp"
#include "index/schema.hpp"
#include "util/diag.hpp"
#include "util/fs.hpp"
#include "util/utf8.hpp"
#include "vault/atomic_write.hpp"

namespace orvik {
namespace {

using Clock = std::chrono::steady_clock;

// More updated notes than this make a catch-up in place merge the full-text index afterwards.
constexpr uint64_t kOptimizeAfterUpdates = 5000;

uint64_t rebuild_ms_since(Clock::time_point start) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

std::mutex& swap_hook_mutex() {
  static std::mutex m;
  return m;
}
std::function<void(const Path&)>& swap_hook() {
  static std::function<void(const Path&)> hook;
  return hook;
}

void run_swap_hook(const Path& side) {
  std::function<void(const Path&)> hook;
  {
    std::lock_guard lock(swap_hook_mutex());
    hook = swap_hook();
  }
  if (hook) hook(side);
}

Path rebuild_with_suffix(const Path& p, const char* suffix) {
  Path out = p;
  out += suffix;
  return out;
}

std::expected<SqliteConnection, std::string> in_memory_connection() {
  auto conn = SqliteConnection::open(":memory:", kIndexOpenFlags);
  if (!conn) return std::unexpected(sql_error_text("in-memory connection", conn.error()));
  return std::move(*conn);
}

// The session's two connections on the file at its index path, the index connection with its
// schema brought up to date. Both locks held.
std::expected<void, std::string> reopen_connections(const Path& index_path, VaultSession::BothHeld& held) {
  auto writer = open_index_writer(index_path);
  if (!writer) return std::unexpected(writer.error());
  if (auto r = ensure_index_schema(*writer); !r) return std::unexpected(r.error());
  auto reader = open_index_db(index_path);
  if (!reader) return std::unexpected(reader.error());
  held.writer = std::move(*writer);
  held.reader = std::move(*reader);
  return {};
}

// Puts the previous index file back at the index path (its second name `previous` taken away) and
// opens the session's connections on it.
// Both locks held.
std::expected<void, std::string> restore_previous_index(const Path& index_path, const Path& previous,
                                                        VaultSession::BothHeld& held) {
  if (auto r = remove_db_with_companions(index_path); !r) return std::unexpected(r.error());
  if (::rename(previous.c_str(), index_path.c_str()) != 0)
    return std::unexpected("renaming " + previous.string() + " to " + index_path.string() + ": " +
                           io_error_text(errno));
  return reopen_connections(index_path, held);
}

// The side-file rebuild, from the registration to the unregistration. The caller holds the
// rebuild lock; `report` mirrors progress into the session's counters.
std::expected<CatchUpSummary, std::string> rebuild_in_side_file(VaultSession& session, const ProgressSink& report) {
  const auto start = Clock::now();

  uint64_t token = 0;
  const bool registered = session.with_writer([&token](SqliteConnection& writer) {
    std::string file = writer.main_file_name();
    if (file.empty() || !utf8_valid(file)) return false;
    // From here on every change of a note's rows in the live index is recorded for this rebuild.
    token = register_rebuild(file);
    return true;
  });
  if (!registered) return std::unexpected(std::string("index has no file path"));

  std::optional<RebuildContext> ctx;
  auto failed = [&](std::string error) {
    unregister_rebuild(token);
    if (ctx) ctx->conn.close();
    discard_rebuild_db(session.index_path);
    return std::unexpected(std::move(error));
  };

  auto prepared = prepare_rebuild_db(session.index_path);
  if (!prepared) return failed(prepared.error());
  ctx = std::move(*prepared);

  auto filled = fill_rebuild_db(*ctx, session, report);
  if (!filled) return failed(filled.error());

  uint64_t total_ms = 0;
  auto swapped_in = session.with_both([&](VaultSession::BothHeld& held) -> std::expected<void, std::string> {
    const auto held_from = Clock::now();

    auto caught = catch_up_at_swap(*ctx, session, take_rebuild_changes(token));
    if (!caught) return failed(caught.error());

    auto finished = finish_rebuild_db(std::move(*ctx));
    ctx.reset();
    if (!finished) return failed(finished.error());
    RebuildContext done = std::move(*finished);

    // Close the live file's connections, so that nothing holds it while it is replaced.
    auto memory_reader = in_memory_connection();
    if (!memory_reader) return failed(memory_reader.error());
    held.reader = std::move(*memory_reader);
    auto memory_writer = in_memory_connection();
    if (!memory_writer) return failed(memory_writer.error());
    held.writer = std::move(*memory_writer);

    // A second name for the previous file is the way back should the rebuilt one fail to open.
    const Path previous = previous_index_path(session.index_path);
    (void)::unlink(previous.c_str());
    const bool kept_previous = ::link(session.index_path.c_str(), previous.c_str()) == 0;

    run_swap_hook(done.side_path);
    auto swapped = swap_rebuilt_index(session.index_path, done.side_path);
    // Whatever the rename did, the session gets connections to the file now at the index path: the
    // rebuilt one, or the previous one when the rename failed.
    if (auto r = reopen_connections(session.index_path, held); !r) {
      if (!kept_previous) return failed(r.error() + "; reopen the vault");
      auto back = restore_previous_index(session.index_path, previous, held);
      if (!back) return failed(r.error() + "; " + back.error() + "; reopen the vault");
      return failed(r.error() + "; the previous index stays in use");
    }
    if (kept_previous) (void)::unlink(previous.c_str());
    if (!swapped) return failed(swapped.error());

    held.release_reader();
    finish_index_batch(session.vault_root, done.batch, held.writer);

    const uint64_t held_ms = rebuild_ms_since(held_from);
    total_ms = rebuild_ms_since(start);
    timing_line(fmt::format("index rebuild in a separate file {} ms: {} notes, {} caught up at the swap, locks held {} ms",
                            total_ms, filled->scanned, *caught, held_ms));
    return {};
  });
  if (!swapped_in) return std::unexpected(swapped_in.error());
  unregister_rebuild(token);

  CatchUpSummary summary = *filled;
  summary.ms = total_ms;
  return summary;
}

struct RebuildRunning {
  VaultSession& session;
  ~RebuildRunning() { session.set_rebuild_running(false); }
};

}  // namespace

void set_rebuild_swap_hook(std::function<void(const Path& side_path)> hook) {
  std::lock_guard lock(swap_hook_mutex());
  swap_hook() = std::move(hook);
}

void discard_rebuild_db(const Path& index_path) {
  if (auto r = remove_db_with_companions(rebuild_db_path(index_path)); !r) diag("[index]", r.error());
}

std::expected<void, std::string> swap_rebuilt_index(const Path& index_path, const Path& side_path) {
  for (const char* suffix : {"-wal", "-shm"}) {
    Path companion = rebuild_with_suffix(index_path, suffix);
    if (::unlink(companion.c_str()) != 0 && errno != ENOENT)
      return std::unexpected("removing " + companion.string() + ": " + io_error_text(errno));
  }
  if (::rename(side_path.c_str(), index_path.c_str()) != 0)
    return std::unexpected("renaming " + side_path.string() + " to " + index_path.string() + ": " +
                           io_error_text(errno));
  Path folder = index_path.parent_path();
  if (!folder.empty())
    if (auto r = fsync_dir(folder); !r) return std::unexpected("syncing " + folder.string() + ": " + r.error());
  return {};
}

std::expected<CatchUpSummary, std::string> catch_up_in_place(SqliteConnection& conn, VaultSession& session, bool full,
                                                             const ProgressSink& progress) {
  IndexBatch batch;
  auto summary = sync_index_with_vault(conn, session.vault_root, full, progress, batch);
  if (!summary) return std::unexpected(summary.error());
  finish_index_batch(session.vault_root, batch, conn);
  if (full || summary->updated > kOptimizeAfterUpdates)
    (void)conn.exec("INSERT INTO notes_fts(notes_fts) VALUES('optimize'); PRAGMA wal_checkpoint(TRUNCATE);");
  return summary;
}

std::expected<void, std::string> fill_note_links(VaultSession& session) {
  std::vector<std::string> ids;
  // False when the links are already filled.
  auto listed = session.with_reader([&ids](SqliteConnection& reader) -> std::expected<bool, std::string> {
    auto marker = reader.prepare("SELECT 1 FROM sqlite_master WHERE name='note_links_ready'");
    if (marker) {
      auto row = marker->step();
      if (row && *row) return false;
    }
    auto stmt = reader.prepare("SELECT id FROM notes WHERE rel_path IS NOT NULL");
    if (!stmt) return std::unexpected(sql_error_text("links", stmt.error()));
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::unexpected(sql_error_text("links", row.error()));
      if (!*row) return true;
      if (auto id = stmt->column_text(0)) ids.push_back(std::move(*id));
    }
  });
  if (!listed) return std::unexpected(listed.error());
  if (!*listed) return {};

  // Reading the files needs no lock; a note that cannot be read is passed over.
  std::vector<std::string> linking;
  for (auto& id : ids) {
    auto dir = note_dir(session.vault_root, id);
    if (!dir) continue;
    auto text = read_file_bytes(*dir / "note.json");
    if (text && text->find(kNoteLinkPrefix) != std::string::npos) linking.push_back(std::move(id));
  }

  return session.with_writer([&](SqliteConnection& writer) -> std::expected<void, std::string> {
    if (!linking.empty())
      if (auto r = reindex_notes(writer, session.vault_root, linking); !r) return std::unexpected(r.error());
    if (auto r = writer.exec("CREATE TABLE IF NOT EXISTS note_links_ready(x INTEGER);"); !r)
      return std::unexpected(sql_error_text("links", r.error()));
    return {};
  });
}

std::expected<CatchUpSummary, std::string> rebuild_index(VaultSession& session, bool full,
                                                         const ProgressSink& progress) {
  std::unique_lock<std::mutex> rebuild;
  const bool pending = session.needs_rebuild || session.needs_fill;
  if (full || pending) rebuild = session.try_claim_rebuild();
  if (!rebuild.owns_lock()) {
    // Nothing pending, or another rebuild of this session runs: its changes are recorded with it.
    auto summary = session.with_writer(
        [&](SqliteConnection& writer) { return catch_up_in_place(writer, session, false, progress); });
    if (!summary) return summary;
    if (auto r = fill_note_links(session); !r) return std::unexpected(r.error());
    return summary;
  }

  session.progress_done = 0;
  session.progress_total = 0;
  session.set_rebuild_running(true);
  ProgressSink report = [&session, &progress](uint64_t done, uint64_t total) {
    session.progress_done = done;
    session.progress_total = total;
    if (progress) progress(done, total);
  };
  report(0, 0);

  bool side_file = session.needs_rebuild;
  if (!side_file && full) {
    side_file = session.with_reader([](SqliteConnection& reader) { return index_has_notes(reader); });
  }

  std::expected<CatchUpSummary, std::string> summary;
  if (side_file) {
    RebuildRunning running{session};
    summary = rebuild_in_side_file(session, report);
    if (!summary) {
      // The previous index stays; asking again would fail the same way until the vault reopens.
      session.needs_rebuild = false;
      return summary;
    }
  } else {
    RebuildRunning running{session};
    // Without notes a full catch-up recreates the schema in place; a pending fill only catches up.
    summary = session.with_writer(
        [&](SqliteConnection& writer) { return catch_up_in_place(writer, session, full, report); });
    if (!summary) return summary;
  }

  session.needs_rebuild = false;
  session.needs_fill = false;
  rebuild.unlock();

  const std::optional<Path> sync_db = session.sync_db();
  if (sync_db && session.write_catalog_rows)
    if (auto r = session.write_catalog_rows(session, *sync_db); !r) return std::unexpected(r.error());

  if (auto r = fill_note_links(session); !r) return std::unexpected(r.error());
  return summary;
}

}  // namespace orvik
