/*
 * Drives note saving end to end: stamping, change detection, history, search indexing, and
 * refusals for locked, encrypted, linked or missing places. Most tests put a version on disk with
 * put_stored or save, call save with an edited record, then compare the answer, note.json, the
 * history folder and sometimes the full-text index. One note id serves the whole fixture, so loops
 * over cases clear its folder between rounds. The lower-level writers and readers are also called
 * directly, to show what they do without the stamping and history of a full save.
 */
#include "notes/note_save.hpp"
#include "vault/writers.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>

#include "index/index_fixture.hpp"
#include "support/cmd_runner.hpp"
#include "support/temp_dir.hpp"
#include "support/vault_session.hpp"
#include "util/clock.hpp"
#include "vault/atomic_write_hooks.hpp"
#include "vault/note_record.hpp"

namespace orvik {
namespace {

namespace fs = std::filesystem;
using orvik::testing::int_of;
using orvik::testing::read_bytes;
using orvik::testing::texts_of;
using orvik::testing::write_bytes;

// note_folder() spells out the shard folder "no" that goes with this id, so the two have to be
// changed together.
const std::string kWritersId = "note-1";
// Lets a test store a version that is ahead of the clock and see that the next one still gets a
// larger time.
constexpr int64_t kFuture = 4102444800000;  // 2100-01-01, later than any clock these tests run under

class NoteWriters : public ::testing::Test {
 protected:
  Path note_folder() const { return fx_.vault() / "notes" / "no" / kWritersId; }
  Path note_file() const { return note_folder() / "note.json"; }
  Json stored() const { return read_json_file(note_file()).value(); }

  // The history slots of the note: file name -> bytes.
  std::map<std::string, std::string> history() const {
    std::map<std::string, std::string> out;
    // With an error code, a missing history folder gives an iterator at its end instead of an
    // exception, so a note without history yields an empty map.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(note_folder() / "history", ec)) {
      out[e.path().filename().string()] = read_bytes(e.path());
    }
    return out;
  }

  std::vector<std::string> entries_of_note_folder() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(note_folder(), ec)) out.push_back(e.path().filename().string());
    // Directory iteration has no defined order; sorting makes the result comparable with a fixed
    // list.
    std::sort(out.begin(), out.end());
    return out;
  }

  // Runs on the session's reader connection and holds its lock until the rows are copied out. The
  // match text goes into the SQL as it stands, so pass plain words without quotes.
  std::vector<std::string> fts_ids(const std::string& match) {
    auto lock = fx_.session->lock_reader_for_testing();
    return texts_of(fx_.session->reader_for_testing(),
                    "SELECT n.id FROM notes_fts f JOIN notes n ON n.rowid = f.rowid WHERE notes_fts MATCH '" + match +
                        "'");
  }

  std::expected<Json, std::string> save(Json note) { return save_note(*fx_.session, std::move(note)); }

  // Puts a version on disk behind the session's back: no stamps, no history and no index update.
  // That is how tests get records a normal save would not produce.
  void put_stored(const Json& record) { write_bytes(note_file(), record.dump(2)); }

  orvik::testing::VaultFixture fx_;
};

// Carries no format, v, created or updated, so whatever a test finds in those keys came from the
// save or from the stored version.
Json plain(const std::string& title) {
  return Json{{"id", kWritersId}, {"title", title}, {"notebook", ""}, {"tags", Json::array()}, {"doc", nullptr}};
}

TEST_F(NoteWriters, NewNoteIsStampedWrittenSortedAndSearchableAtOnce) {
  // The two clock readings bracket the save, so updated can be checked without knowing its exact
  // value.
  const int64_t before = now_ms();
  auto saved = save(plain("Quarterly zebra report"));
  ASSERT_TRUE(saved) << saved.error();
  const int64_t after = now_ms();

  EXPECT_EQ((*saved)["format"], "t4vlen-note");
  EXPECT_EQ((*saved)["v"], 1);
  int64_t updated = (*saved)["updated"].get<int64_t>();
  EXPECT_GE(updated, before);
  EXPECT_LE(updated, after);
  // A new note gets one time for both keys, not two clock readings that could differ.
  EXPECT_EQ((*saved)["created"], updated);

  // On disk: exactly the answer, pretty-printed with keys in byte order and no final newline.
  std::string bytes = read_bytes(note_file());
  // Comparing bytes, not parsed JSON, pins the layout too: the answer given to the caller must
  // render to exactly what is on disk.
  EXPECT_EQ(bytes, render_pretty_json(*saved).value());
  EXPECT_TRUE(bytes.starts_with("{\n  \"created\": "));
  EXPECT_FALSE(bytes.ends_with("\n"));
  EXPECT_LT(bytes.find("\"doc\""), bytes.find("\"format\""));
  EXPECT_TRUE(history().empty());

  // No mirror is requested here, so the save itself must have updated the index before it
  // returned.
  EXPECT_EQ(fts_ids("zebra"), std::vector<std::string>{kWritersId});
}

TEST_F(NoteWriters, ChangedNoteKeepsTheReplacedVersionAndIsReindexed) {
  ASSERT_TRUE(save(plain("Alpha giraffe")));
  std::string first_bytes = read_bytes(note_file());
  Json first = stored();

  Json edit = first;
  edit["title"] = "Beta okapi";
  auto saved = save(edit);
  ASSERT_TRUE(saved) << saved.error();

  // Strictly greater, even when both saves fall in the same millisecond: history slots are named
  // by this time, and equal times would collide.
  EXPECT_GT((*saved)["updated"].get<int64_t>(), first["updated"].get<int64_t>());
  EXPECT_EQ((*saved)["created"], first["created"]);
  auto slots = history();
  ASSERT_EQ(slots.size(), 1u);
  // The slot is named after the updated time of the version it holds, not the time of the save
  // that replaced it, and keeps that version's bytes unchanged.
  EXPECT_EQ(slots.begin()->first, std::to_string(first["updated"].get<int64_t>()) + ".json");
  EXPECT_EQ(slots.begin()->second, first_bytes);

  // The old title's word must be gone, so reindexing replaces the note's text and does not just
  // add to it.
  EXPECT_TRUE(fts_ids("giraffe").empty());
  EXPECT_EQ(fts_ids("okapi"), std::vector<std::string>{kWritersId});
}

// The version a save replaces is named in its history folder on the disk before the new version
// takes the note's name: the history folder (and, when it is new, the note's folder naming it) is
// flushed while note.json still holds the version replaced.
TEST_F(NoteWriters, TheReplacedVersionReachesTheDiskBeforeTheNewOne) {
  ASSERT_TRUE(save(plain("First")));
  struct Flush {
    Path folder;
    std::string note_bytes;  // note.json when the folder was flushed
    bool operator==(const Flush&) const = default;
  };
  // Guards flushes, since the observer may be called from a thread other than the test's.
  std::mutex mutex;
  std::vector<Flush> flushes;
  set_folder_flush_observer_for_testing([&](const Path& folder) {
    std::lock_guard lock(mutex);
    // Reading note.json inside the callback records which version had the name at the moment of
    // the flush. That is what turns a list of folders into evidence of order.
    flushes.push_back({folder, read_bytes(note_file())});
  });
  auto save_over = [&](const std::string& title) {
    flushes.clear();
    const std::string before = read_bytes(note_file());
    Json edit = stored();
    edit["title"] = title;
    EXPECT_TRUE(save(edit));
    // Sorted by folder, so the comparison does not depend on the order in which different folders
    // are flushed; the recorded bytes tell before from after.
    std::sort(flushes.begin(), flushes.end(), [](const Flush& a, const Flush& b) { return a.folder < b.folder; });
    return std::pair{before, flushes};
  };
  // The history folder is new: both it and the note's folder before the rename, the note's folder after.
  auto [first, first_flushes] = save_over("Second");
  const std::string second = read_bytes(note_file());
  // The history folder was there: it alone before the rename.
  auto [again, second_flushes] = save_over("Third");
  // The observer refers to locals of this test, so it must be removed before they go out of scope.
  set_folder_flush_observer_for_testing(nullptr);

  // The note's folder appears twice: once with the old bytes, to make the new history folder's
  // name durable, and once with the new bytes after the rename. The history folder is flushed
  // while the old version is still in place.
  EXPECT_EQ(first_flushes, (std::vector<Flush>{{note_folder(), first}, {note_folder(), second},
                                                {note_folder() / "history", first}}));
  EXPECT_EQ(again, second);
  // The history folder already has its name on disk, so the note's folder is flushed just once,
  // after the rename.
  EXPECT_EQ(second_flushes, (std::vector<Flush>{{note_folder(), read_bytes(note_file())},
                                                 {note_folder() / "history", second}}));
  EXPECT_EQ(history().size(), 2u);
}

TEST_F(NoteWriters, SavesThatChangeNothingWriteNothing) {
  struct Case {
    const char* name;
    Json stored;
    std::function<void(Json&)> edit;
    Json expected_on_disk;  // null: the stored record unchanged
  };
  Json base = plain("Same");
  base["format"] = "t4vlen-note";
  base["v"] = 1;
  base["created"] = 1000;
  base["updated"] = 2000;
  // A negative time is the one case here that writes: -7 becomes 0, and nothing else changes.
  Json negative = base;
  negative["updated"] = -7;
  Json negative_fixed = base;
  negative_fixed["updated"] = 0;
  // Keys the save stamps itself do not count as edits when the incoming record lacks them or has
  // another updated: the stored values stand, and the answer is the stored record.
  const Case cases[] = {
      {"only updated differs", base, [](Json& n) { n["updated"] = 99999; }, nullptr},
      {"created left out", base, [](Json& n) { n.erase("created"); }, nullptr},
      {"format and v left out", base, [](Json& n) { n.erase("format"); n.erase("v"); }, nullptr},
      {"negative updated is mended", negative, [](Json&) {}, negative_fixed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the file and any history of the previous case, so the history check at the end
    // speaks for this case alone.
    fs::remove_all(note_folder());
    put_stored(c.stored);
    std::string before = read_bytes(note_file());
    Json incoming = c.stored;
    c.edit(incoming);
    auto saved = save(incoming);
    ASSERT_TRUE(saved) << saved.error();
    if (c.expected_on_disk.is_null()) {
      EXPECT_EQ(read_bytes(note_file()), before);
      EXPECT_EQ(*saved, c.stored);
    } else {
      EXPECT_EQ(stored(), c.expected_on_disk);
      EXPECT_EQ(*saved, c.expected_on_disk);
    }
    // Holds for the mended record too: correcting the time is not a new version, so nothing is
    // kept.
    EXPECT_TRUE(history().empty());
  }
}

TEST_F(NoteWriters, UpdatedGrowsPastAStoredTimeAheadOfTheClock) {
  Json old = plain("Ahead");
  old["format"] = "t4vlen-note";
  old["v"] = 2;
  old["created"] = 5;
  old["updated"] = kFuture;
  put_stored(old);
  std::string old_bytes = read_bytes(note_file());

  Json edit = old;
  edit["title"] = "Ahead, edited";
  auto saved = save(edit);
  ASSERT_TRUE(saved) << saved.error();
  // The clock is behind the stored time, so the new one is the stored time plus one,
  // 4102444800001. Using the clock would make the note look older than the version it replaced.
  EXPECT_EQ((*saved)["updated"], kFuture + 1);
  // An existing v is carried over, not reset to the 1 that a new note gets.
  EXPECT_EQ((*saved)["v"], 2);
  EXPECT_EQ(history(), (std::map<std::string, std::string>{{std::to_string(kFuture) + ".json", old_bytes}}));
}

TEST_F(NoteWriters, ARecordWithoutFormatCountsAsChanged) {
  Json old = plain("Old style");
  old["v"] = 1;
  old["created"] = 5;
  old["updated"] = 6;
  put_stored(old);
  // The incoming record equals the stored one, but the save adds format, and that makes them
  // differ. Compare the earlier case where the stored record has format and the incoming one lacks
  // it: there nothing is written.
  auto saved = save(old);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ((*saved)["format"], "t4vlen-note");
  EXPECT_EQ(history().count("6.json"), 1u);
}

TEST_F(NoteWriters, AnUnparsableStoredFileGoesToHistoryUnderItsModificationTime) {
  write_bytes(note_file(), "{ not json");
  // A year back, so that a slot named by the current time could not pass for one named by the
  // file's time.
  fs::last_write_time(note_file(), fs::file_time_type::clock::now() - std::chrono::hours(24 * 365));
  // Has to be read before the save, which puts a new file in this place.
  const int64_t mtime = file_mtime_ms(note_file());
  auto saved = save(plain("Recovered"));
  ASSERT_TRUE(saved) << saved.error();
  // The broken bytes are kept as they were. With no updated to read from them, the modification
  // time in milliseconds names the slot.
  EXPECT_EQ(history(), (std::map<std::string, std::string>{{std::to_string(mtime) + ".json", "{ not json"}}));
  EXPECT_GE((*saved)["updated"].get<int64_t>(), (*saved)["created"].get<int64_t>());
}

TEST_F(NoteWriters, AChangedRecordWithoutCreatedKeepsTheStoredCreationTime) {
  Json old = plain("Born long ago");
  old["created"] = 1234;
  old["updated"] = 5678;
  put_stored(old);
  Json edit = plain("Born long ago, edited");
  // The edit has no created key. The save has to take 1234 from the stored version, or the note
  // would seem to be born at the time of the edit.
  auto saved = save(edit);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(stored()["created"], 1234);
}

TEST_F(NoteWriters, AFolderWhereNoteJsonMustGoFailsTheSaveAndLeavesNoDebris) {
  // A file cannot be renamed over a folder, so the write fails at its last step, after the new
  // contents may have been put in a temporary file.
  fs::create_directories(note_file());
  auto saved = save(plain("Blocked"));
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().starts_with("writing " + note_file().string() + ": ")) << saved.error();
  EXPECT_TRUE(fs::is_directory(note_file()));
  EXPECT_TRUE(fs::is_empty(note_file()));
  // Just the blocking folder is left: no temporary file remains, and no history folder was made.
  // The index must not know the note either.
  EXPECT_EQ(entries_of_note_folder(), std::vector<std::string>{"note.json"});
  EXPECT_TRUE(fts_ids("Blocked").empty());
}


TEST_F(NoteWriters, LinkedNoteAndHistoryFoldersAreRefusedAndNothingOutsideChanges) {
  orvik::testing::TempDir outside;
  const Path outside_note = outside / "no" / kWritersId;
  write_bytes(outside_note / "note.json", plain("Outside").dump(2));
  write_bytes(outside_note / "history" / "1.json", "{}");
  // Taken once and compared after each attempt, so a change made through a link shows up wherever
  // it lands in the outside folder.
  const auto before = orvik::testing::file_snapshot(outside.path());

  // The note folder itself, then its shard folder, is a link to a folder outside the vault.
  for (const Path& link : {note_folder(), note_folder().parent_path()}) {
    // Removing the tree deletes the link from the previous round but does not follow it, so the
    // outside folder survives for the next one.
    fs::remove_all(fx_.vault() / "notes");
    fs::create_directories(link.parent_path());
    // Both links lead to the same outside note: the first stands for the note's folder, the second
    // for its parent. The refusal names the link itself, not the folder below it.
    fs::create_directory_symlink(link == note_folder() ? outside_note : outside_note.parent_path(), link);
    const std::string refusal = link.string() + " is not a folder inside the vault";
    auto saved = save(plain("Changed"));
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), refusal);
    // Reading is refused as well, so outside contents cannot pass for the stored version.
    auto read = read_stored_note(fx_.vault(), kWritersId);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), refusal);
    EXPECT_EQ(orvik::testing::file_snapshot(outside.path()), before);
  }

  // A history folder that is a link: the replaced version goes nowhere, and the save is refused.
  fs::remove_all(fx_.vault() / "notes");
  put_stored(plain("Stored"));
  // The note's own folder is real this time; just the place for the replaced version is a link.
  // The refusal has to come before note.json changes, or the old version would be lost.
  fs::create_directory_symlink(outside_note / "history", note_folder() / "history");
  auto saved = save(plain("Changed"));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), (note_folder() / "history").string() + " is not a folder inside the vault");
  EXPECT_EQ(stored()["title"], "Stored");
  EXPECT_EQ(orvik::testing::file_snapshot(outside.path()), before);
}

TEST_F(NoteWriters, WritesAreRefusedOnceTheVaultMarkerIsGone) {
  ASSERT_TRUE(save(plain("First")));
  // Takes vault.json along with the rest while the session is still open, as when the vault is
  // moved away under a running program.
  fs::remove_all(fx_.vault());
  const std::string refusal = (fx_.vault() / "vault.json").string() + " is missing: the vault was moved or removed";
  auto saved = save(plain("Second"));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), refusal);
  // The direct writer makes the same check as a full save, so neither path can build a partial
  // vault at the old place.
  auto written = write_note_locked(fx_.vault(), plain("Third"));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), refusal);
  // Nothing was recreated where the vault was.
  EXPECT_FALSE(fs::exists(fx_.vault()));
}

TEST_F(NoteWriters, ConcurrentSavesOfOneNoteKeepEveryReplacedVersion) {
  ASSERT_TRUE(save(plain("v0")));
  constexpr int kWriters = 8;
  std::vector<std::thread> threads;
  for (int i = 1; i <= kWriters; ++i) {
    // These notes carry no updated, so no save is refused as stale; they queue up and each
    // replaces what it finds. Reading the old version and writing the new one must happen under
    // one lock, or two saves could replace the same version.
    threads.emplace_back([this, i] { ASSERT_TRUE(save(plain("v" + std::to_string(i)))); });
  }
  for (auto& t : threads) t.join();

  // Every version but the last is in history exactly once: no save replaced a version unseen.
  std::set<std::string> titles;
  // A set drops duplicates, so nine titles, v0 to v8, means that no version was lost. Eight slots
  // also means that saves within one millisecond got different times and did not overwrite each
  // other's history.
  for (const auto& [name, bytes] : history()) titles.insert(parse_json_text(bytes).value()["title"].get<std::string>());
  titles.insert(stored()["title"].get<std::string>());
  EXPECT_EQ(titles.size(), static_cast<size_t>(kWriters + 1));
  EXPECT_EQ(history().size(), static_cast<size_t>(kWriters));
}

TEST_F(NoteWriters, LockedRecordsAreWrittenOnlyOverTheVersionTheyWereReadFrom) {
  // The sealed payload in locked tells versions apart here: a save must carry the same payload as
  // the stored record.
  Json locked = {{"id", kWritersId}, {"title", "Locked"}, {"updated", 50},
                 {"locked", {{"data", "sealed-1"}, {"key", {{"k", 1}}}}}};
  put_stored(locked);

  // A different payload: somebody re-sealed the note since it was read.
  Json other = locked;
  other["locked"]["data"] = "sealed-2";
  // Writing this would put back a payload sealed from an older state, so the save is refused and
  // the caller has to read the note again.
  auto stale = save(other);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), "the note changed after it was read; try again");

  // Equal but for `updated`: the stored record, nothing written.
  std::string before = read_bytes(note_file());
  Json same = locked;
  same["updated"] = 51;
  auto unchanged = save(same);
  ASSERT_TRUE(unchanged) << unchanged.error();
  EXPECT_EQ(*unchanged, locked);
  EXPECT_EQ(read_bytes(note_file()), before);

  // A plain key changed: written as given, `updated` moved on, no stamps and no history.
  Json pinned = locked;
  pinned["pinned"] = true;
  // The payload is the same, so changing a key outside it is allowed. Unlike a plain note, the
  // record gets no format stamp, and the version it replaces is not kept.
  auto written = save(pinned);
  ASSERT_TRUE(written) << written.error();
  // The stored time was 50, so anything within a minute of the clock shows that updated moved on,
  // with room for a slow run.
  EXPECT_GE((*written)["updated"].get<int64_t>(), now_ms() - 60000);
  EXPECT_EQ(stored(), *written);
  EXPECT_FALSE(stored().contains("format"));
  EXPECT_TRUE(history().empty());
}

TEST_F(NoteWriters, LockedNotesAndEncryptedNotebooksRefuseWithoutTheirKeys) {
  // The two kinds of encrypted notebook: a folder under secure, and a notebook record with a lock
  // key. The save recognises both from these files, and the cases below expect different refusals
  // for them.
  write_bytes(fx_.vault() / "secure" / "safe-nb" / "notebook.json", "{}");
  write_bytes(fx_.vault() / "notebooks" / "old-nb.json",
              Json{{"id", "old-nb"}, {"name", "Old"}, {"lock", {{"public", std::string(44, 'A')}}}}.dump());
  Json locked_stored = {{"id", kWritersId}, {"title", "Locked"}, {"locked", {{"data", "x"}}}};

  struct Case {
    const char* name;
    Json stored;  // null: no stored note
    Json incoming;
    std::string error;
  };
  Json view = plain("view");
  // Marks the record as a decrypted view. Its case pairs it with a plain stored note, so the two
  // disagree about whether the note is encrypted.
  view["lockedView"] = true;
  view["locked"] = {{"data", "x"}};
  Json into_secure = plain("moved");
  into_secure["notebook"] = "safe-nb";
  Json secure_view = plain("view of a deleted notebook");
  // Says the note came from an encrypted notebook, while its notebook is empty and no file is
  // stored. Saving it would write the text in the clear.
  secure_view["lockKind"] = "secure";
  Json into_old = plain("into old");
  into_old["notebook"] = "old-nb";
  const Case cases[] = {
      {"plaintext over a locked note", locked_stored, plain("plain"),
       "this note is encrypted; enter the password to open it"},
      {"decrypted view of a plain note", plain("p"), view, "this note is encrypted; enter the password to open it"},
      {"plain note into an encrypted notebook", plain("p"), into_secure,
       "note not found in the encrypted notebook safe-nb"},
      {"note of a deleted encrypted notebook", nullptr, secure_view,
       "the encrypted notebook of this note was deleted; the note was not saved"},
      {"note moved into a notebook locked by an earlier version", plain("p"), into_old,
       "notes cannot be moved into a notebook encrypted by an earlier version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own stored version or none; a file left by the case before would change
    // which refusal applies.
    fs::remove_all(note_folder());
    if (!c.stored.is_null()) put_stored(c.stored);
    std::string before = c.stored.is_null() ? "" : read_bytes(note_file());
    auto saved = save(c.incoming);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), c.error);
    // A refusal must not leave a trace: no file where there was none, and the same bytes where
    // there was one.
    if (c.stored.is_null()) {
      EXPECT_FALSE(fs::exists(note_file()));
    } else {
      EXPECT_EQ(read_bytes(note_file()), before);
    }
    EXPECT_TRUE(history().empty());
  }
}

TEST_F(NoteWriters, PlainWritersRefuseWhatTheyCannotPlace) {
  write_bytes(fx_.vault() / "secure" / "safe-nb" / "notebook.json", "{}");
  // store_note and write_note are called with the write lock already held by the test;
  // write_note_locked is called without it in the other tests.
  std::lock_guard lock(note_write_lock());
  EXPECT_EQ(store_note(fx_.vault(), Json::array()).error(), "note must be an object");
  EXPECT_EQ(store_note(fx_.vault(), Json{{"title", "x"}}).error(), "note has no id");
  EXPECT_EQ(store_note(fx_.vault(), Json{{"id", 7}}).error(), "note has no id");
  EXPECT_EQ(store_note(fx_.vault(), Json{{"id", "../x"}}).error(), "invalid note id: ../x");
  // The lower-level writer refuses an encrypted notebook as well, so a plain record cannot get
  // there by going round save_note.
  EXPECT_EQ(write_note(fx_.vault(), Json{{"id", kWritersId}, {"notebook", "safe-nb"}}).error(),
            "encrypted notebooks take notes only with Move to notebook");
  // The checks come before any folder is made, so five refusals leave no notes folder behind.
  EXPECT_FALSE(fs::exists(fx_.vault() / "notes"));
}

TEST_F(NoteWriters, WriteNoteWritesTheRecordExactlyAsGiven) {
  Json record = {{"id", kWritersId}, {"title", "As is"}};
  // Unlike save, this adds no format, v or times and keeps no history. Callers that need those
  // have to go through save_note.
  auto path = write_note_locked(fx_.vault(), record);
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, note_file());
  EXPECT_EQ(stored(), record);
  EXPECT_TRUE(history().empty());
}

TEST_F(NoteWriters, StoredNoteReadsAsNothingOnlyWhenTheFileIsMissing) {
  auto missing = read_stored_note(fx_.vault(), kWritersId);
  // A missing file is a success with an empty optional, which lets a save treat the note as new.
  // The failures below must stay errors, or a note that cannot be read would be taken for a new
  // one.
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
  EXPECT_EQ(read_stored_note(fx_.vault(), "X").error(), "invalid note id: X");
  write_bytes(fx_.vault() / "notes" / "no", "a file where the shard folder goes");
  auto blocked = read_stored_note(fx_.vault(), kWritersId);
  ASSERT_FALSE(blocked);
  // A file in the shard folder's place is no folder of the vault.
  EXPECT_EQ(blocked.error(), (fx_.vault() / "notes" / "no").string() + " is not a folder inside the vault");
}

TEST(NoteJsonHelpers, WithoutUpdatedAndParsing) {
  EXPECT_EQ(json_without_updated(Json{{"a", 1}, {"updated", 2}}), (Json{{"a", 1}}));
  // Just the top-level updated is dropped; a key of that name deeper in the note is content and
  // must still count as a change.
  EXPECT_EQ(json_without_updated(Json{{"a", {{"updated", 2}}}}), (Json{{"a", {{"updated", 2}}}}));
  // A value that is no object gives an empty result, and so does text after the JSON value. A
  // leading byte-order mark is skipped.
  EXPECT_FALSE(json_without_updated(Json::array()));
  EXPECT_EQ(parse_note_bytes("\xEF\xBB\xBF{\"a\":1}"), (Json{{"a", 1}}));
  EXPECT_FALSE(parse_note_bytes("{\"a\":1} trailing"));
}

}  // namespace
}  // namespace orvik
