// Reading notes for the pane: plain, locked, missing, unreadable and remote notes.
#include <gtest/gtest.h>

#include "index/reindex.hpp"
#include "notes/note_read.hpp"
#include "support/vault_session.hpp"
#include "util/digest.hpp"

namespace orvik {
namespace {

using testing::read_bytes;
using testing::VaultFixture;
using testing::write_bytes;

Json note_read_plain_note(const std::string& id) {
  return Json{{"id", id}, {"title", "Plan"}, {"notebook", "nb-1"}, {"updated", 1000}, {"created", 1000}};
}

// A NULL rel_path comes back as nullopt, which is how these tests recognise a remote note. A
// missing row is a test failure instead. EXPECT is used because ASSERT can only return from
// functions without a result.
std::optional<std::string> rel_path_of(VaultFixture& f, const std::string& id) {
  auto stmt = f.db().prepare("SELECT rel_path FROM notes WHERE id = ?");
  EXPECT_TRUE(stmt.has_value());
  stmt->bind_text(1, id);
  auto row = stmt->step();
  EXPECT_TRUE(row.has_value() && *row) << id;
  return stmt->column_text(0);
}

TEST(NoteGet, APlainNoteComesBackWithItsResourcesCompletedInMemoryOnly) {
  VaultFixture f;
  const std::string bytes = "some attachment bytes";
  const std::string sha = sha256_hex(bytes);
  // Attachments are stored under their SHA-256, in a subfolder named after its first two
  // characters.
  write_bytes(f.vault() / "blobs" / sha.substr(0, 2) / sha, bytes);
  Json note = note_read_plain_note("note-1");
  // The resource is stored without an md5, so the value checked below can only have been added
  // while reading.
  note["resources"] = Json::array({Json{{"sha256", sha}, {"mime", "application/pdf"}}});
  f.write_note("note-1", note);
  // These bytes are compared again after the read. Completing the resources must change the answer
  // and leave the stored file as it was.
  const std::string before = read_bytes(f.vault() / "notes/no/note-1/note.json");

  auto got = get_note(*f.session, "note-1");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ((*got)["title"], "Plan");
  EXPECT_EQ((*got)["resources"][0]["md5"], md5_hex(bytes));
  EXPECT_FALSE(got->contains("lockKind"));
  EXPECT_EQ(read_bytes(f.vault() / "notes/no/note-1/note.json"), before);
}

TEST(NoteGet, ALockedNoteWithoutItsKeyStaysSealedAndNamesItsLockKind) {
  struct Case {
    Json locked;
    const char* kind;
  };
  // The three known kinds pass through. A "v" of 1 wins over the kind beside it, so universal
  // turns into legacy. An unknown or absent kind falls back to own.
  const Case cases[] = {
      {Json{{"kind", "own"}, {"data", "c2VhbGVk"}}, "own"},
      {Json{{"kind", "universal"}, {"data", "c2VhbGVk"}}, "universal"},
      {Json{{"kind", "notebook"}, {"data", "c2VhbGVk"}}, "notebook"},
      {Json{{"v", 1}, {"kind", "universal"}, {"data", "c2VhbGVk"}}, "legacy"},
      {Json{{"kind", "mystery"}, {"data", "c2VhbGVk"}}, "own"},
      {Json{{"data", "c2VhbGVk"}}, "own"},
  };
  for (const auto& c : cases) {
    // Each case gets a new vault because they all use the same note id.
    VaultFixture f;
    Json note = note_read_plain_note("locked-1");
    note["locked"] = c.locked;
    // A lockKind already in the file must be replaced by the one worked out from the locked
    // member.
    note["lockKind"] = "stale";
    f.write_note("locked-1", note);
    auto got = get_note(*f.session, "locked-1");
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ((*got)["lockKind"], c.kind) << c.locked.dump();
    // Without the key the sealed part is handed back exactly as stored.
    EXPECT_EQ((*got)["locked"], c.locked);
  }
}

TEST(NoteGet, ALockedMemberThatIsNoObjectPassesUnchanged) {
  VaultFixture f;
  Json note = note_read_plain_note("odd-1");
  // A bare true has no kind to read, so no lockKind is added and the read still succeeds.
  note["locked"] = true;
  f.write_note("odd-1", note);
  auto got = get_note(*f.session, "odd-1");
  ASSERT_TRUE(got) << got.error();
  EXPECT_FALSE(got->contains("lockKind"));
}

TEST(NoteGet, AMissingFileMarksTheIndexedNoteRemoteAndAnswersTheSameTwice) {
  VaultFixture f;
  f.write_note("gone-1", note_read_plain_note("gone-1"));
  // The note needs an index row with a path first, otherwise there would be nothing to mark as
  // remote.
  ASSERT_TRUE(reindex_notes(f.db(), f.vault(), {"gone-1"}));
  ASSERT_EQ(rel_path_of(f, "gone-1"), "notes/go/gone-1/note.json");
  std::filesystem::remove(f.vault() / "notes/go/gone-1/note.json");

  // The first round finds the path in the index and clears it. The second starts with the path
  // already cleared and must give the same error and leave the same state.
  for (int i = 0; i < 2; ++i) {
    auto got = get_note(*f.session, "gone-1");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "note is not on this device");
    EXPECT_EQ(rel_path_of(f, "gone-1"), std::nullopt);
  }
}

TEST(NoteGet, BadIdsAndUnreadableFilesAnswerWithoutTouchingTheIndex) {
  VaultFixture f;
  // The ids are empty, two characters long, capitalised, a path that climbs out of the folder, and
  // 65 characters long. All get the answer of an absent note, so callers need no separate case for
  // a malformed id.
  const std::vector<std::string> bad_ids = {"", "ab", "Upper-Case", "../../etc", std::string(65, 'a')};
  for (const auto& id : bad_ids) {
    auto got = get_note(*f.session, id);
    ASSERT_FALSE(got) << id;
    EXPECT_EQ(got.error(), "note is not on this device") << id;
  }

  f.write_note("bad-1", note_read_plain_note("bad-1"));
  // Indexing the good file first gives the row a path, so the checks below can show that a damaged
  // file does not clear it.
  ASSERT_TRUE(reindex_notes(f.db(), f.vault(), {"bad-1"}));
  const auto path = f.vault() / "notes/ba/bad-1/note.json";
  write_bytes(path, "{ not json");
  auto got = get_note(*f.session, "bad-1");
  ASSERT_FALSE(got);
  // Only the start is compared, since the rest is the parser's own wording.
  EXPECT_TRUE(got.error().starts_with("parsing " + path.string() + ": ")) << got.error();
  EXPECT_EQ(rel_path_of(f, "bad-1"), "notes/ba/bad-1/note.json");

  // A folder where the file should be is present but unreadable: its read error, not remote.
  std::filesystem::remove(path);
  // The file has to be removed first, because a directory cannot be created over it.
  std::filesystem::create_directories(path);
  got = get_note(*f.session, "bad-1");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with("reading " + path.string() + ": ")) << got.error();
  // Only absence makes a note remote. A file that is present but fails to load keeps its path in
  // the index.
  EXPECT_EQ(rel_path_of(f, "bad-1"), "notes/ba/bad-1/note.json");
}

}  // namespace
}  // namespace orvik
