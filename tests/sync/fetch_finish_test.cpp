// Notes and attachments fetched outside the journal, and what a finish brings in line afterwards,
// against the reference server with a recording integration in place of the layers above sync.
#include "sync/fetch.hpp"
#include "sync/pull.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "sync/db.hpp"
#include "sync/finish.hpp"
#include "sync/sync_engine_support.hpp"
#include "util/diag.hpp"
#include "util/digest.hpp"
#include "vault/paths.hpp"
#include "vault/session.hpp"

namespace orvik {
namespace {

std::string note_with_attachments(const std::string& id, const std::vector<std::string>& blobs) {
  Json content = Json::array();
  for (const auto& b : blobs) content.push_back({{"type", "attachment"}, {"attrs", {{"blob", b}, {"name", "f"}}}});
  return Json{{"id", id}, {"title", id}, {"doc", {{"type", "doc"}, {"content", content}}}}.dump();
}

// What the program's reindex leaves for a finish to read back: a note with a file has a row whose
// `locked` says whether the file is locked; a note without one has no row.
void write_lock_rows(VaultSession& session, const std::vector<std::string>& ids) {
  session.with_writer([&](SqliteConnection& conn) {
    for (const auto& id : ids) {
      auto note = read_note_json(session.vault_root, id);
      auto stmt = conn.prepare(note ? "INSERT OR REPLACE INTO notes(id, rel_path, locked) VALUES(?, ?, ?)"
                                    : "DELETE FROM notes WHERE id = ?");
      ASSERT_TRUE(stmt);
      stmt->bind_text(1, id);
      if (note) {
        stmt->bind_text(2, note_path(id));
        stmt->bind_int64(3, note->contains("locked") && (*note)["locked"].is_object() ? 1 : 0);
      }
      ASSERT_TRUE(stmt->run());
    }
  });
}

// Records which services a finish asked for, in order.
struct Recorder {
  std::mutex mutex;
  std::vector<std::string> calls;
  bool fail_reindex = false;
  bool record_optimize = false;
  // What the release of the index merges answers: that it left the optimize to work that follows.
  bool release_leaves_optimize = false;
  // Runs inside every reindex with the number of reindexes so far (1 for the first).
  std::function<void(int)> during_reindex;
  int reindexes = 0;
  // The reindex after which the catalog rows fail ("disk full"), 0: never.
  int fail_rows_after = 0;
  void add(std::string call) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
  }
  std::shared_ptr<SyncIntegration> integration() {
    auto hooks = std::make_shared<SyncIntegration>();
    hooks->mirror_metadata = [this](VaultSession&) -> std::expected<void, std::string> {
      add("mirror");
      return {};
    };
    hooks->tidy = [this](VaultSession&) { add("tidy"); };
    hooks->reindex = [this](VaultSession& session, const std::vector<std::string>& ids) -> std::expected<void, std::string> {
      add("reindex " + Json(ids).dump());
      const int n = ++reindexes;
      if (during_reindex) during_reindex(n);
      if (fail_reindex) return std::unexpected("boom");
      write_lock_rows(session, ids);
      return {};
    };
    hooks->locked_notebooks = [this](VaultSession&) {
      add("locked notebooks");
      return std::set<std::string>{"nb-locked"};
    };
    hooks->seal_notebook_notes = [this](VaultSession&, const std::vector<std::string>& ids) {
      add("seal " + Json(ids).dump());
    };
    hooks->seal_conflict_copies = [this](VaultSession&, const std::string& id) { add("copies " + id); };
    hooks->prune_attachment_text = [this](VaultSession&) { add("prune"); };
    hooks->request_purge = [this](const std::shared_ptr<VaultSession>&) { add("purge"); };
    if (record_optimize) hooks->optimize_index = [this](VaultSession&) { add("optimize"); };
    hooks->hold_index_merges = [this](VaultSession&, bool held) {
      add(held ? "hold merges" : "release merges");
      return !held && release_leaves_optimize;
    };
    if (fail_rows_after > 0) {
      hooks->write_remote_rows = [this](VaultSession&, const std::vector<CatRow>&,
                                        const std::vector<std::string>&) -> std::expected<size_t, std::string> {
        if (reindexes == fail_rows_after) return std::unexpected("disk full");
        return 0;
      };
    }
    return hooks;
  }
};

class SyncFetchFinish : public ::testing::Test, public testing::EngineFixture {
 protected:
  void SetUp() override {
    start_engine();
    engine->integration = recorder.integration();
  }

  std::vector<std::string> sync_changed() {
    std::vector<std::string> out;
    for (const auto& payload : events_named("sync-changed")) out.push_back(payload.dump());
    return out;
  }
  int gets_of(const std::string& path) {
    int n = 0;
    for (const auto& e : server->request_log())
      if (e.method == "GET" && e.path == "/v1/file" && e.query.find(path.substr(path.rfind('/') + 1)) != std::string::npos) ++n;
    return n;
  }
  Recorder recorder;
};

TEST_F(SyncFetchFinish, DownloadingNotesBringsTheirMissingAttachmentsOnce) {
  const std::string image = "image bytes";
  const std::string present = sha256_hex(image);
  const std::string absent = sha256_hex("not on the server");
  const std::string here = sha256_hex("already here");
  write_bytes(f.vault() / attachment_server_path(here), "already here");
  seed(attachment_server_path(present), image);
  seed(note_path("abc-1"), note_with_attachments("abc-1", {present, absent, here}));
  seed(note_path("abd-2"), note_with_attachments("abd-2", {present}));
  server->lose_path(kEngineToken, note_path("zzz-9"));

  auto fetched = download_notes(*engine, {"abc-1", "abd-2", "zzz-9", "../x"});
  ASSERT_TRUE(fetched) << fetched.error().text;
  EXPECT_EQ(read_bytes(f.vault() / note_path("abd-2")), note_with_attachments("abd-2", {present}));
  EXPECT_TRUE(known(note_path("abc-1")));
  EXPECT_FALSE(known(note_path("zzz-9")));
  EXPECT_EQ(read_bytes(f.vault() / attachment_server_path(present)), image);
  EXPECT_EQ(known(attachment_server_path(present))->sha256, present);
  EXPECT_FALSE(fs::exists(f.vault() / attachment_server_path(absent)));
  EXPECT_EQ(gets_of(attachment_server_path(present)), 1);
  EXPECT_EQ(gets_of(attachment_server_path(here)), 0);
  EXPECT_TRUE(engine->retry_modes.load());
  const auto got = taken_lines();
  EXPECT_NE(std::find(got.begin(), got.end(), "[sync] " + note_path("zzz-9") + " is missing in the cloud"), got.end());
  EXPECT_EQ(sync_changed(), std::vector<std::string>{R"({"notes":2,"meta":false})"});
  {
    std::lock_guard lock(engine->counters_mutex);
    EXPECT_EQ(engine->counters.downloaded, 3u);
  }
}

TEST_F(SyncFetchFinish, FilesListedShardByShardAreTakenInTurnFromEachShardAndEachOnce) {
  const std::vector<std::string> paths = {"notes/aa/1/note.json", "notes/aa/2/note.json", "notes/aa/3/note.json",
                                          "notes/bb/4/note.json", "notes/bb/5/note.json", "blobs/aa/6",
                                          "tags/t.json",          "vault.json"};
  auto path_of = [&](size_t i) { return std::string_view(paths[i]); };
  // One worker runs them inline, in the order they are handed out.
  engine->worker_count = 1;
  std::vector<size_t> order;
  run_transfers_by_shard(*engine, paths.size(), path_of, [&](size_t i) { order.push_back(i); });
  EXPECT_EQ(order, (std::vector<size_t>{0, 3, 5, 6, 7, 1, 4, 2}));
  // On the transfer threads: every file once.
  engine->worker_count = 4;
  std::vector<std::atomic<int>> calls(paths.size());
  run_transfers_by_shard(*engine, paths.size(), path_of, [&](size_t i) { calls[i].fetch_add(1); });
  for (size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i].load(), 1) << paths[i];
}

TEST_F(SyncFetchFinish, ARecordBatchKeepsItsSuccessesAndAnswersItsFirstFailure) {
  DownloadOutcome good;
  good.kind = DownloadOutcome::Kind::Done;
  good.done.local_path = "tags/t1.json";
  good.done.server_hash = "aa";
  good.done.mtime = 5;
  good.done.size = 6;
  DownloadOutcome refused = good;
  refused.done.local_path = "tags/t2.json";
  refused.done.not_applied = true;
  DownloadOutcome bad;
  bad.kind = DownloadOutcome::Kind::Failed;
  bad.error = SyncError::local("first");
  DownloadOutcome worse = bad;
  worse.error = SyncError::local("second");
  auto recorded = record_transfer_results(*engine, {bad, good, refused, worse, DownloadOutcome{}});
  ASSERT_FALSE(recorded);
  EXPECT_EQ(recorded.error().text, "first");
  EXPECT_EQ(known("tags/t1.json"), (KnownEntry{"aa", 5, 6, std::nullopt, false}));
  EXPECT_FALSE(known("tags/t2.json"));
  std::lock_guard lock(engine->counters_mutex);
  EXPECT_EQ(engine->counters.matched, 1u);
  EXPECT_EQ(engine->counters.downloaded, 0u);
}

TEST_F(SyncFetchFinish, NothingChangedSendsNothing) {
  ASSERT_TRUE(finish_sync_changes(*engine, {}, false));
  EXPECT_TRUE(recorder.calls.empty());
  EXPECT_TRUE(sync_changed().empty());
}

TEST_F(SyncFetchFinish, ARecordFileAloneMirrorsTidiesAndSealsBeforeTheEvent) {
  ASSERT_TRUE(finish_sync_changes(*engine, {}, true));
  EXPECT_EQ(recorder.calls, (std::vector<std::string>{"mirror", "tidy", "locked notebooks", "seal []"}));
  EXPECT_EQ(sync_changed(), std::vector<std::string>{R"({"notes":0,"meta":true})"});
}

TEST_F(SyncFetchFinish, NotesAreReindexedSealedAndTheirLockChangesFollowed) {
  // "arrived" was unlocked in the index and arrives locked; "opened" was locked and arrives open;
  // "member" belongs to a locked notebook.
  f.write_note("arrived", Json{{"id", "arrived"}, {"locked", {{"kind", "own"}}}});
  f.write_note("opened", Json{{"id", "opened"}, {"title", "open now"}});
  f.write_note("member", Json{{"id", "member"}, {"notebook", "nb-locked"}});
  {
    auto lock = f.session->lock_writer_for_testing();
    auto& db = f.session->writer_for_testing();
    ASSERT_TRUE(db.exec("INSERT INTO notes(id, rel_path, locked) VALUES('opened', 'x', 1), ('arrived', 'y', 0);"
                        "INSERT INTO note_vec(note_id) VALUES('arrived'), ('member');"
                        "INSERT INTO tag_llm(note_id) VALUES('arrived');"));
  }
  const std::vector<std::string> ids{"arrived", "opened", "member"};
  ASSERT_TRUE(finish_sync_changes(*engine, ids, false));
  EXPECT_EQ(recorder.calls,
            (std::vector<std::string>{R"(reindex ["arrived","opened","member"])", "locked notebooks",
                                      R"(seal ["member"])", "copies arrived", "copies opened", "copies member",
                                      "prune", "purge"}));
  {
    auto lock = f.session->lock_writer_for_testing();
    auto& db = f.session->writer_for_testing();
    EXPECT_EQ(db.query_int64("SELECT count(*) FROM note_vec WHERE note_id='arrived'").value(), 0);
    EXPECT_EQ(db.query_int64("SELECT count(*) FROM tag_llm").value(), 0);
    EXPECT_EQ(db.query_int64("SELECT count(*) FROM note_vec WHERE note_id='member'").value(), 1);
  }
  EXPECT_EQ(sync_changed(), std::vector<std::string>{R"({"notes":3,"meta":false})"});
}

TEST_F(SyncFetchFinish, AFailedReindexIsLoggedAndStillAnnounced) {
  recorder.fail_reindex = true;
  ASSERT_TRUE(finish_sync_changes(*engine, {"one", "two"}, false));
  EXPECT_EQ(recorder.calls, (std::vector<std::string>{R"(reindex ["one","two"])"}));
  const auto got = taken_lines();
  EXPECT_NE(std::find(got.begin(), got.end(), "[sync] reindex: boom"), got.end());
  EXPECT_EQ(sync_changed(), std::vector<std::string>{R"({"notes":2,"meta":false})"});
}

TEST_F(SyncFetchFinish, TheIndexIsOptimisedAfterEachFinishAloneAndOnceAtTheEndOfAPull) {
  recorder.record_optimize = true;
  engine->integration = recorder.integration();
  auto count = [&](const std::string& call) { return std::count(recorder.calls.begin(), recorder.calls.end(), call); };

  ASSERT_TRUE(finish_sync_changes(*engine, {"one"}, false));
  ASSERT_TRUE(finish_sync_changes(*engine, {"two"}, false));
  EXPECT_EQ(count("optimize"), 2);

  // Three journal pages on loopback, each finished on its own.
  recorder.calls.clear();
  for (int i = 0; i < 1200; ++i) {
    const std::string id = fmt::format("n{:04}", i);
    seed(note_path(id), Json{{"id", id}, {"title", id}}.dump());
  }
  ASSERT_TRUE(pull_changes(*engine));
  ASSERT_TRUE(fs::exists(f.vault() / note_path("n1199")));
  EXPECT_EQ(count("prune"), 3);
  EXPECT_EQ(count("optimize"), 1);
  EXPECT_EQ(recorder.calls.back(), "optimize");

  // A pull that changed nothing has nothing to merge.
  recorder.calls.clear();
  ASSERT_TRUE(pull_changes(*engine));
  EXPECT_EQ(count("optimize"), 0);
}

TEST_F(SyncFetchFinish, APullHoldsTheIndexMergesFromItsFirstNotesToItsEnd) {
  recorder.record_optimize = true;
  engine->integration = recorder.integration();
  auto count = [&](const std::string& call) { return std::count(recorder.calls.begin(), recorder.calls.end(), call); };

  // A finish of its own holds nothing.
  ASSERT_TRUE(finish_sync_changes(*engine, {"one"}, false));
  EXPECT_EQ(count("hold merges"), 0);

  // Three journal pages: held before the first page's reindex, released once, just before the
  // optimize that drops what the pages deleted.
  recorder.calls.clear();
  for (int i = 0; i < 1200; ++i) {
    const std::string id = fmt::format("n{:04}", i);
    seed(note_path(id), Json{{"id", id}, {"title", id}}.dump());
  }
  ASSERT_TRUE(pull_changes(*engine));
  const auto& calls = recorder.calls;
  const auto first_reindex = std::find_if(calls.begin(), calls.end(), [](const std::string& c) { return c.starts_with("reindex"); });
  ASSERT_NE(first_reindex, calls.end());
  ASSERT_NE(first_reindex, calls.begin());
  EXPECT_EQ(*(first_reindex - 1), "hold merges");
  EXPECT_EQ(count("hold merges"), 1);
  EXPECT_EQ(count("release merges"), 1);
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[calls.size() - 2], "release merges");
  EXPECT_EQ(calls.back(), "optimize");

  // A pull that brought no note holds nothing.
  recorder.calls.clear();
  ASSERT_TRUE(pull_changes(*engine));
  EXPECT_EQ(count("hold merges"), 0);
  EXPECT_EQ(count("release merges"), 0);

  // A release that left the optimize to what follows it: the pull ends without one.
  recorder.release_leaves_optimize = true;
  recorder.calls.clear();
  seed(note_path("n0000"), Json{{"id", "n0000"}, {"title", "changed"}}.dump());
  ASSERT_TRUE(pull_changes(*engine));
  EXPECT_EQ(count("release merges"), 1);
  EXPECT_EQ(calls.back(), "release merges");
  EXPECT_EQ(count("optimize"), 0);
}

// Three journal pages on loopback (500 changes each) of notes in the journal's order.
void seed_three_pages(testing::EngineFixture& fixture) {
  for (int i = 0; i < 1200; ++i) {
    const std::string id = fmt::format("n{:04}", i);
    fixture.seed(note_path(id), Json{{"id", id}, {"title", id}}.dump());
  }
}

TEST_F(SyncFetchFinish, APagesFinishRunsBesideTheNextPagesFilesAndItsCursorIsStoredAfterIt) {
  seed_three_pages(*this);
  const int64_t before = engine->cursor.load();
  std::vector<int64_t> cursor_at_reindex;
  bool next_page_came = false;
  recorder.during_reindex = [&](int n) {
    cursor_at_reindex.push_back(engine->cursor.load());
    if (n != 1) return;
    // The first page's finish waits here until a note of the second page is in: only files that
    // come in beside a finish can end this wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!(next_page_came = fs::exists(f.vault() / note_path("n0999"))) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  engine->integration = recorder.integration();
  ASSERT_TRUE(pull_changes(*engine));
  EXPECT_TRUE(next_page_came);
  ASSERT_EQ(cursor_at_reindex.size(), 3u);
  // Each page's cursor waits for its finish: the first finish sees the cursor from before the pull,
  // the next ones the cursor after the page before them.
  EXPECT_EQ(cursor_at_reindex[0], before);
  EXPECT_GT(cursor_at_reindex[1], cursor_at_reindex[0]);
  EXPECT_GT(cursor_at_reindex[2], cursor_at_reindex[1]);
  EXPECT_GT(engine->cursor.load(), cursor_at_reindex[2]);
}

TEST_F(SyncFetchFinish, AFailedFinishOfAPageKeepsTheCursorBeforeItAndTheNextPullReadsItAgain) {
  seed_three_pages(*this);
  std::vector<int64_t> cursor_at_reindex;
  recorder.during_reindex = [&](int) { cursor_at_reindex.push_back(engine->cursor.load()); };
  recorder.fail_rows_after = 2;
  engine->integration = recorder.integration();
  auto pulled = pull_changes(*engine);
  ASSERT_FALSE(pulled);
  EXPECT_EQ(pulled.error().text, "disk full");
  ASSERT_GE(cursor_at_reindex.size(), 2u);
  const int64_t after_first_page = cursor_at_reindex[1];
  EXPECT_EQ(engine->cursor.load(), after_first_page);
  {
    std::lock_guard lock(engine->db_mutex);
    EXPECT_EQ(sync_kv_get(engine->db, "cursor"), std::to_string(after_first_page));
  }

  // The third page's files were in when the failure came out: they were finished all the same.
  EXPECT_EQ(recorder.reindexes, 3);
  EXPECT_TRUE(fs::exists(f.vault() / note_path("n1199")));

  recorder.fail_rows_after = 0;
  engine->integration = recorder.integration();
  ASSERT_TRUE(pull_changes(*engine));
  EXPECT_GT(engine->cursor.load(), after_first_page);
}

}  // namespace
}  // namespace orvik
