// The conflict commands through the dispatcher on an open vault: the list of every copy, the detail
// of note copies beside their notes, the tidy of copies that differ only in bookkeeping members,
// and discarding a copy of a locked note with the attachments only it used.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <set>

#include "app/app_state.hpp"
#include "app/lib.hpp"
#include "commands/dispatch.hpp"
#include "merge/conflict_copies.hpp"
#include "merge/conflicts.hpp"
#include "shell/fake/fake_shell.hpp"
#include "support/cmd_runner.hpp"
#include "support/vault_session.hpp"

namespace orvik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::paragraph_doc;
using testing::read_bytes;
using testing::write_bytes;

// Round brackets matter here: they make 64 repeated letters, whereas braces would make a string of
// two characters. 64 lower-case hex digits are the form of a blob name, and the first two pick its
// folder, such as "blobs/aa".
const std::string kOnlyCopy(64, 'a');
const std::string kConflictsCommandsShared(64, 'b');
const std::string kElsewhere(64, 'c');

// Drives the commands by name through a fake app, as the window would. The app and the test share
// one state object, so a test can open the vault after the app has been built.
class ConflictCommands : public ::testing::Test {
 protected:
  ConflictCommands() {
    AppBuilder builder;
    builder.invoke_handler = invoke_command;
    app = FakeShell().build_fake(std::move(builder), AppContext{}).value();
    state = std::make_shared<AppState>(f.dir / "data", f.dir / "cache");
    app->state().manage(state);
  }

  // Opening is a separate step so that a test can first see how the commands answer without a
  // vault. The mutex guards the shared field while it is set.
  void open_vault() {
    std::lock_guard lock(state->vault_mutex);
    state->vault = f.session;
  }

  InvokeAnswer call(const std::string& name) {
    auto future = app->invoke(name, Json::object());
    // The wait is bounded so that a stuck command is reported as a failure. An EXPECT is used
    // because an ASSERT cannot stand in a function that returns a value.
    EXPECT_EQ(future.wait_for(60s), std::future_status::ready) << name;
    return future.get();
  }
  // For commands that should succeed: a failure is recorded with its message, and a null value
  // comes back so the test can go on.
  Json ok(const std::string& name) {
    auto answer = call(name);
    EXPECT_TRUE(answer.has_value()) << name << ": " << (answer ? "" : answer.error());
    return answer ? Json(*answer) : Json();
  }

  const fs::path& vault() const { return f.vault(); }
  // Notes lie under the first two characters of their id, so "note-1" is in "notes/no/note-1".
  fs::path note_folder(const std::string& id) const { return vault() / "notes" / id.substr(0, 2) / id; }
  // Writes a copy beside the note, as another device would, and answers its path.
  fs::path write_copy(const std::string& id, const std::string& name, const std::string& bytes) const {
    write_bytes(note_folder(id) / name, bytes);
    return note_folder(id) / name;
  }
  // The error code makes a missing history folder read as an empty set instead of throwing, so
  // tests can state that no slot was made.
  std::set<std::string> history_of(const std::string& id) const {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(note_folder(id) / "history", ec)) names.insert(e.path().filename().string());
    return names;
  }

  // Declared first, so the vault's folders exist when the constructor uses them and outlive the
  // app and the state.
  testing::VaultFixture f;
  std::unique_ptr<FakeApp> app;
  std::shared_ptr<AppState> state;
};

// A complete plain note with fixed times. Its "updated" of 2000 is also the slot number a settled
// copy of it receives.
Json conflicts_commands_note_record(const std::string& id, const std::string& title, const std::string& text) {
  return Json{{"id", id},         {"v", 1},       {"title", title}, {"notebook", "nb"}, {"tags", Json::array()},
              {"created", 1000}, {"updated", 2000}, {"pinned", false}, {"doc", paragraph_doc(text)}};
}

// The commands refuse while no vault is open. With one open, an ordinary note alone counts as no
// copy: both lists are empty and tidy answers 0.
TEST_F(ConflictCommands, WithoutAVaultOrCopies) {
  for (const char* name : {"conflicts_list", "conflicts_detail", "conflicts_tidy"}) {
    auto answer = call(name);
    ASSERT_FALSE(answer) << name;
    EXPECT_EQ(answer.error(), "no vault is open") << name;
  }
  open_vault();
  f.write_note("note-1", conflicts_commands_note_record("note-1", "Plan", "Text"));
  EXPECT_EQ(ok("conflicts_list"), Json::array());
  EXPECT_EQ(ok("conflicts_detail"), Json::array());
  EXPECT_EQ(ok("conflicts_tidy"), 0);
}

// One note with one copy beside it, and what tidy does with the pair.
struct TidyCase {
  const char* what;
  std::string note;  // the note file's bytes; empty for none
  std::string copy;  // the copy's bytes
  // A settled copy is deleted and counted in the command's answer; one that is not settled stays
  // where it was.
  bool settled;
  std::string slot;  // the history slot that holds the copy's bytes afterwards; empty for none
};

TEST_F(ConflictCommands, TidySettlesOnlyCopiesThatDifferInBookkeeping) {
  open_vault();
  const Json base = conflicts_commands_note_record("note-1", "Plan", "Text");
  // Builds the bytes of a variant from the base note by setting the given members, so each row
  // states just what differs.
  auto with = [&](std::initializer_list<std::pair<const char*, Json>> changes) {
    Json v = base;
    for (const auto& [k, value] : changes) v[k] = value;
    return v.dump();
  };
  const Json lock = Json{{"key", "k"}, {"data", "sealed"}};
  // The comparison leaves out "id", "v", "created" and "updated"; a difference in any other member
  // shown here keeps the copy. It is strict about number types, so a title of 1 does not equal
  // 1.0. Where the copy's "updated" is missing or is 5.0, the slot number comes from its name,
  // 1700000000000.
  const TidyCase cases[] = {
      {"updated differs", base.dump(), with({{"updated", 5}}), true, "5.json"},
      {"created, v and id differ", base.dump(), with({{"updated", 5}, {"created", 1}, {"v", 2}, {"id", "x-y-z"}}), true,
       "5.json"},
      {"bookkeeping members missing", base.dump(), R"({"title":"Plan","notebook":"nb","tags":[],"pinned":false,"doc":)" +
                                                       paragraph_doc("Text").dump() + "}",
       true, "1700000000000.json"},
      {"5 against 5.0 in updated", with({{"updated", 5}}), with({{"updated", 5.0}}), true, "1700000000000.json"},
      {"pinned differs", base.dump(), with({{"updated", 5}, {"pinned", true}}), false, ""},
      {"tags differ", base.dump(), with({{"updated", 5}, {"tags", {"x"}}}), false, ""},
      {"title 1 against 1.0", with({{"title", 1}}), with({{"title", 1.0}, {"updated", 5}}), false, ""},
      {"locked equal pair", with({{"locked", lock}}), with({{"locked", lock}, {"updated", 5}}), true, ""},
      {"locked note, plain copy", with({{"locked", lock}}), with({{"updated", 5}}), false, ""},
      {"note file missing", "", with({{"updated", 5}}), false, ""},
      {"note file not JSON", "{\"title\": ", with({{"updated", 5}}), false, ""},
      {"copy not JSON", base.dump(), "{\"updated\": 5", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row starts from an empty notes folder, since a slot left by the row before would break
    // the exact comparison of the history.
    fs::remove_all(vault() / "notes");
    // Raw bytes are written because one row needs a note file that is not JSON; the row with no
    // bytes gets no file at all.
    if (!c.note.empty()) write_bytes(note_folder("note-1") / "note.json", c.note);
    auto copy = write_copy("note-1", "note.conflict-laptop-1700000000000.json", c.copy);
    auto settled = call("conflicts_tidy");
    ASSERT_TRUE(settled) << settled.error();
    EXPECT_EQ(*settled, c.settled ? 1 : 0);
    EXPECT_EQ(fs::exists(copy), !c.settled);
    if (c.slot.empty()) {
      // A copy left alone, or an equal copy of a locked note, leaves no slot behind.
      EXPECT_EQ(history_of("note-1"), std::set<std::string>{});
    } else {
      EXPECT_EQ(history_of("note-1"), std::set<std::string>{c.slot});
      // The slot must hold the copy's own bytes, not the note's and not a newly formatted version.
      EXPECT_EQ(read_bytes(note_folder("note-1") / "history" / c.slot), c.copy);
    }
    if (!c.note.empty()) {
      // Settling a copy must leave the note file untouched, byte for byte.
      EXPECT_EQ(read_bytes(note_folder("note-1") / "note.json"), c.note);
    }
    // The list counts every copy left, whatever its pair.
    EXPECT_EQ(ok("conflicts_list").size(), c.settled ? 0u : 1u);
  }
}

// Seven copies are laid out, and three get a detail. One is broken JSON, one sits beside an
// unreadable note, one has no note file and one belongs to a notebook; these four appear in the
// plain list alone.
TEST_F(ConflictCommands, DetailShowsEachReadablePairSideBySide) {
  open_vault();
  // The line break and the two spaces after it come out as a single space in the preview: "Text of
  // plan."
  Json note = conflicts_commands_note_record("note-1", "Plan", "Text of\n  plan.");
  f.write_note("note-1", note);
  // The preview is cut at 300 characters after runs of white space are joined: 150 x, one space
  // and 149 of the 200 y.
  write_copy("note-1", "note.conflict-laptop-1700000000000.json",
             conflicts_commands_note_record("note-1", "Plan B", std::string(150, 'x') + " \t " + std::string(200, 'y')).dump());
  // Title and "updated" are missing and the text is blank. The detail then gives empty strings and
  // null, and "locked" is true although the lock holds no data.
  Json bare = Json{{"locked", Json{{"k", 1}}}, {"doc", paragraph_doc("   ")}};
  write_copy("note-1", "note.sync-conflict-20240305-142233-ABC-1.json", bare.dump());
  // A JSON array is readable though it is no note, so the pair is shown with every value empty.
  write_copy("note-1", "note.conflict-x-1", "[1, 2]");  // no ".json": still a note copy
  write_copy("note-1", "note.conflict-broken-2.json", "{");
  f.write_note("note-2", conflicts_commands_note_record("note-2", "Lost", ""));
  // Replaces the note just written with bytes that are not JSON, so its copy has nothing to be
  // shown beside.
  write_bytes(note_folder("note-2") / "note.json", "not json");
  write_copy("note-2", "note.conflict-z-3.json", note.dump());
  write_copy("note-3", "note.conflict-z-4.json", note.dump());  // no note file at all
  write_bytes(vault() / "notebooks" / "nb.Conflict.json", R"({"name": "nb"})");

  Json detail = ok("conflicts_detail");
  // An ASSERT, because the checks below index into the three entries.
  ASSERT_EQ(detail.size(), 3u) << detail.dump(2);
  const std::string folder = note_folder("note-1").string() + "/";
  const Json mine = {{"locked", false}, {"text", "Text of plan."}, {"title", "Plan"}, {"updated", 2000}};
  const std::string cut = std::string(150, 'x') + " " + std::string(149, 'y');

  // Comparing the dumped text fixes the member names, their order and the number format as well as
  // the values.
  EXPECT_EQ(detail[0].dump(), R"({"at":1700000000000,"device":"laptop","mine":)" + mine.dump() +
                                  R"(,"noteId":"note-1","other":{"locked":false,"text":")" + cut +
                                  R"(","title":"Plan B","updated":2000},"path":")" + folder +
                                  R"(note.conflict-laptop-1700000000000.json"})");
  EXPECT_EQ(detail[1]["path"], folder + "note.conflict-x-1");
  EXPECT_EQ(detail[1]["at"], 0);  // a name without ".json" tells nothing
  EXPECT_EQ(detail[1]["device"], "");
  EXPECT_EQ(detail[1]["other"], (Json{{"locked", false}, {"text", ""}, {"title", ""}, {"updated", nullptr}}));
  EXPECT_EQ(detail[2]["path"], folder + "note.sync-conflict-20240305-142233-ABC-1.json");
  EXPECT_EQ(detail[2]["device"], "ABC-1");
  EXPECT_EQ(detail[2]["other"], (Json{{"locked", true}, {"text", ""}, {"title", ""}, {"updated", nullptr}}));
  EXPECT_EQ(detail[2]["mine"], mine);

  Json list = ok("conflicts_list");
  // The id is kept as JSON because a notebook's copy has null there, while a note's copy has a
  // string.
  std::vector<std::pair<Json, std::string>> listed;
  for (const auto& item : list) listed.emplace_back(item["noteId"], item["path"].get<std::string>());
  const std::string root = vault().string() + "/";
  EXPECT_EQ(listed, (std::vector<std::pair<Json, std::string>>{
                        {nullptr, root + "notebooks/nb.Conflict.json"},
                        {"note-1", folder + "note.conflict-broken-2.json"},
                        {"note-1", folder + "note.conflict-laptop-1700000000000.json"},
                        {"note-1", folder + "note.conflict-x-1"},
                        {"note-1", folder + "note.sync-conflict-20240305-142233-ABC-1.json"},
                        {"note-2", note_folder("note-2").string() + "/note.conflict-z-3.json"},
                        {"note-3", note_folder("note-3").string() + "/note.conflict-z-4.json"},
                    }));
  // Tidy leaves every one of them: none equals its note.
  EXPECT_EQ(ok("conflicts_tidy"), 0);
  // The count is taken again after tidy to show that none of the seven was removed.
  EXPECT_EQ(ok("conflicts_list").size(), 7u);
}

// Copies are settled in path order, note-1 before note-2, and nothing is rolled back. The first
// copy is already in slot 2000.json when the second fails, yet the caller gets the error and no
// count.
TEST_F(ConflictCommands, TidyStopsAtTheFirstFailingSettling) {
  open_vault();
  f.write_note("note-1", conflicts_commands_note_record("note-1", "Plan", "Text"));
  f.write_note("note-2", conflicts_commands_note_record("note-2", "Plan", "Text"));
  auto first = write_copy("note-1", "note.conflict-a-1.json", conflicts_commands_note_record("note-1", "Plan", "Text").dump());
  // A file where note-2's history folder goes: its slot cannot be written.
  write_bytes(note_folder("note-2") / "history", "x");
  auto second = write_copy("note-2", "note.conflict-a-1.json", conflicts_commands_note_record("note-2", "Plan", "Text").dump());
  auto answer = call("conflicts_tidy");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), (note_folder("note-2") / "history").string() + " is not a folder inside the vault");
  EXPECT_FALSE(fs::exists(first));
  // The copy is deleted only once its slot is written, so the failed one is still there.
  EXPECT_TRUE(fs::exists(second));
  EXPECT_EQ(history_of("note-1"), std::set<std::string>{"2000.json"});
}

// Discarding deletes the copy without a history slot, then removes the blobs it listed that
// nothing else in the vault refers to. The kept note is locked in both rounds; only the copy
// changes between plain and locked.
TEST_F(ConflictCommands, DiscardScrubsTheAttachmentsOnlyTheCopyUsed) {
  const fs::path& v = vault();
  auto blob = [&](const std::string& name) { return v / "blobs" / name.substr(0, 2) / name; };
  auto resources = [](std::initializer_list<std::string> names) {
    Json list = Json::array();
    for (const auto& n : names) list.push_back(Json{{"sha256", n}});
    return list;
  };
  for (bool copy_locked : {false, true}) {
    SCOPED_TRACE(copy_locked ? "locked copy" : "plain copy");
    // The first round deletes a blob and the folder-sync leftovers, so all three trees are rebuilt
    // for the second.
    fs::remove_all(v / "notes");
    fs::remove_all(v / "blobs");
    fs::remove_all(v / ".stversions");
    for (const auto& name : {kOnlyCopy, kConflictsCommandsShared, kElsewhere}) write_bytes(blob(name), "bytes of " + name.substr(0, 1));
    Json kept = conflicts_commands_note_record("note-1", "Plan", "Text");
    kept["locked"] = Json{{"data", "sealed"}};
    kept["resources"] = resources({kConflictsCommandsShared});
    f.write_note("note-1", kept);
    // Another note still refers to kElsewhere.
    f.write_note("note-2", Json{{"id", "note-2"}, {"resources", resources({kElsewhere})}});
    Json copy_record = conflicts_commands_note_record("note-1", "Plan", "Text");
    // Of the three names listed here, the kept note also uses the b blob and note-2 the c blob,
    // which leaves only the a blob to remove.
    copy_record["resources"] = resources({kOnlyCopy, kConflictsCommandsShared, kElsewhere});
    if (copy_locked) copy_record["locked"] = Json{{"data", "older"}};
    auto copy = write_copy("note-1", "note.conflict-a-1.json", copy_record.dump());
    // Stands for an older version of the note that a folder-sync tool has kept in readable form.
    write_bytes(v / ".stversions/notes/no/note-1/note~20240101.json", "plain text");

    ASSERT_TRUE(discard_conflict_copy(v, "note-1", copy, copy_record, kept));
    EXPECT_FALSE(fs::exists(copy));
    EXPECT_FALSE(fs::exists(blob(kOnlyCopy)));
    EXPECT_TRUE(fs::exists(blob(kConflictsCommandsShared)));
    EXPECT_TRUE(fs::exists(blob(kElsewhere)));
    // The folder-sync tool's kept plaintext goes only with a plain copy.
    EXPECT_EQ(fs::exists(v / ".stversions/notes/no/note-1"), copy_locked);
    EXPECT_EQ(history_of("note-1"), std::set<std::string>{});
  }

  auto gone = note_folder("note-1") / "note.conflict-gone-1.json";
  // A copy that is already gone is an error of the delete, not a silent success.
  auto r = discard_conflict_copy(v, "note-1", gone, Json::object(), Json::object());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("remove " + gone.string() + ": ")) << r.error();
}

TEST(ConflictHelpers, UnreferencedBlobNamesAndComparableForm) {
  testing::VaultFixture f;
  f.write_note("note-1", Json{{"id", "note-1"}, {"resources", Json::array({Json{{"sha256", kConflictsCommandsShared}}})}});
  // The name appears here in a history file and under another member than "resources"; that still
  // counts as a reference and keeps the blob.
  write_bytes(f.vault() / "notes/no/note-2/history/7.json", "{\"blob\": \"" + kElsewhere + "\"}");
  // Of the six names, the malformed one and the one in capitals are dropped, two are referenced,
  // and the repeated one is answered once.
  EXPECT_EQ(unreferenced_blob_names(f.vault(), {kOnlyCopy, "not-a-name", kConflictsCommandsShared, kElsewhere, kOnlyCopy,
                                                std::string(64, 'A')}),
            std::vector<std::string>{kOnlyCopy});
  EXPECT_EQ(unreferenced_blob_names(f.vault(), {}), std::vector<std::string>{});

  // Only the outermost bookkeeping members are removed; an "updated" inside "doc" is content and
  // stays.
  EXPECT_EQ(comparable_note(Json{{"id", "x"}, {"v", 1}, {"created", 1}, {"updated", 2}, {"title", "t"},
                                 {"doc", Json{{"updated", 3}}}}),
            (Json{{"title", "t"}, {"doc", Json{{"updated", 3}}}}));
  // A value that is not an object comes back unchanged.
  EXPECT_EQ(comparable_note(Json::array({1})), Json::array({1}));
}

}  // namespace
}  // namespace orvik
