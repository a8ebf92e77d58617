// Whole note flows as the page drives them, through the headless command runner on a real vault:
// create, save, read back, pin, trash with receipts, restore, history and version restore; and the
// refusals, which must leave the vault's files as they were.
#include <gtest/gtest.h>

#include <map>

#include "support/cmd_runner.hpp"
#include "util/digest.hpp"

namespace orvik {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

// Runs note commands on a vault laid out by hand and compares the answers with the files they
// leave. NotesVault writes the folder; its run() opens the vault, sends the lines as one script
// and hands back the parsed answers, with the printed text of each at the same index in raw. Each
// run() works on the same folder, so a later one builds on what the earlier ones left there. The
// long flow is cut into three runs because its later commands need ids and times from earlier
// answers.
std::string notes_commands_cmd(const std::string& name, const Json& args = Json::object()) { return testing::cmd_line(name, args); }

// A PNG header of 3 x 2 pixels: enough for the size to be read.
std::string notes_commands_png_bytes() {
  std::string b = "\x89PNG\r\n\x1a\n";
  // The length is passed because the text holds zero bytes; without it the string would end before
  // the first one.
  b += std::string("\0\0\0\x0dIHDR", 8);
  // Two four-byte numbers with the highest byte first, width 3 and then height 2, which the test
  // expects back from note_get.
  b += std::string("\0\0\0\x03\0\0\0\x02", 8);
  b += std::string("\x08\x06\0\0\0", 5);
  return b;
}

struct NotesVault {
  // The members are set up before this body runs, so the paths and the image's hash are ready to
  // use here.
  NotesVault() {
    write_bytes(vault / "vault.json", R"({"format": "t4vlen-vault", "version": 1})");
    // Sorted by plain bytes, "Beta" would come before "alpha", because capitals precede small
    // letters. A default notebook chosen that way would be this one, and the creation test would
    // fail.
    write_bytes(vault / "notebooks" / "nb-beta.json", R"({"id": "nb-beta", "name": "Beta"})");
    write_bytes(vault / "notebooks" / "nb-alpha.json", R"({"id": "nb-alpha", "name": "alpha"})");
    // A blob is stored under its own SHA-256, in a folder named by the first two digits of the
    // hash.
    write_bytes(vault / "blobs" / image_sha.substr(0, 2) / image_sha, notes_commands_png_bytes());
  }

  // Runs the lines after opening the vault; answers the lines' answers (the open's is checked).
  std::vector<Json> run(const std::vector<std::string>& lines) {
    std::vector<std::string> script = {notes_commands_cmd("vault_open", {{"path", vault.string()}})};
    script.insert(script.end(), lines.begin(), lines.end());
    auto out = testing::run_cmd_script(home, script);
    EXPECT_EQ(out.lines.size(), script.size()) << out.err;
    std::vector<Json> answers;
    // raw describes one run only, so what the run before left in it is dropped.
    raw.clear();
    for (size_t i = 0; i < out.lines.size(); ++i) {
      if (out.lines[i].contains("event")) continue;
      answers.push_back(out.lines[i]);
      // The first answer belongs to the open and is skipped here, just as it is erased from the
      // answers below, so raw[i] and answers[i] are the same command's.
      if (answers.size() > 1) raw.push_back(out.raw[i]);
    }
    EXPECT_EQ(answers.size(), script.size()) << out.err;
    // With no output at all there is no first answer to check or erase.
    if (answers.empty()) return answers;
    EXPECT_TRUE(answers.front().contains("ok")) << answers.front().dump();
    answers.erase(answers.begin());
    return answers;
  }

  // Works for ids without a file too; the refusal test uses it to build the paths it expects in
  // messages. An id such as plain-1 lies in notes/pl/plain-1.
  fs::path note_file(const std::string& id) const { return vault / "notes" / id.substr(0, 2) / id / "note.json"; }
  // Reads the file itself, not the program's answer, so the note has to exist and be valid JSON.
  Json stored(const std::string& id) const { return parse_json_text(read_bytes(note_file(id))).value(); }

  // Must stay above vault, which is built from it; members are set up in the order they are
  // declared.
  TempDir home;
  fs::path vault = home / "vault";
  std::vector<std::string> raw;  // the last run's answers as printed, in step with run()'s answers
  std::string image_sha = sha256_hex(notes_commands_png_bytes());
};

Json doc_of(const std::string& text) { return testing::paragraph_doc(text); }

// Every file below the folder with its bytes.
std::map<std::string, std::string> snapshot(const fs::path& folder) { return testing::file_snapshot(folder); }

TEST(NoteCommands, AFullFlowFromCreationToVersionRestore) {
  NotesVault v;
  // Creation: in a named notebook, then three ways of naming none (the first by name: "alpha").
  auto created = v.run({notes_commands_cmd("note_create", {{"notebook", "nb-beta"}}), notes_commands_cmd("note_create"),
                        notes_commands_cmd("note_create", {{"notebook", nullptr}}), notes_commands_cmd("note_create", {{"notebook", ""}})});
  ASSERT_EQ(created.size(), 4u);
  for (const auto& answer : created) ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  EXPECT_EQ(created[0]["ok"]["notebook"], "nb-beta");
  for (int i = 1; i < 4; ++i) EXPECT_EQ(created[i]["ok"]["notebook"], "nb-alpha");
  const Json first = created[0]["ok"];
  const std::string id = first["id"];
  // The answer to a creation is the whole note exactly as it was stored.
  EXPECT_EQ(v.stored(id), first);

  // Three saves, each over the one before; the read completes the image's md5 and size.
  std::vector<std::string> lines;
  for (const char* text : {"one", "two", "three"}) {
    // Every save starts from the note as created, so all three send the same old `updated`. The
    // program has to give each a later time by itself.
    Json note = first;
    note["title"] = std::string("Title ") + text;
    note["doc"] = doc_of(text);
    note["resources"] = Json::array({Json{{"sha256", v.image_sha}, {"mime", "image/png"}, {"name", "a.png"}}});
    lines.push_back(notes_commands_cmd("note_save", {{"note", note}}));
  }
  lines.push_back(notes_commands_cmd("note_get", {{"id", id}}));
  lines.push_back(notes_commands_cmd("note_pin", {{"id", id}, {"pinned", true}}));
  lines.push_back(notes_commands_cmd("note_trash_receipt", {{"id", id}}));
  lines.push_back(notes_commands_cmd("note_trash_receipt", {{"id", id}}));
  lines.push_back(notes_commands_cmd("note_restore", {{"id", id}}));
  lines.push_back(notes_commands_cmd("note_history", {{"id", id}}));
  // The answers by index: 0 to 2 are the saves, 3 the read, 4 the pin, 5 and 6 the two receipts, 7
  // the restore and 8 the history.
  auto flow = v.run(lines);
  ASSERT_EQ(flow.size(), lines.size());
  for (const auto& answer : flow) ASSERT_TRUE(answer.contains("ok")) << answer.dump();

  const Json saved = flow[2]["ok"];
  EXPECT_EQ(saved["title"], "Title three");
  // The times must rise strictly, even for saves made right after one another: a version is asked
  // for by its `at`, and that is the `updated` of the save it holds, so equal times could not be
  // told apart.
  EXPECT_GT(saved["updated"].get<int64_t>(), flow[1]["ok"]["updated"].get<int64_t>());
  EXPECT_GT(flow[1]["ok"]["updated"].get<int64_t>(), flow[0]["ok"]["updated"].get<int64_t>());
  const Json got = flow[3]["ok"];
  EXPECT_EQ(got["doc"], doc_of("three"));
  EXPECT_EQ(got["resources"][0]["md5"], md5_hex(notes_commands_png_bytes()));
  EXPECT_EQ(got["resources"][0]["width"], 3);
  EXPECT_EQ(got["resources"][0]["height"], 2);
  EXPECT_EQ(flow[4]["ok"], nullptr);

  // Receipts keep their key order; the second one only repeats the first.
  const Json receipt = flow[5]["ok"];
  const std::string trash_id = receipt["trashId"];
  EXPECT_EQ(trash_id.size(), 36u);
  const std::string deleted_at = std::to_string(receipt["deletedAt"].get<int64_t>());
  // Compared as printed text, because looking values up by key would not notice a changed order.
  // The time and the trash id are new in each run and so are taken from the answer.
  EXPECT_EQ(v.raw[5], R"({"ok":{"id":")" + id + R"(","deletedAt":)" + deleted_at +
                               R"(,"trashId":")" + trash_id + R"(","already":false}})");
  // Trashing a trashed note sets no new time and no new id; only `already` changes, from false to
  // true.
  EXPECT_EQ(flow[6]["ok"]["deletedAt"], receipt["deletedAt"]);
  EXPECT_EQ(flow[6]["ok"]["trashId"], trash_id);
  EXPECT_EQ(flow[6]["ok"]["already"], true);
  EXPECT_EQ(flow[7]["ok"], nullptr);

  // Pin, trash and restore left `updated` where the last save put it.
  Json now = v.stored(id);
  EXPECT_EQ(now["updated"], saved["updated"]);
  EXPECT_EQ(now["pinned"], true);
  // Looking up an absent key in a Json that is not const also gives null, so this holds whether
  // deletedAt was removed or set to null. trashId, on the other hand, must be gone.
  EXPECT_TRUE(now["deletedAt"].is_null());
  EXPECT_FALSE(now.contains("trashId"));

  const Json history = flow[8]["ok"];
  // Each save put the note it replaced into the history: the empty one from the creation, then
  // "one", then "two". The current text, "three", is not listed.
  ASSERT_EQ(history.size(), 3u);
  EXPECT_EQ(history[0]["title"], "Title two");
  EXPECT_EQ(history[1]["title"], "Title one");
  EXPECT_EQ(history[2]["title"], "");
  EXPECT_EQ(history[0]["at"], flow[1]["ok"]["updated"]);
  EXPECT_EQ(history[0]["snippet"], "two");
  // Checked on the printed line, since only there does it show that `at` comes first.
  EXPECT_TRUE(v.raw[8].starts_with(R"({"ok":[{"at":)")) << v.raw[8];

  // Show the oldest saved version, restore it, and find the replaced text listed as a version.
  const int64_t at = history[1]["at"];
  auto restored = v.run({notes_commands_cmd("note_version", {{"id", id}, {"at", at}}),
                         notes_commands_cmd("note_restore_version", {{"id", id}, {"at", at}}), notes_commands_cmd("note_history", {{"id", id}})});
  ASSERT_EQ(restored.size(), 3u);
  for (const auto& answer : restored) ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  EXPECT_EQ(restored[0]["ok"]["title"], "Title one");
  const Json back = restored[1]["ok"];
  EXPECT_EQ(back["title"], "Title one");
  EXPECT_EQ(back["doc"], doc_of("one"));
  // The version was saved before the note was pinned, so the pin comes from the current note and
  // not from the version.
  EXPECT_EQ(back["pinned"], true);
  EXPECT_EQ(back["notebook"], "nb-beta");
  // A restored version counts as a new edit and gets a later time than the last save.
  EXPECT_GT(back["updated"].get<int64_t>(), saved["updated"].get<int64_t>());
  EXPECT_EQ(v.stored(id), back);
  const Json after = restored[2]["ok"];
  // Three versions before, and the replaced "three" makes four. It leads the list under the time
  // of its own save.
  ASSERT_EQ(after.size(), 4u);
  EXPECT_EQ(after[0]["at"], saved["updated"]);
  EXPECT_EQ(after[0]["title"], "Title three");
}

TEST(NoteCommands, RefusalsAnswerTheirTextsAndChangeNothingOnDisk) {
  NotesVault v;
  const std::string plain = "plain-1";
  write_bytes(v.note_file(plain), R"({"id": "plain-1", "notebook": "nb-alpha", "title": "P", "updated": 5})");
  // A file that exists but cannot be parsed, against gone-1, which has no file at all: the first
  // is refused with "parsing", the second with "reading".
  write_bytes(v.note_file("broken-1"), "{ not json");
  // This file makes nb-safe an encrypted notebook. The script never unlocks it, so creating a note
  // there answers SECURE_LOCKED.
  write_bytes(v.vault / "secure" / "nb-safe" / "notebook.json", "{}");
  // A notebook file with a lock entry counts as encrypted by an earlier version, and both saving
  // into it and creating in it are refused.
  write_bytes(v.vault / "notebooks" / "nb-old.json", R"({"id": "nb-old", "name": "Old", "lock": {"public": "AAAA"}})");
  // Taken after the test's own files are written and before the first command, so any later
  // difference comes from the commands.
  const auto before = snapshot(v.vault / "notes");

  const std::string missing_path = v.note_file("gone-1").string();
  const std::string broken_path = v.note_file("broken-1").string();
  // Only the start of a message is compared: after "reading" or "parsing" and the path comes a
  // reason that this test does not fix.
  struct Case {
    std::string line;
    std::string error_prefix;
  };
  // The same fault reads differently by command. For a malformed id note_get answers that the note
  // is not on this device, while the others call the id invalid; for a missing file note_get says
  // the same again, while note_trash reports the failed read. "../x" is refused as an id and is
  // not followed as a path.
  const std::vector<Case> cases = {
      {notes_commands_cmd("note_get", {{"id", "Bad!"}}), "note is not on this device"},
      {notes_commands_cmd("note_get", {{"id", "gone-1"}}), "note is not on this device"},
      {notes_commands_cmd("note_get", {{"id", "broken-1"}}), "parsing " + broken_path + ": "},
      {notes_commands_cmd("note_pin", {{"id", "Bad!"}, {"pinned", true}}), "invalid note id: Bad!"},
      {notes_commands_cmd("note_trash", {{"id", "gone-1"}}), "reading " + missing_path + ": "},
      {notes_commands_cmd("note_trash_receipt", {{"id", "broken-1"}}), "parsing " + broken_path + ": "},
      {notes_commands_cmd("note_restore", {{"id", "../x"}}), "invalid note id: ../x"},
      {notes_commands_cmd("note_history", {{"id", "Bad!"}}), "invalid note id: Bad!"},
      {notes_commands_cmd("note_version", {{"id", plain}, {"at", 7}}), "version 7: reading "},
      {notes_commands_cmd("note_version", {{"id", plain}, {"at", 1.5}}),
       "invalid args `at` for command `note_version`: invalid type: floating point `1.5`, expected i64"},
      {notes_commands_cmd("note_restore_version", {{"id", plain}, {"at", 7}}), "version 7: reading "},
      {notes_commands_cmd("note_save", {{"note", {{"id", plain}, {"notebook", "nb-safe"}, {"title", "moved"}}}}),
       "note not found in the encrypted notebook nb-safe"},
      {notes_commands_cmd("note_save", {{"note", {{"id", plain}, {"notebook", "nb-old"}, {"title", "moved"}}}}),
       "notes cannot be moved into a notebook encrypted by an earlier version"},
      {notes_commands_cmd("note_save", {{"note", {{"id", plain}, {"lockKind", "secure"}}}}),
       "the encrypted notebook of this note was deleted; the note was not saved"},
      {notes_commands_cmd("note_save", {{"note", "text"}}), "note must be an object"},
      {notes_commands_cmd("note_create", {{"notebook", "nb-safe"}}), "SECURE_LOCKED:nb-safe"},
      {notes_commands_cmd("note_create", {{"notebook", "nb-old"}}),
       "notes cannot be moved into a notebook encrypted by an earlier version"},
  };
  std::vector<std::string> lines;
  for (const auto& c : cases) lines.push_back(c.line);
  // All cases go through one script, so a refusal must not stop the commands after it.
  auto answers = v.run(lines);
  ASSERT_EQ(answers.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    // An ASSERT, because the next check reads the "err" text and needs it to be there.
    ASSERT_TRUE(answers[i].contains("err")) << cases[i].line << " -> " << answers[i].dump();
    EXPECT_TRUE(answers[i]["err"].get<std::string>().starts_with(cases[i].error_prefix))
        << cases[i].line << " -> " << answers[i].dump();
  }
  // The maps hold paths and bytes, so a new, missing or altered file under notes would show,
  // including the broken one.
  EXPECT_EQ(snapshot(v.vault / "notes"), before);
  // The snapshot covers only the notes folder, so the encrypted notebook is checked separately:
  // the refused save and creation must not have started a folder there.
  EXPECT_FALSE(fs::exists(v.vault / "secure" / "nb-safe" / "notes"));
}

TEST(NoteCommands, WithoutAnOpenVaultEveryNoteCommandSaysSo) {
  TempDir home;
  std::vector<std::string> script = {
      notes_commands_cmd("note_get", {{"id", "abc"}}),          notes_commands_cmd("note_save", {{"note", {{"id", "abc"}}}}),
      notes_commands_cmd("note_create"),                       notes_commands_cmd("note_pin", {{"id", "abc"}, {"pinned", false}}),
      notes_commands_cmd("note_trash", {{"id", "abc"}}),        notes_commands_cmd("note_trash_receipt", {{"id", "abc"}}),
      notes_commands_cmd("note_restore", {{"id", "abc"}}),      notes_commands_cmd("note_history", {{"id", "abc"}}),
      notes_commands_cmd("note_version", {{"id", "abc"}, {"at", 1}}), notes_commands_cmd("note_restore_version", {{"id", "abc"}, {"at", 1}}),
  };
  // Calls the runner directly, because NotesVault::run() would open a vault first. The arguments
  // are complete, so the missing vault is the only thing left to refuse.
  auto out = testing::run_cmd_script(home, script);
  ASSERT_EQ(out.lines.size(), script.size()) << out.err;
  for (const auto& line : out.lines) EXPECT_EQ(line, (Json{{"err", "no vault is open"}})) << line.dump();
}

}  // namespace
}  // namespace orvik
