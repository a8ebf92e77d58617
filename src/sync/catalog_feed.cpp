/*
 * Pulls a server's catalog feed into the local `catalog` table page by page, and writes the rows
 * of chosen notes into the index. Each round reads the cursor back from the database, asks for the
 * page after it with no lock held, and commits rows and new cursor together. The stored cursor is
 * the only position kept, so the next pull carries on after the last committed page.
 */
#include "sync/catalog_feed.hpp"

#include <mutex>

#include "sync/catalog_rows.hpp"
#include "sync/client.hpp"
#include "sync/db.hpp"
#include "sync/engine.hpp"
#include "sync/fetch.hpp"
#include "sync/finish.hpp"
#include "util/decimal.hpp"
#include "vault/paths.hpp"
#include "vault/session.hpp"

namespace orvik {
namespace {

int64_t stored_catalog_cursor(SyncEngine& engine) {
  std::lock_guard lock(engine.db_mutex);
  auto text = sync_kv_get(engine.db, "catalog_cursor");
  if (!text) return 0;
  // Text that is no decimal number counts as 0, as a missing cursor does.
  return parse_signed_decimal(*text).value_or(0);
}

// One page's rows and the cursor after it, in one transaction.
std::expected<void, SyncError> store_page(SyncEngine& engine, const CatalogPage& page, int64_t cursor,
                                          CatalogPull& out) {
  std::vector<std::string>& ids = out.ids;
  std::lock_guard lock(engine.db_mutex);
  SqliteConnection& db = engine.db;
  if (auto begun = db.exec("BEGIN"); !begun) return std::unexpected(sync_db_error(begun.error()));
  const size_t before = ids.size();
  auto write = [&]() -> std::expected<void, std::string> {
    for (const auto& row : page.rows) {
      if (!is_record_id(row.id)) continue;
      if (auto written = write_catalog_row(db, row); !written) return written;
      ids.push_back(row.id);
    }
    return sync_kv_set(db, "catalog_cursor", std::to_string(cursor));
  };
  if (auto written = write(); !written) {
    (void)db.exec("ROLLBACK");
    // The list shrinks back to its length before this page, so it names only committed rows.
    ids.resize(before);
    return std::unexpected(SyncError::local(written.error()));
  }
  if (auto committed = commit_sync_transaction(db); !committed) {
    ids.resize(before);
    return committed;
  }
  // Waits for the commit, so a rolled-back page leaves no trace in the map. An id listed twice on
  // the page, first in notebook A and then in B, ends as B.
  for (const auto& row : page.rows)
    if (is_record_id(row.id)) out.notebooks.insert_or_assign(row.id, row.removed ? std::nullopt : row.notebook);
  return {};
}

}  // namespace

std::expected<CatalogPull, SyncError> pull_catalog(SyncEngine& engine) {
  CatalogPull out;
  int64_t pages = 0;
  int64_t rows = 0;
  for (;;) {
    const int64_t since = stored_catalog_cursor(engine);
    auto page = engine.client->catalog_page(since);
    if (!page) return std::unexpected(page.error());
    if (page->rows.empty()) return out;
    const int64_t next = page->next.value_or(since);
    if (auto stored = store_page(engine, *page, next, out); !stored) return std::unexpected(stored.error());
    // A page that says there is more without moving the cursor would be asked for forever.
    if (!page->more || next == since || engine.stop.load(std::memory_order_acquire)) return out;
    pages += 1;
    rows += static_cast<int64_t>(page->rows.size());
    // Reached only when the page promised more: with a bound of 2 pages, a second page that is
    // also the last returns above and leaves `cut` false.
    if (pages >= engine.pull_bounds.catalog_pages || rows >= engine.pull_bounds.catalog_rows) {
      out.cut = true;
      return out;
    }
  }
}

std::expected<void, std::string> index_catalog_rows(SyncEngine& engine, const std::vector<std::string>& ids) {
  if (ids.empty() || !engine.integration || !engine.integration->write_remote_rows) return {};
  auto sync_db = engine.vault->sync_db();
  if (!sync_db) return {};
  return index_catalog_rows(*engine.vault, *sync_db, &ids, engine.integration->write_remote_rows);
}

}  // namespace orvik
