// The attachment queue's state: submission and its limits, the count of what is left, the
// "attach-queue" event, persistence in attach_pending, and the choice of a note's attachments.
#include "attach_queue/queue.hpp"

#include <gtest/gtest.h>

#include "attach_queue/queue_support.hpp"
#include "index/attach_rows.hpp"
#include "index/index_fixture.hpp"
#include "support/extract_stubs.hpp"

namespace orvik {
namespace {

using testing::DiagCapture;
using testing::exec_ok;
using testing::int_of;
using testing::QueueFixture;
using testing::texts_of;

// Builds a 64-character name by left-padding the decimal digits of `n` with 'a': 1999 gives sixty
// 'a' and then "1999". Different numbers give different names, and the digit at the end keeps them
// apart from names made of one repeated letter.
std::string queue_sha(int n) {
  std::string s = std::to_string(n);
  return std::string(64 - s.size(), 'a') + s;
}

using Entries = std::vector<std::pair<std::string, std::vector<std::string>>>;

// The member pointer picks which of the queue's lists to copy. It takes q.mutex itself, so the
// tests call it before they lock the queue for direct reads.
Entries entries_of(AttachQueue& q, std::deque<QueueEntry> AttachQueue::*list) {
  std::lock_guard lock(q.mutex);
  Entries out;
  for (const auto& e : q.*list) out.emplace_back(e.name, e.notes);
  return out;
}

// Fills `ready` (and `waiting`) straight, as earlier submissions would have.
void fill(AttachQueue& q, size_t ready, size_t waiting, size_t overflow = 0) {
  std::lock_guard lock(q.mutex);
  // One counter runs through the three lists and starts at 0 on each call. After fill(q, 1999, 1),
  // `ready` holds names 0 to 1998 and `waiting` holds 1999; the tests rely on this to address a
  // particular entry.
  size_t n = 0;
  for (size_t i = 0; i < ready; ++i) q.ready.push_back({queue_sha(n++), {"r"}, {}, false, 0});
  for (size_t i = 0; i < waiting; ++i) q.waiting.push_back({queue_sha(n++), {"w"}, {}, false, 0});
  for (size_t i = 0; i < overflow; ++i) {
    q.overflow.push_back({queue_sha(n++), {"o"}, {}, false, 0});
    // The index points into the deque itself. Appending to a std::deque leaves references to its
    // elements valid, so earlier pointers survive later rounds of this loop.
    q.overflow_by_name[q.overflow.back().name] = &q.overflow.back();
  }
}

class AttachQueueState : public ::testing::Test {
 protected:
  QueueFixture fx;
  // Bound through `fx`, so it must stay declared after it: members are initialised in declaration
  // order.
  AttachQueue& q = *fx.queue;
};

TEST_F(AttachQueueState, OneEntryPerAttachmentListingEachNoteOnce) {
  const std::string a(64, 'a'), b(64, 'b');
  submit_to_attach_queue(q, {{"n1", a, false}, {"n2", a, false}, {"n1", a, false}, {"n1", b, true}}, true);
  EXPECT_EQ(entries_of(q, &AttachQueue::ready), (Entries{{a, {"n1", "n2"}}, {b, {"n1"}}}));
  std::lock_guard lock(q.mutex);
  // The repeated n1 item for `a` adds no second note to the entry, yet all four submitted items
  // are kept for the next save.
  EXPECT_EQ(q.unsaved.size(), 4u);
  EXPECT_TRUE(q.ready[1].pdf);
  EXPECT_TRUE(q.first_submit && q.last_submit);
  EXPECT_FALSE(q.worker_running);  // no open vault: no worker
}

TEST_F(AttachQueueState, BeyondTwoThousandEntriesGoToOverflowThenAreDropped) {
  // 1999 ready and 1 waiting reach the limit of 2000 together. A new name then goes to overflow,
  // while names 0 and 1999, already listed, still take another note where they are.
  fill(q, 1999, 1);
  const std::string fresh(64, 'f');
  submit_to_attach_queue(q, {{"n1", fresh, false}, {"n2", queue_sha(0), false}, {"n3", queue_sha(1999), false}}, false);
  EXPECT_EQ(entries_of(q, &AttachQueue::overflow), (Entries{{fresh, {"n1"}}}));
  EXPECT_EQ(entries_of(q, &AttachQueue::ready)[0], (std::pair<std::string, std::vector<std::string>>{queue_sha(0), {"r", "n2"}}));
  EXPECT_EQ(entries_of(q, &AttachQueue::waiting)[0].second, (std::vector<std::string>{"w", "n3"}));
  submit_to_attach_queue(q, {{"n4", fresh, false}}, false);
  EXPECT_EQ(entries_of(q, &AttachQueue::overflow), (Entries{{fresh, {"n1", "n4"}}}));
  {
    std::lock_guard lock(q.mutex);
    EXPECT_TRUE(q.unsaved.empty());  // the opener's items are on disk already
  }

  // A full overflow takes neither a new attachment nor a further note for one it holds.
  QueueFixture full;
  // The 2000 ready entries use names 0 to 1999, so the first overflow entry is name 2000, the one
  // n2 asks for below.
  fill(*full.queue, 2000, 0, kQueueOverflowLimit);
  submit_to_attach_queue(*full.queue, {{"n1", fresh, false}, {"n2", queue_sha(2000), false}}, false);
  // Declared after `full`, so the lock is released before that fixture's destructor takes the same
  // mutex.
  std::lock_guard lock(full.queue->mutex);
  EXPECT_EQ(full.queue->overflow.size(), kQueueOverflowLimit);
  EXPECT_EQ(full.queue->overflow.front().notes, std::vector<std::string>{"o"});
  EXPECT_EQ(full.queue->overflow_by_name.count(fresh), 0u);
}

TEST_F(AttachQueueState, LeftCountsReadyOverflowAndTheExtractionButNotWaiting) {
  fill(q, 2, 5);
  {
    std::lock_guard lock(q.mutex);
    q.in_progress = queue_sha(99);
  }
  // 2 ready plus the one in progress make 3; the 5 waiting are left out. The 4 overflow entries
  // added next bring it to 7.
  EXPECT_EQ(attach_queue_left(q), 3u);
  fill(q, 0, 0, 4);
  EXPECT_EQ(attach_queue_left(q), 7u);
}

TEST_F(AttachQueueState, EventsGoOutWhenTheCountMovesOrTextChanged) {
  emit_attach_queue(q, false);  // 0 after start: nothing
  submit_to_attach_queue(q, {{"n1", queue_sha(1), false}}, false);
  submit_to_attach_queue(q, {{"n2", queue_sha(1), false}}, false);  // still 1: nothing
  emit_attach_queue(q, true);
  submit_to_attach_queue(q, {{"n1", queue_sha(2), false}}, false);
  // Comparing the whole list also proves the two silent calls sent nothing. Submissions send their
  // own event when the count moves, and a text change is sent even though the count is still 1.
  EXPECT_EQ(fx.events(), (std::vector<Json>{{{"left", 1}, {"changed", false}},
                                            {{"left", 1}, {"changed", true}},
                                            {{"left", 2}, {"changed", false}}}));
}

TEST_F(AttachQueueState, AFailedSaveKeepsItemsForTheNextOneAndRowsKeepTheirFirstTime) {
  SqliteConnection& db = fx.f.db();
  const std::string a(64, 'a'), b(64, 'b');
  // A row from an earlier save, with pdf 0 and time 5. The later item for the same attachment says
  // pdf is true, but the merged row keeps both old values and gains just the note.
  exec_ok(db, "INSERT INTO attach_pending(sha, pdf, notes, at) VALUES('" + a + "', 0, '[\"n0\"]', 5)");
  submit_to_attach_queue(q, {{"n1", a, true}, {"n2", b, true}, {"n1", b, true}}, true);

  // With the table renamed away the save fails inside SQLite. It reports one diagnostic line
  // instead of throwing, and the items stay in `unsaved`.
  exec_ok(db, "ALTER TABLE attach_pending RENAME TO attach_pending_away");
  {
    DiagCapture diag;
    save_attach_pending(q, db);
    ASSERT_EQ(diag.lines().size(), 1u);
    EXPECT_EQ(diag.lines()[0], "[attach] очередь на диске: attach_pending: no such table: attach_pending");
  }
  exec_ok(db, "ALTER TABLE attach_pending_away RENAME TO attach_pending");
  submit_to_attach_queue(q, {{"n3", b, true}}, true);
  save_attach_pending(q, db);
  save_attach_pending(q, db);  // nothing left: writes nothing

  // `b` gathers notes from before and after the failed save, in order of submission. Its time is
  // the fixture's start time because nothing moves the manual clock here.
  EXPECT_EQ(texts_of(db, "SELECT sha || ' ' || pdf || ' ' || notes || ' ' || at FROM attach_pending ORDER BY sha"),
            (std::vector<std::string>{a + " 0 [\"n0\",\"n1\"] 5",
                                      b + " 1 [\"n2\",\"n1\",\"n3\"] " + std::to_string(QueueFixture::kStartMs)}));
  std::lock_guard lock(q.mutex);
  EXPECT_TRUE(q.unsaved.empty());
}

class AttachQueueChoice : public ::testing::Test {
 protected:
  AttachQueueChoice() { stubs.vault = fx.f.vault(); }

  // Collects what would be offered for a note without submitting it to the queue. `force` lifts
  // the `since` bound, but not the exclusion of locked or deleted notes.
  std::vector<AttachItem> choose(const NoteIndexFields& note, int64_t since, bool force) {
    std::vector<AttachItem> out;
    enqueue_note_attachments(fx.f.db(), fx.f.vault(), note, since, force, out);
    return out;
  }

  QueueFixture fx;
  testing::StubPrograms stubs;
};

TEST_F(AttachQueueChoice, OffersUnsettledPdfsThenImagesWorthRecognising) {
  const std::string settled(64, 's'), pdf(64, 'p'), missing_image(64, 'm');
  // The size bound is inclusive: 30720 bytes is enough for a picture to be offered, and one byte
  // less is not.
  const std::string big = stubs.put_blob_bytes(std::string(30720, 'B'));
  const std::string small = stubs.put_blob_bytes(std::string(30719, 'S'));
  ASSERT_TRUE(put_blob_text(fx.f.db(), settled, "pdf", "known text"));
  NoteIndexFields note;
  note.id = "note-1";
  note.updated = 100;
  note.pdf_shas = {settled, pdf};
  note.image_shas = {small, big, missing_image};

  // Without the recognition program, pictures are not offered.
  EXPECT_EQ(choose(note, 100, false), (std::vector<AttachItem>{{"note-1", pdf, true}}));
  // Set up after the first check, which needs the recognition program to be absent.
  testing::StubPrograms with_ocr;
  with_ocr.vault = fx.f.vault();
  with_ocr.write_ocr("exit 0");
  // PDFs come first, then pictures in the note's own order. The picture with no stored blob is
  // still offered, so a missing file does not count as too small.
  const std::vector<AttachItem> all = {{"note-1", pdf, true}, {"note-1", big, false}, {"note-1", missing_image, false}};
  EXPECT_EQ(choose(note, 100, false), all);

  EXPECT_TRUE(choose(note, 101, false).empty());  // updated before the bound
  EXPECT_EQ(choose(note, 101, true), all);        // unless new to the index
  NoteIndexFields locked = note, trashed = note;
  locked.locked = true;
  trashed.deleted_at = 5;
  // A bound of 0 together with `force` rules out the update time as the cause, so the lock or the
  // deletion alone empties the result.
  EXPECT_TRUE(choose(locked, 0, true).empty());
  EXPECT_TRUE(choose(trashed, 0, true).empty());
}

}  // namespace
}  // namespace orvik
