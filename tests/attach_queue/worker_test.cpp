// The queue's worker on a fixture vault with stub children and a clock the test moves: when it
// starts, in which order it takes attachments, what it records and when it ends.
#include "attach_queue/worker.hpp"

#include <gtest/gtest.h>

#include "attach_queue/queue_support.hpp"
#include "index/attach_rows.hpp"
#include "index/index_fixture.hpp"
#include "index/reindex.hpp"
#include "support/extract_stubs.hpp"
#include "util/digest.hpp"

namespace orvik {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::int_of;
using testing::QueueFixture;
using testing::texts_of;

// Each pair becomes one resource, in the order given. `updated` is the fixture's start time, so a
// note's age is measured on the clock the test moves.
Json worker_note_with(const std::string& id, const std::vector<std::pair<std::string, std::string>>& attachments) {
  Json resources = Json::array();
  for (const auto& [sha, mime] : attachments) resources.push_back({{"sha256", sha}, {"mime", mime}});
  return Json{{"id", id}, {"title", "note " + id}, {"updated", QueueFixture::kStartMs}, {"resources", resources}};
}

class AttachWorker : public ::testing::Test {
 protected:
  // The stubs print bytes of the blob itself, so the words put into a blob are the words a search
  // should find. The PDF child reads `$2` because its first argument is `--pdf-text`.
  AttachWorker() {
    stubs.vault = fx.f.vault();
    stubs.write_pdf_child("cat \"$2\"");
    stubs.write_ocr("head -c 40 \"$1\"");
    pdf = stubs.put_blob_bytes("The lighthouse keeper wrote a quarterly report");
    // The sentence is 24 bytes, so the stub's `head -c 40` returns all of it plus 16 blanks. The
    // padding brings the picture to 40,024 bytes, above the 30,720 that the flow tests also demand
    // of theirs.
    image = stubs.put_blob_bytes("Seagulls counted at dawn" + std::string(40000, ' '));
  }

  // Takes no writer lock itself; the tests call it before fx.open_vault(). A failed ASSERT here
  // leaves only this helper, and the test goes on.
  void write_and_index(const std::string& id, const std::vector<std::pair<std::string, std::string>>& attachments) {
    fx.f.write_note(id, worker_note_with(id, attachments));
    ASSERT_TRUE(reindex_notes(fx.f.db(), fx.f.vault(), {id}));
  }

  // The `ocr:` prefix limits the match to that column, so a word in a title does not count. The
  // word is pasted into the SQL, so pass plain words without quotes. The writer lock keeps the
  // read apart from writes made under the same lock.
  int64_t found(const std::string& word) {
    auto lock = fx.f.session->lock_writer_for_testing();
    return int_of(fx.f.db(), "SELECT count(*) FROM notes_fts WHERE notes_fts MATCH 'ocr:" + word + "'");
  }
  int64_t count(const std::string& sql) {
    auto lock = fx.f.session->lock_writer_for_testing();
    return int_of(fx.f.db(), sql);
  }
  // For conditions that may need the clock to go on; eventually() serves where it already stands
  // far enough.
  bool moving(const std::function<bool()>& done) { return fx.moving(done); }
  // Searches all the events and not just the last, because an event with `changed` false may
  // already have followed.
  bool changed_event() {
    for (const auto& e : fx.events())
      if (e["changed"] == true) return true;
    return false;
  }

  QueueFixture fx;
  testing::StubPrograms stubs;
  std::string pdf, image;
};

TEST_F(AttachWorker, WaitsForFiveQuietSecondsThenTakesPdfsFirst) {
  write_and_index("note-pic", {{image, "image/png"}});
  write_and_index("note-doc", {{pdf, "application/pdf"}});
  fx.open_vault();
  // The picture is submitted first, so a PDF-first result cannot come from the order of
  // submission.
  submit_to_attach_queue(*fx.queue, {{"note-pic", image, false}, {"note-doc", pdf, true}}, true);
  ASSERT_TRUE(eventually([&] { return count("SELECT count(*) FROM attach_pending") == 2; }));

  ASSERT_TRUE(fx.advance(4s));
  // Without this wait the empty call list could just mean that the worker had not looked at the
  // clock yet.
  ASSERT_TRUE(fx.worker_waits());
  EXPECT_TRUE(stubs.calls().empty());
  ASSERT_TRUE(fx.advance(1s));
  ASSERT_TRUE(moving([&] { return stubs.calls().size() == 1; }));
  EXPECT_TRUE(stubs.calls()[0].starts_with("pdf --pdf-text ")) << stubs.calls()[0];
  ASSERT_TRUE(eventually([&] { return found("lighthouse") == 1 && changed_event(); }));

  ASSERT_TRUE(moving([&] { return found("seagulls") == 1; }));  // after the pause that follows a run
  // Index 1 exists by now: the picture's text can only be found after the second call.
  EXPECT_TRUE(stubs.calls()[1].starts_with("ocr ")) << stubs.calls()[1];
  ASSERT_TRUE(eventually([&] { return count("SELECT count(*) FROM attach_pending") == 0; }));
  // The pending row goes before the worker lets go of the entry and says so.
  ASSERT_TRUE(eventually([&] {
    return attach_queue_left(*fx.queue) == 0 && fx.events().back() == Json{{"left", 0}, {"changed", false}};
  }));
}

TEST_F(AttachWorker, ABurstOfSubmissionsIsTakenThirtySecondsAfterItsFirst) {
  write_and_index("note-doc", {{pdf, "application/pdf"}});
  fx.open_vault();
  // Fifteen submissions, at 0, 2, … 28 s, never leave five quiet seconds. The last advance reaches
  // 30 s, where the run is due, so the check for no calls stops at 28 s.
  for (int second = 0; second < 30; second += 2) {
    submit_to_attach_queue(*fx.queue, {{"note-doc", pdf, true}}, false);
    ASSERT_TRUE(fx.advance(2s));
    if (second < 28) {
      ASSERT_TRUE(fx.worker_waits());
      EXPECT_TRUE(stubs.calls().empty()) << "at " << second + 2 << " s";
    }
  }
  ASSERT_TRUE(eventually([&] { return stubs.calls().size() == 1; }));
}

TEST_F(AttachWorker, ThreeTransientFailuresLeaveARetryRowAndNoFourthRun) {
  // A run that fails ends as a timed-out one does (Extractors.ChildrenThatCannotStartOrNeverEnd...
  // shows the time limit's outcome); unlike a real limit, it always logs its call first.
  stubs.write_ocr("exit 1");
  write_and_index("note-pic", {{image, "image/png"}});
  fx.open_vault();
  submit_to_attach_queue(*fx.queue, {{"note-pic", image, false}}, true);
  ASSERT_TRUE(moving([&] { return count("SELECT count(*) FROM blob_text WHERE kind='retry'") == 1; }));
  // The row on disk goes before the entry in memory, so the two are awaited in that order.
  ASSERT_TRUE(moving([&] { return count("SELECT count(*) FROM attach_pending") == 0; }));
  ASSERT_TRUE(moving([&] { return attach_queue_left(*fx.queue) == 0; }));
  // More turns of the worker pass without a fourth run.
  for (int turn = 0; turn < 3; ++turn) ASSERT_TRUE(fx.advance(60s));
  // Once the worker is waiting again, a fourth run started in those 180 s would already be in the
  // log.
  ASSERT_TRUE(fx.worker_waits());
  EXPECT_EQ(stubs.calls().size(), 3u);
}

TEST_F(AttachWorker, DropsAnEntryWhoseNotesNoLongerWantIt) {
  write_and_index("note-doc", {{pdf, "application/pdf"}});
  fx.open_vault();
  // Two reasons to drop: `note-doc` is edited below, and `note-gone` was never written at all.
  submit_to_attach_queue(*fx.queue, {{"note-doc", pdf, true}, {"note-gone", image, false}}, true);
  ASSERT_TRUE(eventually([&] { return count("SELECT count(*) FROM attach_pending") == 2; }));
  // No reindex follows, so the index still holds the note as it was with the PDF; the drop has to
  // come from the note's present content.
  fx.f.write_note("note-doc", worker_note_with("note-doc", {}));  // edited: the PDF is no longer in it
  ASSERT_TRUE(moving([&] { return count("SELECT count(*) FROM attach_pending") == 0; }));
  ASSERT_TRUE(moving([&] { return attach_queue_left(*fx.queue) == 0; }));
  EXPECT_TRUE(stubs.calls().empty());
  // A dropped entry leaves no result row, not even a retry one.
  EXPECT_EQ(count("SELECT count(*) FROM blob_text"), 0);
}

TEST_F(AttachWorker, ASettledAttachmentIsNotExtractedAgainButItsNotesAreReindexed) {
  write_and_index("note-doc", {{pdf, "application/pdf"}});
  {
    // The braces release the writer lock before found() takes it again.
    auto lock = fx.f.session->lock_writer_for_testing();
    ASSERT_TRUE(put_blob_text(fx.f.db(), pdf, "pdf", "a lighthouse seen from the ferry"));
  }
  // The text was stored after the note was indexed, so the search does not know it yet. The blob
  // itself also contains "lighthouse"; only the empty call list at the end shows that the stored
  // text was used.
  EXPECT_EQ(found("lighthouse"), 0);
  fx.open_vault();
  submit_to_attach_queue(*fx.queue, {{"note-doc", pdf, true}}, true);
  ASSERT_TRUE(fx.advance(5s));
  ASSERT_TRUE(moving([&] { return changed_event(); }));
  EXPECT_EQ(found("lighthouse"), 1);
  EXPECT_TRUE(stubs.calls().empty());
}

TEST_F(AttachWorker, AMissingFileWaitsADayAndIsTakenWhenItArrives) {
  const std::string late_bytes = "A late report about the lighthouse, copied in by sync";
  // The name is computed before the file exists, so the entry can be queued ahead of its bytes.
  const std::string late = sha256_hex(late_bytes);
  const std::string never(64, 'e');
  write_and_index("note-doc", {{late, "application/pdf"}, {never, "application/pdf"}});
  fx.open_vault();
  submit_to_attach_queue(*fx.queue, {{"note-doc", late, true}, {"note-doc", never, true}}, true);
  ASSERT_TRUE(fx.advance(5s));
  ASSERT_TRUE(moving([&] {
    // `waiting` and `in_progress` are shared with the worker and read under the queue's mutex. The
    // lock ends with each poll, which lets the worker go on between polls.
    std::lock_guard lock(fx.queue->mutex);
    return fx.queue->waiting.size() == 2 && !fx.queue->in_progress;
  }));
  EXPECT_EQ(attach_queue_left(*fx.queue), 0u);  // waiting entries do not count

  // The file arrives: the entry is back in line at the worker's next look and waits the usual
  // quiet period.
  testing::write_bytes(stubs.blob_path(late), late_bytes);
  ASSERT_TRUE(fx.advance(60s));
  ASSERT_TRUE(fx.worker_waits());
  // Only the file that arrived counts again; the other entry is still waiting.
  EXPECT_EQ(attach_queue_left(*fx.queue), 1u);
  EXPECT_TRUE(stubs.calls().empty());
  ASSERT_TRUE(fx.advance(5s));
  ASSERT_TRUE(moving([&] { return found("lighthouse") == 1; }));

  // A day later the entry whose file never came is given up, without a call of its own.
  ASSERT_TRUE(fx.advance(86400s));
  ASSERT_TRUE(moving([&] {
    std::lock_guard lock(fx.queue->mutex);
    return fx.queue->waiting.empty();
  }));
  EXPECT_EQ(stubs.calls().size(), 1u);
}

TEST_F(AttachWorker, EndsOnceTheVaultIsClosedWithoutExtractingMore) {
  const std::string go = (stubs.dir / "go").string();
  // The child loops until the `go` file exists, which holds the extraction open while the vault is
  // closed. The stub logs its call before the loop, so the test can see that it has started.
  stubs.write_pdf_child("while [ ! -f '" + go + "' ]; do sleep 0.01; done; cat \"$2\"");
  write_and_index("note-doc", {{pdf, "application/pdf"}, {image, "image/png"}});
  fx.open_vault();
  submit_to_attach_queue(*fx.queue, {{"note-doc", pdf, true}, {"note-doc", image, false}}, true);
  ASSERT_TRUE(fx.advance(5s));
  ASSERT_TRUE(eventually([&] { return stubs.calls().size() == 1; }));

  // Closed during the extraction: that one is still recorded, then the worker ends.
  fx.close_vault();
  testing::write_bytes(go, "");
  ASSERT_TRUE(eventually([&] { return found("lighthouse") == 1; }));
  ASSERT_TRUE(moving([&] {
    std::lock_guard lock(fx.queue->mutex);
    return !fx.queue->worker_running;
  }));
  EXPECT_EQ(stubs.calls().size(), 1u);
  // The picture stays on disk for the next opening.
  EXPECT_EQ(count("SELECT count(*) FROM attach_pending WHERE sha='" + image + "'"), 1);
}

TEST_F(AttachWorker, EndsWhileWaitingOnceTheVaultIsClosed) {
  write_and_index("note-doc", {{pdf, "application/pdf"}});
  fx.open_vault();
  submit_to_attach_queue(*fx.queue, {{"note-doc", pdf, true}}, true);
  // Closed before the clock has moved, so the worker is still in its quiet period and has to end
  // without taking the entry.
  fx.close_vault();
  ASSERT_TRUE(moving([&] {
    std::lock_guard lock(fx.queue->mutex);
    return !fx.queue->worker_running;
  }));
  EXPECT_TRUE(stubs.calls().empty());
}

}  // namespace
}  // namespace orvik
