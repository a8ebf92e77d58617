// New notes written as one group: the same bytes as the note writer's, every folder flushed once,
// and a record that cannot be written cutting the group there with nothing half-done.
#include "vault/new_notes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "support/temp_dir.hpp"
#include "vault/atomic_write.hpp"
#include "vault/atomic_write_hooks.hpp"

namespace orvik {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Every file below `folder`, by its path relative to it.
std::vector<std::string> files_below(const fs::path& folder) {
  // Only regular files are listed: a forgotten temporary file shows up, an empty folder does not.
  // The folder must exist, or the iterator throws.
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(folder))
    if (e.is_regular_file()) out.push_back(fs::relative(e.path(), folder).string());
  std::sort(out.begin(), out.end());
  return out;
}

// The title repeats the id, so notes swapped between folders would differ in their bytes.
Json new_notes_note(const std::string& id) { return Json{{"id", id}, {"title", "note " + id}, {"tags", Json::array()}}; }

// Starts from a vault whose notes/ already has the shard ab, so the tests meet both an existing
// shard and shards still to be made.
class NewNoteFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(vault() / "notes" / "ab");
    testing::write_bytes(vault() / "vault.json", "{}");
  }
  // A test's observer refers to its local map. Clearing it here also covers a test left early by a
  // failed assertion; otherwise a later flush would write into a dead object.
  void TearDown() override { set_folder_flush_observer_for_testing(nullptr); }
  fs::path vault() const { return dir_ / "vault"; }

  TempDir dir_;
};

TEST_F(NewNoteFiles, WritesTheNoteWritersBytesAndFlushesEachFolderOnce) {
  std::vector<Json> notes{new_notes_note("ab000001"), new_notes_note("cd000001"), new_notes_note("cd000002")};
  // The pointers refer to elements of notes, so that vector must not grow or move while records is
  // in use.
  std::vector<const Json*> records;
  for (const auto& n : notes) records.push_back(&n);
  std::map<fs::path, int> flushed;
  // Set after the fixture has written its files, so just the flushes of the call under test are
  // counted.
  set_folder_flush_observer_for_testing([&](const fs::path& folder) { ++flushed[folder]; });

  NewNotesWritten written = write_new_note_files(vault(), records);
  EXPECT_EQ(written.written, 3u);
  EXPECT_FALSE(written.error) << *written.error;
  const fs::path notes_dir = vault() / "notes";
  // The note folders; the new shard cd, named in notes/; the shard ab that was there, naming its
  // new note folder.
  EXPECT_EQ(flushed, (std::map<fs::path, int>{{notes_dir / "ab/ab000001", 1},
                                              {notes_dir / "cd/cd000001", 1},
                                              {notes_dir / "cd/cd000002", 1},
                                              {notes_dir / "ab", 1},
                                              {notes_dir / "cd", 1},
                                              {notes_dir, 1}}));
  // The shard is the first two characters of the id, so ab000001 is looked for in ab/.
  for (const auto& n : notes) {
    const std::string id = n["id"].get<std::string>();
    EXPECT_EQ(testing::read_bytes(notes_dir / id.substr(0, 2) / id / "note.json"), render_pretty_json(n).value());
  }
  EXPECT_EQ(files_below(notes_dir), (std::vector<std::string>{"ab/ab000001/note.json", "cd/cd000001/note.json",
                                                              "cd/cd000002/note.json"}));
}

TEST_F(NewNoteFiles, ARecordThatCannotBeWrittenCutsTheGroupThere) {
  const fs::path notes_dir = vault() / "notes";
  // A regular file in the place of shard ef makes every note whose id starts with ef fail.
  testing::write_bytes(notes_dir / "ef", "a file where a shard folder must go");
  // In all rows but the last, the bad record stands between two good ones: ab000001 shows that
  // earlier work is kept, ab000002 that nothing is written past the failure. The written count is
  // thus also the index of the record that failed.
  struct Case {
    std::string name;
    std::vector<Json> notes;
    size_t written;
    std::string error_start;
  };
  std::vector<Case> cases = {
      {"no id", {new_notes_note("ab000001"), Json{{"title", "x"}}, new_notes_note("ab000002")}, 1, "note has no id"},
      {"bad id", {new_notes_note("ab000001"), new_notes_note("../x"), new_notes_note("ab000002")}, 1, "invalid note id"},
      {"shard",
       {new_notes_note("ab000001"), new_notes_note("ef000001"), new_notes_note("ab000002")},
       1,
       (notes_dir / "ef").string() + " is not a folder inside the vault"},
      {"note.json a folder",
       {new_notes_note("ab000001"), new_notes_note("ab00000f"), new_notes_note("ab000002")},
       1,
       "writing " + (notes_dir / "ab/ab00000f/note.json").string() + ": "},
      {"first", {Json{{"title", "x"}}, new_notes_note("ab000001")}, 0, "note has no id"},
  };
  // A folder where the note file must go blocks the write of ab00000f. It stays for all the cases,
  // and files_below does not list it because it is no regular file.
  fs::create_directories(notes_dir / "ab/ab00000f/note.json");
  for (const auto& c : cases) {
    // Notes of the case before must go: the last case expects no note at all and would otherwise
    // find ab000001.
    fs::remove_all(notes_dir / "ab/ab000001");
    fs::remove_all(notes_dir / "ab/ab000002");
    std::vector<const Json*> records;
    for (const auto& n : c.notes) records.push_back(&n);
    NewNotesWritten written = write_new_note_files(vault(), records);
    EXPECT_EQ(written.written, c.written) << c.name;
    // Ends the test if there is no error, since the next check dereferences it. Only the start is
    // compared, because the system's own reason may follow.
    ASSERT_TRUE(written.error) << c.name;
    EXPECT_TRUE(written.error->starts_with(c.error_start)) << c.name << ": " << *written.error;
    // The records before it in place; nothing after it, and no temporary file anywhere.
    std::vector<std::string> expected;
    // The count is 0 or 1 in these cases, so ab000001 is the one note that can be there.
    if (c.written == 1) expected.push_back("ab/ab000001/note.json");
    // The blocking file must outlive the failed attempt; it sorts after the ab/ path.
    expected.push_back("ef");
    EXPECT_EQ(files_below(notes_dir), expected) << c.name;
  }
}

}  // namespace
}  // namespace orvik
