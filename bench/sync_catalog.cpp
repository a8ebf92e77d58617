/*
 * Sets up a sync server inside this process, seeds it with generated notes and measures two ways
 * of storing the catalog rows it composes. start() builds the rig and keeps the feed's rows in
 * rows_; pull() uses their number to check a fresh device's index, while bare_insert() writes the
 * rows themselves into a plain SQLite table. Both put their files under root_, named by `run`, so
 * each call of a kind needs a number of its own. The destructor removes the folder with everything
 * in it.
 */
#include "sync_catalog.hpp"

#include "sync_pull.hpp"

#include <fmt/format.h>

#include "app/app_state.hpp"
#include "shell/fake/fake_shell.hpp"
#include "sync/catalog_feed.hpp"
#include "sync/client.hpp"
#include "sync/engine.hpp"
#include "tools/sync_server.hpp"
#include "vault/session.hpp"

namespace orvik::bench {
namespace {

namespace fs = std::filesystem;

// The notes are seeded under this token and the clients sign in with the same one, so the two uses
// must stay equal.
constexpr const char* kToken = "bench";

// Builds one note from its number alone, so each start yields the same contents. Note 123 becomes
// "cat-000123" in notebook "nb-3" with tags "tag-23" and "tag-4"; a small number such as 3 gets
// "tag-3" twice.
std::string note_bytes(size_t i) {
  const std::string id = fmt::format("cat-{:06}", i);
  Json text = Json::array({{{"type", "text"},
                            {"text", fmt::format("Catalog note {} about harbours, ferries and the tide tables of the "
                                                 "northern coast, kept only on the server.",
                                                 i)}}});
  return Json{{"id", id},
              {"title", fmt::format("Remote note {}", i)},
              {"notebook", fmt::format("nb-{}", i % 20)},
              {"tags", Json::array({fmt::format("tag-{}", i % 50), fmt::format("tag-{}", i % 7)})},
              {"created", 1700000000000 + static_cast<int64_t>(i)},
              {"updated", 1700000500000 + static_cast<int64_t>(i)},
              {"doc", {{"type", "doc"}, {"content", Json::array({{{"type", "paragraph"}, {"content", text}}})}}}}
      .dump();
}

}  // namespace

std::expected<std::unique_ptr<SyncCatalogRig>, std::string> SyncCatalogRig::start(const fs::path& root, size_t rows) {
  std::unique_ptr<SyncCatalogRig> rig(new SyncCatalogRig);
  rig->root_ = root / "sync-catalog";
  std::error_code ec;
  // Clears what an interrupted earlier run may have left, because bare_insert() cannot create its
  // table in a database that already has one.
  fs::remove_all(rig->root_, ec);
  fs::create_directories(rig->root_, ec);

  testing::SyncServerOptions options;
  options.tokens = {kToken};
  rig->server_ = std::make_unique<testing::SyncServer>(options);
  // From here on an early return destroys the rig, whose destructor stops the server and removes
  // the folder.
  if (auto started = rig->server_->start(); !started) return std::unexpected("sync server: " + started.error());
  for (size_t i = 0; i < rows; ++i) {
    // Must match the id format in note_bytes(), as the path and the note's own id name the same
    // note; number 0 goes to notes/ca/cat-000000/note.json.
    const std::string id = fmt::format("cat-{:06}", i);
    rig->server_->seed_file(kToken, "notes/" + id.substr(0, 2) + "/" + id + "/note.json", note_bytes(i));
  }
  SyncClient client(rig->server_->base_url(), kToken);
  auto page = client.catalog_page(0);
  if (!page) return std::unexpected("catalog page: " + sync_error_text(page.error()));
  // The feed has to fit in one page: with more to come, rows_ would hold part of the notes and
  // both later checks and inserts would work on too few.
  if (page->rows.size() != rows || page->more)
    return std::unexpected(fmt::format("catalog page: {} rows, more {}", page->rows.size(), page->more));
  rig->rows_ = std::move(page->rows);

  auto app = FakeShell().build_fake(AppBuilder{}, AppContext{});
  if (!app) return std::unexpected(app.error());
  rig->app_ = std::move(*app);
  return rig;
}

SyncCatalogRig::~SyncCatalogRig() {
  if (server_) server_->stop();
  std::error_code ec;
  fs::remove_all(root_, ec);
}

std::expected<void, std::string> SyncCatalogRig::pull(int run) {
  auto engine = bench_device_engine(root_, run, server_->base_url(), kToken, *app_);
  if (!engine) return std::unexpected(engine.error());
  auto ids = pull_catalog(**engine);
  std::expected<void, std::string> indexed;
  // Rows are indexed only after a successful pull. A default-made `indexed` counts as success, so
  // a failed pull is reported as such below.
  if (ids) indexed = index_catalog_rows(**engine, ids->ids);
  // Comes before the error checks so that the engine is stopped on the failing ways out too.
  stop_sync(**engine);
  if (!ids) return std::unexpected("catalog pull: " + sync_error_text(ids.error()));
  if (!indexed) return std::unexpected("catalog index rows: " + indexed.error());
  // A note without a rel_path has no file on the device, which marks it as remote. A failed query
  // yields -1, which can never equal the row count.
  const int64_t remote = (*engine)->vault->with_reader([](SqliteConnection& conn) {
    return conn.query_int64("SELECT count(*) FROM notes WHERE rel_path IS NULL").value_or(-1);
  });
  if (remote != static_cast<int64_t>(rows_.size()))
    return std::unexpected(fmt::format("catalog: {} remote notes indexed of {}", remote, rows_.size()));
  return {};
}

std::expected<void, std::string> SyncCatalogRig::bare_insert(int run) {
  auto db = SqliteConnection::open((root_ / fmt::format("bare-{}.sqlite", run)).string(),
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  auto fail = [](const SqlError& e) { return std::unexpected("bare: " + e.message); };
  if (!db) return fail(db.error());
  // BEGIN closes the batch, so the inserts below share one transaction instead of committing row
  // by row.
  if (auto r = db->exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
                        "CREATE TABLE catalog(id TEXT PRIMARY KEY, notebook TEXT, title TEXT, snippet TEXT, tags TEXT,"
                        " created INTEGER, updated INTEGER, deleted_at INTEGER, thumb TEXT, size_bytes INTEGER);"
                        "BEGIN");
      !r)
    return fail(r.error());
  auto stmt = db->prepare("INSERT INTO catalog VALUES(?,?,?,?,?,?,?,?,?,?)");
  if (!stmt) return fail(stmt.error());
  for (const auto& row : rows_) {
    // SQLite takes new bindings on a statement that has been stepped only after a reset.
    stmt->reset();
    stmt->bind_text(1, row.id)
        .bind_opt_text(2, row.notebook)
        .bind_text(3, row.title)
        .bind_text(4, row.snippet)
        .bind_text(5, Json(row.tags).dump())
        .bind_opt_int64(6, row.created)
        .bind_opt_int64(7, row.updated)
        .bind_opt_int64(8, row.deleted_at)
        .bind_opt_text(9, row.thumb)
        .bind_int64(10, row.size_bytes);
    // Returning here leaves the transaction open; SQLite rolls it back when the connection closes.
    if (auto r = stmt->run(); !r) return fail(r.error());
  }
  if (auto r = db->exec("COMMIT"); !r) return fail(r.error());
  return {};
}

}  // namespace orvik::bench
