/*
 * Covers making, completing, comparing and counting note records, with most weight on history,
 * where an old version goes into a numbered file that is never overwritten. A caller names a first
 * number and the bytes, and gets back the number that holds them, which may be higher. Two hooks
 * steer these tests: one takes hard links away so that the fallback runs, the other reports each
 * folder flush. Both stay set after a call, so the tests that use them reset them.
 */
#include "vault/note_record.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <thread>

#include "support/images.hpp"
#include "support/temp_dir.hpp"
#include "util/digest.hpp"
#include "vault/atomic_write_hooks.hpp"
#include "vault/journal.hpp"
#include "vault/writers.hpp"

namespace orvik {
namespace {

namespace fs = std::filesystem;
using orvik::testing::read_bytes;
using orvik::testing::TempDir;
using orvik::testing::write_bytes;

// Lists every entry, folders and leftover temporaries too, so that a comparison with the result
// shows strays. The order is that of text: "-3.json" comes before "5.json", and "10.json" would as
// well.
std::vector<std::string> note_record_names_in(const Path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The header carries the width and height, which is all that measuring needs; no real picture data
// has to follow.
std::string note_record_png(uint32_t w, uint32_t h) { return testing::png_header(w, h); }

TEST(VaultNoteRecord, NewRecord) {
  Json n = new_note_record("nb-1");
  // The exact count makes a field added or dropped fail here, even if no line below checks it.
  EXPECT_EQ(n.size(), 13u);
  EXPECT_EQ(n["created"], n["updated"]);
  EXPECT_TRUE(n["created"].is_number_integer());
  const std::string id = n["id"];
  ASSERT_EQ(id.size(), 36u);
  // The hyphens of the 8-4-4-4-12 form; the 4 at index 14 marks a random id.
  for (size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[i], '-');
  EXPECT_EQ(id[14], '4');
  EXPECT_EQ(n["notebook"], "nb-1");
  EXPECT_EQ(n["format"], "t4vlen-note");
  EXPECT_EQ(n["v"], 1);
  EXPECT_EQ(n["source"], (Json{{"url", nullptr}, {"application", nullptr}, {"kind", "manual"}}));
  // An empty note still has one paragraph, not an empty content list.
  EXPECT_EQ(n["doc"], (Json{{"type", "doc"}, {"content", Json::array({Json{{"type", "paragraph"}}})}}));
  EXPECT_TRUE(n["deletedAt"].is_null());
  EXPECT_TRUE(n["evernote"].is_null());
  EXPECT_NE(new_note_record("nb-1")["id"], id);
}

TEST(VaultNoteRecord, FillResourceMeta) {
  TempDir vault;
  // Only the first hash gets a file below; the other stands for a blob that is not there.
  const std::string sha(64, 'a'), other(64, 'b');
  const std::string bytes = note_record_png(640, 480) + std::string(100000, 'z');  // larger than one read piece
  write_bytes(vault / ("blobs/aa/" + sha), bytes);
  // The checks below go by position. Entry 0 has an empty md5 and a wrong width, both to be
  // replaced; the string at the end is no object and must merely be passed over.
  Json note = {{"resources", Json::array({
                                 {{"sha256", sha}, {"md5", ""}, {"mime", "image/png"}, {"width", 10}},
                                 {{"sha256", sha}, {"md5", "kept"}, {"mime", "image"}},
                                 {{"sha256", sha}},
                                 {{"sha256", sha}, {"mime", "application/pdf"}},
                                 {{"sha256", other}, {"mime", "image/png"}},
                                 {{"sha256", std::string(64, 'A')}, {"mime", "image/png"}},
                                 {{"sha256", nullptr}, {"mime", "image/png"}},
                                 "junk",
                             })}};
  fill_resource_meta(vault.path(), note);
  const Json& r = note["resources"];
  // An empty md5 counts as missing and is computed from the whole file, while "kept" in entry 1 is
  // left alone.
  EXPECT_EQ(r[0]["md5"], md5_hex(bytes));
  // The measured width replaces the 10 that was stored.
  EXPECT_EQ(r[0]["width"], 640);
  EXPECT_EQ(r[0]["height"], 480);
  EXPECT_EQ(r[1]["md5"], "kept");
  EXPECT_FALSE(r[1].contains("width"));  // a 5-character mime is never measured
  EXPECT_EQ(r[2]["width"], 640);         // no mime: measured
  EXPECT_EQ(r[2]["md5"], md5_hex(bytes));
  // The bytes are those of a PNG, but the mime says otherwise, and the mime decides.
  EXPECT_FALSE(r[3].contains("width"));
  EXPECT_EQ(r[4], (Json{{"sha256", other}, {"mime", "image/png"}}));  // no file: unchanged
  // A hash in capitals is not a valid one, so the entry stays as it was, like the one with a null
  // hash.
  EXPECT_EQ(r[5], (Json{{"sha256", std::string(64, 'A')}, {"mime", "image/png"}}));
  EXPECT_EQ(r[6], (Json{{"sha256", nullptr}, {"mime", "image/png"}}));
}

TEST(VaultNoteRecord, HistorySlotsAreNeverOverwritten) {
  // Both ways of claiming a slot must give the same numbers and leave the same files, so the whole
  // body runs once for each.
  for (bool links_unsupported : {false, true}) {
    SCOPED_TRACE(links_unsupported ? "exclusive creation" : "hard links");
    set_history_links_unsupported_for_testing(links_unsupported);
    TempDir dir;
    Path folder = dir / "notes/ab/abc/history";
    write_bytes(folder / "5.json", "B");
    // Slot 5 already holds these bytes, so its number is the answer and no second copy appears.
    EXPECT_EQ(write_history_slot(folder, 5, "B"), 5);
    EXPECT_EQ(note_record_names_in(folder), (std::vector<std::string>{"5.json"}));

    // Begun before the next write so that the sweep records it. The write should be reported under
    // its final name alone, with no temporary beside it.
    uint64_t sweep = begin_folder_sweep(dir.path());
    // Slot 5 holds other bytes, so the search moves on to the next number, 6.
    EXPECT_EQ(write_history_slot(folder, 5, "C"), 6);
    EXPECT_EQ(read_bytes(folder / "6.json"), "C");
    EXPECT_EQ(read_bytes(folder / "5.json"), "B");
    EXPECT_EQ(take_sweep_writes(sweep), (std::vector<Path>{folder / "6.json"}));
    end_folder_sweep(sweep);

    // Negative numbers are valid slots and are used as given.
    EXPECT_EQ(write_history_slot(folder, -3, "D"), -3);
    EXPECT_EQ(note_record_names_in(folder), (std::vector<std::string>{"-3.json", "5.json", "6.json"}));  // no temporary left
  }
  // The hook outlives this test; left on, later tests would run on the fallback.
  set_history_links_unsupported_for_testing(false);
}

// The first slot of a note makes its history folder, which is flushed into the note's folder with
// it; later slots flush the history folder alone.
TEST(VaultNoteRecord, ANewHistoryFolderIsFlushedIntoTheNotesFolder) {
  TempDir dir;
  const Path note = dir / "notes/ab/abc";
  // The note's folder exists beforehand, which leaves history as the only folder to be made.
  fs::create_directories(note);
  std::vector<Path> flushed;
  set_folder_flush_observer_for_testing([&](const Path& folder) { flushed.push_back(folder); });
  EXPECT_EQ(write_history_slot(note / "history", 1, "A"), 1);
  // Copied before the list is emptied, so that the flushes of each call can be compared apart.
  const std::vector<Path> first = flushed;
  flushed.clear();
  EXPECT_EQ(write_history_slot(note / "history", 2, "B"), 2);
  set_folder_flush_observer_for_testing(nullptr);
  // Order counts in this comparison: first the history folder, which names the slot, then the
  // note's folder, which names history.
  EXPECT_EQ(first, (std::vector<Path>{note / "history", note}));
  EXPECT_EQ(flushed, (std::vector<Path>{note / "history"}));
}

// A slot taken from the file about to be replaced is that file itself when it still holds the
// bytes (nothing copied, nothing flushed but the folder); a file that changed meanwhile, or one
// that is a link, never stands in for the bytes, which are then written as they are.
TEST(VaultNoteRecord, HistorySlotIsTheReplacedFileWhenItStillHoldsTheBytes) {
  TempDir dir;
  const Path note = dir / "notes/ab/abc";
  const Path live = note / "note.json";
  write_bytes(live, "version one");
  // Uses lstat, so a symbolic link gives its own inode and not its target's. A missing file gives
  // 0, and two missing files would compare equal.
  auto inode = [](const Path& p) {
    struct stat st{};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  std::vector<Path> flushed;
  set_folder_flush_observer_for_testing([&](const Path& folder) { flushed.push_back(folder); });
  EXPECT_EQ(write_history_slot(note / "history", 1, "version one", &live), 1);
  set_folder_flush_observer_for_testing(nullptr);
  // One inode means that the slot is a second name for the live file. This holds up only while
  // saves put a new file at note.json; a write in place would change the history too.
  EXPECT_EQ(inode(note / "history/1.json"), inode(live));
  EXPECT_EQ(read_bytes(note / "history/1.json"), "version one");
  EXPECT_EQ(flushed, (std::vector<Path>{note / "history", note}));
  // The same bytes again: the slot is there already.
  EXPECT_EQ(write_history_slot(note / "history", 1, "version one", &live), 1);

  // In each row the live path is not a regular file with the bytes handed over: it holds other
  // content, or is a link to a file that has them.
  struct Case {
    std::string name;
    std::string on_disk;  // what the live file holds when the slot is written
    bool as_link = false;
  };
  const std::vector<Case> cases = {
      {"changed since it was read", "version two, longer"},
      {"same length, other bytes", "version 1ne"},
      {"a link to a file of these bytes", "", true},
  };
  // Starts clear of slot 1, and every case gets a number of its own, so no case finds the slot of
  // another.
  int64_t n = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removed rather than overwritten: at first this file is also history/1.json, and writing into
    // it could change that slot.
    fs::remove(live);
    if (c.as_link) {
      write_bytes(dir / "elsewhere.json", "the bytes read");
      fs::create_symlink(dir / "elsewhere.json", live);
    } else {
      write_bytes(live, c.on_disk);
    }
    const Path slot = note / "history" / (std::to_string(n) + ".json");
    // The bytes passed in win over whatever the live path holds now.
    EXPECT_EQ(write_history_slot(note / "history", n, "the bytes read", &live), n);
    EXPECT_EQ(read_bytes(slot), "the bytes read");
    EXPECT_NE(inode(slot), inode(live));
    // The other file exists only in the link case; before that its inode is given as 0, which the
    // slot's cannot equal.
    EXPECT_NE(inode(slot), inode(dir / "elsewhere.json"));
    ++n;
  }
  EXPECT_EQ(read_bytes(dir / "elsewhere.json"), "the bytes read");

  // Through a save: the replaced version is the slot, the note a new file.
  write_bytes(dir / "vault.json", "{}");
  // The live path is still the link of the last case; writing without removing it would go through
  // to elsewhere.json.
  fs::remove(live);
  // The "updated" value of the stored version becomes its slot number, hence history/5.json below.
  write_bytes(live, R"({"id":"abc","title":"first","updated":5})");
  const auto before = inode(live);
  auto saved = store_note(dir.path(), Json{{"id", "abc"}, {"title", "second"}});
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(inode(note / "history/5.json"), before);
  EXPECT_EQ(read_bytes(note / "history/5.json"), R"({"id":"abc","title":"first","updated":5})");
  // The old inode now belongs to the slot and the note has a new one, so the slot does not change
  // with later content of the note.
  EXPECT_NE(inode(live), before);
}

TEST(VaultNoteRecord, ConcurrentWritersKeepEveryVersion) {
  for (bool links_unsupported : {false, true}) {
    SCOPED_TRACE(links_unsupported ? "exclusive creation" : "hard links");
    set_history_links_unsupported_for_testing(links_unsupported);
    TempDir dir;
    Path folder = dir / "history";
    // Makes 160 calls, but w / 2 pairs the writers 0 with 1 and 2 with 3, so there are 2 × 40 = 80
    // different versions.
    constexpr int kWriters = 4, kRounds = 40;
    std::vector<std::thread> threads;
    // Sized before the threads start, and each thread writes only its own element, so no lock is
    // needed. The texts are checked after the join.
    std::vector<std::string> errors(kWriters);
    for (int w = 0; w < kWriters; ++w) {
      threads.emplace_back([&, w] {
        for (int round = 0; round < kRounds; ++round) {
          // Every writer starts at the same number; half of the versions are shared by two writers.
          std::string bytes = "round " + std::to_string(round) + " writer " + std::to_string(w / 2);
          auto r = write_history_slot(folder, 1000, bytes);
          if (!r) errors[w] = r.error();
        }
      });
    }
    // The folder is read only once all writers are done; an earlier look could miss slots or catch
    // them half-written.
    for (auto& t : threads) t.join();
    for (const auto& e : errors) EXPECT_EQ(e, "");
    // A multiset keeps duplicates, so with hard links a version stored twice fails the test. The
    // fallback is compared through sets, where copies fall together but a lost version still
    // shows.
    std::multiset<std::string> stored;
    for (const auto& name : note_record_names_in(folder)) stored.insert(read_bytes(folder / name));
    std::multiset<std::string> want;
    for (int round = 0; round < kRounds; ++round)
      for (int pair = 0; pair < kWriters / 2; ++pair) want.insert("round " + std::to_string(round) + " writer " + std::to_string(pair));
    // Nothing is lost either way. With hard links, writers of the same bytes also end on one slot;
    // with exclusive creation a writer may meet another's slot before its bytes are complete and
    // keep its own copy beside it.
    if (links_unsupported)
      EXPECT_EQ(std::set<std::string>(stored.begin(), stored.end()), std::set<std::string>(want.begin(), want.end()));
    else
      EXPECT_EQ(stored, want);
  }
  set_history_links_unsupported_for_testing(false);
}

TEST(VaultNoteRecord, HistorySlotFailures) {
  TempDir dir;
  // A regular file where a parent folder is needed makes creating the history folder fail.
  write_bytes(dir / "file", "x");
  auto r = write_history_slot(dir / "file/history", 1, "B");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("mkdir " + (dir / "file/history").string() + ": ")) << r.error();

  // Slots that are there but do not read are passed over, never replaced.
  fs::create_directories(dir / "h/7.json");
  fs::create_symlink(dir / "h/nowhere", dir / "h/8.json");
  EXPECT_EQ(write_history_slot(dir / "h", 7, "B"), 9);
  EXPECT_EQ(read_bytes(dir / "h/9.json"), "B");
  EXPECT_TRUE(fs::is_directory(dir / "h/7.json"));
  EXPECT_TRUE(fs::is_symlink(dir / "h/8.json"));
  // Writing through the dangling link would have created its target.
  EXPECT_FALSE(fs::exists(dir / "h/nowhere"));

  // The numbers run out at the top of the range instead of wrapping around.
  const int64_t top = INT64_MAX;
  write_bytes(dir / "t" / (std::to_string(top - 1) + ".json"), "x");
  write_bytes(dir / "t" / (std::to_string(top) + ".json"), "y");
  r = write_history_slot(dir / "t", top - 1, "B");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "no free history slot after " + std::to_string(top - 1) + " in " + (dir / "t").string());

  // Capitals are refused before a path is built from the id. The valid id below gets its whole
  // folder chain made, as nothing under notes/ exists yet.
  auto bad = snapshot_to_history(dir.path(), "AB", 1, "x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "invalid note id: AB");
  EXPECT_EQ(snapshot_to_history(dir.path(), "abc", 1, "x"), 1);
  EXPECT_EQ(read_bytes(dir / "notes/ab/abc/history/1.json"), "x");
}

TEST(VaultNoteRecord, EqualityForSaves) {
  // The field ignore is passed on as the third argument, want is the expected answer.
  struct Case {
    Json a, b;
    bool ignore, want;
  };
  // Numbers compare by value, so 1 equals 1.0, and 2^53 + 1 equals 2^53 once both are doubles. Yet
  // -1 and 18446744073709551615 differ although their 64 bits are the same. Ignoring "updated"
  // works at the top level only, where a side without the key also counts as equal; inside "a" a
  // different "updated" still matters.
  const std::vector<Case> cases = {
      {{{"a", 1}, {"updated", 1}}, {{"a", 1.0}, {"updated", 2}}, true, true},
      {{{"a", 1}, {"updated", 1}}, {{"a", 1.0}, {"updated", 2}}, false, false},
      {{{"a", 1}, {"updated", 1}}, {{"a", 1.0}, {"updated", 1}}, false, true},
      {{{"a", {{"updated", 1}}}}, {{"a", {{"updated", 2}}}}, true, false},
      {{{"a", 1}, {"updated", 1}}, {{"a", 1}}, true, true},
      {{{"a", 1}, {"updated", 1}}, {{"a", 1}}, false, false},
      {{{"a", 1}}, {{"b", 1}}, true, false},
      {Json::array({1, 2}), Json::array({1.0, 2.0}), false, true},
      {Json::array({1, 2}), Json::array({1, 2, 3}), false, false},
      {{{"a", 9007199254740993u}}, {{"a", 9007199254740992}}, false, true},  // same double
      {{{"a", -1}}, {{"a", 18446744073709551615u}}, false, false},
      {{{"a", "1"}}, {{"a", 1}}, false, false},
      {{{"a", nullptr}}, {{"a", false}}, false, false},
      {{{"a", true}}, {{"a", true}}, false, true},
      {Json(1), Json(1.0), true, true},
  };
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(json_equal_except_updated(cases[i].a, cases[i].b, cases[i].ignore), cases[i].want) << "case " << i;
}

TEST(VaultNoteRecord, CountsNoteFoldersOnDisk) {
  TempDir vault;
  // A vault without a notes folder has no notes, which is not an error.
  EXPECT_EQ(count_notes_on_disk(vault.path()), 0u);
  write_bytes(vault / "notes/ab/abc/note.json", "{}");
  write_bytes(vault / "notes/zz/abc/note.json", "{}");      // the shard is not checked
  write_bytes(vault / "notes/ab/ab/note.json", "{}");       // too short
  write_bytes(vault / "notes/ab/ABC/note.json", "{}");      // upper case
  write_bytes(vault / "notes/ab/abd/other.json", "{}");     // no note.json
  fs::create_directories(vault / "notes/ab/abe/note.json");  // not a regular file
  write_bytes(vault / "notes/stray", "x");                  // a file among the shards
  // Folders are counted, not different ids: abc under ab and abc under zz make the 2.
  EXPECT_EQ(count_notes_on_disk(vault.path()), 2u);
}

TEST(VaultNoteRecord, FileModificationTime) {
  TempDir dir;
  write_bytes(dir / "f", "x");
  // UTIME_OMIT leaves the access time alone. The other value is -2 s + 0.500000001 s, or
  // -1499.999999 ms, which is cut toward zero to -1499; rounding down would give -1500.
  struct timespec times[2] = {{0, UTIME_OMIT}, {-2, 500000001}};  // 1.499999999 s before 1970
  ASSERT_EQ(utimensat(AT_FDCWD, (dir / "f").c_str(), times, 0), 0);
  EXPECT_EQ(file_mtime_ms(dir / "f"), -1499);
  // 999.999999 ms is cut to 999 and not rounded up into the next second.
  times[1] = {1700000000, 999999999};
  ASSERT_EQ(utimensat(AT_FDCWD, (dir / "f").c_str(), times, 0), 0);
  EXPECT_EQ(file_mtime_ms(dir / "f"), 1700000000999);
  // A missing file gives 0, which callers cannot tell from a file dated at the epoch.
  EXPECT_EQ(file_mtime_ms(dir / "missing"), 0);
}

}  // namespace
}  // namespace orvik
