/*
 * Exercises the permanent deletion of trashed notes on real temporary vaults. A deletion first
 * records the note and the attachments it names in a journal beside the index, then removes the
 * folder. A later pass removes the recorded attachments that no remaining note names and clears
 * the index rows. The journal disappears when nothing is left to do; otherwise it carries the work
 * to the next pass or vault open. Most checks compare the answer with the folders, the attachment
 * files, the journal and the index.
 */
#include "notes/purge.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "blob_purge.hpp"
#include "index/index_fixture.hpp"
#include "index/reindex.hpp"
#include "support/vault_session.hpp"
#include "util/digest.hpp"
#include "app/vault_open.hpp"
#include "vault/session.hpp"

namespace orvik {
namespace {

namespace fs = std::filesystem;
using testing::DiagCapture;
using testing::read_bytes;
using testing::TempDir;
using testing::VaultFixture;
using testing::write_bytes;

// Each name is one hex letter repeated 64 times, so it has the form of a SHA-256 without being the
// digest of anything written here. The tests therefore depend on which notes mention a name, not
// on the content of the attachment.
const std::string kPurgeOnly(64, 'a');     // used only by the deleted note
const std::string kPurgeShared(64, 'b');   // also used by another note
const std::string kHistory(64, 'c');  // named only in the deleted note's history slot
const std::string kOther(64, 'd');    // named only in another note's history slot
const std::string kNoFile(64, 'e');   // a hex word in the text, no such attachment

// The numeric deletedAt is what makes the note count as trashed. Tests for refusals overwrite it
// with a string or null.
Json trashed_note(const std::string& id, const std::vector<std::string>& shas) {
  Json resources = Json::array();
  for (const auto& s : shas) resources.push_back(Json{{"sha256", s}});
  return Json{{"id", id}, {"title", id}, {"deletedAt", 1700000000000}, {"resources", resources}};
}

Path purge_blob_path(const Path& vault, const std::string& sha) { return vault / "blobs" / sha.substr(0, 2) / sha; }

// Attachments are put in place separately from notes, so a test can have a name without a file or
// a file without a note.
void put_blobs(const Path& vault, const std::vector<std::string>& shas) {
  for (const auto& s : shas) write_bytes(purge_blob_path(vault, s), "bytes of " + s);
}

// Puts the notes of the vault into the index, as the program would have.
void index_all(VaultFixture& v, const std::vector<std::string>& ids) {
  // The writer lock covers the whole reindex. A failed ASSERT below leaves only this helper, not
  // the test that called it.
  auto lock = v.session->lock_writer_for_testing();
  ASSERT_TRUE(reindex_notes(v.db(), v.vault(), ids));
}

// The journal path is derived from the index path, so each index has its own journal.
Path journal_of(const VaultSession& s) { return purge_journal_path(s.index_path); }

TEST(PurgeJournal, ReadsWritesAndRemovesTheFile) {
  TempDir dir;
  const Path path = purge_journal_path(dir / "index-abc.sqlite");
  EXPECT_EQ(path, dir / "index-abc.sqlite.purge.json");
  // A journal that does not exist means there is no pending work. It is not treated like a damaged
  // one.
  EXPECT_EQ(parse_purge_journal(path), Pending{});

  Pending p{.notes = {"note-1"}, .blobs = {kPurgeOnly}, .index = true, .held = {}};
  ASSERT_TRUE(save_purge_journal(path, p));
  // Empty lists and the flag are written out too, in this fixed order.
  EXPECT_EQ(read_bytes(path), R"({"notes":["note-1"],"blobs":[")" + kPurgeOnly + R"("],"index":true,"held":[]})");
  EXPECT_EQ(parse_purge_journal(path), p);

  // Saving an empty state removes the file instead of writing empty lists, so the existence of a
  // journal always means work is left. Repeating it on an absent file succeeds.
  ASSERT_TRUE(save_purge_journal(path, Pending{}));
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(save_purge_journal(path, Pending{}));  // already gone

  struct Case {
    std::string text;
    Pending expected;
    bool logged;
  };
  // When a journal cannot be read its names are lost. What remains is the index flag, so the index
  // part is still carried out while no attachment is removed on a guess.
  const Pending damaged{.notes = {}, .blobs = {}, .index = true, .held = {}};
  // A byte order mark and unknown members are tolerated, and held names come back sorted without
  // duplicates. Cut-off text, a repeated member, a wrong type, a value that is no object and
  // trailing text each make the whole journal count as damaged, even if part of it could be read.
  const std::vector<Case> cases = {
      {"\xEF\xBB\xBF{\"held\":[\"b\",\"a\",\"a\"],\"extra\":1}", Pending{.held = {"a", "b"}}, false},
      {"{}", Pending{}, false},
      {"{\"notes\":[", damaged, true},
      {"{\"notes\":[],\"notes\":[\"x\"]}", damaged, true},
      {"{\"index\":\"yes\"}", damaged, true},
      {"{\"blobs\":[1]}", damaged, true},
      {"[]", damaged, true},
      {"{} x", damaged, true},
  };
  for (const auto& c : cases) {
    write_bytes(path, c.text);
    // A new capture for each case means the count covers one parse only: one line for damage, none
    // for a readable file.
    DiagCapture diag;
    EXPECT_EQ(parse_purge_journal(path), c.expected) << c.text;
    auto lines = diag.lines();
    EXPECT_EQ(lines.size(), c.logged ? 1u : 0u) << c.text;
    if (c.logged && !lines.empty()) {
      EXPECT_TRUE(lines[0].starts_with("[purge] journal " + path.string() + " unreadable: ")) << lines[0];
    }
  }
}

TEST(PurgeScan, FindsExactly64LowerCaseHexCharacters) {
  struct Case {
    std::string bytes;
    std::set<std::string> found;
  };
  // A name is a run of exactly 64 characters from 0-9 and a-f, with the input's ends or any other
  // character around it. In the last case "-" and "g" both end a run, so three names are found. A
  // longer run yields nothing, not even its first 64 characters.
  const std::vector<Case> cases = {
      {"\"sha256\": \"" + kPurgeOnly + "\"", {kPurgeOnly}},
      {kPurgeOnly, {kPurgeOnly}},                                      // at both ends of the input
      {kPurgeOnly + "f", {}},                                     // part of a 65-character run
      {std::string(63, 'a'), {}},
      {std::string(64, 'A'), {}},                            // upper case is no reference
      {kPurgeOnly + "-" + kPurgeShared + "g" + kHistory, {kPurgeOnly, kPurgeShared, kHistory}},
  };
  for (const auto& c : cases) {
    // The scan reports through this set, so each case needs an empty one.
    std::set<std::string> out;
    scan_sha256_refs(c.bytes, out);
    EXPECT_EQ(out, c.found) << c.bytes;
  }
}

TEST(NotePurge, RemovesTheFolderAndTheAttachmentsNobodyElseNames) {
  VaultFixture v;
  // The doomed note names one attachment of its own and one shared with note-keep. A third name
  // appears only in its history, and a fourth is merely typed text.
  Json doomed = trashed_note("note-del", {kPurgeOnly, kPurgeShared});
  doomed["doc"] = "typed " + kNoFile;
  v.write_note("note-del", doomed);
  // The history folder is deleted with the note, so names found only there must be candidates as
  // well.
  write_bytes(v.vault() / "notes/no/note-del/history/1.json", "{\"sha256\":\"" + kHistory + "\"}");
  v.write_note("note-keep", Json{{"id", "note-keep"}, {"resources", Json::array({Json{{"sha256", kPurgeShared}}})}});
  // The kept note's history counts as a use, but this name is not mentioned by the deleted note.
  write_bytes(v.vault() / "notes/no/note-keep/history/1.json", "{\"sha256\":\"" + kOther + "\"}");
  // kNoFile is left out on purpose: a hex word without an attachment file must not show up in the
  // counts.
  put_blobs(v.vault(), {kPurgeOnly, kPurgeShared, kHistory, kOther});
  // Both notes are indexed before the deletion, so the later count of zero proves that a row was
  // removed.
  index_all(v, {"note-del", "note-keep"});
  // Extracted text of the removed attachment goes with it.
  testing::exec_ok(v.db(), "INSERT INTO blob_text(sha, kind, chars, text, at) VALUES('" + kPurgeOnly + "', 'ocr', 4, 'text', 1)");

  auto answer = purge_note(*v.session, "note-del");
  ASSERT_TRUE(answer) << answer.error();
  // Removed are kPurgeOnly and kHistory, which makes 2. Kept is kPurgeShared, which makes 1.
  // kOther is not counted because the deleted note never named it, and kNoFile is not counted
  // because it has no file.
  EXPECT_EQ(answer->dump(), R"({"purged":true,"blobsRemoved":2,"blobsKept":1,"blobsUnchecked":0,"indexPending":false})");

  EXPECT_FALSE(fs::exists(v.vault() / "notes/no/note-del"));
  EXPECT_FALSE(fs::exists(purge_blob_path(v.vault(), kPurgeOnly)));
  EXPECT_FALSE(fs::exists(purge_blob_path(v.vault(), kHistory)));
  EXPECT_TRUE(fs::exists(purge_blob_path(v.vault(), kPurgeShared)));
  EXPECT_TRUE(fs::exists(purge_blob_path(v.vault(), kOther)));
  // All the work was finished in this call, so the journal is gone again.
  EXPECT_FALSE(fs::exists(journal_of(*v.session)));
  EXPECT_EQ(testing::int_of(v.db(), "SELECT count(*) FROM notes WHERE id = 'note-del'"), 0);
  EXPECT_EQ(testing::int_of(v.db(), "SELECT count(*) FROM blob_text"), 0);
}

TEST(NotePurge, RefusesNotesOutsideTheTrashAndChangesNothing) {
  VaultFixture v;
  Json digits = trashed_note("note-str", {kPurgeOnly});
  // The digits are a plausible time, but as a string they do not mark the note as trashed. Only a
  // number does.
  digits["deletedAt"] = "1700000000000";
  v.write_note("note-str", digits);
  Json restored = trashed_note("note-nul", {kPurgeOnly});
  restored["deletedAt"] = nullptr;
  v.write_note("note-nul", restored);
  put_blobs(v.vault(), {kPurgeOnly});

  for (const char* id : {"note-str", "note-nul"}) {
    auto answer = purge_note(*v.session, id);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), std::string("note ") + id +
                                  " is not in the trash: only notes in the trash can be deleted permanently");
  }
  EXPECT_EQ(purge_note(*v.session, "Bad/../id").error(), "invalid note id: Bad/../id");
  // A note without a file is reported as not found, with the read error behind it.
  EXPECT_TRUE(purge_note(*v.session, "note-gone").error().starts_with("note note-gone not found: reading "));
  EXPECT_TRUE(fs::exists(v.vault() / "notes/no/note-str/note.json"));
  EXPECT_TRUE(fs::exists(purge_blob_path(v.vault(), kPurgeOnly)));
  // The refusals come before the journal is written, so the next pass finds nothing to do.
  EXPECT_FALSE(fs::exists(journal_of(*v.session)));
}

TEST(NotePurge, ASymlinkedNoteFolderIsUnlinkedNeverFollowed) {
  VaultFixture v;
  TempDir outside;
  // The record behind the link is a trashed note. The deletion is thus accepted, and the test
  // reaches the step that removes the folder.
  write_bytes(outside / "elsewhere/note.json", trashed_note("note-sym", {kPurgeOnly}).dump());
  write_bytes(outside / "elsewhere/precious.txt", "keep me");
  fs::create_directories(v.vault() / "notes/no");
  fs::create_directory_symlink(outside / "elsewhere", v.vault() / "notes/no/note-sym");
  put_blobs(v.vault(), {kPurgeOnly});

  auto answer = purge_note(*v.session, "note-sym");
  ASSERT_TRUE(answer) << answer.error();
  // symlink_status looks at the link itself. A plain exists on the path would follow the link and
  // report on its target instead.
  EXPECT_FALSE(fs::exists(fs::symlink_status(v.vault() / "notes/no/note-sym")));
  // Removing the folder must take away the link alone. Following it would have deleted this file
  // outside the vault.
  EXPECT_EQ(read_bytes(outside / "elsewhere/precious.txt"), "keep me");
  EXPECT_TRUE(fs::exists(outside / "elsewhere/note.json"));
  // Nothing behind the link was scanned, so its attachment was no candidate of this deletion.
  EXPECT_TRUE(fs::exists(purge_blob_path(v.vault(), kPurgeOnly)));
}

TEST(NotePurge, AClosedLockedNoteKeepsEveryCandidateForALaterPass) {
  VaultFixture v;
  v.write_note("note-del", trashed_note("note-del", {kPurgeOnly}));
  // This note is sealed and its key is not available, so nobody can tell whether it uses the
  // attachment as well.
  v.write_note("note-lck", Json{{"id", "note-lck"}, {"locked", Json{{"kind", "own"}, {"data", "sealed"}}}});
  put_blobs(v.vault(), {kPurgeOnly});

  DiagCapture diag;
  auto answer = purge_note(*v.session, "note-del");
  ASSERT_TRUE(answer) << answer.error();
  // The folder is gone, so purged is true, but the attachment is counted as unchecked: neither
  // known to be free nor known to be in use.
  EXPECT_EQ(answer->dump(), R"({"purged":true,"blobsRemoved":0,"blobsKept":0,"blobsUnchecked":1,"indexPending":false})");
  EXPECT_TRUE(fs::exists(purge_blob_path(v.vault(), kPurgeOnly)));
  // The name has moved to held, and the other fields are empty because the note and the index are
  // done. The journal stays for as long as a name is held.
  EXPECT_EQ(parse_purge_journal(journal_of(*v.session)), (Pending{.held = {kPurgeOnly}}));
  auto lines = diag.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "[purge] 1 notes: attachments kept: " + (v.vault() / "notes/no/note-lck/note.json").string() +
                          ": an encrypted note is closed: its attachments are unknown, nothing was removed");

  // Once the locked note is gone, the held name is checked again and removed.
  fs::remove_all(v.vault() / "notes/no/note-lck");
  // The batch is empty, so the candidate can only come from the held list in the journal.
  PurgeResult again = run_blob_purge(*v.session, PurgeBatch{});
  EXPECT_EQ(again.removed, std::vector<std::string>{kPurgeOnly});
  EXPECT_FALSE(fs::exists(journal_of(*v.session)));
}

TEST(NotesPurge, OnePassForTheListAndEveryFailureListed) {
  VaultFixture v;
  v.write_note("note-one", trashed_note("note-one", {kPurgeOnly}));
  v.write_note("note-two", trashed_note("note-two", {kPurgeShared}));
  v.write_note("note-live", Json{{"id", "note-live"}, {"title", "live"}});
  put_blobs(v.vault(), {kPurgeOnly, kPurgeShared});

  // Nothing to do and no journal: nothing is touched.
  EXPECT_EQ(notes_purge_body(nullptr, *v.session, {}).dump(),
            R"({"blobsRemoved":0,"blobsKept":0,"blobsUnchecked":0,"indexPending":false,"purged":[],"errors":[],"sent":0})");

  // The live note stands between two trashed ones to show that a failure does not stop the list.
  // note-one is given twice; its folder is already gone the second time, so it appears among the
  // errors as well.
  auto answer = notes_purge_body(nullptr, *v.session, {"note-one", "note-live", "note-two", "note-one"});
  // The order of the request is kept, in this list and in the errors below.
  EXPECT_EQ(answer["purged"], (OrderedJson::array({"note-one", "note-two"})));
  ASSERT_EQ(answer["errors"].size(), 2u);
  EXPECT_EQ(answer["errors"][0]["id"], "note-live");
  EXPECT_EQ(answer["errors"][0]["error"],
            "note note-live is not in the trash: only notes in the trash can be deleted permanently");
  EXPECT_EQ(answer["errors"][1]["id"], "note-one");
  EXPECT_TRUE(answer["errors"][1]["error"].get<std::string>().starts_with("note note-one not found: "));
  // Both attachments are counted together, one from each deleted note, since the pass runs once
  // after all folders are gone.
  EXPECT_EQ(answer["blobsRemoved"], 2);
  EXPECT_EQ(answer["sent"], 0);

  // A leftover journal alone makes the empty list run a pass.
  write_bytes(journal_of(*v.session), R"({"notes":[],"blobs":[],"index":true,"held":[]})");
  auto leftover = notes_purge_body(nullptr, *v.session, {});
  // The journal contained only the index flag. The pass dealt with it, so nothing is pending and
  // the file goes away.
  EXPECT_EQ(leftover["indexPending"], false);
  EXPECT_FALSE(fs::exists(journal_of(*v.session)));
}

// A deletion interrupted after its journal was written is finished by the next vault open.
TEST(PurgeRecovery, TheNextVaultOpenFinishesAnInterruptedDeletion) {
  // The fixture is not used here, because the same data folder and vault have to be opened twice.
  TempDir dir;
  const Path data = dir / "data";
  const std::string root = (dir / "vault").string();
  const Path vault = root;

  auto first = open_vault_session(data, root);
  ASSERT_TRUE(first) << first.error();
  write_bytes(vault / "notes/no/note-a/note.json", trashed_note("note-a", {kPurgeOnly}).dump());
  write_bytes(vault / "notes/no/note-b/note.json", trashed_note("note-b", {kPurgeShared}).dump());
  put_blobs(vault, {kPurgeOnly, kPurgeShared});
  {
    // The inner scope releases the writer lock before the deletions below start and before the
    // session is closed.
    auto lock = (*first)->lock_writer_for_testing();
    ASSERT_TRUE(reindex_notes((*first)->writer_for_testing(), vault, {"note-a", "note-b"}));
  }

  // note-a: the journal is written and the process stops before the folder goes.
  set_purge_stop_for_testing(PurgeStop::AfterJournal);
  // No pass is run with this batch. The journal on disk is what carries the candidates over to the
  // next open.
  PurgeBatch ignored;
  auto stopped = purge_note_folder(**first, "note-a", ignored);
  // The stop setting outlives the call, so it is switched off before the first check. A failing
  // ASSERT would otherwise leave it active for later tests.
  set_purge_stop_for_testing(PurgeStop::Never);
  ASSERT_FALSE(stopped);
  // note-b: the folder is removed and the process stops before the pass.
  ASSERT_TRUE(purge_note_folder(**first, "note-b", ignored));
  const Path journal = journal_of(**first);
  // The second deletion adds to the entries of the first and does not replace them, so both are
  // remembered although neither reached the pass.
  EXPECT_EQ(parse_purge_journal(journal), (Pending{.notes = {"note-a", "note-b"}, .blobs = {kPurgeOnly, kPurgeShared},
                                                   .index = true, .held = {}}));
  // The first session ends here, so the second open has to work from what is on disk.
  first->reset();

  // The capture starts before the open because the resumed pass logs its line during it.
  DiagCapture diag;
  auto second = open_vault_session(data, root);
  ASSERT_TRUE(second) << second.error();
  // note-a still exists, so it keeps its attachment; note-b's attachment and index rows are gone.
  EXPECT_TRUE(fs::exists(vault / "notes/no/note-a/note.json"));
  // The journal lists this name only as a candidate. It is checked again against the notes that
  // exist now, and note-a still mentions it.
  EXPECT_TRUE(fs::exists(purge_blob_path(vault, kPurgeOnly)));
  EXPECT_FALSE(fs::exists(purge_blob_path(vault, kPurgeShared)));
  EXPECT_FALSE(fs::exists(journal));
  EXPECT_EQ(testing::int_of((*second)->writer_for_testing(), "SELECT count(*) FROM notes WHERE id = 'note-b'"), 0);
  // The same holds for index rows: being listed in the journal does not remove a note whose folder
  // is still there.
  EXPECT_EQ(testing::int_of((*second)->writer_for_testing(), "SELECT count(*) FROM notes WHERE id = 'note-a'"), 1);
  // Other lines may be logged during the open, so the expected one is searched for. The one
  // removed belongs to note-b, the one kept to note-a. The comparison ends at the bracket, leaving
  // out the text that follows it.
  bool resumed = false;
  for (const auto& line : diag.lines()) {
    if (line.starts_with("[purge] resumed: 1 attachments removed, 1 kept, pending false (")) resumed = true;
  }
  EXPECT_TRUE(resumed);
}

TEST(TrashEmpty, RemovesTrashedFoldersAndLeavesTheAttachments) {
  VaultFixture v;
  v.write_note("note-t1", trashed_note("note-t1", {kPurgeOnly}));
  v.write_note("note-t2", trashed_note("note-t2", {}));
  v.write_note("note-live", Json{{"id", "note-live"}, {"title", "live"}, {"deletedAt", nullptr}});
  put_blobs(v.vault(), {kPurgeOnly});
  // The index has never seen these notes: the catch-up before the listing finds them.
  auto answer = trash_empty_body(nullptr, *v.session);
  ASSERT_TRUE(answer) << answer.error();
  // Here purged is a number, while the answer for a list of notes gives their ids.
  EXPECT_EQ(answer->dump(), R"({"purged":2,"errors":[],"sent":0,"skipped":0})");
  EXPECT_FALSE(fs::exists(v.vault() / "notes/no/note-t1"));
  EXPECT_FALSE(fs::exists(v.vault() / "notes/no/note-t2"));
  EXPECT_TRUE(fs::exists(v.vault() / "notes/no/note-live/note.json"));
  // Emptying the trash removes folders only. The attachment stays although no note names it any
  // more, and no journal is left to have it removed later.
  EXPECT_TRUE(fs::exists(purge_blob_path(v.vault(), kPurgeOnly)));
  EXPECT_FALSE(fs::exists(journal_of(*v.session)));
  // Only the live note remains in the index, so the rows of both deleted notes were removed within
  // the call.
  EXPECT_EQ(testing::int_of(v.db(), "SELECT count(*) FROM notes"), 1);

  // With the trash already empty the call succeeds again and reports zero.
  auto empty = trash_empty_body(nullptr, *v.session);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->dump(), R"({"purged":0,"errors":[],"sent":0,"skipped":0})");
}

}  // namespace
}  // namespace orvik
