// The catch-up thread of prune.hpp.
#include <vector>

#include "attach_queue/prune.hpp"
#include "attach_queue/worker.hpp"
#include "index/attach_rows.hpp"
#include "util/diag.hpp"
#include "vault/paths.hpp"
#include "vault/session.hpp"

namespace orvik {
namespace {

struct CatchUpRow {
  std::string id;
  int64_t updated = 0;
};

// Notes updated since `since` that have images or PDFs, oldest first; an error when the query fails.
std::expected<std::vector<CatchUpRow>, std::string> recent_notes(VaultSession& session, int64_t since) {
  return session.with_reader([since](SqliteConnection& reader) -> std::expected<std::vector<CatchUpRow>, std::string> {
    auto stmt = reader.prepare(
        "SELECT id, updated FROM notes WHERE deleted_at IS NULL AND locked = 0 AND rel_path IS NOT NULL\n"
        "AND updated >= ? AND (mimes LIKE '%image/%' OR mimes LIKE '%application/pdf%')\n"
        "ORDER BY updated ASC, id ASC LIMIT ?");
    if (!stmt) return std::unexpected(stmt.error().message);
    // The caller recognises a cut-off walk by getting more than kCatchUpRows rows, so this limit
    // has to be larger than that.
    stmt->bind_int64(1, since).bind_int64(2, kCatchUpFetch);
    std::vector<CatchUpRow> rows;
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::unexpected(row.error().message);
      if (!*row) return rows;
      auto id = stmt->column_text(0);
      if (!id || stmt->column_is_null(1)) continue;  // a row that cannot be read is passed over
      rows.push_back({std::move(*id), stmt->column_int64(1)});
    }
  });
}

}  // namespace

// Asks for a prune when one is due, then walks the recently updated notes oldest first, gathers
// their missing work and moves the watermark. A failed query returns before the watermark is
// touched, so the same range is offered again.
void attach_catch_up(std::shared_ptr<VaultSession> session, int64_t opened_at, bool fill_due, bool prune_requested) {
  auto queue = attach_queue_for_vault(session->vault_root);

  if (fill_due && !prune_requested) {
    // The request is written down before the thread starts; when that write fails, the prune still
    // runs.
    if (auto marked = session->with_writer([](SqliteConnection& writer) { return mark_prune_pending(writer); });
        !marked)
      diag_line("[attach] просьба на чистку не записана: " + marked.error());
    start_prune_thread(*queue);
  } else if (prune_requested) {
    start_prune_thread(*queue);
  }

  std::optional<int64_t> since;
  {
    std::lock_guard lock(queue->mutex);
    since = queue->catch_up_since;
  }
  if (!since) return;

  auto rows = recent_notes(*session, *since);
  if (!rows) return;

  std::vector<AttachItem> items;
  std::optional<int64_t> last_handled;
  size_t notes_with_work = 0;
  bool stopped = false;
  const size_t walk = std::min(rows->size(), kCatchUpRows);
  for (size_t i = 0; i < walk && !stopped; ++i) {
    const CatchUpRow& row = (*rows)[i];
    // Set before the file is read, so an unreadable note is passed over and does not hold the
    // watermark back.
    last_handled = row.updated;
    auto json = read_note_json(session->vault_root, row.id);
    if (!json) continue;
    const NoteIndexFields fields = doc_to_text(*json);
    const size_t before = items.size();
    session->with_reader([&](SqliteConnection& reader) {
      enqueue_note_attachments(reader, session->vault_root, fields, *since, false, items);
    });
    // Only notes that added items count towards the limit; those already dealt with cost a file
    // read and no more.
    if (items.size() > before && ++notes_with_work == kCatchUpNotesWithWork) stopped = true;
  }

  // A partial walk leaves the watermark inside the range, so the next opening goes on from there.
  const bool partial = stopped || rows->size() > kCatchUpRows;
  // With notes updated at 100, 200 and 300 and a stop after the second, the mark is 200; the
  // query's `>=` then reads that note again, so others with the same time are not lost. A full
  // walk moves the mark to the opening time. This depends on the ascending order of the query.
  const int64_t mark = partial ? last_handled.value_or(*since) : opened_at;
  {
    std::lock_guard lock(queue->mutex);
    // Stored before the items are submitted or the idle stamp is tried, so both run with the new
    // mark in place.
    queue->pending_ocr_since = mark;
    queue->catch_up_done = true;
  }

  if (!items.empty()) {
    submit_to_attach_queue(*queue, std::move(items), true);
    session->with_writer([&queue](SqliteConnection& writer) { save_attach_pending(*queue, writer); });
  } else {
    stamp_ocr_since_if_idle(*queue, *session);
  }
}

}  // namespace orvik
