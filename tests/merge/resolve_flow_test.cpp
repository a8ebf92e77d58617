// Resolving conflict copies on a real vault through the headless command runner: a plain take and
// keep of copies written beside a note as another device would, then copies beside notes locked
// with a password of their own by orvik-lockfix, kept and taken with the losing version in Trash.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "support/cmd_runner.hpp"
#include "util/child.hpp"
#include "support/test_paths.hpp"
#include "vault/paths.hpp"

namespace orvik {
namespace {

namespace fs = std::filesystem;
using testing::cmd_line;
using testing::paragraph_doc;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

constexpr const char* kPassword = "pw-one-11";

// Fixture for whole runs of the program on a vault in a temporary home. Every run opens the vault
// again, so files on disk carry over from one run to the next, while an unlock serves only the
// commands of its own script.
class ResolveFlow : public ::testing::Test {
 protected:
  // Runs the script after opening the vault; answers the raw lines after the opening's.
  std::vector<std::string> run(std::vector<std::string> script) {
    // Each script begins by opening the vault. The answer to that is dropped below, so index 0 is
    // the answer to the caller's first command.
    script.insert(script.begin(), cmd_line("vault_open", Json{{"path", vault.string()}}));
    auto out = testing::run_cmd_script(home, script);
    EXPECT_EQ(out.exit_code, 0) << out.err;
    // One output line is expected per command. Without this check a missing or extra line would
    // shift the answers the caller picks by index.
    EXPECT_EQ(out.raw.size(), script.size()) << out.err;
    if (!out.raw.empty()) out.raw.erase(out.raw.begin());
    return out.raw;
  }
  // Takes the value out of an answer line and fails the test, showing the raw line, if it has no
  // "ok" member.
  Json ok(const std::string& raw) {
    Json line = parse_json_text(raw).value_or(Json());
    EXPECT_TRUE(line.contains("ok")) << raw;
    return line.value("ok", Json());
  }

  // A new note titled "Plan" with the tag "a", saved by the program; answers its id.
  std::string plan_note() {
    // The notebook is saved before the note is created, and both go in one run, so the new note is
    // the second answer.
    auto made = run({cmd_line("notebook_save", Json{{"notebook", Json{{"name", "Work"}}}}), cmd_line("note_create")});
    Json note = ok(made.at(1));
    note["title"] = "Plan";
    note["tags"] = Json::array({"a"});
    note["doc"] = paragraph_doc("Text of plan.");
    auto saved = run({cmd_line("note_save", Json{{"note", note}})});
    ok(saved.at(0));
    return note["id"].get<std::string>();
  }
  fs::path folder(const std::string& id) const { return vault / "notes" / id.substr(0, 2) / id; }
  // Reads note.json from disk and not through the program, so a locked note is seen as it is
  // stored.
  Json stored(const std::string& id) const { return parse_json_text(read_bytes(folder(id) / "note.json")).value(); }
  // A plain copy of the note titled `title`, without tags, written beside it; answers its path as
  // conflicts_detail gives it.
  std::string plain_copy(const std::string& id, const Json& base, const std::string& title, const std::string& name) {
    Json other = base;
    // The copy must be plain whatever base it is made from. The tags go as well, so that a take
    // can be seen to remove them from the note.
    other.erase("locked");
    other["title"] = title;
    other.erase("tags");
    other["doc"] = paragraph_doc("Text of " + title + ".");
    write_bytes(folder(id) / name, other.dump(2));
    // The path is asked from the program and not built here, because conflict_resolve accepts the
    // exact text that it lists itself.
    auto detail = run({cmd_line("conflicts_detail")});
    for (const auto& item : ok(detail.at(0))) {
      if (item["path"].get<std::string>().ends_with("/" + name)) return item["path"];
    }
    ADD_FAILURE() << "no detail for " << name << ": " << detail.at(0);
    return {};
  }
  // Returns the raw line, so tests compare the exact bytes of the answer, its member order
  // included. Without a password the member is left out, not sent as null.
  std::string resolve(const std::string& path, bool take, const std::optional<std::string>& password = {}) {
    Json args{{"path", path}, {"take", take}};
    if (password) args["password"] = *password;
    return run({cmd_line("conflict_resolve", args)}).at(0);
  }
  std::vector<Json> trash_copies() const {
    std::vector<Json> found;
    for (const auto& id : vault_note_entries(vault)) {
      auto note = read_note_json(vault, id);
      if (note && note->contains("conflictSource")) found.push_back(*note);
    }
    return found;
  }
  std::set<std::string> entries(const std::string& id) const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder(id))) names.insert(e.path().filename().string());
    return names;
  }
  void lock_own(const std::string& id) {
    // The lock is made by a separate tool that gets the password on its standard input, so the
    // program under test meets a lock it did not write itself.
    auto locked = run_child_with_timeout({ORVIK_LOCKFIX_EXE, "lock", vault.string(), id, "own"},
                                         ChildOptions{.stdin_bytes = kPassword});
    ASSERT_TRUE(locked) << locked.error();
    ASSERT_EQ(locked->exit_code, 0) << locked->err;
  }

  TempDir home;
  // Built from home, so it has to be declared after it: members are initialised in the order of
  // their declaration.
  fs::path vault = home / "vault";
};

// A plain take followed by a plain keep, each with its copy made from the note as it then stands.
TEST_F(ResolveFlow, PlainTakeAndKeep) {
  const std::string id = plan_note();
  const Json before = stored(id);
  const std::string path = plain_copy(id, before, "Plan B", "note.conflict-laptop-1700000000000.json");
  EXPECT_EQ(resolve(path, true), R"({"ok":{"noteId":")" + id + R"("}})");
  Json after = stored(id);
  EXPECT_EQ(after["title"], "Plan B");
  EXPECT_FALSE(after.contains("tags"));
  // A member missing on both sides compares equal as null, which is right for pinned. For created,
  // the check two lines down rules that case out.
  EXPECT_EQ(after.value("pinned", Json()), before.value("pinned", Json()));
  EXPECT_EQ(after.value("created", Json()), before.value("created", Json()));
  EXPECT_TRUE(before.value("created", Json()).is_number_integer());
  EXPECT_FALSE(fs::exists(path));
  auto history = run({cmd_line("note_history", Json{{"id", id}})});
  // At least the replaced version and the copy are there. Earlier saves by the program may have
  // added more, so the count is a lower bound.
  EXPECT_GE(ok(history.at(0)).size(), 2u) << history.at(0);

  const std::string bytes = read_bytes(folder(id) / "note.json");
  const std::string path2 = plain_copy(id, after, "Plan D", "note.conflict-phone-1700000000001.json");
  const std::string copy_bytes = read_bytes(path2);
  EXPECT_EQ(resolve(path2, false), R"({"ok":{"noteId":")" + id + R"("}})");
  EXPECT_EQ(read_bytes(folder(id) / "note.json"), bytes);
  bool kept = false;
  // The copy shares its "updated" value with the note, so no slot name is assumed. Any slot
  // holding the copy's exact bytes will do.
  for (const auto& e : fs::directory_iterator(folder(id) / "history")) kept = kept || read_bytes(e.path()) == copy_bytes;
  EXPECT_TRUE(kept);
  EXPECT_EQ(resolve(path2, false), R"({"err":"this conflict copy is gone"})");
  EXPECT_EQ(resolve(path2 + "/", false), R"({"err":"this conflict copy is gone"})");
}

// Two copies are resolved beside one locked note: "Plan B" loses to it, then "Plan C" replaces it.
// Each time the losing version must end up in Trash, locked.
TEST_F(ResolveFlow, LockedNoteKeptAndTaken) {
  const std::string id = plan_note();
  // Read before the note is locked, as the plain copies below are made from it.
  const Json plain = stored(id);
  lock_own(id);
  const std::string locked_bytes = read_bytes(folder(id) / "note.json");
  const std::string name = "note.conflict-laptop-1700000000000.json";
  const std::string path = plain_copy(id, plain, "Plan B", name);
  const std::string copy_bytes = read_bytes(path);

  EXPECT_EQ(resolve(path, false),
            R"({"err":"this version of the note has its own password; enter it to keep a copy in Trash"})");
  EXPECT_EQ(resolve(path, false, "nope"), R"({"err":"wrong password"})");
  EXPECT_EQ(resolve(path, false, kPassword), R"({"ok":{"damaged":0,"noteId":")" + id + R"("}})");
  EXPECT_EQ(read_bytes(folder(id) / "note.json"), locked_bytes);
  EXPECT_FALSE(fs::exists(path));
  auto copies = trash_copies();
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0]["title"], "Plan B (conflict copy)");
  EXPECT_TRUE(copies[0]["locked"].is_object());
  EXPECT_TRUE(copies[0]["deletedAt"].is_number_integer());
  // The same copy again: its Trash copy is there, no password is asked.
  write_bytes(path, copy_bytes);
  // No password is given and this run has no unlock, so success depends on finding the Trash copy
  // made before.
  EXPECT_EQ(resolve(path, false), R"({"ok":{"damaged":0,"noteId":")" + id + R"("}})");
  EXPECT_EQ(trash_copies().size(), 1u);

  // Unlocked in the same run, a plain copy "Plan C" is taken: the note stays locked.
  const std::string path_c = plain_copy(id, plain, "Plan C", "note.conflict-phone-1700000000002.json");
  // The three commands share one run because the key from note_unlock is held in that run's
  // session, and the take needs it to write into the locked note.
  auto taken = run({cmd_line("note_unlock", Json{{"id", id}, {"password", kPassword}}),
                    cmd_line("conflict_resolve", Json{{"path", path_c}, {"take", true}}),
                    cmd_line("note_get", Json{{"id", id}})});
  // Stops the test if an answer is missing, as the lines below index all three.
  ASSERT_EQ(taken.size(), 3u);
  ok(taken[0]);
  EXPECT_EQ(taken[1], R"({"ok":{"damaged":0,"noteId":")" + id + R"("}})");
  EXPECT_EQ(ok(taken[2])["title"], "Plan C") << taken[2];
  EXPECT_EQ(ok(taken[2])["doc"], paragraph_doc("Text of Plan C.")) << taken[2];
  EXPECT_TRUE(stored(id)["locked"].is_object());
  // No conflict copy and no history folder remain, so the plain text of "Plan C" is not left
  // beside the locked note.
  EXPECT_EQ(entries(id), std::set<std::string>{"note.json"});
  std::set<std::string> titles;
  for (const auto& copy : trash_copies()) {
    EXPECT_TRUE(copy["locked"].is_object());
    titles.insert(copy["title"]);
  }
  // "Plan B" comes from the keep. "Plan" is the locked version that the take of "Plan C" replaced.
  EXPECT_EQ(titles, (std::set<std::string>{"Plan B (conflict copy)", "Plan (conflict copy)"}));
}

}  // namespace
}  // namespace orvik
