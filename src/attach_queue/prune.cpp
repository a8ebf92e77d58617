/*
 * Deletes extracted attachment texts that no readable, unlocked note lists, and fills note_blobs
 * while that table is not yet marked ready. A pass lists the notes through the reader, reads their
 * files with no lock held, then deletes through the writer; its start time is the cut-off that
 * spares texts written meanwhile. The thread repeats passes with pauses until one finishes and no
 * new request has come, then clears the stored request unless it must stay. `prune_running` and
 * `prune_again`, both under the queue's mutex, keep it to one thread per queue.
 */
#include "attach_queue/prune.hpp"

#include <set>
#include <utility>
#include <vector>

#include "attach_queue/worker.hpp"
#include "index/attach_rows.hpp"
#include "index/reindex.hpp"
#include "util/diag.hpp"
#include "util/executor.hpp"
#include "vault/paths.hpp"
#include "vault/session.hpp"

namespace orvik {
namespace {

std::optional<std::string> read_meta(VaultSession& session, std::string_view key) {
  return session.with_reader([key](SqliteConnection& reader) { return attach_meta_get(reader, key); });
}

// A missing key and "0" both mean that nothing was asked for; any other text is the stamp of a
// request.
bool prune_requested(const std::optional<std::string>& value) { return value && *value != "0"; }

// The texts of the first column of a query's rows; an error when the query fails.
std::expected<std::vector<std::string>, std::string> text_column(SqliteConnection& conn, std::string_view sql,
                                                                 std::optional<int64_t> param = std::nullopt) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(sql_error_text("attach", stmt.error()));
  if (param) stmt->bind_int64(1, *param);
  std::vector<std::string> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(sql_error_text("attach", row.error()));
    if (!*row) return out;
    if (auto text = stmt->column_text(0)) out.push_back(std::move(*text));
  }
}

struct References {
  std::set<std::string> names;                             // attachments some unlocked note lists
  std::vector<std::pair<std::string, std::string>> pairs;  // (note id, name) for the fill
  bool skipped = false;                                    // a note file could not be read
};

// Reads the notes' files, with no lock held. Nothing when `strict` and a file is unreadable.
std::optional<References> collect_references(const Path& vault, const std::vector<std::string>& ids, bool strict) {
  References refs;
  for (const auto& id : ids) {
    auto json = read_note_json(vault, id);
    if (!json) {
      // One unreadable file ends a strict pass, because its attachments would look unreferenced
      // and lose their texts. A lenient pass goes on without that note's names and reports the gap
      // in `skipped`.
      if (strict) return std::nullopt;
      refs.skipped = true;
      continue;
    }
    const NoteIndexFields fields = doc_to_text(*json);
    if (fields.locked) continue;  // a sealed note's attachments count as unreferenced
    for (const auto* names : {&fields.pdf_shas, &fields.image_shas}) {
      for (const auto& name : *names) {
        refs.names.insert(name);
        refs.pairs.emplace_back(id, name);
      }
    }
  }
  return refs;
}

// Fills note_blobs and marks it ready, inside its own savepoint. index_lock held.
std::expected<void, std::string> fill_note_blobs(SqliteConnection& conn, const References& refs,
                                                 std::optional<std::string>& stamp) {
  // The savepoint ties the rows, the prune request and the ready mark together: either all of them
  // are stored or none.
  if (auto r = conn.exec("SAVEPOINT note_blobs_fill"); !r) return std::unexpected(sql_error_text("note_blobs", r.error()));
  auto filled = [&]() -> std::expected<std::optional<std::string>, std::string> {
    auto stmt = conn.cached("INSERT OR IGNORE INTO note_blobs(note_id, sha) VALUES(?,?)");
    if (!stmt) return std::unexpected(sql_error_text("note_blobs", stmt.error()));
    for (const auto& [note, name] : refs.pairs) {
      (*stmt)->reset();
      (*stmt)->bind_text(1, note).bind_text(2, name);
      if (auto r = (*stmt)->run(); !r) return std::unexpected(sql_error_text("note_blobs", r.error()));
    }
    std::optional<std::string> fresh;
    // A request already stored keeps its stamp; only a newly made one is handed back to the
    // caller.
    if (!prune_requested(attach_meta_get(conn, "prune_pending"))) {
      auto marked = mark_prune_pending(conn);
      if (!marked) return std::unexpected(marked.error());
      fresh = *marked;
    }
    if (auto r = attach_meta_put(conn, "note_blobs_ready", "1"); !r) return std::unexpected(r.error());
    if (auto r = conn.exec("RELEASE note_blobs_fill"); !r) return std::unexpected(sql_error_text("note_blobs", r.error()));
    return fresh;
  }();
  // ROLLBACK TO undoes the changes but leaves the savepoint open, hence the RELEASE after it.
  if (!filled) {
    (void)conn.exec("ROLLBACK TO note_blobs_fill; RELEASE note_blobs_fill");
    return std::unexpected(filled.error());
  }
  // Passed on only after the release, so the caller never holds the stamp of a request that was
  // rolled back.
  if (*filled) stamp = *filled;
  return {};
}

}  // namespace

// True when a thread was started or a running one took the request as one more pass; false when no
// thread could be made.
bool start_prune_thread(AttachQueue& queue) {
  {
    std::lock_guard lock(queue.mutex);
    if (queue.prune_running) {
      queue.prune_again = true;
      return true;
    }
    // Raised before the spawn and under the lock, so a second caller cannot start a second thread.
    queue.prune_running = true;
  }
  auto handle = queue.shared_from_this();
  if (try_spawn_named_thread("attach-prune", [handle] { run_prune_thread(handle); })) return true;
  std::lock_guard lock(queue.mutex);
  queue.prune_running = false;
  return false;
}

PruneOutcome fill_note_blobs_and_prune(VaultSession& session, bool strict, std::optional<std::string>& stamp,
                                       int64_t now) {
  using Kind = PruneOutcome::Kind;
  std::vector<std::string> ids;
  bool ready = false;
  // What ends the pass before the notes are read, if anything.
  auto ended = session.with_reader([&](SqliteConnection& reader) -> std::optional<PruneOutcome> {
    const int64_t rows = reader.query_int64("SELECT count(*) FROM blob_text").value_or(0);
    ready = attach_meta_get(reader, "note_blobs_ready") == "1";
    // With no texts stored but the table not ready, the pass still goes on for the sake of the
    // fill.
    if (rows == 0 && ready) return PruneOutcome{Kind::Done, 0};
    auto listed = text_column(reader,
                              "SELECT id FROM notes WHERE locked = 0 AND rel_path IS NOT NULL AND "
                              "(mimes LIKE '%image/%' OR mimes LIKE '%application/pdf%')");
    if (!listed) return PruneOutcome{Kind::Aborted, 0};
    ids = std::move(*listed);
    return std::nullopt;
  });
  if (ended) return *ended;

  auto refs = collect_references(session.vault_root, ids, strict);
  if (!refs) return {Kind::Aborted, 0};

  return session.with_writer([&](SqliteConnection& conn) -> PruneOutcome {
    // A list with gaps must not be marked ready. When the fill fails, the deletion goes on, since
    // it relies on the names in memory and not on the table.
    if (!ready && !refs->skipped) {
      if (auto filled = fill_note_blobs(conn, *refs, stamp); !filled)
        diag_line("[attach] note_blobs не заполнена: " + filled.error());
    }

    PruneOutcome outcome{Kind::Done, 0};
    // With `now` at 1000, an unreferenced text from 900 is deleted below, while one from 1000 or
    // 1200 stays and makes the pass incomplete: a note saved after the files were read may list
    // it. A text without a time is caught here too, since `at < ?` never matches NULL.
    if (auto recent = text_column(conn, "SELECT sha FROM blob_text WHERE at >= ? OR at IS NULL", now)) {
      for (const auto& name : *recent) {
        if (refs->names.count(name)) continue;
        outcome.kind = Kind::Incomplete;  // written after the pass began: it stays for the next one
        break;
      }
      if (outcome.kind == Kind::Incomplete && !prune_requested(attach_meta_get(conn, "prune_pending")))
        (void)mark_prune_pending(conn);
    }

    (void)conn.exec("PRAGMA secure_delete=ON;");
    auto old = text_column(conn, "SELECT sha FROM blob_text WHERE at < ?", now);
    if (!old) return outcome;
    auto del = conn.cached("DELETE FROM blob_text WHERE sha = ? AND at < ?");
    if (!del) return outcome;
    for (const auto& name : *old) {
      if (refs->names.count(name)) continue;
      (*del)->reset();
      (*del)->bind_text(1, name).bind_int64(2, now);
      // Read right after the delete, because SQLite reports the changes of the latest statement
      // only.
      if ((*del)->run()) outcome.deleted += static_cast<uint64_t>(sqlite3_changes(conn.handle()));
    }
    return outcome;
  });
}

void run_prune_thread(std::shared_ptr<AttachQueue> queue) {
  AttachQueue& q = *queue;
  int aborted = 0, compaction_failures = 0, incomplete = 0;
  std::shared_ptr<VaultSession> session;
  std::optional<std::string> stamp;
  bool must_stay = false;
  for (;;) {
    // When the session is gone the thread leaves without clearing the stored request.
    session = q.owner_session();
    if (!session) {
      std::lock_guard lock(q.mutex);
      q.prune_running = false;
      return;
    }
    const auto clock = attach_clock();
    // Read anew each round, so the request cleared at the end is the one the last pass knew of.
    stamp = read_meta(*session, "prune_pending");
    // After kAbortsBeforeSkipping aborts in a row the passes turn lenient, so one unreadable note
    // cannot block pruning for good.
    const PruneOutcome pass =
        fill_note_blobs_and_prune(*session, aborted < kAbortsBeforeSkipping, stamp, clock->wall_ms());

    bool finished = false;
    must_stay = false;
    if (pass.kind == PruneOutcome::Kind::Aborted) {
      ++aborted;
      incomplete = 0;
    } else {
      aborted = 0;
      if (index_optimize(*session)) {
        compaction_failures = 0;
        finished = true;
      } else if (compaction_failures >= kCompactionTries - 1) {
        diag_line(fmt::format("[attach] журнал WAL не обрезан после {} проходов: читатель держит снимок, просьба на "
                              "чистку остаётся до следующего запуска",
                              kCompactionTries));
        compaction_failures = 0;
        finished = true;
        must_stay = true;
      } else {
        ++compaction_failures;
      }
      if (pass.kind == PruneOutcome::Kind::Incomplete) {
        if (incomplete >= kIncompleteBeforeGivingUp - 1) {
          must_stay = true;
        } else {
          ++incomplete;
          // Overrides a successful compaction: the texts left behind call for another pass, until
          // the limit of incomplete passes in a row is reached.
          finished = false;
        }
      } else {
        incomplete = 0;
      }
    }

    {
      std::lock_guard lock(q.mutex);
      // Taking the flag and lowering `prune_running` share one lock, so a request arriving now is
      // either seen here or finds no thread running and starts its own.
      const bool again = std::exchange(q.prune_again, false);
      if (finished && !again) {
        q.prune_running = false;
        break;
      }
    }
    // Let go before the pause, so a sleeping thread does not keep a closed vault's session alive.
    session.reset();
    clock->sleep(kPrunePause);
  }
  if (prune_requested(stamp) && !must_stay) {
    session->with_writer([&stamp](SqliteConnection& writer) { clear_prune_pending(writer, *stamp); });
  }
}

}  // namespace orvik
