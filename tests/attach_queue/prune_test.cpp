// The prune pass and thread, and the catch-up, on a fixture vault.
#include "attach_queue/prune.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/sync_hooks.hpp"
#include "attach_queue/queue_support.hpp"
#include "index/attach_rows.hpp"
#include "index/index_fixture.hpp"
#include "index/reindex.hpp"

namespace orvik {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::exec_ok;
using testing::int_of;
using testing::QueueFixture;
using testing::texts_of;

constexpr int64_t kNow = QueueFixture::kStartMs;

std::string sha(char c) { return std::string(64, c); }

Json note_with(const std::string& id, const std::vector<std::string>& pdfs, int64_t updated = kNow) {
  Json resources = Json::array();
  for (const auto& s : pdfs) resources.push_back({{"sha256", s}, {"mime", "application/pdf"}});
  return Json{{"id", id}, {"title", id}, {"updated", updated}, {"resources", resources}};
}

class AttachPrune : public ::testing::Test {
 protected:
  void note(const std::string& id, const std::vector<std::string>& pdfs, bool locked = false) {
    Json n = note_with(id, pdfs);
    if (locked) n["locked"] = Json{{"v", 1}};
    fx.f.write_note(id, n);
    ASSERT_TRUE(reindex_notes(fx.f.db(), fx.f.vault(), {id}));
  }
  void text_row(const std::string& name, int64_t at) {
    exec_ok(fx.f.db(), "INSERT OR REPLACE INTO blob_text(sha, kind, chars, text, at) VALUES('" + name +
                           "', 'pdf', 4, 'text', " + std::to_string(at) + ")");
  }
  std::vector<std::string> texts(const std::string& sql) { return texts_of(fx.f.db(), sql); }
  std::optional<std::string> meta(const std::string& key) { return attach_meta_get(fx.f.db(), key); }

  QueueFixture fx;
};

TEST_F(AttachPrune, NothingToDoWhenTheTableIsEmptyAndTheFillDone) {
  ASSERT_TRUE(attach_meta_put(fx.f.db(), "note_blobs_ready", "1"));
  note("note-a", {sha('a')});
  exec_ok(fx.f.db(), "DELETE FROM note_blobs");
  std::optional<std::string> stamp;
  auto outcome = fill_note_blobs_and_prune(*fx.f.session, true, stamp, kNow);
  EXPECT_EQ(outcome.kind, PruneOutcome::Kind::Done);
  EXPECT_EQ(int_of(fx.f.db(), "SELECT count(*) FROM note_blobs"), 0);  // no fill
  EXPECT_FALSE(meta("prune_pending"));
}

TEST_F(AttachPrune, FillsNoteBlobsAndDeletesTextOnlyALockedNoteRefersTo) {
  note("note-open", {sha('a')});
  note("note-sealed", {sha('b')}, /*locked=*/true);
  exec_ok(fx.f.db(), "DELETE FROM note_blobs; DELETE FROM attach_meta");
  text_row(sha('a'), kNow - 10);
  text_row(sha('b'), kNow - 10);
  text_row(sha('c'), kNow - 10);  // nobody's

  std::optional<std::string> stamp;
  auto outcome = fill_note_blobs_and_prune(*fx.f.session, true, stamp, kNow);
  EXPECT_EQ(outcome.kind, PruneOutcome::Kind::Done);
  EXPECT_EQ(outcome.deleted, 2u);
  EXPECT_EQ(texts("SELECT sha FROM blob_text"), std::vector<std::string>{sha('a')});
  EXPECT_EQ(texts("SELECT note_id || ' ' || sha FROM note_blobs"), std::vector<std::string>{"note-open " + sha('a')});
  EXPECT_EQ(meta("note_blobs_ready"), "1");
  // The fill recorded a request, and the run answers for it.
  ASSERT_TRUE(stamp);
  EXPECT_EQ(meta("prune_pending"), *stamp);
}

TEST_F(AttachPrune, ARowNewerThanThePassStaysAndKeepsTheRequest) {
  ASSERT_TRUE(attach_meta_put(fx.f.db(), "note_blobs_ready", "1"));
  ASSERT_TRUE(attach_meta_put(fx.f.db(), "prune_pending", "0"));
  text_row(sha('a'), kNow - 1);
  text_row(sha('b'), kNow + 1000);  // written by the worker a second after the pass began
  std::optional<std::string> stamp;
  auto outcome = fill_note_blobs_and_prune(*fx.f.session, true, stamp, kNow);
  EXPECT_EQ(outcome.kind, PruneOutcome::Kind::Incomplete);
  EXPECT_EQ(texts("SELECT sha FROM blob_text"), std::vector<std::string>{sha('b')});
  EXPECT_NE(meta("prune_pending").value_or("0"), "0");
}

TEST_F(AttachPrune, AnUnreadableNoteAbortsAStrictPassAndIsSkippedOtherwise) {
  note("note-a", {sha('a')});
  text_row(sha('b'), kNow - 1);
  testing::write_bytes(fx.f.vault() / "notes" / "no" / "note-a" / "note.json", "{broken");
  std::optional<std::string> stamp;
  EXPECT_EQ(fill_note_blobs_and_prune(*fx.f.session, true, stamp, kNow).kind, PruneOutcome::Kind::Aborted);
  EXPECT_EQ(texts("SELECT sha FROM blob_text").size(), 1u);
  EXPECT_EQ(fill_note_blobs_and_prune(*fx.f.session, false, stamp, kNow).kind, PruneOutcome::Kind::Done);
  EXPECT_TRUE(texts("SELECT sha FROM blob_text").empty());
  EXPECT_FALSE(meta("note_blobs_ready"));  // a pass that skipped notes never fills
}

TEST_F(AttachPrune, ThePrunesAPullAsksForWaitForTheEndOfItsHoldAndRunOnce) {
  ASSERT_TRUE(attach_meta_put(fx.f.db(), "note_blobs_ready", "1"));
  ASSERT_TRUE(attach_meta_put(fx.f.db(), "prune_pending", "0"));
  text_row(sha('c'), kNow - 10);  // nobody's
  const auto hooks = app_sync_integration();
  VaultSession& session = *fx.f.session;
  hooks->hold_index_merges(session, true);
  // Held: the writer's commits leave the log to the hold's own checkpoints.
  EXPECT_EQ(int_of(fx.f.db(), "PRAGMA wal_autocheckpoint"), 0);
  for (int page = 0; page < 3; ++page) hooks->prune_attachment_text(session);
  // Written down, should the pull never end, but not run yet.
  EXPECT_EQ(texts("SELECT sha FROM blob_text"), std::vector<std::string>{sha('c')});
  EXPECT_NE(meta("prune_pending").value_or("0"), "0");

  hooks->hold_index_merges(session, false);
  EXPECT_EQ(int_of(fx.f.db(), "PRAGMA wal_autocheckpoint"), 1000);
  EXPECT_TRUE(texts("SELECT sha FROM blob_text").empty());
  EXPECT_EQ(meta("prune_pending"), "0");

  // Without a hold the pass runs at once.
  text_row(sha('d'), kNow - 10);
  hooks->prune_attachment_text(session);
  EXPECT_TRUE(texts("SELECT sha FROM blob_text").empty());
}

// A pull's release of its hold merges the index at once unless the prune thread will: then only a
// hold that removed nothing from the index leaves it the merge, and the pull returns before it.
TEST_F(AttachPrune, AHoldThatRemovedNothingLeavesItsMergeToThePruneThread) {
  ASSERT_TRUE(attach_meta_put(fx.f.db(), "note_blobs_ready", "1"));
  note("kept", {});
  const auto hooks = app_sync_integration();
  VaultSession& session = *fx.f.session;
  const int64_t before = int_of(fx.f.db(), "SELECT count(*) FROM notes_fts_data");
  struct Case {
    const char* what;
    bool queue;          // the vault's attachment queue runs on the session
    const char* edited;  // a note the hold writes again, else new notes only
    bool left;
  };
  int round = 0;
  for (const Case& c : {Case{"new notes, no queue", false, nullptr, false}, Case{"new notes", true, nullptr, true},
                        Case{"a note written again", true, "kept", false}}) {
    SCOPED_TRACE(c.what);
    if (c.queue) fx.open_vault();
    hooks->hold_index_merges(session, true);
    // One segment of the full-text index for each commit while the hold lasts.
    for (int i = 0; i < 3; ++i) note(fmt::format("new-{}-{}", round, i), {});
    if (c.edited) note(c.edited, {});
    hooks->prune_attachment_text(session);
    const int64_t held = int_of(fx.f.db(), "SELECT count(*) FROM notes_fts_data");
    const bool left = hooks->hold_index_merges(session, false);
    EXPECT_EQ(left, c.left);
    if (!left) {
      EXPECT_LT(int_of(fx.f.db(), "SELECT count(*) FROM notes_fts_data"), held);
    }
    // Either way the index ends merged into one segment, as small as before the hold.
    EXPECT_TRUE(eventually([&] {
      std::lock_guard lock(fx.queue->mutex);
      return !fx.queue->prune_running;
    }));
    EXPECT_EQ(int_of(fx.f.db(), "SELECT count(*) FROM notes_fts_data"), before);
    EXPECT_EQ(texts("SELECT id FROM notes WHERE id LIKE 'new-" + std::to_string(round) + "-%'").size(), 3u);
    fx.close_vault();
    ++round;
  }
}

TEST_F(AttachPrune, TwoRequestsDuringAPassMakeExactlyOneMore) {
  ASSERT_TRUE(attach_meta_put(fx.f.db(), "note_blobs_ready", "1"));
  fx.open_vault();
  {
    // The first pass compacts the index under the writer lock: held, it cannot end before the
    // other two requests arrive.
    auto writer = fx.f.session->lock_writer_for_testing();
    start_prune_thread(*fx.queue);
    start_prune_thread(*fx.queue);
    start_prune_thread(*fx.queue);
  }
  // The first pass is done at once; the second waits for 30 s and no third follows.
  ASSERT_TRUE(eventually([&] { return fx.clock->blocked(testing::kPruneThread); }));
  {
    std::lock_guard lock(fx.queue->mutex);
    EXPECT_TRUE(fx.queue->prune_running);
    EXPECT_FALSE(fx.queue->prune_again);
  }
  fx.clock->advance(30s);
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(fx.queue->mutex);
    return !fx.queue->prune_running;
  }));
}

TEST_F(AttachPrune, AloneItEndsAfterOnePassAndClearsOnlyItsOwnStamp) {
  ASSERT_TRUE(attach_meta_put(fx.f.db(), "note_blobs_ready", "1"));
  ASSERT_TRUE(attach_meta_put(fx.f.db(), "prune_pending", "17.1"));
  fx.open_vault();
  start_prune_thread(*fx.queue);
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(fx.queue->mutex);
    return !fx.queue->prune_running;
  }));
  EXPECT_TRUE(eventually([&] {
    auto lock = fx.f.session->lock_writer_for_testing();
    return meta("prune_pending") == "0";
  }));
}

class AttachCatchUp : public ::testing::Test {
 protected:
  // `count` notes updated one millisecond apart from `from`, each with the PDF `name`.
  void notes(const std::string& prefix, size_t count, int64_t from, const std::string& name) {
    std::vector<std::string> ids;
    for (size_t i = 0; i < count; ++i) {
      char id[32];
      std::snprintf(id, sizeof id, "%s-%05zu", prefix.c_str(), i);
      fx.f.write_note(id, note_with(id, {name}, from + static_cast<int64_t>(i)));
      ids.push_back(id);
    }
    ASSERT_TRUE(reindex_notes(fx.f.db(), fx.f.vault(), ids));
  }
  void since(int64_t value) {
    std::lock_guard lock(fx.queue->mutex);
    fx.queue->catch_up_since = value;
  }
  // The watermark the catch-up left: still waiting in the queue, or stored at once when it handed
  // nothing over.
  std::optional<int64_t> watermark() {
    std::lock_guard lock(fx.queue->mutex);
    EXPECT_TRUE(fx.queue->catch_up_done);
    if (fx.queue->pending_ocr_since) return fx.queue->pending_ocr_since;
    auto stored = attach_meta_get(fx.f.db(), "ocr_since");
    return stored ? std::optional<int64_t>(std::stoll(*stored)) : std::nullopt;
  }
  size_t queued_notes() {
    std::lock_guard lock(fx.queue->mutex);
    size_t n = 0;
    for (const auto& e : fx.queue->ready) n += e.notes.size();
    return n;
  }

  QueueFixture fx;
};

TEST_F(AttachCatchUp, AWholeRangeLeavesTheOpeningTimeAsWatermark) {
  notes("old", 3, kNow - 10'000'000, sha('a'));
  notes("new", 150, kNow - 1000, sha('b'));
  since(kNow - 5'000'000);
  attach_catch_up(fx.f.session, kNow, false, false);
  EXPECT_EQ(watermark(), kNow);
  EXPECT_EQ(queued_notes(), 150u);
  EXPECT_EQ(int_of(fx.f.db(), "SELECT count(*) FROM attach_pending"), 1);
}

TEST_F(AttachCatchUp, MoreThanAPageHandlesTwoThousandRows) {
  ASSERT_TRUE(put_blob_text(fx.f.db(), sha('c'), "pdf", "settled text"));
  notes("n", 2500, kNow - 100'000, sha('c'));
  since(kNow - 200'000);
  attach_catch_up(fx.f.session, kNow, false, false);
  EXPECT_EQ(watermark(), kNow - 100'000 + 1999);
  EXPECT_EQ(queued_notes(), 0u);
}

TEST_F(AttachCatchUp, StopsAtTheTwoHundredthNoteWithWork) {
  ASSERT_TRUE(put_blob_text(fx.f.db(), sha('c'), "pdf", "settled text"));
  notes("a", 450, kNow - 100'000, sha('c'));
  notes("b", 300, kNow - 50'000, sha('d'));
  since(kNow - 200'000);
  attach_catch_up(fx.f.session, kNow, false, false);
  EXPECT_EQ(watermark(), kNow - 50'000 + 199);  // the 650th row
  EXPECT_EQ(queued_notes(), 200u);
}

TEST_F(AttachCatchUp, WithoutABoundItOnlyStartsThePruneItWasAskedFor) {
  fx.open_vault();
  attach_catch_up(fx.f.session, kNow, true, false);
  EXPECT_TRUE(eventually([&] {
    auto lock = fx.f.session->lock_writer_for_testing();
    return attach_meta_get(fx.f.db(), "note_blobs_ready") == "1";
  }));
  std::lock_guard lock(fx.queue->mutex);
  EXPECT_FALSE(fx.queue->catch_up_done);
}

}  // namespace
}  // namespace orvik
