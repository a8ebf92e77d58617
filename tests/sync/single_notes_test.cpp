// Notebook sync modes, single notes between device and server, and what the cloud holds back,
// driven through the dispatcher as the page drives them, against the reference server with an
// engine whose worker is not running (so nothing else talks to the server or the database).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <future>

#include "app/lib.hpp"
#include "app/sync_hooks.hpp"
#include "commands/dispatch.hpp"
#include "index/reindex.hpp"
#include "sync/db.hpp"
#include "sync/paths.hpp"
#include "support/cmd_runner.hpp"
#include "sync/sync_engine_support.hpp"
#include "util/digest.hpp"

namespace orvik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::kEngineToken;
using testing::read_bytes;
using testing::write_bytes;

// Tests compare this with the command's whole error text, so a change of wording there has to be
// made here too.
constexpr const char* kHasChanges = "this note has changes that are not on the server yet; try again after sync";

// The first two characters of the id name the parent folder, so "case-0" lies in notes/ca/case-0,
// beside other ids that begin with "ca".
std::string note_folder_rel(const std::string& id) { return "notes/" + id.substr(0, 2) + "/" + id; }
std::string single_notes_note_rel(const std::string& id) { return note_folder_rel(id) + "/note.json"; }
std::string single_notes_blob_rel(const std::string& name) { return "blobs/" + name.substr(0, 2) + "/" + name; }

// A note whose document holds one attachment node per name.
Json single_notes_note_json(const std::string& id, const std::optional<std::string>& notebook,
               const std::vector<std::string>& blobs = {}) {
  Json content = Json::array();
  for (const auto& name : blobs) content.push_back({{"type", "attachment"}, {"attrs", {{"blob", name}}}});
  Json note{{"id", id}, {"title", "Note " + id}, {"doc", {{"type", "doc"}, {"content", content}}}};
  // Without a notebook the key is left out rather than set to null; such a note follows the
  // default mode.
  if (notebook) note["notebook"] = *notebook;
  return note;
}

// Commands go in through `page`, while the engine they work on was created with the base fixture's
// `app` and reports into the `events` list there. Both sides share one vault session, so files a
// test writes through `f` are the ones the commands see.
class SingleNotes : public ::testing::Test, public testing::EngineFixture {
 protected:
  void SetUp() override {
    // The server has to be running first, because the engine is created for its base URL.
    start_server();
    create(server->base_url());
    engine->integration = app_sync_integration();
    AppBuilder builder;
    builder.invoke_handler = invoke_command;
    page = FakeShell().build_fake(std::move(builder), AppContext{}).value();
    state = std::make_shared<AppState>(data_dir(), f.dir / "cache");
    // The page is handed the same shared AppState that the test keeps, so later changes to
    // `state`, such as clearing `sync`, reach the commands without building a new page.
    page->state().manage(state);
    state->vault = f.session;
    state->sync = engine;
  }

  InvokeAnswer call(const std::string& name, const Json& args = Json::object()) {
    auto future = page->invoke(name, args);
    // A late answer is recorded as a failure with the command's name, but the test does not stop
    // there: get() below still waits for the answer.
    EXPECT_EQ(future.wait_for(20s), std::future_status::ready) << name;
    return future.get();
  }
  Json ok(const std::string& name, const Json& args = Json::object()) {
    auto answer = call(name, args);
    EXPECT_TRUE(answer) << name << ": " << answer.error();
    // Dumping and parsing turns the answer into Json, the type of the expected literals. A test
    // that cares about the exact text, such as the order of keys, uses call() and compares the
    // dump itself. A failed command gives a null Json after the failure is recorded.
    return answer ? Json::parse(answer->dump()) : Json();
  }
  std::string err(const std::string& name, const Json& args) {
    auto answer = call(name, args);
    EXPECT_FALSE(answer) << name << ": " << (answer ? answer->dump() : "");
    // An unexpected success gives a placeholder text, because there is no error to read then; the
    // caller's comparison fails as well.
    return answer ? "<no error>" : answer.error();
  }

  // A `known` row for the local file as a sync would have left it.
  void mark_synced(const std::string& rel) {
    const fs::path file = f.vault() / rel;
    auto stamp = file_stamp(file);
    ASSERT_TRUE(stamp) << rel;
    std::lock_guard lock(engine->db_mutex);
    ASSERT_TRUE(known_put(engine->db, rel, sha256_hex(read_bytes(file)), stamp->mtime, stamp->size, std::nullopt));
  }
  // A note written, indexed and synced.
  void synced_note(const std::string& id, const std::optional<std::string>& notebook,
                   const std::vector<std::string>& blobs = {}) {
    // The order matters: the row takes its hash and stamp from the file as it is now, so writing
    // the note again after this helper is how a test makes a local edit.
    f.write_note(id, single_notes_note_json(id, notebook, blobs));
    ASSERT_TRUE(reindex_session_notes(*f.session, {id}, {}));
    mark_synced(single_notes_note_rel(id));
  }
  // An attachment file named by its bytes; synced when asked.
  std::string blob(const std::string& bytes, bool synced) {
    // The name is the hash of the content, so each attachment in a test needs its own text to get
    // its own file.
    const std::string name = sha256_hex(bytes);
    fs::create_directories(f.vault() / "blobs" / name.substr(0, 2));
    write_bytes(f.vault() / single_notes_blob_rel(name), bytes);
    if (synced) mark_synced(single_notes_blob_rel(name));
    return name;
  }
  // It takes db_mutex itself, so call it outside blocks that already hold that lock.
  void sql(const std::string& statement) {
    std::lock_guard lock(engine->db_mutex);
    ASSERT_TRUE(engine->db.exec(statement)) << statement;
  }
  // This hides the base fixture's known(), which returns the row itself; here only its presence
  // counts.
  bool known(const std::string& rel) {
    std::lock_guard lock(engine->db_mutex);
    return known_entry(engine->db, rel).has_value();
  }
  bool indexed(const std::string& id) {
    // count(*) yields a row even when no note matches, so the number is tested and not just the
    // presence of a row.
    return f.session->with_reader([&](SqliteConnection& reader) {
      auto stmt = reader.prepare("SELECT count(*) FROM notes WHERE id=?");
      stmt->bind_text(1, id);
      auto row = stmt->step();
      return row && *row && stmt->column_int64(0) > 0;
    });
  }
  bool local(const std::string& rel) const { return fs::exists(f.vault() / rel); }
  std::vector<Json> changed_events() {
    // The engine's emit callback appends under the same mutex. The result is a copy, so callers
    // can count and compare it without the lock.
    std::lock_guard lock(events_mutex);
    std::vector<Json> out;
    for (const auto& [name, payload] : events)
      if (name == "sync-changed") out.push_back(Json::parse(payload.dump()));
    return out;
  }

  // These members are destroyed before the base fixture, whose destructor then stops the engine.
  std::unique_ptr<FakeApp> page;
  std::shared_ptr<AppState> state;
};

TEST_F(SingleNotes, WithSyncOffTheReadersAnswerEmptyAndTheRestRefuse) {
  state->sync = nullptr;
  EXPECT_EQ(ok("sync_notebook_modes"), Json(nullptr));
  EXPECT_EQ(ok("sync_notebook_sizes"), Json(nullptr));
  // This reader answers its usual shape with empty lists, where the two notebook readers answer
  // null.
  EXPECT_EQ(ok("sync_migration_held"), (Json{{"notes", Json::array()}, {"files", Json::array()}}));
  for (const auto& [name, args] : std::vector<std::pair<std::string, Json>>{
           {"sync_notebook_mode_set", {{"notebook", "*"}, {"mode", "catalog"}}},
           {"sync_note_download", {{"id", "abc"}}},
           {"sync_note_remove", {{"id", "abc"}}}}) {
    EXPECT_EQ(err(name, args), "sync with the server is off") << name;
  }
}

TEST_F(SingleNotes, ModesAreStoredResolvedAndAnsweredInByteOrder) {
  EXPECT_EQ(ok("sync_notebook_modes"), (Json{{"default", "full"}, {"modes", Json::object()}}));
  // Null does not by itself mean that sync is off: an engine whose worker has not run answers it
  // too.
  EXPECT_EQ(ok("sync_notebook_sizes"), Json(nullptr));

  // The match is exact in case and spaces, and the refused text is repeated unchanged: "catalog "
  // gives "mode catalog : expected full or catalog".
  for (const char* mode : {"Full", "catalog ", ""}) {
    EXPECT_EQ(err("sync_notebook_mode_set", {{"notebook", "nb-a"}, {"mode", mode}}),
              std::string("mode ") + mode + ": expected full or catalog");
  }
  // A refused mode leaves no row behind.
  EXPECT_EQ(ok("sync_notebook_modes")["modes"], Json::object());

  // A mode this device does not know is left out, and its notebook follows the default.
  sql("INSERT INTO nb_mode VALUES('odd','sometimes'),('alpha','catalog'),('Zeta','full')");
  auto answer = call("sync_notebook_modes");
  ASSERT_TRUE(answer);
  // The text itself is compared, to pin the order: "Z" (0x5A) comes before "a" (0x61), which an
  // order ignoring case would reverse.
  EXPECT_EQ(answer->dump(), R"({"default":"full","modes":{"Zeta":"full","alpha":"catalog"}})");

  // "*" catalog with notebook B full: notes of B stay; those of C (no row) and without notebook go.
  synced_note("note-b", "nb-b");
  synced_note("note-c", "nb-c");
  synced_note("note-none", std::nullopt);
  // `kept` counts notes that should go but have unsent changes, not notes that stay because their
  // notebook is full; so it is 0 here, and 0 again below although note-b stays.
  EXPECT_EQ(ok("sync_notebook_mode_set", {{"notebook", "nb-b"}, {"mode", "full"}}), (Json{{"removed", 0}, {"kept", 0}}));
  {
    // The worker would read these flags under this mutex. As it is not running, what the command
    // set is still there to be seen.
    std::lock_guard lock(engine->wake_mutex);
    EXPECT_TRUE(engine->modes_requested);
    EXPECT_TRUE(engine->woken);
  }
  EXPECT_EQ(ok("sync_notebook_mode_set", {{"notebook", "*"}, {"mode", "catalog"}}), (Json{{"removed", 2}, {"kept", 0}}));
  EXPECT_TRUE(local(single_notes_note_rel("note-b")));
  EXPECT_FALSE(local(single_notes_note_rel("note-c")));
  EXPECT_FALSE(local(single_notes_note_rel("note-none")));
  EXPECT_FALSE(indexed("note-c"));
  // The "*" row is answered as `default` and does not appear among the modes. The row for nb-b is
  // listed even though it equalled the default when it was set.
  EXPECT_EQ(ok("sync_notebook_modes"),
            (Json{{"default", "catalog"}, {"modes", {{"Zeta", "full"}, {"alpha", "catalog"}, {"nb-b", "full"}}}}));

  // One unchanged and one edited note of A; the edited one is kept each time it is asked.
  synced_note("note-a1", "nb-a");
  synced_note("note-a2", "nb-a");
  Json edited = single_notes_note_json("note-a2", "nb-a");
  edited["title"] = "edited here";
  f.write_note("note-a2", edited);
  EXPECT_EQ(ok("sync_notebook_mode_set", {{"notebook", "nb-a"}, {"mode", "catalog"}}), (Json{{"removed", 1}, {"kept", 1}}));
  // Setting the same mode again still goes through the notebook's notes: note-a1 is already gone,
  // so nothing is removed, and note-a2 is weighed and kept once more.
  EXPECT_EQ(ok("sync_notebook_mode_set", {{"notebook", "nb-a"}, {"mode", "catalog"}}), (Json{{"removed", 0}, {"kept", 1}}));
  EXPECT_TRUE(local(single_notes_note_rel("note-a2")));
  EXPECT_TRUE(local(single_notes_note_rel("note-b")));
}

TEST_F(SingleNotes, ANoteGoesOnlyWhenEveryFileSyncCarriesIsUnchanged) {
  struct Case {
    const char* name;
    // Runs between the sync and the removal, to bring the note into the state the case is about.
    std::function<void(const std::string& id)> after_sync;
    bool removed;
  };
  const Case cases[] = {
      {"same time and size", [](const std::string&) {}, true},
      {"new time, same bytes",
       [&](const std::string& id) {
         const fs::path file = f.vault() / single_notes_note_rel(id);
         // The stamp no longer matches the row, so only a comparison of the content can show that
         // the note is unchanged.
         fs::last_write_time(file, fs::last_write_time(file) + 5s);
       },
       true},
      {"sealed on the server, local bytes as sent",
       [&](const std::string& id) {
         const fs::path file = f.vault() / single_notes_note_rel(id);
         std::lock_guard lock(engine->db_mutex);
         // The first hash, the time and the size match nothing on disk; only the last argument,
         // the hash of the local bytes, can prove that the note is unchanged.
         ASSERT_TRUE(known_put(engine->db, single_notes_note_rel(id), std::string(64, 'e'), 1, 1, sha256_hex(read_bytes(file))));
       },
       true},
      {"edited", [&](const std::string& id) { write_bytes(f.vault() / single_notes_note_rel(id), "{\"id\":\"" + id + "\"}"); },
       false},
      {"a note file never sent",
       [&](const std::string& id) { write_bytes(f.vault() / note_folder_rel(id) / "extra.json", "{}"); },
       false},
      {"a file sync does not carry goes with the folder",
       [&](const std::string& id) { write_bytes(f.vault() / note_folder_rel(id) / "scratch.txt", "x"); },
       true},
      {"a cloud folder's conflict copy keeps the note",
       [&](const std::string& id) {
         // No row is known for this file, just as for scratch.txt, yet this one has to block the
         // removal.
         write_bytes(f.vault() / note_folder_rel(id) / "note 2.conflicted.json", "{}");
       },
       false},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets its own note. All of them share the folder notes/ca, so the snapshot below
    // also covers notes that earlier cases kept.
    const std::string id = "case-" + std::to_string(n++);
    synced_note(id, "nb");
    c.after_sync(id);
    // Events pile up over the cases, so each case compares with the count before its own call.
    const size_t events_before = changed_events().size();
    if (c.removed) {
      EXPECT_EQ(ok("sync_note_remove", {{"id", id}}), (Json{{"removed", 1}})) << c.name;
      EXPECT_FALSE(fs::exists(f.vault() / note_folder_rel(id))) << c.name;
      EXPECT_FALSE(known(single_notes_note_rel(id))) << c.name;
      EXPECT_FALSE(indexed(id)) << c.name;
      auto events = changed_events();
      ASSERT_EQ(events.size(), events_before + 1) << c.name;
      EXPECT_EQ(events.back(), (Json{{"notes", 1}, {"meta", false}})) << c.name;
    } else {
      // A refusal must change nothing: files, row and events are all compared, so a removal that
      // stops halfway would show.
      const auto before = testing::file_snapshot(f.vault() / "notes" / id.substr(0, 2));
      EXPECT_EQ(err("sync_note_remove", {{"id", id}}), kHasChanges) << c.name;
      EXPECT_EQ(testing::file_snapshot(f.vault() / "notes" / id.substr(0, 2)), before) << c.name;
      EXPECT_TRUE(known(single_notes_note_rel(id))) << c.name;
      EXPECT_EQ(changed_events().size(), events_before) << c.name;
    }
  }
  // A valid id that is not here is no error and counts as 0 removed; a malformed id is refused.
  EXPECT_EQ(ok("sync_note_remove", {{"id", "not-here"}}), (Json{{"removed", 0}}));
  EXPECT_EQ(err("sync_note_remove", {{"id", "Not-Valid"}}), "invalid note id: Not-Valid");
}

TEST_F(SingleNotes, AttachmentsGoOnlyWhenTheServerHasThemAndNoNoteFileNamesThem) {
  // With every notebook in full mode, attachments of removed notes stay.
  const std::string full_only = blob("only in a note of a full vault", true);
  synced_note("full-1", "nb", {full_only});
  EXPECT_EQ(ok("sync_note_remove", {{"id", "full-1"}}), (Json{{"removed", 1}}));
  EXPECT_TRUE(local(single_notes_blob_rel(full_only)));
  EXPECT_TRUE(known(single_notes_blob_rel(full_only)));

  // One catalog row, even for a notebook that has no notes here, is enough for attachments to be
  // cleaned up. The note removed below is in "nb", which still follows the full default.
  sql("INSERT INTO nb_mode VALUES('elsewhere','catalog')");
  const std::string only = blob("only in the removed note", true);
  const std::string shared = blob("also in a note that stays", true);
  const std::string in_history = blob("also in a history slot of a note that stays", true);
  const std::string never_sent = blob("not on the server yet", false);
  synced_note("keep-1", "nb", {shared});
  synced_note("keep-2", "nb");
  // The current note.json of keep-2 names no attachment, so only this history slot can save the
  // file.
  write_bytes(f.vault() / "notes/ke/keep-2/history/1700000000000.json",
              single_notes_note_json("keep-2", "nb", {in_history}).dump());
  // The last name is not a hash and has no file; the removal has to cope with such a name in a
  // document.
  synced_note("gone-1", "nb", {only, shared, in_history, never_sent, "ABCDEF"});
  mark_synced(single_notes_blob_rel(only));

  // The unsent attachment does not block the removal of the note; it just stays on disk itself.
  EXPECT_EQ(ok("sync_note_remove", {{"id", "gone-1"}}), (Json{{"removed", 1}}));
  EXPECT_FALSE(local(single_notes_blob_rel(only)));
  EXPECT_FALSE(known(single_notes_blob_rel(only)));
  // Each stays for its own reason: a note.json names the first, a history slot the second, and the
  // third has no known row.
  for (const auto& name : {shared, in_history, never_sent}) EXPECT_TRUE(local(single_notes_blob_rel(name))) << name;
  EXPECT_TRUE(known(single_notes_blob_rel(shared)));
  EXPECT_TRUE(known(single_notes_blob_rel(in_history)));
}

TEST_F(SingleNotes, DownloadRefusesMalformedIdsBeforeAnyRequestAndSaysWhatTheServerLacks) {
  const auto before = server->counts();
  // One id has capitals, one is too long at 65 characters and one too short at two.
  for (const std::string& id : std::vector<std::string>{"Upper-Case", std::string(65, 'a'), "ab"}) {
    EXPECT_EQ(err("sync_note_download", {{"id", id}}), "invalid id: " + id);
  }
  // Equal counts show that the ids were refused before the server was asked.
  EXPECT_EQ(server->counts(), before);

  EXPECT_EQ(err("sync_note_download", {{"id", "absent-note"}}), "the server has no note.json for this note");
  EXPECT_FALSE(local(single_notes_note_rel("absent-note")));

  const std::string bytes = "picture of the harbour";
  const std::string name = sha256_hex(bytes);
  server->seed_file(kEngineToken, single_notes_blob_rel(name), bytes);
  server->seed_file(kEngineToken, single_notes_note_rel("remote-1"), single_notes_note_json("remote-1", "nb", {name}).dump());
  // One call fetches the note and the attachment it names, records both as known and indexes the
  // note, all without the worker.
  EXPECT_EQ(ok("sync_note_download", {{"id", "remote-1"}}), Json(nullptr));
  EXPECT_TRUE(local(single_notes_note_rel("remote-1")));
  EXPECT_EQ(read_bytes(f.vault() / single_notes_blob_rel(name)), bytes);
  EXPECT_TRUE(known(single_notes_note_rel("remote-1")));
  EXPECT_TRUE(known(single_notes_blob_rel(name)));
  EXPECT_TRUE(indexed("remote-1"));
}

TEST_F(SingleNotes, HeldBackAreCatalogNotesNeverHereAndFilesThatFailedTooOften) {
  // None of these three may be listed: the first id has capitals, the second note is in the vault,
  // and the third gets a known row below without a file. In byte order they come before "held-",
  // so a missing filter would not be hidden by the limit of 200.
  sql("INSERT INTO catalog(id, title) VALUES('AAA-upper','bad id'),('aaa-local','here'),('aaa-known','synced once')");
  synced_note("aaa-local", "nb");
  {
    std::lock_guard lock(engine->db_mutex);
    ASSERT_TRUE(known_put(engine->db, single_notes_note_rel("aaa-known"), std::string(64, 'a'), 1, 1, std::nullopt));
    auto insert = engine->db.prepare("INSERT INTO catalog(id, title) VALUES(?, ?)").value();
    // 250 rows exceed the 200 that the answer holds, so the limit is really reached.
    for (int i = 0; i < 250; ++i) {
      insert.reset();
      insert.bind_text(1, fmt::format("held-{:03}", i)).bind_text(2, fmt::format("Held {}", i));
      ASSERT_TRUE(insert.run());
    }
  }
  const std::string blob_path = single_notes_blob_rel(std::string(64, 'b'));
  // This row supplies the title for the stuck note.json of plan-1 below.
  sql("INSERT INTO catalog(id, title) VALUES('plan-1','Plan')");
  // Both the tries and the error decide. Five and seven tries are listed, four are not; the rows
  // about a missing cloud file, a full disk and the quota are left out despite six or nine tries.
  sql("INSERT INTO stuck(path, err, at, tries) VALUES"
      "('notes/pl/plan-1/note.json','upload failed','t',5),"
      "('" + blob_path + "','refused','t',7),"
      "('notes/fo/four-1/note.json','upload failed','t',4),"
      "('notes/mi/miss-1/note.json','notes/mi/miss-1/note.json: missing in the cloud','t',9),"
      "('notes/fu/full-1/note.json','writing: No space left on device (os error 28)','t',9),"
      "('notes/qu/quota-1/note.json','quota exceeded','t',6)");

  const Json held = ok("sync_migration_held");
  ASSERT_EQ(held["notes"].size(), 200u);
  for (const auto& note : held["notes"]) {
    const std::string id = note["id"];
    EXPECT_TRUE(id.starts_with("held-")) << id;
    // The id is padded and the title is not, so "held-007" is read as 7 and must carry "Held 7".
    EXPECT_EQ(note["title"], "Held " + std::to_string(std::stoi(id.substr(5)))) << id;
  }
  std::map<std::string, Json> files;
  // Keyed by path, so the order of the list does not matter to the comparison.
  for (const auto& file : held["files"]) files[file["path"]] = file;
  EXPECT_EQ(files, (std::map<std::string, Json>{
                       {"notes/pl/plan-1/note.json",
                        {{"path", "notes/pl/plan-1/note.json"}, {"error", "upload failed"}, {"title", "Plan"}}},
                       {blob_path, {{"path", blob_path}, {"error", "refused"}, {"title", nullptr}}}}));
}

}  // namespace
}  // namespace orvik
