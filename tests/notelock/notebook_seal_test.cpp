// The sealing pass of locked notebooks, the list of locked notebooks it works from, and the sealing
// of plaintext conflict copies beside locked notes.
#include <gtest/gtest.h>

#include <functional>

#include "app/sync_hooks.hpp"
#include "notelock/key_pins.hpp"
#include "notelock/note_access.hpp"
#include "notelock/notebook_seal.hpp"
#include "notelock/notebook_support.hpp"
#include "notelock/scrub.hpp"
#include "notelock/unlock_session.hpp"

namespace orvik {
namespace {

namespace fs = std::filesystem;
using testing::key_fingerprint;
using testing::key_pair_entry;
using testing::own_notebook_entry;
using testing::read_bytes;
using testing::test_key;
using testing::write_bytes;

// A clock that runs an action the first time it is read after being armed: the pass reads the
// session clock between reading a note and writing it, which lets a test change the note there.
class ArmedClock final : public Clock {
 public:
  // The method is const in the interface, which is why the action is mutable. The time returned is
  // the same on each read, so results do not depend on how long a test runs.
  int64_t now_ms() const override {
    if (action_) {
      auto action = std::move(action_);
      // A moved-from std::function is left in an unspecified state, so it is cleared explicitly.
      // Clearing it before the call also means an action that reads this clock does not start
      // itself again.
      action_ = nullptr;
      action();
    }
    return 1'000'000;
  }
  void arm(std::function<void()> action) { action_ = std::move(action); }

 private:
  mutable std::function<void()> action_;
};

// Gives the tests four notebooks: nb-a with a current key and a retired one, nb-b and nb-held
// sharing key_b, and nb-open without a lock. Tests write notes into them, run the pass by hand and
// read the stored files back.
class NotebookSeal : public testing::NotebookLockTest {
 protected:
  void SetUp() override {
    NotebookLockTest::SetUp();
    notebook("nb-a", own_notebook_entry(key_a, "pw a"), {own_notebook_entry(key_a0, "pw a0")});
    notebook("nb-b", own_notebook_entry(key_b, "pw b"));
    notebook("nb-held", own_notebook_entry(key_b, "pw b"));
    notebook("nb-open", Json());
  }
  // Releases the hold here as well, so a test that stops at a failed assertion does not leave
  // nb-held on the hold list. It runs for tests that took no hold too.
  void TearDown() override {
    release_notebook_lock(root(), "nb-held");
    NotebookLockTest::TearDown();
  }

  // Reindexing is passed in without the sealing step that normally follows it, so what a test sees
  // comes from this one pass.
  void pass(const std::vector<std::string>& ids) { seal_locked_notebook_notes(*f.session, ids, testing::reindex_only); }

  // A note locked for the notebook secret under the note key; the note key is cached when asked.
  Json locked_for(const std::string& id, const std::string& in_notebook, const SecureBytes& note_key,
                  const SecureBytes& secret, const std::string& lock_notebook, bool key_at_hand) {
    // The notebook the note sits in and the notebook its key is wrapped for are separate
    // arguments. Giving different ones models a note that was moved after it was locked.
    Json entry = notebook_key_entry(note_key, id, secret, lock_notebook);
    Json note = locked_note(id, in_notebook, note_key, NoteLockKeyEntry{NoteLockKind::Notebook, entry});
    if (key_at_hand) cache_note_key(root(), id, note_key);
    return note;
  }

  const SecureBytes key_a = test_key(2);
  const SecureBytes key_a0 = test_key(3);
  const SecureBytes key_b = test_key(4);
};

// Covers the combinations of where a note sits, what it is locked for and whether its note key is
// cached. A plain note can be sealed without any password, but changing or removing an existing
// lock needs the cached note key; without it the note stays as it is.
TEST_F(NotebookSeal, EachNoteIsBroughtInLineWithItsNotebook) {
  const std::string image = attach("pixels of plain-in-a");
  f.write_note("plain-in-a", plain_note("plain-in-a", "nb-a", {image}));
  f.write_note("plain-held", plain_note("plain-held", "nb-held"));
  f.write_note("plain-open", plain_note("plain-open", "nb-open"));
  // Locked for nb-a's retired key with the note key cached, so the pass can wrap that note key
  // again for key_a. The next note differs only in having no cached key.
  locked_for("earlier-at-hand", "nb-a", test_key(11), key_a0, "nb-a", true);
  const Json earlier_away = locked_for("earlier-away", "nb-a", test_key(12), key_a0, "nb-a", false);
  const Json current = locked_for("current", "nb-a", test_key(13), key_a, "nb-a", false);
  locked_for("a-to-b", "nb-b", test_key(14), key_a, "nb-a", true);
  locked_for("a-to-open", "nb-open", test_key(15), key_a, "nb-a", true);
  const Json a_to_open_away = locked_for("a-to-open-away", "nb-open", test_key(16), key_a, "nb-a", false);
  // Own and universal locks do not belong to the notebook, so both notes must come through
  // unchanged although nb-a has a lock.
  const Json own = locked_note("own-in-a", "nb-a", test_key(17), NoteLockKeyEntry{NoteLockKind::Own, Json{{"k", 1}}});
  const Json universal =
      locked_note("universal-in-a", "nb-a", test_key(18), NoteLockKeyEntry{NoteLockKind::Universal, Json{{"k", 2}}});
  hold_notebook_lock(root(), "nb-held");
  // Taken as raw bytes, so that even a rewrite with equal JSON content would show up.
  const std::string current_bytes = read_bytes(note_file("current"));

  // The last id has no note behind it; the pass has to go past it without a log line.
  pass({"plain-in-a", "plain-held", "plain-open", "earlier-at-hand", "earlier-away", "current", "a-to-b", "a-to-open",
        "a-to-open-away", "own-in-a", "universal-in-a", "not-there"});
  // The streamed front() is evaluated only when the check fails, and then the list has a line, so
  // an empty list is not read.
  EXPECT_TRUE(diag_lines.empty()) << diag_lines.front();

  struct Expect {
    const char* id;
    const char* nb;  // the notebook the note is locked for; nullptr: plain
    const SecureBytes* secret;
  };
  // The at-hand and away pairs show the rule: earlier-at-hand moves from key_a0 to key_a while
  // earlier-away keeps key_a0, and a-to-open turns plain while a-to-open-away keeps its lock for
  // nb-a.
  for (const Expect& e : {Expect{"plain-in-a", "nb-a", &key_a}, Expect{"plain-held", nullptr, nullptr},
                          Expect{"plain-open", nullptr, nullptr}, Expect{"earlier-at-hand", "nb-a", &key_a},
                          Expect{"earlier-away", "nb-a", &key_a0}, Expect{"current", "nb-a", &key_a},
                          Expect{"a-to-b", "nb-b", &key_b}, Expect{"a-to-open", nullptr, nullptr},
                          Expect{"a-to-open-away", "nb-a", &key_a}}) {
    SCOPED_TRACE(e.id);
    const Json note = stored(e.id);
    if (!e.nb) {
      EXPECT_FALSE(note.contains("locked"));
      EXPECT_EQ(note["doc"], testing::text_doc(std::string("words of ") + e.id));
      continue;
    }
    ASSERT_TRUE(note["locked"].is_object());
    EXPECT_EQ(note["locked"]["kind"], "notebook");
    EXPECT_EQ(note["locked"]["key"]["nb"], e.nb);
    EXPECT_EQ(note["locked"]["key"]["fp"], key_fingerprint(*e.secret));
    // Unwrapping with the expected secret proves the note really opens with it; the kind, notebook
    // id and fingerprint above are only labels in the record.
    auto note_key = crypto::unwrap_note_key(*e.secret, note["locked"]["key"], e.id);
    ASSERT_TRUE(note_key) << note_key.error();
    auto content = open_locked_data(*note_key, note);
    ASSERT_TRUE(content) << content.error();
    EXPECT_EQ((*content)["doc"], testing::text_doc(std::string("words of ") + e.id));
  }
  EXPECT_EQ(stored("earlier-away"), earlier_away);
  EXPECT_EQ(stored("a-to-open-away"), a_to_open_away);
  EXPECT_EQ(read_bytes(note_file("current")), current_bytes);
  EXPECT_EQ(stored("own-in-a"), own);
  EXPECT_EQ(stored("universal-in-a"), universal);
  // The plain note's attachment was sealed and its plaintext file is gone; its key was not asked for.
  EXPECT_FALSE(fs::exists(blob(image)));
  // Wrapping a note key takes only the notebook's public key, so sealing must not leave the
  // notebook's secret available in the session.
  EXPECT_FALSE(unlock_notebook_key(root(), "nb-a", key_fingerprint(key_a)));

  // Off the hold list, the held notebook's plain note is sealed by the next pass.
  release_notebook_lock(root(), "nb-held");
  pass({"plain-held"});
  EXPECT_EQ(stored("plain-held")["locked"]["key"]["nb"], "nb-held");
}

TEST_F(NotebookSeal, ANoteChangedBetweenReadAndWriteIsNotOverwritten) {
  locked_for("earlier", "nb-a", test_key(11), key_a0, "nb-a", true);
  // Starts from the locked record and changes only the title, so the file that appears in the
  // middle of the pass is still a well-formed locked note.
  Json changed = stored("earlier");
  changed["title"] = "Changed meanwhile";
  ArmedClock clock;
  set_unlock_clock(&clock);
  // The write happens at the first clock read after arming. The pass has read the old record by
  // then, and must notice the difference instead of writing its own version over the new title.
  clock.arm([&] { write_bytes(note_file("earlier"), changed.dump(2)); });
  pass({"earlier"});
  // The armed clock is a local variable; leaving it installed would keep a pointer to it after the
  // test returns.
  set_unlock_clock(&uptime);
  EXPECT_EQ(stored("earlier"), changed);
  EXPECT_EQ(diag_lines, std::vector<std::string>{"[notebook-lock] earlier: the note changed after it was read; try again"});
}

TEST_F(NotebookSeal, APinMismatchIsLoggedAndTheNoteStaysPlain) {
  // Pins a key for nb-a that is not the one in its record, as if this device had known another key
  // before. The pass must then refuse to seal for key_a, since the notes could end up locked for a
  // key the user has not confirmed.
  pin_key(root(), "nb/nb-a", crypto::x25519_public_key(test_key(8)));
  f.write_note("plain-in-a", plain_note("plain-in-a", "nb-a"));
  pass({"plain-in-a"});
  EXPECT_FALSE(stored("plain-in-a").contains("locked"));
  EXPECT_EQ(diag_lines, std::vector<std::string>{"[notebook-lock] plain-in-a: the key of this notebook differs from the "
                                                 "one this device knows; enter the notebook password once to confirm it"});
  // A note that stayed plain does not count as locked with the current notebook key.
  EXPECT_FALSE(locked_with_current_notebook_key(root(), stored("plain-in-a"), "nb-a"));
}

// The file name decides whether a record is read, and the id inside decides what it is listed as.
// So nb-file.json is listed as nb-inner, while Upper-case.json is passed over although the id
// inside it is in lower case.
TEST_F(NotebookSeal, OnlyRecordFilesNamedByTheIdRuleCount) {
  // These two sit on either side of the length limit: 64 characters are accepted and 65 are not.
  const std::string id64(64, 'a');
  const std::string id65(65, 'b');
  const Json lock = own_notebook_entry(key_a, "pw");
  auto record = [&](const std::string& file, const Json& value) {
    write_bytes(root() / "notebooks" / (file + ".json"), value.dump());
  };
  record(id64, Json{{"id", id64}, {"lock", lock}});
  record(id65, Json{{"id", id65}, {"lock", lock}});
  record("Upper-case", Json{{"id", "upper-case"}, {"lock", lock}});
  record("nb-a.conflict-1", Json{{"id", "nb-copy"}, {"lock", lock}});
  record("nb-file", Json{{"id", "nb-inner"}, {"lock", lock}});
  // A lock that is text, a record without an id and a file that is not JSON are each left out,
  // without stopping the others from being listed.
  record("nb-text-lock", Json{{"id", "nb-text-lock"}, {"lock", "locked"}});
  record("nb-no-id", Json{{"lock", lock}});
  write_bytes(root() / "notebooks" / "nb-broken.json", "{not json");
  EXPECT_EQ(read_notebook_records(root()),
            (std::set<std::string>{id64, "nb-a", "nb-b", "nb-held", "nb-inner"}));
}

// The answer is kept between calls; each way a record can change must show in the next answer.
TEST_F(NotebookSeal, RecordChangesShowInTheNextReadOfTheLockedNotebooks) {
  const Json lock = own_notebook_entry(key_a, "pw");
  const fs::path file = root() / "notebooks" / "nb-late.json";
  const auto locked = [&] { return read_notebook_records(root()).contains("nb-late"); };
  // The first call also fills the kept answer, so the calls below test that it is refreshed and
  // not merely computed once.
  EXPECT_FALSE(locked());
  write_bytes(file, Json{{"id", "nb-late"}, {"lock", lock}}.dump());
  EXPECT_TRUE(locked()) << "a new record";
  write_bytes(file, Json{{"id", "nb-late"}, {"lock", nullptr}}.dump());
  EXPECT_FALSE(locked()) << "a record written again";
  write_bytes(file, Json{{"id", "nb-late"}, {"lock", lock}}.dump());
  EXPECT_TRUE(locked());
  fs::remove(file);
  EXPECT_FALSE(locked()) << "a removed record";
}

// The pass seals the note and the plaintext copies in its folder, each under a note key that key_a
// can unwrap. It leaves already locked copies and files with other names alone, and removes the
// history folder and the plaintext attachments.
TEST_F(NotebookSeal, PlaintextConflictCopiesAreSealedWithAFreshKeyOfTheNotesKind) {
  const std::string in_note = attach("image of the note");
  const std::string in_copy = attach("image only a copy used");
  const fs::path dir = *note_dir(root(), "note-a");
  f.write_note("note-a", plain_note("note-a", "nb-a", {in_note}));
  Json copy = plain_note("note-a", "nb-a", {in_copy});
  // A wrong id and a view-only member are planted in the copy. The sealed result must carry the
  // note's real id, because the key is unwrapped for that id below, and must drop lockedView.
  copy["id"] = "note-a-copy";
  copy["lockedView"] = true;
  write_bytes(dir / "note.conflict-x.json", copy.dump());
  write_bytes(dir / "note.sync-conflict-x.json", plain_note("note-a", "nb-a").dump());
  // Nothing follows the hyphen here, and the name still counts as a conflict copy.
  write_bytes(dir / "note.conflict-.json", plain_note("note-a", "nb-a").dump());
  // This copy is locked with another kind than the notebook's. Being locked at all is enough for
  // it to be left as it is.
  const Json already{{"id", "note-a"}, {"locked", Json{{"kind", "own"}}}};
  write_bytes(dir / "note.conflict-y.json", already.dump());
  const Json other = plain_note("note-a", "nb-a");
  for (const char* name : {"note.old.json", "note.conflict-x.txt"}) write_bytes(dir / name, other.dump());
  write_bytes(dir / "history" / "1000.json", plain_note("note-a", "nb-a").dump());

  pass({"note-a"});
  EXPECT_TRUE(diag_lines.empty()) << diag_lines.front();
  ASSERT_TRUE(stored("note-a")["locked"].is_object());
  for (const char* name : {"note.conflict-x.json", "note.sync-conflict-x.json", "note.conflict-.json"}) {
    SCOPED_TRACE(name);
    const Json sealed = read_json_file(dir / name).value();
    EXPECT_EQ(sealed["id"], "note-a");
    EXPECT_EQ(sealed["locked"]["kind"], "notebook");
    EXPECT_FALSE(sealed.contains("lockedView"));
    auto note_key = crypto::unwrap_note_key(key_a, sealed["locked"]["key"], "note-a");
    ASSERT_TRUE(note_key);
    EXPECT_TRUE(open_locked_data(*note_key, sealed));
    // Searches the raw file, so words left outside the sealed part would be found too.
    EXPECT_EQ(read_bytes(dir / name).find("words of"), std::string::npos);
  }
  EXPECT_EQ(read_json_file(dir / "note.conflict-y.json").value(), already);
  EXPECT_EQ(read_json_file(dir / "note.old.json").value(), other);
  EXPECT_EQ(read_json_file(dir / "note.conflict-x.txt").value(), other);
  EXPECT_FALSE(fs::exists(dir / "history"));
  EXPECT_FALSE(fs::exists(blob(in_note)));
  // The note itself did not use this image, so its plaintext file goes only because the copy's
  // attachments are sealed as well.
  EXPECT_FALSE(fs::exists(blob(in_copy)));
}

TEST_F(NotebookSeal, ASyncSealsTheCopyBesideANoteItsIndexRowHasLockedAndLeavesAnOpenNotesCopy) {
  const auto hooks = app_sync_integration();
  f.write_note("note-a", plain_note("note-a", "nb-a"));
  f.write_note("note-open", plain_note("note-open", "nb-open"));
  // The pass runs before the copies exist, so only the hook calls below can have sealed them.
  pass({"note-a", "note-open"});
  ASSERT_TRUE(stored("note-a")["locked"].is_object());
  ASSERT_FALSE(stored("note-open").contains("locked"));
  // Copies a pull brought in after the notes were indexed.
  const fs::path locked_dir = *note_dir(root(), "note-a");
  const fs::path open_dir = *note_dir(root(), "note-open");
  const Json open_copy = plain_note("note-open", "nb-open");
  write_bytes(locked_dir / "note.conflict-z.json", plain_note("note-a", "nb-a").dump());
  write_bytes(open_dir / "note.conflict-z.json", open_copy.dump());

  hooks->seal_conflict_copies(*f.session, "note-a");
  hooks->seal_conflict_copies(*f.session, "note-open");
  EXPECT_EQ(read_json_file(locked_dir / "note.conflict-z.json").value()["locked"]["kind"], "notebook");
  EXPECT_EQ(read_bytes(locked_dir / "note.conflict-z.json").find("words of"), std::string::npos);
  // A copy beside an open note has to stay as written: sealing it would lock content whose note is
  // readable.
  EXPECT_EQ(read_json_file(open_dir / "note.conflict-z.json").value(), open_copy);
}

// A copy cannot be wrapped for a note's own password without knowing that password. With a
// universal pair in vault.json its public key serves instead, so the copy becomes universal while
// the note stays own; without one the copy stays plain and a line is logged.
TEST_F(NotebookSeal, ACopyOfAnOwnPasswordNoteNeedsTheUniversalPair) {
  const SecureBytes universal = test_key(1);
  for (const bool with_pair : {false, true}) {
    SCOPED_TRACE(with_pair);
    // The first round logs a line, which would otherwise fail the second round's check for an
    // empty log.
    diag_lines.clear();
    write_bytes(root() / "vault.json", with_pair ? Json{{"notePassword", key_pair_entry(universal, "u pw")}}.dump() : "{}");
    const fs::path dir = *note_dir(root(), "note-own");
    // Removes the locked note of the round before, so both rounds start from the same empty
    // folder.
    fs::remove_all(dir);
    // The copy has to be there before the note is locked, since no pass is run here and it is
    // locking the note that handles the copy.
    write_bytes(dir / "note.conflict-x.json", plain_note("note-own", "nb-open").dump());
    locked_note("note-own", "nb-open", test_key(20), NoteLockKeyEntry{NoteLockKind::Own, Json{{"k", 1}}});
    const Json copy = read_json_file(dir / "note.conflict-x.json").value();
    if (!with_pair) {
      EXPECT_FALSE(copy.contains("locked"));
      EXPECT_EQ(diag_lines, std::vector<std::string>{"[notebook-lock] note-own: an open conflict copy stays, there is no "
                                                     "key to seal it without a password"});
      continue;
    }
    EXPECT_TRUE(diag_lines.empty()) << diag_lines.front();
    ASSERT_TRUE(copy["locked"].is_object());
    EXPECT_EQ(copy["locked"]["kind"], "universal");
    auto note_key = crypto::unwrap_note_key(universal, copy["locked"]["key"], "note-own");
    ASSERT_TRUE(note_key);
    EXPECT_EQ(open_locked_data(*note_key, copy).value()["doc"], testing::text_doc("words of note-own"));
  }
}

}  // namespace
}  // namespace orvik
