// conflict_resolve through the dispatcher on an open vault: the plain take and keep, a path that
// does not match exactly, a note saved while the command runs, the locked keep with the other
// version's own password, a locked take over a plain note, and a locked take whose copy has a key
// of its own (the note opens afterwards).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <set>

#include "app/app_state.hpp"
#include "app/lib.hpp"
#include "commands/dispatch.hpp"
#include "crypto/note_key.hpp"
#include "crypto/sealed.hpp"
#include "merge/locked_side.hpp"
#include "merge/resolve.hpp"
#include "notelock/key_archive.hpp"
#include "notelock/lock_record.hpp"
#include "notelock/note_lock.hpp"
#include "notelock/notelock_support.hpp"
#include "notelock/unlock_session.hpp"
#include "notes/note_save.hpp"
#include "secure/session.hpp"
#include "shell/fake/fake_shell.hpp"
#include "support/cmd_runner.hpp"
#include "support/vault_session.hpp"
#include "util/base64.hpp"
#include "vault/paths.hpp"
#include "vault/session.hpp"

namespace orvik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::cheap_key_file;
using testing::key_pair_entry;
using testing::paragraph_doc;
using testing::read_bytes;
using testing::test_key;
using testing::write_bytes;

// The callback lock_in_place passes to lock_note. It hands the ids and the open vault straight to
// on_notes_changed and returns that call's error unchanged.
std::expected<void, std::string> reindex(VaultSession& vault, const std::vector<std::string>& ids) {
  return on_notes_changed(vault, ids);
}

// Fixture that sends commands through the dispatcher of a fake app while the test reads and writes
// the vault's files directly. The key session, the pins path, the unlock clock and the first-read
// hook are global, so SetUp and TearDown put them into a known state around each test.
class ResolveCommands : public ::testing::Test {
 protected:
  ResolveCommands() {
    AppBuilder builder;
    builder.invoke_handler = invoke_command;
    app = FakeShell().build_fake(std::move(builder), AppContext{}).value();
    state = std::make_shared<AppState>(f.dir / "data", f.dir / "cache");
    app->state().manage(state);
    // Commands answer through a future and share this state, so the vault is put in place under
    // the mutex that guards it. The lock lasts to the end of the constructor.
    std::lock_guard lock(state->vault_mutex);
    state->vault = f.session;
  }
  void SetUp() override {
    // The pins file goes into the fixture's own folder, so a test neither reads nor changes pins
    // kept elsewhere.
    set_note_key_pins_path_for_testing(f.dir / "pins.json");
    set_unlock_clock(&uptime);
    // Keys held by the session outlive a fixture. Forgetting them here keeps a key from an earlier
    // test from making a password seem unnecessary.
    note_lock_lock();
  }
  void TearDown() override {
    // The race test clears its hook itself, but an exception could leave it set with references to
    // locals that are gone. Clearing it again here covers that way out.
    set_resolve_after_first_read_for_testing(nullptr);
    note_lock_lock();
    // The clock is a member of this fixture, so the global pointer has to be dropped before the
    // fixture is destroyed.
    set_unlock_clock(nullptr);
    set_note_key_pins_path_for_testing(std::nullopt);
  }

  // Runs one command to its end and returns its value or its error text. The wait has a limit so
  // that a command that hangs is reported by name.
  InvokeAnswer call(const std::string& name, const Json& args) {
    auto future = app->invoke(name, args);
    EXPECT_EQ(future.wait_for(120s), std::future_status::ready) << name;
    return future.get();
  }
  // For commands that must succeed. A refusal is reported with its text and answered as a null
  // Json, so the caller's comparison fails as well.
  Json ok(const std::string& name, const Json& args) {
    auto answer = call(name, args);
    EXPECT_TRUE(answer.has_value()) << name << ": " << (answer ? "" : answer.error());
    return answer ? Json(*answer) : Json();
  }
  std::string refusal(const Json& args) {
    auto answer = call("conflict_resolve", args);
    // The streamed part is evaluated only when the expectation fails, which is when the answer
    // holds a value, so dereferencing it there is valid.
    EXPECT_FALSE(answer.has_value()) << Json(*answer).dump();
    return answer ? std::string() : answer.error();
  }

  const fs::path& vault() const { return f.vault(); }
  // Notes are spread over folders named by the first two characters of the id: "note-plain" lies
  // in notes/no/note-plain.
  fs::path note_folder(const std::string& id) const { return vault() / "notes" / id.substr(0, 2) / id; }
  // Writes a conflict copy beside note.json and returns its full path as text, because
  // conflict_resolve is given that text and compares it exactly.
  std::string write_copy(const std::string& id, const std::string& name, const Json& record) const {
    write_bytes(note_folder(id) / name, record.dump(2));
    return (note_folder(id) / name).string();
  }
  // A folder that does not exist gives an empty set: with the error code, the iterator starts at
  // its end and does not throw.
  std::set<std::string> folder_entries(const std::string& id, const std::string& sub = "") const {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(note_folder(id) / sub, ec)) names.insert(e.path().filename().string());
    return names;
  }
  // Finds the copies made by a locked resolution by their "conflictSource" member, wherever they
  // lie among the vault's notes. Notes that cannot be read are skipped.
  std::vector<Json> trash_copies() const {
    std::vector<Json> found;
    for (const auto& id : vault_note_entries(vault())) {
      auto note = read_note_json(vault(), id);
      if (note && note->contains("conflictSource")) found.push_back(*note);
    }
    return found;
  }
  // Writes the plain note and locks it in place with the key and entry.
  void lock_in_place(const Json& plain, const SecureBytes& key, const NoteLockKeyEntry& entry) {
    f.write_note(plain["id"], plain);
    auto locked = lock_note(*f.session, key, entry, plain, &plain, false, {}, {}, reindex);
    // A failed ASSERT leaves this helper but not the test that called it, so the test goes on with
    // an unlocked note and reports further failures.
    ASSERT_TRUE(locked) << locked.error();
  }
  // Counts a note's rows in an index table. Any SQL failure gives -1, so a test that expects 0
  // cannot pass because the table is missing. The table name is joined into the text since SQL
  // cannot bind an identifier.
  int64_t index_rows(const std::string& table, const std::string& id) {
    return f.session->with_writer([&](SqliteConnection& conn) -> int64_t {
      auto stmt = conn.prepare("SELECT count(*) FROM " + table + " WHERE note_id = ?");
      if (!stmt) return -1;
      stmt->bind_text(1, id);
      if (!stmt->step().value_or(false)) return -1;
      return stmt->column_int64(0);
    });
  }

  // Declared first and so destroyed last: the vault's folder and session outlive the app and the
  // state that use them.
  testing::VaultFixture f;
  std::unique_ptr<FakeApp> app;
  std::shared_ptr<AppState> state;
  // Time moves only when a test advances it, which makes the lapse of a cached key exact and free
  // of real waiting.
  ManualClock uptime{1'000'000};
};

// The base note of these tests. Its tags, pinned and created values are set on purpose, so a test
// can tell which members a resolution replaces, removes or leaves.
Json plan_note(const std::string& id) {
  return Json{{"id", id},        {"v", 1},          {"title", "Plan"}, {"notebook", "nb"},
              {"tags", {"a"}},   {"created", 1000}, {"updated", 2000}, {"pinned", true},
              {"format", "doc"}, {"doc", paragraph_doc("Plan text")}};
}

// A plain resolution moves whole versions between note.json, the history folder and the copy. This
// test follows a take, then a keep, then paths that must not match.
TEST_F(ResolveCommands, PlainTakeCopiesTheNineFieldsAndKeepKeepsTheNote) {
  const std::string id = "note-plain";
  f.write_note(id, plan_note(id));
  // Differs from the note in each member it has except the id, and has no tags. What is found in
  // the note afterwards therefore shows which side it came from.
  Json other{{"id", id},          {"v", 3},        {"title", "Plan B"},       {"notebook", "nb2"},
             {"created", 1},      {"updated", 3000}, {"pinned", false},       {"deletedAt", 5000},
             {"source", "mail"},  {"doc", paragraph_doc("Other text")}};
  const std::string path = write_copy(id, "note.conflict-laptop-1700000000000.json", other);

  EXPECT_EQ(ok("conflict_resolve", {{"path", path}, {"take", true}}), (Json{{"noteId", id}}));
  Json note = read_note_json(vault(), id).value();
  EXPECT_EQ(note["title"], "Plan B");
  EXPECT_EQ(note["doc"], paragraph_doc("Other text"));
  EXPECT_EQ(note["notebook"], "nb2");
  EXPECT_EQ(note["deletedAt"], 5000);  // the copy was in Trash, so the note is now
  EXPECT_EQ(note["source"], "mail");
  // A member the copy lacks is removed from the note too: the note had the tag "a" and the copy
  // has none.
  EXPECT_FALSE(note.contains("tags"));
  // Pinned and created stay with the note: true and 1000 here, although the copy says false and 1.
  EXPECT_EQ(note["pinned"], true);
  EXPECT_EQ(note["created"], 1000);
  EXPECT_FALSE(fs::exists(path));
  // The replaced version and the copy are both history slots.
  EXPECT_EQ(folder_entries(id, "history").size(), 2u);
  // A slot is named after the "updated" value of its version, so the copy with 3000 becomes
  // 3000.json.
  EXPECT_EQ(folder_entries(id, "history").count("3000.json"), 1u);

  // Keep: note.json stays byte for byte, the copy's bytes become a slot.
  const std::string before = read_bytes(note_folder(id) / "note.json");
  // A new "updated" value gives this copy a slot name of its own, 4000.json, apart from the slots
  // of the take above.
  Json third = other;
  third["updated"] = 4000;
  third["title"] = "Plan C";
  const std::string path2 = write_copy(id, "note.conflict-phone-1700000000001.json", third);
  const std::string copy_bytes = read_bytes(path2);
  // A null password or allowLost counts as not given, so the plain keep goes through as it did
  // without them.
  EXPECT_EQ(ok("conflict_resolve", {{"path", path2}, {"take", false}, {"password", nullptr}, {"allowLost", nullptr}}),
            (Json{{"noteId", id}}));
  EXPECT_EQ(read_bytes(note_folder(id) / "note.json"), before);
  EXPECT_EQ(read_bytes(note_folder(id) / "history" / "4000.json"), copy_bytes);

  // Only the exact text of a copy that is still there matches.
  write_copy(id, "note.conflict-phone-1700000000001.json", third);
  // Three other spellings of an existing copy: a trailing slash, a relative path and another
  // letter case. Some of them could reach the same file on disk, so the refusal shows that the
  // text is compared, not the file.
  for (const std::string& sent : {path2 + "/", fs::relative(path2, fs::current_path()).string(),
                                  note_folder(id).string() + "/NOTE.conflict-phone-1700000000001.json"}) {
    EXPECT_EQ(refusal({{"path", sent}, {"take", true}}), "this conflict copy is gone") << sent;
  }
  fs::remove(path2);
  EXPECT_EQ(refusal({{"path", path2}, {"take", true}}), "this conflict copy is gone");
  // The first copy was used up by the take, so its once valid path is refused in the same way as
  // one whose file was deleted.
  EXPECT_EQ(refusal({{"path", path}, {"take", false}}), "this conflict copy is gone");
}

// Keeping a locked note still has a losing version to preserve. It goes to Trash as a locked note
// and not into a plain history slot.
TEST_F(ResolveCommands, LockedKeepAsksForTheOtherVersionsPasswordAndMakesOneTrashCopy) {
  const std::string id = "note-own";
  const SecureBytes key = test_key(11);
  lock_in_place(plan_note(id), key, {NoteLockKind::Own, cheap_key_file("pw-one-11", key)});
  note_lock_lock();  // the session forgets the key, as after a restart
  const std::string before = read_bytes(note_folder(id) / "note.json");
  Json other = plan_note(id);
  other["title"] = "Plan B";
  other.erase("tags");
  const std::string path = write_copy(id, "note.conflict-laptop-1700000000000.json", other);
  const std::string copy_bytes = read_bytes(path);

  // The note is the losing version when the copy is taken; kept here, the plain copy loses, and is
  // locked with the note's key, which needs the note's password.
  EXPECT_EQ(refusal({{"path", path}, {"take", false}}), kOtherVersionPasswordText);
  EXPECT_EQ(refusal({{"path", path}, {"take", false}, {"password", "nope"}}), "wrong password");
  // Neither the missing nor the wrong password may leave a half-made Trash copy behind.
  EXPECT_TRUE(trash_copies().empty());
  // A locked resolution answers with a "damaged" count beside the note id, where a plain one
  // answers with the id alone.
  EXPECT_EQ(ok("conflict_resolve", {{"path", path}, {"take", false}, {"password", "pw-one-11"}}),
            (Json{{"damaged", 0}, {"noteId", id}}));
  EXPECT_EQ(read_bytes(note_folder(id) / "note.json"), before);
  EXPECT_FALSE(fs::exists(path));
  auto copies = trash_copies();
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0]["title"], "Plan B (conflict copy)");
  EXPECT_TRUE(copies[0]["locked"].is_object());
  // The deletion time is what places the new note in Trash.
  EXPECT_TRUE(copies[0]["deletedAt"].is_number_integer());
  EXPECT_EQ(copies[0].dump().find("Plan text"), std::string::npos);  // nothing in the clear

  // The same copy again, after the key lapsed: its Trash copy is found, no password is needed.
  uptime.advance(331'000);
  write_bytes(path, copy_bytes);
  EXPECT_EQ(ok("conflict_resolve", {{"path", path}, {"take", false}}), (Json{{"damaged", 0}, {"noteId", id}}));
  EXPECT_EQ(trash_copies().size(), 1u);
}

// The hook runs inside the command, between its first read of the note and its later check, which
// is the gap a save from elsewhere could fall into.
TEST_F(ResolveCommands, ANoteSavedAfterTheFirstReadStopsALockedResolution) {
  const std::string id = "note-race";
  const SecureBytes key = test_key(12);
  lock_in_place(plan_note(id), key, {NoteLockKind::Own, cheap_key_file("pw", key)});
  Json other = plan_note(id);
  other["title"] = "Plan B";
  const std::string path = write_copy(id, "note.conflict-laptop-1700000000000.json", other);
  set_resolve_after_first_read_for_testing([&] {
    Json view = read_note_json(vault(), id).value();
    // One step in "updated" is enough to count as another version. The hook runs once per attempt,
    // so each direction meets a fresh change: the note goes from its value n to n+1, then to n+2.
    view["updated"] = view["updated"].get<int64_t>() + 1;  // a save from another window
    f.write_note(id, view);
  });
  for (bool take : {false, true}) {
    SCOPED_TRACE(take);
    EXPECT_EQ(refusal({{"path", path}, {"take", take}, {"password", "pw"}}), "This note changed meanwhile. Nothing was changed, try again.");
  }
  set_resolve_after_first_read_for_testing(nullptr);
  // The refusal says nothing was changed, so the copy must still lie there for another try and
  // Trash must be empty.
  EXPECT_TRUE(fs::exists(path));
  EXPECT_TRUE(trash_copies().empty());
}

// A note that becomes locked must not leave its old text in places beside note.json. The test
// first fills those places: a history slot and two index tables.
TEST_F(ResolveCommands, LockedTakeOverAPlainNoteLeavesNoPlaintext) {
  const std::string id = "note-wasplain";
  f.write_note(id, plan_note(id));
  ASSERT_TRUE(reindex(*f.session, {id}));
  Json old = plan_note(id);
  old["updated"] = 1500;
  write_bytes(note_folder(id) / "history" / "1500.json", old.dump());
  // Rows derived from the readable note. Their values are placeholders, as only their presence or
  // absence is checked later.
  f.session->with_writer([&](SqliteConnection& conn) {
    ASSERT_TRUE(conn.exec("INSERT INTO note_vec(note_id, mtime, hash, vec) VALUES('" + id + "', 1, 'h', x'00')"));
    ASSERT_TRUE(conn.exec("INSERT INTO tag_llm(note_id, tags, at) VALUES('" + id + "', 'a', 1)"));
  });
  // The copy: the same note locked on another device with its own key.
  const SecureBytes key = test_key(13);
  // The part of a locked note that is sealed. Title, tags and dates stay outside it in the record,
  // while the document text is found only in here.
  const Json inner{{"blobs", Json::object()}, {"doc", paragraph_doc("locked words")}, {"resources", Json::array()},
                   {"source", nullptr}};
  Json other = plan_note(id);
  other.erase("doc");
  other["title"] = "Plan L";
  // The key file opens with "pw-13", and the data is sealed in the context of this note's id,
  // since the copy stands for the same note.
  other["locked"] = Json{{"kind", "own"}, {"v", 2}, {"key", cheap_key_file("pw-13", key)},
                         {"data", base64_encode(crypto::seal_with_random_nonce(key, inner.dump(), note_content_context(id)))}};
  const std::string path = write_copy(id, "note.conflict-laptop-1700000000000.json", other);

  // The plain note loses: locked with the copy's key, which its password opens.
  EXPECT_EQ(ok("conflict_resolve", {{"path", path}, {"take", true}, {"password", "pw-13"}}),
            (Json{{"damaged", 0}, {"noteId", id}}));
  Json note = read_note_json(vault(), id).value();
  EXPECT_EQ(note["title"], "Plan L");
  EXPECT_EQ(note["locked"], other["locked"]);
  // Both versions had 2000, so a greater value shows that the take gave the note a new time.
  EXPECT_GT(note["updated"].get<int64_t>(), 2000);
  // The history folder with 1500.json and the conflict copy are both gone; either one would have
  // shown up as a second entry.
  EXPECT_EQ(folder_entries(id), std::set<std::string>{"note.json"});
  EXPECT_EQ(index_rows("note_vec", id), 0);
  EXPECT_EQ(index_rows("tag_llm", id), 0);
  auto copies = trash_copies();
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0]["title"], "Plan (conflict copy)");
  // Opening the Trash copy with key 13 proves that the losing plain version was locked with the
  // key of the copy that replaced it.
  EXPECT_EQ(open_locked_data(key, copies[0]).value()["doc"], paragraph_doc("Plan text"));
}

// Both versions are locked under one universal password but with different note keys, 21 and 22.
// The test guards against an old key staying cached after the note's content is replaced.
TEST_F(ResolveCommands, AfterALockedTakeOfACopyWithItsOwnKeyTheNoteOpens) {
  const std::string id = "note-uni";
  const SecureBytes universal = test_key(20);
  write_bytes(vault() / "vault.json", Json{{"notePassword", key_pair_entry(universal, "pw-uni")}}.dump());
  // With the universal secret in the session, the wrapped key of either version can be opened, so
  // no command below is given a password.
  set_session_universal_secret(vault(), universal);
  const SecureBytes mine = test_key(21);
  const SecureBytes theirs = test_key(22);
  const std::string pub = crypto::x25519_public_key(universal);
  lock_in_place(plan_note(id), mine, {NoteLockKind::Universal, crypto::wrap_note_key(pub, mine, id).value()});
  ASSERT_TRUE(ok("note_get", {{"id", id}}).contains("doc"));  // opened once: its key is cached

  const Json inner{{"blobs", Json::object()}, {"doc", paragraph_doc("their words")}, {"resources", Json::array()},
                   {"source", nullptr}};
  Json other = plan_note(id);
  other.erase("doc");
  other["title"] = "Plan C";
  other["locked"] = Json{{"kind", "universal"}, {"v", 2}, {"key", crypto::wrap_note_key(pub, theirs, id).value()},
                         {"data", base64_encode(crypto::seal_with_random_nonce(theirs, inner.dump(), note_content_context(id)))}};
  const std::string path = write_copy(id, "note.conflict-laptop-1700000000000.json", other);

  EXPECT_EQ(ok("conflict_resolve", {{"path", path}, {"take", true}}), (Json{{"damaged", 0}, {"noteId", id}}));
  // The note's data is now sealed with key 22. If the session still used key 21 from the earlier
  // note_get, this read would fail.
  Json opened = ok("note_get", {{"id", id}});
  EXPECT_EQ(opened["title"], "Plan C");
  EXPECT_EQ(opened["doc"], paragraph_doc("their words"));
  EXPECT_EQ(trash_copies().size(), 1u);
}

// Here the plain text of the copy has to be written into a locked note. That needs the note's own
// key in the session, while the losing locked version can go to Trash with the password alone.
TEST_F(ResolveCommands, APlainCopyTakenOverALockedNoteIsLockedWithTheNotesKey) {
  const std::string id = "note-lk";
  const SecureBytes key = test_key(30);
  lock_in_place(plan_note(id), key, {NoteLockKind::Own, cheap_key_file("pw-one-11", key)});
  Json other = plan_note(id);
  other["title"] = "Plan C";
  other["doc"] = paragraph_doc("C text");
  const std::string path = write_copy(id, "note.conflict-laptop-1700000000000.json", other);

  // The session lost the key: the Trash copy is made with the password, then the take asks for it.
  note_lock_lock();
  // The command stops halfway: the Trash copy is finished, but the note is not yet replaced.
  // Trying again has to build on that state.
  EXPECT_EQ(refusal({{"path", path}, {"take", true}, {"password", "pw-one-11"}}),
            "this note is encrypted; enter the password to open it");
  EXPECT_EQ(trash_copies().size(), 1u);
  cache_note_key(vault(), id, key);  // as note_unlock leaves it
  // The second attempt needs no password, since the key is cached. It finds the Trash copy of the
  // first attempt, so there is still one at the end.
  EXPECT_EQ(ok("conflict_resolve", {{"path", path}, {"take", true}}), (Json{{"damaged", 0}, {"noteId", id}}));
  Json stored = read_note_json(vault(), id).value();
  EXPECT_TRUE(stored["locked"].is_object());
  EXPECT_EQ(stored.dump().find("C text"), std::string::npos);  // nothing in the clear
  // The note's key from before the take opens the new content, so the note was not given another
  // key.
  EXPECT_EQ(open_locked_data(key, stored).value()["doc"], paragraph_doc("C text"));
  EXPECT_EQ(folder_entries(id), std::set<std::string>{"note.json"});
  auto copies = trash_copies();
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0]["title"], "Plan (conflict copy)");
  EXPECT_TRUE(copies[0]["locked"].is_object());
}

}  // namespace
}  // namespace orvik
