/*
 * Runs bulk changes and their conditional undo on a vault on disk, then checks counts, receipts,
 * progress events, the index and the stored notes. Most bulk tests go through BulkVault::run,
 * which records each event with the time it arrived. A receipt holds the notebook a note came from
 * and the stamp its write produced; restore_if takes these back and moves only notes that still
 * match, while untrash_if matches on the time and id of the trashing. The clock advances when it
 * is read, so throttling can be tested without waiting.
 */
#include "notes/bulk.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "index/index_fixture.hpp"
#include "support/vault_session.hpp"
#include "vault/paths.hpp"
#include "vault/writers.hpp"

namespace orvik {
namespace {

namespace fs = std::filesystem;
using testing::DiagCapture;
using testing::VaultFixture;

// A clock that moves on by a fixed step every time it is read, as a slow vault would seem.
class SteppingClock final : public Clock {
 public:
  explicit SteppingClock(int64_t step) : step_(step) {}
  // fetch_add returns the value before the addition, so the step is added once more to return the
  // new one. With a step of 3 the first reading gives 1003, and peek() then gives 1003 too.
  int64_t now_ms() const override { return now_.fetch_add(step_) + step_; }
  // Reads the time without moving it, so recording an event does not disturb the intervals being
  // measured.
  int64_t peek() const { return now_.load(); }

 private:
  int64_t step_;
  // Mutable because now_ms() is const in the Clock interface, yet each reading has to advance the
  // counter.
  mutable std::atomic<int64_t> now_{1000};
};

// The old default stamp makes a later write visible as a larger `updated`. A null `deletedAt`
// means the note is not in the trash.
Json plain_note(const std::string& id, const std::string& notebook, int64_t updated = 1000) {
  return Json{{"id", id}, {"title", id}, {"notebook", notebook}, {"tags", Json::array()}, {"updated", updated},
              {"created", 1000}, {"deletedAt", nullptr}};
}

struct BulkVault : VaultFixture {
  // Notebooks and tags get real records because bulk_update refuses a target notebook or an added
  // tag that does not exist.
  BulkVault() {
    for (const char* nb : {"nb-a", "nb-b", "nb-c"}) write_record("notebooks", nb, Json{{"id", nb}, {"name", nb}});
    for (const char* tag : {"tag-x", "tag-y"}) write_record("tags", tag, Json{{"id", tag}, {"name", tag}});
  }
  // Reads the stored file rather than the index; value() throws if the note cannot be read, which
  // fails the test.
  Json note(const std::string& id) const { return read_note_json(vault(), id).value(); }

  struct Run {
    std::expected<BulkResult, std::string> result;
    std::vector<Progress> events;
    // Parallel to `events`: entry i is the clock's value when event i was reported.
    std::vector<int64_t> event_times;
  };
  // Each run has its own clock starting at 1000, so times from different runs cannot be compared.
  // The callback refers to locals of this call and is valid only while bulk_update is running.
  Run run(const std::vector<std::string>& ids, const BulkSet& set, int64_t step = 1) {
    Run out;
    SteppingClock clock(step);
    auto report = [&](const Progress& p) {
      out.events.push_back(p);
      out.event_times.push_back(clock.peek());
    };
    out.result = bulk_update(*session, ids, set, report, clock);
    return out;
  }
};

TEST(BulkUpdate, RefusesAnUnusableSetBeforeAnyNoteOrEvent) {
  BulkVault v;
  v.write_note("note-1", plain_note("note-1", "nb-a"));
  v.write_record("notebooks", "nb-old", Json{{"id", "nb-old"}, {"lock", Json{{"public", "AAAA"}, {"wrapped", "x"}}}});
  // Kept to show at the end that none of the refused sets changed a single byte of the note.
  const std::string before = testing::read_bytes(v.vault() / "notes/no/note-1/note.json");

  struct Case {
    BulkSet set;
    std::string error;
  };
  // Present but empty tag lists count as no change, like absent ones. A malformed id is reported
  // as invalid rather than as not found, and one missing tag refuses the whole set even though
  // "tag-x" exists.
  const std::vector<Case> cases = {
      {BulkSet{}, "notes_bulk_update with no changes: needs notebook, addTags, removeTags or trash"},
      {BulkSet{.add_tags = std::vector<std::string>{}, .remove_tags = std::vector<std::string>{}},
       "notes_bulk_update with no changes: needs notebook, addTags, removeTags or trash"},
      {BulkSet{.notebook = "../x"}, "invalid id: ../x"},
      {BulkSet{.notebook = "nb-gone"}, "notebook nb-gone not found"},
      {BulkSet{.notebook = "nb-old"}, "notes cannot be moved into a notebook encrypted by an earlier version"},
      {BulkSet{.add_tags = std::vector<std::string>{"tag-x", "tag-gone"}}, "tag tag-gone not found"},
      {BulkSet{.add_tags = std::vector<std::string>{"Bad"}}, "invalid id: Bad"},
  };
  for (const auto& c : cases) {
    auto run = v.run({"note-1"}, c.set);
    // Must stop the test on success, since calling error() on an expected that holds a value is
    // undefined.
    ASSERT_FALSE(run.result) << c.error;
    EXPECT_EQ(run.result.error(), c.error);
    EXPECT_TRUE(run.events.empty()) << c.error;
  }
  EXPECT_EQ(testing::read_bytes(v.vault() / "notes/no/note-1/note.json"), before);
}

TEST(BulkUpdate, EachNoteEndsInOneOutcomeAndRepeatsAreHandledOnce) {
  BulkVault v;
  v.write_note("note-a", plain_note("note-a", "nb-a"));
  v.write_note("note-b", plain_note("note-b", "nb-b"));  // already there
  Json sealed = plain_note("note-l", "nb-a");
  // This content is sealed with a key belonging to nb-a's lock, so moving the note alone would
  // part it from the notebook that opens it.
  sealed["locked"] = Json{{"kind", "notebook"}, {"key", Json{{"nb", "nb-a"}}}, {"data", "x"}};
  v.write_note("note-l", sealed);
  Json own = plain_note("note-o", "nb-a");
  // A note with its own lock does not depend on its notebook, so it can be moved like an open one.
  own["locked"] = Json{{"kind", "own"}, {"data", "x"}};
  v.write_note("note-o", own);

  DiagCapture diag;
  // Six ids with "note-a" twice make five notes: two updated, one unchanged, one failed and one
  // locked. The same five appear as the total in the progress events.
  auto run = v.run({"note-a", "note-b", "note-a", "note-gone", "note-l", "note-o"}, BulkSet{.notebook = "nb-b"});
  ASSERT_TRUE(run.result) << run.result.error();
  const BulkResult& r = *run.result;
  EXPECT_EQ(r.updated, 2u);
  EXPECT_EQ(r.unchanged, 1u);
  EXPECT_EQ(r.errors, 1u);
  EXPECT_EQ(r.locked, 1u);
  // Only written notes get a receipt, in the order of the request; there is nothing to undo for
  // the rest.
  ASSERT_EQ(r.receipts.size(), 2u);
  EXPECT_EQ(r.receipts[0].id, "note-a");
  EXPECT_EQ(r.receipts[0].prev_notebook, "nb-a");
  // The receipt must carry the stamp actually stored, because the undo compares it with the note
  // to see whether anything changed since.
  EXPECT_EQ(r.receipts[0].new_updated, v.note("note-a")["updated"].get<int64_t>());
  EXPECT_GT(r.receipts[0].new_updated, 1000);
  EXPECT_EQ(r.receipts[1].id, "note-o");
  EXPECT_EQ(v.note("note-o")["notebook"], "nb-b");
  EXPECT_EQ(v.note("note-l")["notebook"], "nb-a");  // sealed under nb-a's lock: left alone
  // The replaced version of a written note is kept in its history.
  EXPECT_TRUE(fs::exists(v.vault() / "notes/no/note-a/history/1000.json"));

  // At 1 ms per reading this short run never reaches the 200 ms interval, so only the first and
  // last events are sent.
  ASSERT_EQ(run.events.size(), 2u);
  EXPECT_EQ(run.events.front(), (Progress{0, 5, false}));
  EXPECT_EQ(run.events.back(), (Progress{5, 5, false}));
  auto lines = diag.lines();
  // Only the unreadable note is logged; being locked or already in place is an ordinary outcome.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("[bulk] note-gone: reading ")) << lines[0];

  // The index follows the move in one step.
  EXPECT_EQ(testing::texts_of(v.db(), "SELECT notebook FROM notes WHERE id = 'note-a'"), std::vector<std::string>{"nb-b"});

  // Changing only the tags of the sealed note writes it.
  auto tags = v.run({"note-l"}, BulkSet{.add_tags = std::vector<std::string>{"tag-x"}});
  ASSERT_TRUE(tags.result);
  EXPECT_EQ(tags.result->updated, 1u);
}

TEST(BulkUpdate, TagsAndTrashFollowTheirRules) {
  BulkVault v;
  Json mixed = plain_note("note-m", "nb-a");
  // Traced: removing "tag-x" and dropping the 7 leaves ["tag-y"], then adding "tag-x" appends it.
  // Removal has to run before addition, or the tag named in both lists would be lost.
  mixed["tags"] = Json::array({"tag-y", 7, "tag-x"});
  v.write_note("note-m", mixed);
  Json bare = plain_note("note-n", "nb-a");
  // A note without a tag list is treated as having an empty one. Removing "tag-gone" is no error
  // either, although adding an unknown tag is refused.
  bare.erase("tags");
  v.write_note("note-n", bare);

  auto run = v.run({"note-m", "note-n"}, BulkSet{.add_tags = std::vector<std::string>{"tag-x"},
                                                .remove_tags = std::vector<std::string>{"tag-x", "tag-gone"}});
  ASSERT_TRUE(run.result) << run.result.error();
  EXPECT_EQ(run.result->updated, 2u);
  // The number is dropped and a tag named in both lists ends up at the end.
  EXPECT_EQ(v.note("note-m")["tags"], Json::array({"tag-y", "tag-x"}));
  EXPECT_EQ(v.note("note-n")["tags"], Json::array({"tag-x"}));

  auto trash = v.run({"note-m"}, BulkSet{.trash = true});
  ASSERT_TRUE(trash.result);
  Json trashed = v.note("note-m");
  ASSERT_TRUE(trashed["deletedAt"].is_number_integer());
  ASSERT_TRUE(trashed["trashId"].is_string());
  EXPECT_EQ(trashed["trashId"].get<std::string>().size(), 36u);

  // Trashing again must not issue a new trashId, or the receipt of the first trashing would no
  // longer match in untrash_if.
  auto again = v.run({"note-m"}, BulkSet{.trash = true});
  EXPECT_EQ(again.result->unchanged, 1u);
  EXPECT_EQ(v.note("note-m")["trashId"], trashed["trashId"]);

  auto back = v.run({"note-m"}, BulkSet{.trash = false});
  EXPECT_EQ(back.result->updated, 1u);
  Json restored = v.note("note-m");
  // Restoring keeps the `deletedAt` field and sets it to null, whereas `trashId` is removed
  // altogether.
  ASSERT_TRUE(restored.contains("deletedAt"));
  EXPECT_TRUE(restored["deletedAt"].is_null());
  EXPECT_FALSE(restored.contains("trashId"));
}

TEST(BulkUpdate, ProgressIsThrottledToOneEventPer200MsPlusTheFirstAndLast) {
  BulkVault v;
  // 2000 notes, of which every tenth really moves (the others are in the target already): the
  // throttle sees every note, and the run stays quick despite each write being flushed to disk.
  std::vector<std::string> ids;
  // Zero padding makes the order of the ids the same as their numeric order. Every tenth of the
  // 2000 starts in nb-a, which gives 200 moves.
  for (int i = 0; i < 2000; ++i) {
    std::string id = fmt::format("bulk-{:04}", i);
    v.write_note(id, plain_note(id, i % 10 == 0 ? "nb-a" : "nb-b"));
    ids.push_back(id);
  }
  // Every reading of the clock moves it 3 ms on: the run seems to take several seconds.
  auto run = v.run(ids, BulkSet{.notebook = "nb-b"}, 3);
  ASSERT_TRUE(run.result) << run.result.error();
  EXPECT_EQ(run.result->updated, 200u);
  EXPECT_EQ(run.result->unchanged, 1800u);
  ASSERT_EQ(run.result->receipts.size(), 200u);

  ASSERT_GE(run.events.size(), 3u);
  EXPECT_EQ(run.events.front(), (Progress{0, 2000, false}));
  EXPECT_EQ(run.events.back(), (Progress{2000, 2000, false}));
  // Events between the first and last are at least 200 ms apart, so a span of 6000 ms allows at
  // most 30 of them, and the two ends are added on top.
  const int64_t span = run.event_times.back() - run.event_times.front();
  EXPECT_LE(run.events.size(), static_cast<size_t>(span / 200 + 2));
  // The last event is left out because it is sent at completion, however soon after the one
  // before. At least three events are required above, so this loop does run.
  for (size_t i = 1; i + 1 < run.events.size(); ++i) {
    EXPECT_GE(run.event_times[i] - run.event_times[i - 1], 200) << i;
    EXPECT_GT(run.events[i].done, run.events[i - 1].done);
  }

  // Undo: a note edited, trashed or moved again since is skipped; the others go back.
  {
  // These writes bypass bulk_update, so the test takes the note write lock itself; the enclosing
  // block releases it before restore_if is called.
  std::lock_guard lock(note_write_lock());
  Json edited = v.note("bulk-0010");
  // Neither the notebook nor the trash state changes here, so the skip must come from `updated`,
  // which no longer equals the stamp in the receipt.
  edited["title"] = "edited";
  ASSERT_TRUE(store_note(v.vault(), edited));
  Json trashed = v.note("bulk-0020");
  // Reported as "deleted" rather than "changed", so the trash state has its own reason.
  trashed["deletedAt"] = 5;
  ASSERT_TRUE(write_note(v.vault(), trashed));
  Json moved = v.note("bulk-0030");
  // The note is no longer in nb-b, where the bulk move had put it, so the undo must not override
  // the later move.
  moved["notebook"] = "nb-c";
  ASSERT_TRUE(write_note(v.vault(), moved));
  }
  // A note that had no notebook before the move has nowhere to go back to.
  std::vector<RestoreItem> items;
  // Receipts follow the order of the ids, so receipt i belongs to the note numbered 10 * i: 0 and
  // 40 are untouched, 10 to 30 were altered above, and 50 gets an empty notebook.
  for (int i = 0; i < 6; ++i) {
    const BulkReceipt& r = run.result->receipts[i];
    items.push_back(RestoreItem{r.id, "nb-b", r.new_updated, i == 5 ? "" : r.prev_notebook});
  }
  auto undo = restore_if(*v.session, items);
  ASSERT_TRUE(undo) << undo.error();
  // Skipped items do not stop the run: 40 is restored although three items before it were refused.
  EXPECT_EQ(undo->restored, (std::vector<std::string>{"bulk-0000", "bulk-0040"}));
  std::vector<std::pair<std::string, std::string>> skipped;
  for (const auto& s : undo->skipped) skipped.emplace_back(s.id, s.reason);
  EXPECT_EQ(skipped, (std::vector<std::pair<std::string, std::string>>{
                         {"bulk-0010", "changed"}, {"bulk-0020", "deleted"}, {"bulk-0030", "changed"},
                         {"bulk-0050", "missing"}}));
  EXPECT_EQ(v.note("bulk-0000")["notebook"], "nb-a");
  EXPECT_EQ(v.note("bulk-0010")["notebook"], "nb-b");
  EXPECT_EQ(v.note("bulk-0030")["notebook"], "nb-c");
  EXPECT_EQ(v.note("bulk-0050")["notebook"], "nb-b");
}

TEST(ConditionalUndo, RestoreSkipsNotebooksAndNotesItMustNotTouch) {
  BulkVault v;
  v.write_record("notebooks", "nb-old", Json{{"id", "nb-old"}, {"lock", Json{{"public", "AAAA"}}}});
  v.write_record("notebooks", "nb-sec", Json{{"id", "nb-sec"}});
  // The record of nb-sec looks ordinary; this file under secure/ is what makes it a "legacy"
  // target, even with an empty object as content.
  testing::write_bytes(v.vault() / "secure/nb-sec/notebook.json", "{}");
  // Stamp and notebook match the item below, so the lock is the only ground for refusing this
  // note.
  Json locked = plain_note("note-k", "nb-b", 2000);
  locked["locked"] = Json{{"kind", "own"}};
  v.write_note("note-k", locked);
  Json view = plain_note("note-v", "nb-b", 2000);
  // `lockedView` alone makes a note count as locked, without a `locked` object.
  view["lockedView"] = true;
  v.write_note("note-v", view);
  Json tagged = plain_note("note-t", "nb-b", 2000);
  tagged["tags"] = Json::array({"tag-x"});
  v.write_note("note-t", tagged);

  // note-t appears four times. The first three items fail on their target notebook and must leave
  // the note unwritten, or its stamp would move off 2000 and the last item, which is valid, would
  // be refused as changed.
  auto undo = restore_if(*v.session, {
                                         RestoreItem{"note-t", "nb-b", 2000, "nb-gone"},
                                         RestoreItem{"note-t", "nb-b", 2000, "nb-old"},
                                         RestoreItem{"note-t", "nb-b", 2000, "nb-sec"},
                                         RestoreItem{"note-k", "nb-b", 2000, "nb-a"},
                                         RestoreItem{"note-v", "nb-b", 2000, "nb-a"},
                                         RestoreItem{"note-none", "nb-b", 2000, "nb-a"},
                                         RestoreItem{"note-t", "nb-b", 2000, "nb-a"},
                                     });
  ASSERT_TRUE(undo) << undo.error();
  EXPECT_EQ(undo_outcome_json(*undo).dump(),
            R"({"restored":["note-t"],"skipped":[{"id":"note-t","reason":"missing"},)"
            R"({"id":"note-t","reason":"legacy"},{"id":"note-t","reason":"legacy"},)"
            R"({"id":"note-k","reason":"locked"},{"id":"note-v","reason":"locked"},)"
            R"({"id":"note-none","reason":"missing"}]})");
  Json after = v.note("note-t");
  EXPECT_EQ(after["notebook"], "nb-a");
  EXPECT_EQ(after["tags"], Json::array({"tag-x"}));
  // Moving back is a write with a new stamp, so the same item could not be applied a second time.
  EXPECT_GT(after["updated"].get<int64_t>(), 2000);
}

TEST(ConditionalUndo, UntrashNeedsTheReceiptOfTheLastTrash) {
  BulkVault v;
  Json note = plain_note("note-u", "nb-a", 3000);
  note["deletedAt"] = 5000;
  note["trashId"] = "trash-1";
  v.write_note("note-u", note);
  v.write_note("note-w", plain_note("note-w", "nb-a"));
  Json fraction = plain_note("note-f", "nb-a");
  // A fractional time still matches the whole number in the item: 5000.7 is compared as 5000.
  fraction["deletedAt"] = 5000.7;
  fraction["trashId"] = "trash-f";
  v.write_note("note-f", fraction);

  // For note-u the first item has the wrong trashId, the second fits and restores it, and the
  // third finds it no longer in the trash. note-w was never trashed, and the item's 0 and empty id
  // must not pass for a match with absent fields.
  auto undo = untrash_if(*v.session, {
                                         UntrashItem{"note-u", 5000, "trash-0"},
                                         UntrashItem{"note-u", 5000, "trash-1"},
                                         UntrashItem{"note-u", 5000, "trash-1"},
                                         UntrashItem{"note-w", 0, ""},
                                         UntrashItem{"note-none", 0, ""},
                                         UntrashItem{"note-f", 5000, "trash-f"},
                                     });
  ASSERT_TRUE(undo) << undo.error();
  EXPECT_EQ(undo_outcome_json(*undo).dump(),
            R"({"restored":["note-u","note-f"],"skipped":[{"id":"note-u","reason":"changed"},)"
            R"({"id":"note-u","reason":"changed"},{"id":"note-w","reason":"changed"},)"
            R"({"id":"note-none","reason":"missing"}]})");
  Json after = v.note("note-u");
  EXPECT_TRUE(after.contains("deletedAt") && after["deletedAt"].is_null());
  EXPECT_FALSE(after.contains("trashId"));
  // Unlike restore_if, taking a note out of the trash keeps its `updated` stamp and files no
  // earlier version in the history.
  EXPECT_EQ(after["updated"], 3000);
  EXPECT_FALSE(fs::exists(v.vault() / "notes/no/note-u/history"));
}

TEST(BulkProgress, EventNamesFollowTheShellsRule) {
  EXPECT_TRUE(emit_progress("bulk-progress", Progress{1, 2, false}));
  // Slash, colon, underscore, hyphen and digits are allowed in a name; an empty name or one with a
  // space is refused, with false as the only sign.
  EXPECT_TRUE(emit_progress("a/b:c_d-1", Progress{}));
  EXPECT_FALSE(emit_progress("", Progress{}));
  EXPECT_FALSE(emit_progress("bulk progress", Progress{}));
  // The fields are not in alphabetical order, so comparing the text also fixes the order in which
  // they are written.
  EXPECT_EQ(progress_json(Progress{3, 4, true}).dump(), R"({"done":3,"total":4,"rebuild":true})");
}

}  // namespace
}  // namespace orvik
