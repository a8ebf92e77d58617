// The sync worker's cycles and waits on a hand-moved clock, the status it reports, and the long
// poll against the reference server.
#include "sync/worker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>

#include <fmt/format.h>

#include "sync/db.hpp"
#include "sync/sync_engine_support.hpp"
#include "util/diag.hpp"
#include "util/digest.hpp"

namespace orvik {
namespace {

using testing::EngineFixture;

using StepResult = std::expected<void, SyncError>;

// ---- What a failed cycle shows ----

TEST(SyncCycleFailure, StatesAndBackOffByKind) {
  // `before` is the back-off of the previous cycle in seconds, and `answered` tells whether the
  // server gave any answer during the failed one.
  struct Case {
    uint32_t before;
    SyncError error;
    bool answered;
    std::string state;
    uint32_t backoff;
    bool keep_pending;
  };
  // Ordinary errors double the back-off, starting at 2 and stopping at 60: 2 gives 4, and 32 would
  // give 64 but is cut to 60. An offline error in a cycle that got an answer is "retrying" and
  // stops at 10, so 8 gives 10 and even 60 falls back to 10. A refused token goes straight to 60
  // and a locked vault to 1800. The last row shows that 1800 does not carry over into ordinary
  // errors.
  const Case cases[] = {
      {0, SyncError::http(500, "x"), true, "error", 2, true},
      {2, SyncError::local("x"), false, "error", 4, true},
      {32, SyncError::http(503, "x"), true, "error", 60, true},
      {60, SyncError::http(503, "x"), true, "error", 60, true},
      {0, SyncError::offline("x"), false, "offline", 2, true},
      {8, SyncError::offline("x"), false, "offline", 16, true},
      {8, SyncError::offline("x"), true, "retrying", 10, true},
      {60, SyncError::offline("x"), true, "retrying", 10, true},
      {0, SyncError::auth(), true, "error", 60, true},
      {60, SyncError::auth(), true, "error", 60, true},
      {0, SyncError::locked("x"), true, "locked", 1800, false},
      {1800, SyncError::http(500, "x"), true, "error", 60, true},
  };
  for (const auto& c : cases) {
    const CycleFailure got = cycle_failure(c.before, c.error, c.answered);
    EXPECT_EQ(got.state, c.state) << c.before << " " << sync_error_text(c.error);
    EXPECT_EQ(got.backoff, c.backoff) << c.before << " " << sync_error_text(c.error);
    EXPECT_EQ(got.keep_pending, c.keep_pending) << sync_error_text(c.error);
  }
}

// ---- Status and its emission ----

class SyncStatusReport : public ::testing::Test, public EngineFixture {
 protected:
  void SetUp() override {
    // No server is started for this address: these tests call the status functions directly and
    // run no cycle.
    create("http://127.0.0.1:9");
    clock = std::make_shared<ManualSyncClock>();
    // The clock is swapped before the first status call, so the whole throttling window is
    // measured on hand-moved time.
    engine->clock = clock;
  }
  size_t emitted() { return status_events().size(); }

  std::shared_ptr<ManualSyncClock> clock;
};

TEST_F(SyncStatusReport, EqualStatesWithin300msEmitOnceAChangedErrorAtOnce) {
  set_sync_state(*engine, "pulling", 0, std::nullopt, false);
  EXPECT_EQ(emitted(), 1u);  // the state changed
  // A new pending count alone is not urgent. It is stored but waits for the window to pass.
  set_sync_state(*engine, "pulling", 4, std::nullopt, false);
  clock->advance(299);
  set_sync_state(*engine, "pulling", 5, std::nullopt, false);
  EXPECT_EQ(emitted(), 1u);
  // This completes exactly 300 ms since the last event, so the limit itself already allows the
  // next one.
  clock->advance(1);
  set_sync_state(*engine, "pulling", 6, std::nullopt, false);
  ASSERT_EQ(emitted(), 2u);
  // The event carries the newest count. The values 4 and 5 set inside the window never got an
  // event of their own.
  EXPECT_EQ(status_events().back()["pending"], 6);

  set_sync_state(*engine, "pulling", 6, "server answered 500", false);  // the error changed
  set_sync_state(*engine, "pulling", 6, "server answered 500", true);   // forced
  EXPECT_EQ(emitted(), 4u);
  // No pending count is given here, which leaves the previous one in place.
  set_sync_state(*engine, "error", std::nullopt, "boom", false);
  ASSERT_EQ(emitted(), 5u);
  EXPECT_EQ(status_events().back()["pending"], 6);  // kept by a failure state

  // Per-file progress is throttled; opening a stage is not.
  stage_begin(*engine, "push", 3);
  ASSERT_EQ(emitted(), 6u);
  EXPECT_EQ(status_events().back()["stage"].dump(), R"({"name":"push","done":0,"total":3})");
  // Both steps fall into the window opened by the stage's own event: `done` reaches 2 without
  // anything being printed.
  stage_advance(*engine, 1);
  stage_advance(*engine, 1);
  EXPECT_EQ(emitted(), 6u);
  clock->advance(300);
  // 2 done plus 5 would make 7, which is cut to the total of 3.
  stage_advance(*engine, 5);
  ASSERT_EQ(emitted(), 7u);
  EXPECT_EQ(status_events().back()["stage"]["done"], 3);  // never past the total
  // The clock has not moved since the last event, yet the end of the stage is reported at once.
  stage_end(*engine);
  EXPECT_TRUE(status_events().back()["stage"].is_null());
  stage_begin(*engine, "files", 0);  // no stage for nothing to do
  EXPECT_TRUE(status_snapshot(*engine).stage == std::nullopt);
  const size_t before = emitted();
  // Moving past the window rules out throttling as the reason for the silence that follows.
  clock->advance(300);
  stage_advance(*engine, 1);  // nothing open: nothing happens
  EXPECT_EQ(emitted(), before);
}

TEST_F(SyncStatusReport, IdleSetsLastSyncClearsTheStageAndKeepsRejectedAndStuckCurrent) {
  {
    std::lock_guard lock(engine->rejected_mutex);
    // Both rejections are recorded, but the status lists only this one, as path and reason; the
    // entry under settings/ is left out.
    engine->rejected["tags/a.json"] = {1, 2, "too large"};
    engine->rejected["settings/ui.json"] = {3, 4, "not wanted"};
  }
  {
    std::lock_guard lock(engine->db_mutex);
    // The stuck list lives in the database, so it is written under the database's mutex. The block
    // ends before the status functions run.
    ASSERT_TRUE(stuck_record(engine->db, "blobs/aa/x", "boom"));
  }
  // The cursor appears in the status as `seq`.
  engine->cursor = 17;
  stage_begin(*engine, "push", 9);
  set_sync_state(*engine, "pushing", 9, std::nullopt, true);
  // The extra parentheses are needed because the preprocessor would split the braced value at its
  // commas into several macro arguments.
  EXPECT_EQ(status_snapshot(*engine).stage, (SyncStage{"push", 0, 9}));
  EXPECT_FALSE(status_snapshot(*engine).last_sync);

  clock->advance(5000);
  // The push stage is still open at this point. Going idle closes it without a call to stage_end.
  set_sync_state(*engine, "idle", 0, std::nullopt, true);
  const SyncStatusRecord s = status_snapshot(*engine);
  EXPECT_EQ(s.last_sync, clock->wall_ms());
  EXPECT_FALSE(s.stage);
  EXPECT_EQ(s.rejected, std::vector<std::string>{"tags/a.json: too large"});
  EXPECT_EQ(s.stuck, 1);
  EXPECT_EQ(s.seq, 17);
  EXPECT_FALSE(s.locked);
  EXPECT_FALSE(s.encrypted);

  // The `locked` flag follows from the state's name. The clock stands still from "idle" to here,
  // so the comparison of `last_sync` below can use the current time.
  set_sync_state(*engine, "locked", 0, "enter the vault password", true);
  EXPECT_TRUE(status_snapshot(*engine).locked);
  EXPECT_EQ(status_snapshot(*engine).last_sync, clock->wall_ms() );  // kept from the last "idle"
}

TEST(SyncCountersJson, KeysInTheirOrder) {
  SyncCounters c;
  // Two counters at the ends of the list and one negative byte count are set. The rest stay 0 and
  // must still be printed, so a reader finds the same keys in each line.
  c.pulled = 1;
  c.downloaded_bytes = -2;
  c.catalog_pulled = 14;
  EXPECT_EQ(sync_counters_json(c).dump(),
            R"({"pulled":1,"matched":0,"downloaded":0,"downloadedBytes":-2,"pushed":0,"pushedBytes":0,)"
            R"("deletedLocal":0,"deletedRemote":0,"conflicts":0,"skipped":0,"verified":0,"plaintextSkipped":0,)"
            R"("catalogPushed":0,"catalogPulled":14})");
}

// ---- The worker ----

class SyncWorker : public ::testing::Test, public EngineFixture {
 protected:
  // The server comes first because the engine needs its address. Pull and push are replaced before
  // any worker starts, while the other parts of a cycle, such as the encryption check, still talk
  // to the reference server.
  void SetUp() override {
    start_server();
    create(server->base_url());
    clock = std::make_shared<ManualSyncClock>();
    engine->clock = clock;
    // Each cycle takes one scripted result from the front. An empty script means success, so a
    // test lists only the failures it wants. The lock is needed because this runs on the worker's
    // thread.
    engine->steps.pull = [this](SyncEngine&) -> StepResult {
      std::lock_guard lock(script_mutex);
      if (pulls.empty()) return {};
      StepResult next = pulls.front();
      pulls.pop_front();
      return next;
    };
    // Records only whether a full push was asked for. A cycle whose pull fails never gets here, so
    // the list holds one entry for each cycle that reached its push.
    engine->steps.push = [this](SyncEngine&, bool full) -> StepResult {
      std::lock_guard lock(script_mutex);
      pushes.push_back(full);
      return {};
    };
    set_diag_sink([this](std::string_view line, bool) {
      std::lock_guard lock(script_mutex);
      diag_lines.emplace_back(line);
    });
  }
  // The sink captures the fixture, so it has to be detached before the fixture is destroyed.
  void TearDown() override { set_diag_sink(nullptr); }

  void script_pulls(std::initializer_list<StepResult> results) {
    std::lock_guard lock(script_mutex);
    pulls.insert(pulls.end(), results);
  }
  std::vector<bool> push_fulls() {
    std::lock_guard lock(script_mutex);
    return pushes;
  }
  void start_worker() {
    // The thread holds its own copy of the engine pointer and takes nothing else from the fixture.
    threads.emplace_back([e = engine] { sync_worker_loop(e); });
  }
  // Waits until the worker has begun its n-th wait; the wait's limit in seconds.
  int64_t nth_wait(int64_t n) {
    EXPECT_TRUE(eventually([&] { return clock->waits_begun() >= n; })) << "wait " << n;
    // A begun wait means that the cycle before it is over, so its results can be read without
    // racing the worker. The exact count also shows that no extra cycle slipped in.
    EXPECT_EQ(clock->waits_begun(), n);
    return clock->last_wait_limit_ms() / 1000;
  }
  SyncStatusRecord status() { return status_snapshot(*engine); }

  std::shared_ptr<ManualSyncClock> clock;
  std::mutex script_mutex;
  std::deque<StepResult> pulls;
  std::vector<bool> pushes;
  std::vector<std::string> diag_lines;
};

TEST_F(SyncWorker, BackOffDoublesToAMinuteAndAGoodCycleEndsIt) {
  for (int i = 0; i < 7; ++i) script_pulls({std::unexpected(SyncError::http(500, "boom"))});
  start_worker();
  // The waits double until 64 would follow 32; from there on they stay at 60.
  for (int64_t expected : {2, 4, 8, 16, 32, 60, 60}) {
    const int64_t n = clock->waits_begun() + 1;
    ASSERT_EQ(nth_wait(n), expected);
    EXPECT_EQ(status().state, "error");
    EXPECT_EQ(status().error, "boom");
    // For the first wait this moves 1999 of its 2000 ms, so a worker that rounds down or wakes
    // early would be caught.
    clock->advance(expected * 1000 - 1);  // not yet
    // Two looks counted after the move: the second began after the move was made (the first may
    // have read the clock before it), and the wait went on.
    const int64_t looks = clock->wait_looks();
    ASSERT_TRUE(eventually([&] { return clock->wait_looks() >= looks + 2; }));
    EXPECT_EQ(clock->waits_begun(), n);
    clock->advance(1);
  }
  // With the seven failures used up, the eighth cycle succeeds and is followed by the regular
  // half-hour wait.
  EXPECT_EQ(nth_wait(8), 1800);
  EXPECT_EQ(status().state, "idle");
  EXPECT_EQ(engine->backoff.load(), 0u);
  // Only the good cycle reached the push, as a full one after the failures.
  EXPECT_EQ(push_fulls(), std::vector<bool>{true});
  std::lock_guard lock(script_mutex);
  EXPECT_EQ(std::count(diag_lines.begin(), diag_lines.end(), "[sync] boom"), 7);
}

TEST_F(SyncWorker, RetryingWhileTheServerAnswersOfflineWhenNothingDid) {
  // Only the pull reports offline. The reference server is still running and answers the
  // encryption check earlier in the cycle, so the state is "retrying".
  for (int i = 0; i < 4; ++i) script_pulls({std::unexpected(SyncError::offline("changes: cut"))});
  start_worker();
  // The doubling is cut at 10 here, where 16 would come next.
  for (int64_t expected : {2, 4, 8, 10}) {
    ASSERT_EQ(nth_wait(clock->waits_begun() + 1), expected);
    EXPECT_EQ(status().state, "retrying");
    EXPECT_EQ(status().error, "offline: changes: cut");
    clock->advance(expected * 1000);
  }
  // The server goes away: the encryption check's request gets no answer.
  ASSERT_EQ(nth_wait(5), 1800);
  // The stop happens while the worker is in its long wait, so no cycle is half way through a
  // request.
  server->stop();
  wake_sync_worker(*engine, false);
  // The good fifth cycle cleared the back-off, so the new failure starts again at 2 seconds.
  EXPECT_EQ(nth_wait(6), 2);
  EXPECT_EQ(status().state, "offline");
  EXPECT_TRUE(status().error->starts_with("offline: ")) << *status().error;
}

TEST_F(SyncWorker, LockedWaitsHalfAnHourUnlessWokenAndWakeUpsStartCyclesAtOnce) {
  start_worker();
  EXPECT_EQ(nth_wait(1), 1800);
  EXPECT_EQ(push_fulls(), std::vector<bool>{false});  // the first cycle is not full
  EXPECT_EQ(status().state, "idle");
  EXPECT_EQ(status().last_sync, clock->wall_ms());

  wake_sync_worker(*engine, false);
  EXPECT_EQ(nth_wait(2), 1800);
  // Being woken with `false` starts a cycle at once but does not ask for a full push.
  EXPECT_EQ(push_fulls(), (std::vector<bool>{false, false}));

  // Queued while the worker waits, so exactly the next cycle takes it. That cycle fails in the
  // pull and adds nothing to the push list.
  script_pulls({std::unexpected(SyncError::locked("enter the vault password"))});
  wake_sync_worker(*engine, false);
  EXPECT_EQ(nth_wait(3), 1800);
  EXPECT_EQ(status().state, "locked");
  EXPECT_TRUE(status().locked);
  EXPECT_EQ(status().pending, 0);
  EXPECT_EQ(status().error, "enter the vault password");

  wake_sync_worker(*engine, false);  // the user entered the password
  EXPECT_EQ(nth_wait(4), 1800);
  EXPECT_EQ(status().state, "idle");
  EXPECT_EQ(push_fulls(), (std::vector<bool>{false, false, true}));  // after a failure: full

  // `true` asks for a full push, although the cycle before this one was good.
  wake_sync_worker(*engine, true);
  EXPECT_EQ(nth_wait(5), 1800);
  clock->advance(1800 * 1000);  // the period: full again
  EXPECT_EQ(nth_wait(6), 1800);
  // Six cycles give five entries: two plain ones, none for the locked cycle, then full ones after
  // the failure, on request and after the period.
  EXPECT_EQ(push_fulls(), (std::vector<bool>{false, false, true, true, true}));
}

TEST_F(SyncWorker, AVaultFolderWithoutVaultJsonIsAnError) {
  // Without this file the folder does not count as a vault, for example when a disk is not
  // mounted. The cycle has to end before the push, which could otherwise take missing files for
  // deleted ones.
  fs::remove(f.vault() / "vault.json");
  start_worker();
  // An ordinary first failure, so the worker looks again after 2 seconds.
  EXPECT_EQ(nth_wait(1), 2);
  EXPECT_EQ(status().state, "error");
  EXPECT_EQ(status().error, f.vault().string() + " is not reachable (no vault.json)");
  EXPECT_TRUE(push_fulls().empty());
}

TEST_F(SyncWorker, TheCountersLineOnlyWhenSomethingMoved) {
  engine->steps.pull = [](SyncEngine& e) -> StepResult {
    std::lock_guard lock(e.counters_mutex);
    e.counters.matched = 3;  // matched alone is not worth a line
    return {};
  };
  start_worker();
  nth_wait(1);
  // The step is replaced only once the worker waits. Assigning it during a cycle would race with
  // the call.
  engine->steps.pull = [](SyncEngine& e) -> StepResult {
    std::lock_guard lock(e.counters_mutex);
    e.counters.deleted_remote = 1;
    return {};
  };
  wake_sync_worker(*engine, false);
  nth_wait(2);
  std::lock_guard lock(script_mutex);
  std::vector<std::string> counters;
  for (const auto& l : diag_lines) {
    // The counters line is the one whose prefix is followed directly by a JSON object.
    if (l.starts_with("[sync] {")) counters.push_back(l);
  }
  ASSERT_EQ(counters.size(), 1u);
  // The first cycle left `matched` at 3 and the second did not touch it, so 0 shows that the
  // counters start afresh.
  EXPECT_NE(counters[0].find(R"("matched":0,)"), std::string::npos) << "counters reset per cycle";
  EXPECT_NE(counters[0].find(R"("deletedRemote":1,)"), std::string::npos);
}

TEST_F(SyncWorker, TheModesPassFetchesMissingFullModeNotesInBatches) {
  std::vector<std::vector<std::string>> batches;
  engine->steps.download_notes = [&](SyncEngine&, const std::vector<std::string>& ids) -> StepResult {
    // No lock is taken: the test reads the list only after nth_wait has shown that the cycle is
    // over.
    batches.push_back(ids);
    return {};
  };
  {
    std::lock_guard lock(engine->db_mutex);
    // Only "cat" gets a mode. The notebook "nb" has no row in this table, and its notes are
    // treated as full mode.
    ASSERT_TRUE(engine->db.exec("INSERT INTO nb_mode(notebook, mode) VALUES('cat', 'catalog')"));
    // Three-digit numbers make the ids sort as text in the same order as by number, so the second
    // batch is predictable. The 205 notes split into 200 and 5.
    for (int i = 0; i < 205; ++i)
      ASSERT_TRUE(engine->db.exec(fmt::format("INSERT INTO catalog(id, notebook) VALUES('note-{:03}', 'nb')", i)));
    // None of these four may turn up in a batch: one belongs to a catalog-mode notebook, one has
    // an id of a different form, one gets a known file below, and one is written to the vault and
    // has no notebook.
    for (const char* sql : {"INSERT INTO catalog(id, notebook) VALUES('in-catalog', 'cat')",
                            "INSERT INTO catalog(id, notebook) VALUES('Bad_Id', 'nb')",
                            "INSERT INTO catalog(id, notebook) VALUES('known-1', 'nb')",
                            "INSERT INTO catalog(id, notebook) VALUES('here-1', NULL)"})
      ASSERT_TRUE(engine->db.exec(sql));
    ASSERT_TRUE(known_put(engine->db, "notes/kn/known-1/note.json", std::string(64, 'a'), 1, 1, std::nullopt));
  }
  f.write_note("here-1", Json{{"id", "here-1"}, {"title", "here"}});
  {
    std::lock_guard lock(engine->wake_mutex);
    // The wish is set directly, before the worker starts, so the first cycle finds it. That pass
    // uses it up, as the second cycle shows.
    engine->modes_requested = true;
  }
  start_worker();
  nth_wait(1);
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[0].size(), 200u);
  EXPECT_EQ(batches[1], (std::vector<std::string>{"note-200", "note-201", "note-202", "note-203", "note-204"}));

  wake_sync_worker(*engine, false);  // no modes wish: no pass
  nth_wait(2);
  EXPECT_EQ(batches.size(), 2u);
}

TEST_F(SyncWorker, ALoopbackServerGetsWhatItLostSentAgain) {
  std::vector<std::string> sent;
  engine->steps.upload_file = [&](SyncEngine&, const std::string& local, const std::string& remote,
                                  const std::optional<std::string>& base) -> StepResult {
    // Records the local path, the remote path and the base digest, with "-" standing for no base.
    sent.push_back(local + " " + remote + " " + base.value_or("-"));
    // One refusal in the middle of the pass shows that it neither ends the cycle nor puts the
    // worker into an error state.
    if (remote == "tags/t2.json") return std::unexpected(SyncError::http(422, "no"));
    return {};
  };
  f.write_record("tags", "t1", Json{{"id", "t1"}});
  f.write_record("tags", "t2", Json{{"id", "t2"}});
  // The server has held content for t1, so its upload carries the digest of "{}" as base. t2 was
  // never stored there and is sent without one.
  server->seed_file(testing::kEngineToken, "tags/t1.json", "{}");
  server->lose_path(testing::kEngineToken, "tags/t1.json");
  server->lose_path(testing::kEngineToken, "tags/t2.json");
  // This path has no file in the vault, so there is nothing to send again.
  server->lose_path(testing::kEngineToken, "tags/absent.json");
  // This path leads out of the vault folder. No upload may be asked for it, or a server could name
  // files outside the vault.
  server->lose_path(testing::kEngineToken, "../escape.json");
  start_worker();
  nth_wait(1);
  EXPECT_EQ(status().state, "idle");  // a refused upload is only logged
  EXPECT_EQ(sent, (std::vector<std::string>{"tags/t1.json tags/t1.json " + sha256_hex("{}"),
                                            "tags/t2.json tags/t2.json -"}));
  std::lock_guard lock(script_mutex);
  EXPECT_NE(std::find(diag_lines.begin(), diag_lines.end(), "[sync] tags/t2.json: no"), diag_lines.end());
  EXPECT_NE(std::find(diag_lines.begin(), diag_lines.end(), "[sync] tags/t1.json: missing in the cloud, sending it again"),
            diag_lines.end());
}

TEST_F(SyncWorker, StopEndsBothThreads) {
  start_worker();
  threads.emplace_back([e = engine] { wait_for_server_changes(e); });
  // Stopping only after the wait has begun tests that a sleeping worker is woken, not merely one
  // that sees the flag before its first cycle.
  nth_wait(1);
  stop_sync(*engine);
  // Each join returns only when its loop has ended, so a thread that missed the stop would hang
  // the test here.
  for (auto& t : threads) t.join();
  // A thread can be joined only once, so the joined ones are taken off the list.
  threads.clear();
}

// ---- The long poll ----

class SyncLongPoll : public ::testing::Test, public EngineFixture {
 protected:
  void SetUp() override {
    start_server(100);
    create(server->base_url());
    clock = std::make_shared<ManualSyncClock>();
    engine->clock = clock;
  }
  // A poller still asleep on the hand-moved clock sees the stop at its next step.
  void TearDown() override {
    stop_sync(*engine);
    // An hour is longer than any sleep these tests start. The stop has to come first, so that a
    // poller released by the clock finds it and does not ask again.
    clock->advance(3'600'000);
  }
  std::vector<std::string> wait_queries() {
    std::vector<std::string> out;
    for (const auto& e : server->request_log()) {
      if (e.path == "/v1/wait") out.push_back(e.query);
    }
    return out;
  }
  // No worker runs in these tests, so nothing clears the flag once the poller has set it.
  bool woken() {
    std::lock_guard lock(engine->wake_mutex);
    return engine->woken;
  }
  void start_poll() {
    threads.emplace_back([this, e = engine] {
      wait_for_server_changes(e);
      // Set only after the poll function has returned. It is atomic because the test reads it from
      // its own thread.
      poll_ended = true;
    });
  }
  // Moves the clock one step of the poller's sleeps at a time, each once the poller sleeps on it,
  // until `span_ms` have passed; then waits for the poller's next look (a sleep begun, or its end).
  void step_clock(int64_t span_ms) {
    for (int64_t passed = 0; passed < span_ms; passed += 250) {
      // The count is read before the clock moves; read afterwards, it could already include the
      // sleep that the loop is about to wait for.
      const int64_t sleeps = clock->sleeps_begun();
      clock->advance(250);
      ASSERT_TRUE(eventually([&] { return clock->sleeps_begun() > sleeps || poll_ended; }));
    }
  }

  std::shared_ptr<ManualSyncClock> clock;
  std::atomic<bool> poll_ended{false};
};

TEST_F(SyncLongPoll, TheQueryCarriesTheEpochOnlyWhenOneIsStored) {
  // The cursor becomes `since` in the query.
  engine->cursor = 5;
  start_poll();
  ASSERT_TRUE(eventually([&] { return !wait_queries().empty(); }));
  EXPECT_EQ(wait_queries()[0], "since=5&timeout=55");
  {
    std::lock_guard lock(engine->db_mutex);
    // "0" is a stored epoch like any other: it must be sent, not taken for a missing one.
    ASSERT_TRUE(sync_kv_set(engine->db, "epoch", "0"));
  }
  ASSERT_TRUE(eventually([&] { return wait_queries().back() == "since=5&timeout=55&epoch=0"; }));
  EXPECT_FALSE(woken());
}

TEST_F(SyncLongPoll, OnlyAChangedTrueObjectWakesTheWorker) {
  // Near misses of the expected answer: the value false, the right object inside an array, an
  // object without the key, a bare string, and text in place of true.
  for (const char* body : {R"({"changed":false})", R"([{"changed":true}])", R"({"other":true})", R"("changed")",
                           R"({"changed":"yes"})"}) {
    testing::FaultSpec fault;
    fault.method = "GET";
    fault.path = "/v1/wait";
    fault.status = 200;
    fault.body = body;
    server->add_fault(fault);
  }
  start_poll();
  // The poller asks again only after it has dealt with the last answer, so the seventh request
  // means that the five scripted ones are behind it.
  ASSERT_TRUE(eventually([&] { return wait_queries().size() >= 7; }));
  EXPECT_FALSE(woken());

  server->seed_file(testing::kEngineToken, "tags/x.json", "{}");
  ASSERT_TRUE(eventually([&] { return woken(); }));
  // Until the worker moves the cursor, no further long poll is sent: the poller looks at the
  // cursor at every step of its clock and sleeps again.
  ASSERT_TRUE(eventually([&] { return clock->sleeps_begun() == 1; }));
  const size_t asked = wait_queries().size();
  ASSERT_NO_FATAL_FAILURE(step_clock(1000));
  // One sleep had begun before, and 1000 ms are four steps of 250, which makes five.
  EXPECT_EQ(clock->sleeps_begun(), 5);
  EXPECT_EQ(wait_queries().size(), asked);
  // Plays the worker's part: once the cursor has moved, the poller asks again at its next step,
  // now with `since=1`.
  engine->cursor = 1;
  clock->advance(250);
  ASSERT_TRUE(eventually([&] { return wait_queries().size() > asked; }));
  EXPECT_EQ(wait_queries().back(), "since=1&timeout=55");
}

TEST_F(SyncLongPoll, AFailureBacksOffAndStopEndsTheSleep) {
  testing::FaultSpec fault;
  fault.method = "GET";
  fault.path = "/v1/wait";
  // The request is dropped without an answer, so the poller sees a failed connection, not a bad
  // reply.
  fault.kind = testing::FaultSpec::Kind::Drop;
  server->add_fault(fault);
  start_poll();
  ASSERT_TRUE(eventually([&] { return wait_queries().size() == 1; }));
  // Sleeping its two seconds: nothing is asked in the first of them.
  ASSERT_TRUE(eventually([&] { return clock->sleeps_begun() == 1; }));
  ASSERT_NO_FATAL_FAILURE(step_clock(1000));
  // The two-second pause is slept in steps of 250 ms. After 1000 ms the fifth sleep has begun and
  // no new request has gone out.
  EXPECT_EQ(clock->sleeps_begun(), 5);
  EXPECT_EQ(wait_queries().size(), 1u);
  // A stop ends the sleep at its next step, a second before its end.
  stop_sync(*engine);
  clock->advance(250);
  ASSERT_TRUE(eventually([&] { return poll_ended.load(); }));
  // The stopped poller left without sending one more request.
  EXPECT_EQ(wait_queries().size(), 1u);
}

}  // namespace
}  // namespace orvik
