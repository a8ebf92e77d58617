// Bulk moves with their undo, permanent deletion and emptying the trash, driven as the page drives
// them, through the headless command runner and across restarts.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/cmd_runner.hpp"
#include "util/digest.hpp"

namespace orvik {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;
using Path = std::filesystem::path;

const std::string kOnly(64, 'a');
const std::string kShared(64, 'b');

std::string notes_trash_commands_cmd(const std::string& name, const Json& args) {
  return Json{{"cmd", name}, {"args", args}}.dump();
}

Path blob_path(const Path& vault, const std::string& sha) { return vault / "blobs" / sha.substr(0, 2) / sha; }

void write_note(const Path& vault, const std::string& id, Json note) {
  note["id"] = id;
  write_bytes(vault / "notes" / id.substr(0, 2) / id / "note.json", note.dump(2));
}

struct Flow {
  TempDir home;
  Path vault = home / "vault";
  std::string open = notes_trash_commands_cmd("vault_open", Json{{"path", vault.string()}});

  Flow() {
    write_bytes(vault / "vault.json", R"({"created": 1, "format": "t4vlen-vault", "version": 1})");
    for (const char* nb : {"nb-a", "nb-b"}) {
      write_bytes(vault / "notebooks" / (std::string(nb) + ".json"), Json{{"id", nb}, {"name", nb}}.dump());
    }
    write_note(vault, "note-1", Json{{"notebook", "nb-a"}, {"updated", 1000}});
    write_note(vault, "note-2", Json{{"notebook", "nb-a"}, {"updated", 1000}});
    write_note(vault, "note-3", Json{{"deletedAt", 5}, {"resources", Json::array({Json{{"sha256", kOnly}}})}});
    write_note(vault, "note-4", Json{{"deletedAt", 5}, {"resources", Json::array({Json{{"sha256", kShared}}})}});
    write_note(vault, "note-5", Json{{"deletedAt", 5}});
    write_bytes(blob_path(vault, kOnly), "only");
    write_bytes(blob_path(vault, kShared), "shared");
    // note-1 shares kShared with note-4.
    write_bytes(vault / "notes/no/note-1/history/1.json", "{\"sha256\":\"" + kShared + "\"}");
  }
  Path journal() const {
    return home / "data" / "biz.orvik.archive" /
           ("index-" + sha1_hex(vault.string()).substr(0, 12) + ".sqlite.purge.json");
  }
};

TEST(NotesTrashCommands, BulkMoveThenUndoAcrossARestart) {
  Flow f;
  auto out = testing::run_cmd_script(
      f.home, {notes_trash_commands_cmd("notes_bulk_update", Json{{"ids", {"note-1"}}, {"set", Json{{"notebook", "nb-b"}}}}), f.open,
               notes_trash_commands_cmd("notes_bulk_update", Json{{"ids", Json::array()}, {"set", Json{{"addTags", Json::array()}}}}),
               notes_trash_commands_cmd("notes_bulk_update", Json{{"ids", Json::array()}, {"set", 5}}),
               notes_trash_commands_cmd("notes_bulk_update", Json{{"ids", {"note-1", "note-2", "note-1"}}, {"set", Json{{"notebook", "nb-b"}}}})});
  ASSERT_EQ(out.raw.size(), 7u) << out.err;
  EXPECT_EQ(out.raw[0], R"({"err":"no vault is open"})");
  EXPECT_TRUE(out.lines[1].contains("ok"));
  EXPECT_EQ(out.raw[2], R"({"err":"notes_bulk_update with no changes: needs notebook, addTags, removeTags or trash"})");
  EXPECT_EQ(out.raw[3],
            R"({"err":"invalid args `set` for command `notes_bulk_update`: invalid type: integer `5`, expected struct BulkSet"})");
  EXPECT_EQ(out.lines[4]["event"], "bulk-progress");
  EXPECT_EQ(out.lines[4]["payload"], (Json{{"done", 0}, {"total", 2}, {"rebuild", false}}));
  EXPECT_EQ(out.lines[5]["payload"], (Json{{"done", 2}, {"total", 2}, {"rebuild", false}}));
  const Json& answer = out.lines[6]["ok"];
  EXPECT_EQ(answer["updated"], 2);
  EXPECT_EQ(answer["unchanged"], 0);
  EXPECT_EQ(answer["errors"], 0);
  EXPECT_EQ(answer["locked"], 0);
  EXPECT_TRUE(out.raw[6].starts_with(R"({"ok":{"updated":2,"unchanged":0,"errors":0,"receipts":[{"id":"note-1","prevNotebook":"nb-a","newUpdated":)"))
      << out.raw[6];

  // The page sends the receipts back after note-2 was edited.
  Json items = Json::array();
  for (const auto& r : answer["receipts"]) {
    items.push_back(Json{{"id", r["id"]}, {"expectNotebook", "nb-b"}, {"expectUpdated", r["newUpdated"]},
                         {"restoreNotebook", r["prevNotebook"]}});
  }
  auto edit = parse_json_text(read_bytes(f.vault / "notes/no/note-2/note.json")).value();
  edit["updated"] = edit["updated"].get<int64_t>() + 5;
  write_bytes(f.vault / "notes/no/note-2/note.json", edit.dump());

  auto undo = testing::run_cmd_script(f.home, {f.open, notes_trash_commands_cmd("notes_restore_if", Json{{"items", items}}),
                                               notes_trash_commands_cmd("notes_restore_if", Json{{"items", {{{"expectUpdated", 1.5}}}}})});
  ASSERT_EQ(undo.raw.size(), 3u) << undo.err;
  EXPECT_EQ(undo.raw[1], R"({"ok":{"restored":["note-1"],"skipped":[{"id":"note-2","reason":"changed"}]}})");
  EXPECT_TRUE(undo.lines[2].contains("err")) << undo.raw[2];
  EXPECT_EQ(parse_json_text(read_bytes(f.vault / "notes/no/note-1/note.json")).value()["notebook"], "nb-a");
}

TEST(NotesTrashCommands, PurgesKeepSharedAttachmentsAndEmptyingTheTrashKeepsAll) {
  Flow f;
  auto out = testing::run_cmd_script(
      f.home, {f.open, notes_trash_commands_cmd("note_purge", Json{{"id", "note-3"}}), notes_trash_commands_cmd("note_purge", Json{{"id", "note-1"}}),
               notes_trash_commands_cmd("notes_purge", Json{{"ids", {"note-4", "note-4"}}}), notes_trash_commands_cmd("trash_empty", Json::object())});
  ASSERT_EQ(out.raw.size(), 5u) << out.err;
  ASSERT_TRUE(out.lines[0].contains("ok")) << out.raw[0];
  EXPECT_EQ(out.raw[1], R"({"ok":{"purged":true,"blobsRemoved":1,"blobsKept":0,"blobsUnchecked":0,"indexPending":false}})");
  EXPECT_EQ(out.raw[2],
            R"({"err":"note note-1 is not in the trash: only notes in the trash can be deleted permanently"})");
  EXPECT_TRUE(out.raw[3].starts_with(
      R"({"ok":{"blobsRemoved":0,"blobsKept":1,"blobsUnchecked":0,"indexPending":false,"purged":["note-4"],"errors":[{"id":"note-4","error":"note note-4 not found: )"))
      << out.raw[3];
  EXPECT_EQ(out.raw[4], R"({"ok":{"purged":1,"errors":[],"sent":0,"skipped":0}})");

  EXPECT_FALSE(fs::exists(blob_path(f.vault, kOnly)));
  EXPECT_TRUE(fs::exists(blob_path(f.vault, kShared)));
  for (const char* gone : {"note-3", "note-4", "note-5"}) {
    EXPECT_FALSE(fs::exists(f.vault / "notes/no" / gone)) << gone;
  }
  EXPECT_FALSE(fs::exists(f.journal()));
}

TEST(NotesTrashCommands, AJournalLeftByACrashIsFinishedAtTheNextOpen) {
  Flow f;
  // The last run journaled note-3 and removed its folder, then ended before its pass.
  auto first = testing::run_cmd_script(f.home, {f.open});
  ASSERT_EQ(first.raw.size(), 1u) << first.err;
  write_bytes(f.journal(), R"({"notes":["note-3"],"blobs":[")" + kOnly + R"("],"index":true,"held":[]})");
  fs::remove_all(f.vault / "notes/no/note-3");

  auto second = testing::run_cmd_script(f.home, {f.open});
  ASSERT_EQ(second.raw.size(), 1u) << second.err;
  EXPECT_FALSE(fs::exists(blob_path(f.vault, kOnly)));
  EXPECT_TRUE(fs::exists(blob_path(f.vault, kShared)));
  EXPECT_FALSE(fs::exists(f.journal()));
  EXPECT_NE(second.err.find("[purge] resumed: 1 attachments removed, 0 kept, pending false ("), std::string::npos)
      << second.err;
}

}  // namespace
}  // namespace orvik
