// Bulk moves with their undo, permanent deletion and emptying the trash, driven as the page drives
// them, through the headless command runner and across restarts.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include <fmt/format.h>

#include "support/cmd_runner.hpp"
#include "util/digest.hpp"

namespace orvik {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;
using Path = std::filesystem::path;

// Tests here build a small vault in a temporary home, send it scripts of JSON commands through
// run_cmd_script, and then check both the answers and the files left on disk. Flow writes the
// vault's files by hand before any command runs, so a script has to open the vault before it can
// change it. A second run_cmd_script over the same home stands for a restart: all that passes from
// one run to the next lies in that directory. Progress events come out among the answers, so a
// line's index matches its command only where none were sent or answers_of has dropped them.
const std::string kOnly(64, 'a');
const std::string kShared(64, 'b');

// The arguments go in exactly as given, so a test can also send values of the wrong type.
std::string notes_trash_commands_cmd(const std::string& name, const Json& args) {
  return Json{{"cmd", name}, {"args", args}}.dump();
}

// Blobs lie in folders named after the first two characters of their hash, so kOnly is at
// blobs/aa/ followed by all 64 characters.
Path blob_path(const Path& vault, const std::string& sha) { return vault / "blobs" / sha.substr(0, 2) / sha; }

// The note is taken by value, so setting its id leaves the caller's object alone. Folders fan out
// by the first two characters of the id: note-1 goes to notes/no/note-1 and bulk-003 to
// notes/bu/bulk-003, the paths the tests spell out when they read back.
void write_note(const Path& vault, const std::string& id, Json note) {
  note["id"] = id;
  write_bytes(vault / "notes" / id.substr(0, 2) / id / "note.json", note.dump(2));
}

struct Flow {
  // Has to stay the first member: vault is built from home, and open from vault, in the order of
  // declaration.
  TempDir home;
  Path vault = home / "vault";
  std::string open = notes_trash_commands_cmd("vault_open", Json{{"path", vault.string()}});

  // Notes 1 and 2 are live in nb-a, while 3, 4 and 5 carry a deletedAt and so count as trash.
  // Between them they cover the attachment cases: note-3 alone names kOnly, note-4 names kShared,
  // which an old version of note-1 also names, and note-5 has no attachment.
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
    // The contents do not hash to the file names; the tests follow the blobs by name only.
    write_bytes(blob_path(vault, kOnly), "only");
    write_bytes(blob_path(vault, kShared), "shared");
    // note-1 shares kShared with note-4.
    write_bytes(vault / "notes/no/note-1/history/1.json", "{\"sha256\":\"" + kShared + "\"}");
  }
  // The journal lies beside the index in the data folder, outside the vault. Its name takes the
  // first 12 hex digits of the SHA-1 of the vault path, so it is found only if the path string is
  // the very one given to vault_open.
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
  // Five commands give seven lines, because the last one sends two progress events before its
  // answer.
  ASSERT_EQ(out.raw.size(), 7u) << out.err;
  EXPECT_EQ(out.raw[0], R"({"err":"no vault is open"})");
  EXPECT_TRUE(out.lines[1].contains("ok"));
  // An empty addTags list counts as no change at all, and the command is refused for it rather
  // than for its empty ids.
  EXPECT_EQ(out.raw[2], R"({"err":"notes_bulk_update with no changes: needs notebook, addTags, removeTags or trash"})");
  EXPECT_EQ(out.raw[3],
            R"({"err":"invalid args `set` for command `notes_bulk_update`: invalid type: integer `5`, expected struct BulkSet"})");
  EXPECT_EQ(out.lines[4]["event"], "bulk-progress");
  // The total is 2 although three ids were sent: the repeated note-1 is dropped before the
  // counting starts.
  EXPECT_EQ(out.lines[4]["payload"], (Json{{"done", 0}, {"total", 2}, {"rebuild", false}}));
  EXPECT_EQ(out.lines[5]["payload"], (Json{{"done", 2}, {"total", 2}, {"rebuild", false}}));
  const Json& answer = out.lines[6]["ok"];
  EXPECT_EQ(answer["updated"], 2);
  EXPECT_EQ(answer["unchanged"], 0);
  EXPECT_EQ(answer["errors"], 0);
  EXPECT_EQ(answer["locked"], 0);
  // Compared as raw text so that the order of the keys counts too. The prefix ends before the
  // value of newUpdated, which is not known beforehand.
  EXPECT_TRUE(out.raw[6].starts_with(R"({"ok":{"updated":2,"unchanged":0,"errors":0,"receipts":[{"id":"note-1","prevNotebook":"nb-a","newUpdated":)"))
      << out.raw[6];

  // The page sends the receipts back after note-2 was edited.
  Json items = Json::array();
  // Each receipt becomes a conditional restore: put the note back in its former notebook only if
  // it is still in nb-b with the stamp the move gave it.
  for (const auto& r : answer["receipts"]) {
    items.push_back(Json{{"id", r["id"]}, {"expectNotebook", "nb-b"}, {"expectUpdated", r["newUpdated"]},
                         {"restoreNotebook", r["prevNotebook"]}});
  }
  auto edit = parse_json_text(read_bytes(f.vault / "notes/no/note-2/note.json")).value();
  // Note-2 stays in nb-b, so the stamp alone, now 5 past the one in its receipt, makes the undo
  // skip it.
  edit["updated"] = edit["updated"].get<int64_t>() + 5;
  write_bytes(f.vault / "notes/no/note-2/note.json", edit.dump());

  auto undo = testing::run_cmd_script(f.home, {f.open, notes_trash_commands_cmd("notes_restore_if", Json{{"items", items}}),
                                               notes_trash_commands_cmd("notes_restore_if", Json{{"items", {{{"expectUpdated", 1.5}}}}})});
  ASSERT_EQ(undo.raw.size(), 3u) << undo.err;
  EXPECT_EQ(undo.raw[1], R"({"ok":{"restored":["note-1"],"skipped":[{"id":"note-2","reason":"changed"}]}})");
  // This item has no id and a fractional stamp. The test asks only that it is refused, not with
  // which words.
  EXPECT_TRUE(undo.lines[2].contains("err")) << undo.raw[2];
  EXPECT_EQ(parse_json_text(read_bytes(f.vault / "notes/no/note-1/note.json")).value()["notebook"], "nb-a");
}

TEST(NotesTrashCommands, PurgesKeepSharedAttachmentsAndEmptyingTheTrashKeepsAll) {
  Flow f;
  // The order matters. Note-3 and note-4 are purged by name first, which leaves note-5 as the only
  // note for trash_empty to take.
  auto out = testing::run_cmd_script(
      f.home, {f.open, notes_trash_commands_cmd("note_purge", Json{{"id", "note-3"}}), notes_trash_commands_cmd("note_purge", Json{{"id", "note-1"}}),
               notes_trash_commands_cmd("notes_purge", Json{{"ids", {"note-4", "note-4"}}}), notes_trash_commands_cmd("trash_empty", Json::object())});
  ASSERT_EQ(out.raw.size(), 5u) << out.err;
  ASSERT_TRUE(out.lines[0].contains("ok")) << out.raw[0];
  // Nothing else names kOnly once note-3 is gone, so its blob goes with it.
  EXPECT_EQ(out.raw[1], R"({"ok":{"purged":true,"blobsRemoved":1,"blobsKept":0,"blobsUnchecked":0,"indexPending":false}})");
  EXPECT_EQ(out.raw[2],
            R"({"err":"note note-1 is not in the trash: only notes in the trash can be deleted permanently"})");
  // Unlike the bulk update, a purge does not drop repeated ids: the first note-4 is purged and the
  // second is reported as not found, without failing the command. Its blob counts as kept because
  // of note-1.
  EXPECT_TRUE(out.raw[3].starts_with(
      R"({"ok":{"blobsRemoved":0,"blobsKept":1,"blobsUnchecked":0,"indexPending":false,"purged":["note-4"],"errors":[{"id":"note-4","error":"note note-4 not found: )"))
      << out.raw[3];
  EXPECT_EQ(out.raw[4], R"({"ok":{"purged":1,"errors":[],"sent":0,"skipped":0}})");

  EXPECT_FALSE(fs::exists(blob_path(f.vault, kOnly)));
  // By now only a history version of note-1 names this blob, and that is enough to hold it.
  EXPECT_TRUE(fs::exists(blob_path(f.vault, kShared)));
  for (const char* gone : {"note-3", "note-4", "note-5"}) {
    EXPECT_FALSE(fs::exists(f.vault / "notes/no" / gone)) << gone;
  }
  // A purge that ran to its end leaves no journal for the next open to resume.
  EXPECT_FALSE(fs::exists(f.journal()));
}

TEST(NotesTrashCommands, AJournalLeftByACrashIsFinishedAtTheNextOpen) {
  Flow f;
  // The last run journaled note-3 and removed its folder, then ended before its pass.
  auto first = testing::run_cmd_script(f.home, {f.open});
  ASSERT_EQ(first.raw.size(), 1u) << first.err;
  // Written between the two runs, so the second open is the first to meet it. With the folder of
  // note-3 removed below, this journal is the only place that still names kOnly as something to
  // clean up.
  write_bytes(f.journal(), R"({"notes":["note-3"],"blobs":[")" + kOnly + R"("],"index":true,"held":[]})");
  fs::remove_all(f.vault / "notes/no/note-3");

  auto second = testing::run_cmd_script(f.home, {f.open});
  // Resuming adds no line to the answers; it shows only in the error output checked below.
  ASSERT_EQ(second.raw.size(), 1u) << second.err;
  EXPECT_FALSE(fs::exists(blob_path(f.vault, kOnly)));
  EXPECT_TRUE(fs::exists(blob_path(f.vault, kShared)));
  EXPECT_FALSE(fs::exists(f.journal()));
  EXPECT_NE(second.err.find("[purge] resumed: 1 attachments removed, 0 kept, pending false ("), std::string::npos)
      << second.err;
}

// The answers of a script, its events left out.
std::vector<Json> answers_of(const testing::RunnerOutput& out) {
  // With the events gone, the answer at an index belongs to the command at that index in the
  // script. Errors are kept, as they are answers too.
  std::vector<Json> answers;
  for (const Json& line : out.lines)
    if (!line.contains("event")) answers.push_back(line);
  return answers;
}

// For comparing search results as sets, whatever order the search gave them.
std::vector<std::string> sorted_ids(const Json& ids) {
  std::vector<std::string> out = ids.get<std::vector<std::string>>();
  std::sort(out.begin(), out.end());
  return out;
}

// Padding to three digits makes text order agree with number order, so bulk-009 sorts before
// bulk-010.
std::string bulk_id(int i) { return fmt::format("bulk-{:03}", i); }

// The page tags a big selection batch by batch and stops after the first: what was sent is done in
// the files and in the index alike, the rest is untouched, and the undo of the done batch takes
// back exactly its notes. Within a batch the notes are written in groups side by side; a missing
// note, a repeated id and a note already tagged sit at the groups' edges.
TEST(NotesTrashCommands, ABatchStoppedAfterLeavesFilesAndIndexInStepAndItsUndoTakesBackJustThatBatch) {
  Flow f;
  // The id and the name differ on purpose: notes store tag-x, while the query asks for harbour.
  write_bytes(f.vault / "tags/tag-x.json", Json{{"id", "tag-x"}, {"name", "harbour"}}.dump());
  for (int i = 0; i < 150; ++i) {
    // Note 65 has the tag from the start, which makes it the one unchanged note in the batch.
    Json tags = i == 65 ? Json::array({"tag-x"}) : Json::array();
    write_note(f.vault, bulk_id(i), Json{{"notebook", "nb-a"}, {"title", bulk_id(i)}, {"tags", tags}, {"updated", 1000}});
  }
  const auto before = testing::file_snapshot(f.vault / "notes");

  std::vector<std::string> batch;
  for (int i = 0; i < 100; ++i) batch.push_back(bulk_id(i));
  // The two insertions depend on each other. The missing note takes position 63 and pushes
  // bulk-063 to 64, so the repeat put in at 65 comes right after its original, and bulk-065 ends
  // up at 67.
  batch.insert(batch.begin() + 63, "gone-1");
  batch.insert(batch.begin() + 65, bulk_id(63));
  const Json tagged = Json{{"query", "tag:harbour"}, {"sort", "title"}, {"desc", false}};
  // The index is synced before the update and not again before the search, so the search has to
  // see the change without a sync command in between.
  auto out = testing::run_cmd_script(
      f.home, {f.open, notes_trash_commands_cmd("index_sync", Json::object()),
               notes_trash_commands_cmd("notes_bulk_update", Json{{"ids", batch}, {"set", Json{{"addTags", {"tag-x"}}}}}),
               notes_trash_commands_cmd("search_ids", tagged)});
  auto answers = answers_of(out);
  ASSERT_EQ(answers.size(), 4u) << out.err;
  const Json& done = answers[2]["ok"];
  // Of the 102 ids sent, 99 are updated, 1 is unchanged and 1 is an error; the repeated one is
  // counted nowhere.
  EXPECT_EQ(done["updated"], 99);
  EXPECT_EQ(done["unchanged"], 1);
  EXPECT_EQ(done["errors"], 1);
  std::vector<std::string> receipts;
  for (const Json& r : done["receipts"]) receipts.push_back(r["id"]);
  std::vector<std::string> expected;
  for (int i = 0; i < 100; ++i)
    if (i != 65) expected.push_back(bulk_id(i));
  // The receipts must follow the order of the batch, even though its notes are written side by
  // side.
  EXPECT_EQ(receipts, expected);
  std::vector<std::string> sent(expected);
  // The search also finds bulk-065, which has the tag but no receipt, so it must return 100 notes.
  sent.push_back(bulk_id(65));
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(sorted_ids(answers[3]["ok"]), sent);

  const auto after = testing::file_snapshot(f.vault / "notes");
  for (int i = 0; i < 150; ++i) {
    const std::string rel = bulk_id(i).substr(0, 2) + "/" + bulk_id(i);
    const bool written = i < 100 && i != 65;
    const auto note = parse_json_text(read_bytes(f.vault / "notes" / rel / "note.json")).value();
    EXPECT_EQ(note["tags"], i < 100 ? Json::array({"tag-x"}) : Json::array()) << i;
    // A note that was not updated must keep its file as it was, and this includes bulk-065, which
    // was in the batch.
    EXPECT_EQ(after.at(rel + "/note.json") == before.at(rel + "/note.json"), !written) << i;
    // The history file is named after the stamp the note had before the change, 1000. A note that
    // was not written gets none.
    EXPECT_EQ(fs::exists(f.vault / "notes" / rel / "history/1000.json"), written) << i;
  }

  // Undo: the receipts of the done batch, sent back as one bulk removal.
  auto undo = testing::run_cmd_script(
      f.home, {f.open, notes_trash_commands_cmd("notes_bulk_update", Json{{"ids", receipts}, {"set", Json{{"removeTags", {"tag-x"}}}}}),
               notes_trash_commands_cmd("search_ids", tagged)});
  auto undone = answers_of(undo);
  ASSERT_EQ(undone.size(), 3u) << undo.err;
  EXPECT_EQ(undone[1]["ok"]["updated"], 99);
  // The tag on bulk-065 was there before the batch. Without a receipt the note is not part of the
  // undo, so it keeps the tag.
  EXPECT_EQ(undone[2]["ok"], Json::array({bulk_id(65)}));
  for (int i = 0; i < 150; ++i) {
    const std::string rel = bulk_id(i).substr(0, 2) + "/" + bulk_id(i);
    const auto note = parse_json_text(read_bytes(f.vault / "notes" / rel / "note.json")).value();
    EXPECT_EQ(note["tags"], i == 65 ? Json::array({"tag-x"}) : Json::array()) << i;
  }
}

// The undos of a big move and of a big move to Trash write their notes in groups too; an item
// that names a note of its own group again is decided on what the first one wrote, as when the
// items went one by one.
TEST(NotesTrashCommands, TheUndosOfBigChangesDecideARepeatedItemAfterTheFirstWasWritten) {
  // One kind of undo: the state the notes start in, the command, and a builder for the items. The
  // expectations in an item have to match the starting note, or even its first use would be
  // skipped.
  struct Case {
    const char* name;
    Json note;  // each note as it was left by the change undone
    std::string command;
    std::function<Json(const std::string&)> item;
    Json after;  // what the undo leaves in each note
    const char* member;
  };
  const std::vector<Case> cases = {
      {"move", Json{{"notebook", "nb-b"}, {"updated", 2000}}, "notes_restore_if",
       [](const std::string& id) {
         return Json{{"id", id}, {"expectNotebook", "nb-b"}, {"expectUpdated", 2000}, {"restoreNotebook", "nb-a"}};
       },
       "nb-a", "notebook"},
      {"trash", Json{{"notebook", "nb-a"}, {"deletedAt", 5}, {"trashId", "t-1"}}, "notes_untrash_if",
       [](const std::string& id) { return Json{{"id", id}, {"expectDeletedAt", 5}, {"expectTrashId", "t-1"}}; },
       nullptr, "deletedAt"},
  };
  for (const Case& c : cases) {
    // A new vault for each case, since both use the same bulk ids.
    Flow f;
    Json items = Json::array();
    for (int i = 0; i < 150; ++i) {
      Json note = c.note;
      note["title"] = bulk_id(i);
      write_note(f.vault, bulk_id(i), note);
      items.push_back(c.item(bulk_id(i)));
    }
    // Puts a second bulk-003 at position 10, seven places after the first, making 151 items.
    items.insert(items.begin() + 10, items[3]);
    auto undo = testing::run_cmd_script(f.home, {f.open, notes_trash_commands_cmd(c.command, Json{{"items", items}})});
    auto undone = answers_of(undo);
    ASSERT_EQ(undone.size(), 2u) << c.name << undo.err;
    EXPECT_EQ(undone[1]["ok"]["restored"].size(), 150u) << c.name;
    // The first item already moved the note back or took it out of the trash, so the second no
    // longer finds the nb-b or the deletedAt of 5 it expects. Deciding both before writing would
    // restore the note twice.
    EXPECT_EQ(undone[1]["ok"]["skipped"], Json::parse(R"([{"id":"bulk-003","reason":"changed"}])")) << c.name;
    for (int i = 0; i < 150; ++i) {
      const auto note = parse_json_text(read_bytes(f.vault / "notes/bu" / bulk_id(i) / "note.json")).value();
      EXPECT_EQ(note[c.member], c.after) << c.name << " " << i;
    }
  }
}

}  // namespace
}  // namespace orvik
