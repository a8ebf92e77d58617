// Opened notebooks: the refresh by file stamps, folding conflict copies of notes, reading one note,
// the session's expiry, and the small text helpers.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include "secure/note_write.hpp"
#include "secure_support.hpp"

namespace orvik {
namespace {

using testing::SecureTest;
using testing::text_note;
using testing::write_bytes;

// Sets access and modification time alike. The assertion leaves this helper only, so a calling
// test carries on after a failure.
void set_mtime(const Path& path, int64_t sec, int64_t nsec) {
  struct timespec times[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Titles changed in memory alone act as markers: one that survives a refresh proves its file was
// not read again, and one replaced by the title on disk proves that it was.
TEST_F(SecureTest, RefreshReadsOnlyChangedFiles) {
  put_note(text_note("note-a", "first"));
  put_note(text_note("note-b", "bbbbb"));
  open_in_session();
  // A marker in memory shows whether the next refresh decrypted the file again.
  with_notebook([&](OpenedNotebook& notebook) {
    ASSERT_EQ(notebook.notes.size(), 2u);
    EXPECT_TRUE(notebook.complete);
    notebook.notes["note-a"]["title"] = "in memory";
    notebook.notes["note-b"]["title"] = "in memory";
    open_secure_notebook(vault, nb, notebook);
    EXPECT_EQ(notebook.notes["note-a"]["title"], "in memory");
    EXPECT_EQ(notebook.notes["note-b"]["title"], "in memory");
  });

  // A new version of the same size with another modification time is read again.
  struct stat before{};
  // The old stamp is taken before the file is overwritten, since the new time is derived from it.
  ASSERT_EQ(::stat(note_path("note-b").c_str(), &before), 0);
  put_note(text_note("note-b", "BBBBB"));
  // Moving the time on by a whole second keeps the test independent of how finely the file system
  // records times.
  set_mtime(note_path("note-b"), before.st_mtim.tv_sec + 1, before.st_mtim.tv_nsec);
  // Both titles have five letters, so the sealed files should match in size. This confirms that
  // the modification time alone gives the change away.
  ASSERT_EQ(std::filesystem::file_size(note_path("note-b")), static_cast<uintmax_t>(before.st_size));
  with_notebook([&](OpenedNotebook& notebook) {
    open_secure_notebook(vault, nb, notebook);
    EXPECT_EQ(notebook.notes["note-a"]["title"], "in memory");
    EXPECT_EQ(notebook.notes["note-b"]["title"], "BBBBB");
  });
}

// A file that fails to decrypt is remembered, so a second refresh does not report it again. A note
// whose file is gone is dropped from memory only after a listing in which every entry could be
// read.
TEST_F(SecureTest, AnUnreadableFileIsReportedOnceAndPruningWaitsForAFullListing) {
  put_note(text_note("note-a", "a"));
  put_note(text_note("note-b", "b"));
  write_bytes(note_path("note-c"), R"({"v":1,"data":"AAAA","id":"note-c"})");
  // Neither this name nor the temporary one below is a note's file name. They add no notes and do
  // not make a listing incomplete: `complete` is still true at the end with both present.
  write_bytes(note_path("Upper"), "{}");
  write_bytes(dir() / "notes" / "note-a.json.tmp-0123456789ab", "partial");
  open_in_session();
  with_notebook([&](OpenedNotebook& notebook) {
    EXPECT_EQ(notebook.notes.size(), 2u);
    EXPECT_TRUE(notebook.unreadable.contains("note-c"));
    open_secure_notebook(vault, nb, notebook);
  });
  EXPECT_EQ(diag_count("secure/nb1/notes/note-c: does not decrypt"), 1u);

  // A good file replacing it is read and leaves the unreadable set.
  put_note(text_note("note-c", "c"));
  std::filesystem::remove(note_path("note-a"));
  // The listing now fails on note-b.json while note-a is really gone. A refresh cannot tell a
  // deleted file from one it failed to list, so it has to keep note-a for now.
  set_secure_listing_fault_for_testing([](std::string_view name) { return name == "note-b.json"; });
  with_notebook([&](OpenedNotebook& notebook) {
    open_secure_notebook(vault, nb, notebook);
    EXPECT_FALSE(notebook.unreadable.contains("note-c"));
    EXPECT_EQ(notebook.notes["note-c"]["title"], "c");
    EXPECT_TRUE(notebook.notes.contains("note-a"));  // an entry did not read: nothing pruned
    EXPECT_FALSE(notebook.complete);
  });
  // With the fault removed the next listing is full, and note-a leaves both the notes and the
  // stamps.
  set_secure_listing_fault_for_testing(nullptr);
  with_notebook([&](OpenedNotebook& notebook) {
    open_secure_notebook(vault, nb, notebook);
    EXPECT_FALSE(notebook.notes.contains("note-a"));
    EXPECT_FALSE(notebook.stamps.contains("note-a"));
    EXPECT_TRUE(notebook.complete);
  });
}

// One conflict copy "x.conflicted.json" beside x.json, folded by the refresh.
struct FoldCase {
  std::string name;
  std::optional<int64_t> copy_updated;  // nothing: the copy equals the note
  bool main_decrypts = true;
  // Title expected under the original id after the fold; empty skips the check.
  std::string main_title_after;
  std::string derived_title;  // empty: no derived note
  bool copy_removed = true;
};

// The note is dated 1000. A copy dated 500 or 1000 loses, so a tie goes to the note, and the
// copy's text moves to a derived note. A copy dated 2000 takes over the id and the old text moves
// out instead. An equal copy just disappears, and if the note cannot be decrypted nothing is
// folded.
TEST_F(SecureTest, ConflictCopiesOfNotesFold) {
  const std::vector<FoldCase> cases = {
      {"equal", std::nullopt, true, "main", "", true},
      {"older", 500, true, "main", "copy (conflict copy)", true},
      {"tie", 1000, true, "main", "copy (conflict copy)", true},
      {"newer", 2000, true, "copy", "main (conflict copy)", true},
      {"main does not decrypt", 2000, false, "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Ends the session of the previous case. `open_in_session` reuses an opened notebook, so its
    // old notes and stamps would otherwise leak into this one.
    note_lock_lock();
    std::filesystem::remove_all(dir() / "notes");
    std::filesystem::create_directories(dir() / "notes");
    const Json main = text_note("note-x", "main", 1000);
    const Json copy = c.copy_updated ? text_note("note-x", "copy", *c.copy_updated) : main;
    // The copy is written first and renamed, because both versions are saved under the same file
    // name and the second write would replace the first.
    put_note(copy);
    std::filesystem::rename(note_path("note-x"), dir() / "notes" / "note-x.conflicted.json");
    if (c.main_decrypts) {
      put_note(main);
    } else {
      write_bytes(note_path("note-x"), R"({"v":1,"data":"AAAA","id":"note-x"})");
    }
    // Read before the session opens, since the fold removes this file and the derived id depends
    // on its sealed bytes.
    const std::string copy_bytes = testing::read_bytes(dir() / "notes" / "note-x.conflicted.json");
    const std::string derived = conflict_copy_id(nb, "note-x", copy_bytes);
    open_in_session();
    with_notebook([&](OpenedNotebook& notebook) {
      if (!c.main_title_after.empty()) {
        EXPECT_EQ(notebook.notes["note-x"]["title"], c.main_title_after);
      }
      if (c.derived_title.empty()) {
        EXPECT_FALSE(notebook.notes.contains(derived));
      } else {
        ASSERT_TRUE(notebook.notes.contains(derived));
        EXPECT_EQ(notebook.notes[derived]["title"], c.derived_title);
        // Parsing the file shows that the derived note reached the disk and not just memory.
        auto on_disk = parse_secure_note_file(nb, key, derived, note_path(derived));
        ASSERT_TRUE(on_disk) << on_disk.error();
        EXPECT_EQ((*on_disk)["title"], c.derived_title);
      }
    });
    EXPECT_EQ(!std::filesystem::exists(dir() / "notes" / "note-x.conflicted.json"), c.copy_removed);
    if (!c.main_decrypts) {
      EXPECT_GE(diag_count("nb1/note-x: conflict copy stays: the note itself does not decrypt"), 1u);
    }
  }
}

// The derived id is a function of the notebook, the note and the copy's bytes, so folding the same
// copy twice writes the same file twice.
TEST_F(SecureTest, AFoldRepeatedMakesNoSecondNote) {
  put_note(text_note("note-x", "copy", 500));
  std::filesystem::copy_file(note_path("note-x"), dir() / "notes" / "note-x.conflicted.json");
  const std::string copy_bytes = testing::read_bytes(note_path("note-x"));
  put_note(text_note("note-x", "main", 1000));
  const std::string derived = conflict_copy_id(nb, "note-x", copy_bytes);
  EXPECT_EQ(derived, conflict_copy_id(nb, "note-x", copy_bytes));
  EXPECT_NE(derived, conflict_copy_id("nb2", "note-x", copy_bytes));
  EXPECT_EQ(derived.size(), 36u);
  // Position 14 of the 36-character form holds the version digit of a UUID.
  EXPECT_EQ(derived[14], '4');

  // The copy comes back (another device left the same bytes) after the first fold.
  open_in_session();
  write_bytes(dir() / "notes" / "note-x.conflicted.json", copy_bytes);
  with_notebook([&](OpenedNotebook& notebook) { open_secure_notebook(vault, nb, notebook); });
  size_t notes = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir() / "notes")) notes += entry.is_regular_file();
  // The two files are the note and its one derived note. A random id would leave three, and so
  // would a returned copy that was not removed.
  EXPECT_EQ(notes, 2u);
}

// An access after 329'999 idle ms still answers, while one after a further 330'000 ms is refused
// and clears the session itself. No timer is involved.
TEST_F(SecureTest, TheSessionLapsesAfter330SecondsAndBelongsToOneVault) {
  put_note(text_note("note-a", "a"));
  open_in_session();
  auto view = [&] {
    return with_opened_notebook<Json>(vault, nb, [&](OpenedNotebook& notebook) {
      return update_secure_note(vault, nb, notebook, "note-a");
    });
  };
  uptime.advance(329'999);
  ASSERT_TRUE(view());
  uptime.advance(330'000);
  EXPECT_EQ(view().error(), "SECURE_LOCKED:nb1");
  bool exists = true;
  with_secure_session([&](std::optional<SecureSession>& slot) { exists = slot.has_value(); });
  EXPECT_FALSE(exists);

  // A session of another vault is ended by the first access from this vault.
  open_in_session();
  // The notebook id is the same, so the vault path alone causes the refusal. The next call from
  // the right vault is refused as well, because the session is already gone.
  EXPECT_EQ(with_opened_notebook<Json>(tmp.path() / "other", nb, [](OpenedNotebook&) { return Json(); }).error(),
            "SECURE_LOCKED:nb1");
  EXPECT_EQ(view().error(), "SECURE_LOCKED:nb1");
}

// The outcome has three forms: an error, success without a note when the file is missing, and
// success with one. Reading also updates memory: a vanished file drops its note, and a file that
// cannot be read puts the id among the unreadable ones.
TEST_F(SecureTest, ReadingOneNoteKeepsThePictureInStep) {
  put_note(text_note("note-a", "a"));
  open_in_session();
  with_notebook([&](OpenedNotebook& notebook) {
    auto missing = read_secure_note_file(vault, nb, notebook, "note-zz");
    ASSERT_TRUE(missing);
    EXPECT_FALSE(*missing);
    std::filesystem::remove(note_path("note-a"));
    ASSERT_TRUE(read_secure_note_file(vault, nb, notebook, "note-a"));
    EXPECT_FALSE(notebook.notes.contains("note-a"));
    write_bytes(note_path("note-a"), "{}");
    EXPECT_FALSE(read_secure_note_file(vault, nb, notebook, "note-a"));
    EXPECT_TRUE(notebook.unreadable.contains("note-a"));
    EXPECT_EQ(read_secure_note_file(vault, nb, notebook, "BAD").error(), "invalid note id: BAD");
  });
}

// A run of 64 or more hex digits, in either case, becomes a single mark, so 130 digits give one
// mark and not two with a remainder. A run of 63 is left alone.
TEST(SecureText, RedactHashesAndWipeStrings) {
  const std::string hex64(64, 'a');
  EXPECT_EQ(redact_hashes("before " + hex64 + " after"), "before <sha> after");
  EXPECT_EQ(redact_hashes("x " + std::string(63, 'F') + " y"), "x " + std::string(63, 'F') + " y");
  EXPECT_EQ(redact_hashes(std::string(130, '0')), "<sha>");
  EXPECT_EQ(redact_hashes("a" + std::string(64, 'B') + "g"), "<sha>g");

  Json value{{"k", "secret"}, {"list", Json::array({"one", Json{{"deep", "two"}}, 3})}};
  // Strings are emptied at any depth, while keys, numbers and the structure stay.
  wipe_json_strings(value);
  EXPECT_EQ(value, (Json{{"k", ""}, {"list", Json::array({"", Json{{"deep", ""}}, 3})}}));

  // The title is trimmed before the suffix is added, and a suffix already there is not doubled. A
  // title that is not a string leaves the suffix alone.
  EXPECT_EQ(conflict_copy_title(Json{{"title", "  Plan  "}}), "Plan (conflict copy)");
  EXPECT_EQ(conflict_copy_title(Json{{"title", "Plan (conflict copy) "}}), "Plan (conflict copy)");
  EXPECT_EQ(conflict_copy_title(Json{{"title", 5}}), "(conflict copy)");
}

}  // namespace
}  // namespace orvik
