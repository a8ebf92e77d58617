// Link lookups and duplicates as the page calls them, through the headless command runner, on a
// vault whose generated notes were indexed by the indexer while the program was closed.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "index/open.hpp"
#include "index/reindex.hpp"
#include "support/cmd_runner.hpp"
#include "vault/session.hpp"

namespace orvik {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_bytes;
using Strings = std::vector<std::string>;

// Checks what notes_by_title, note_backlinks and duplicates_find answer from an index that was
// filled outside the program. A fixture test takes two steps in a fixed order: generate() lets the
// program create the vault and its index file, then writes the notes and indexes them itself;
// run() opens the same vault again and returns the raw answer lines. Both work in home_, the only
// thing that carries over between them. Most answers are compared as text, so key order and the
// order of notes count too.
std::string open_line(const fs::path& vault) {
  return R"({"cmd":"vault_open","args":{"path":)" + Json(vault.string()).dump() + "}}";
}

std::string link_commands_cmd(const std::string& name, const Json& args) {
  return Json{{"cmd", name}, {"args", args}}.dump();
}

// 60 characters: texts built on it share their opening.
const std::string kOpening = "minutes of the weekly meeting held in the small hall upstairs";

// Needs chars to be at least the length of kOpening; a smaller number would wrap around in the
// unsigned subtraction. text_of(300) is the opening followed by as many fill characters as make
// 300 in all.
std::string text_of(size_t chars, char fill = 'x') { return kOpening + std::string(chars - kOpening.size(), fill); }

// The tests fill this by position, as in {id, title, text, updated, links, trashed, notebook}, so
// a new field belongs at the end with a default.
struct GeneratedNote {
  std::string id;
  std::string title;
  std::string text;
  int64_t updated;
  Strings links;
  bool trashed = false;
  std::string notebook;
};

Json note_json(const GeneratedNote& n) {
  // Json::array is spelled out because the JSON library reads a bare brace list of string-led
  // pairs as an object.
  Json content = Json::array({{{"type", "paragraph"}, {"content", Json::array({{{"type", "text"}, {"text", n.text}}})}}});
  // Each link becomes a paragraph of its own with the text "link" carrying the mark, and a target
  // listed twice gives two links.
  for (const auto& target : n.links) {
    Json mark = {{"type", "link"}, {"attrs", {{"href", "t4vlen://note/" + target}}}};
    content.push_back({{"type", "paragraph"},
                       {"content", Json::array({{{"type", "text"}, {"text", "link"}, {"marks", Json::array({mark})}}})}});
  }
  Json note = {{"id", n.id},
               {"title", n.title},
               {"created", 1},
               {"updated", n.updated},
               {"doc", {{"type", "doc"}, {"content", content}}}};
  // The field is written only for trashed notes: a trashed note updated at 9000 gets deletedAt
  // 9001.
  if (n.trashed) note["deletedAt"] = n.updated + 1;
  if (!n.notebook.empty()) note["notebook"] = n.notebook;
  return note;
}

class LinkCommandsTest : public ::testing::Test {
 protected:
  fs::path vault() const { return home_ / "vault"; }

  // Creates the vault through the program, then writes the notes and indexes them into the index
  // file the program will open next time.
  void generate(const std::vector<GeneratedNote>& notes) {
    // This run must come before the notes are written: it creates the vault and the index file
    // while there is nothing to index. A failed ASSERT in this function leaves only generate(),
    // not the test that called it.
    auto first = testing::run_cmd_script(home_, {open_line(vault())});
    ASSERT_EQ(first.raw.size(), 1u) << first.err;
    ASSERT_TRUE(first.lines[0].contains("ok")) << first.raw[0];

    // The only notebook file written, so a note that names another notebook, such as nb-gone,
    // points at nothing.
    write_bytes(vault() / "notebooks/nb-work.json", R"({"id": "nb-work", "name": "Work", "created": 1, "updated": 1})");
    Strings ids;
    for (const auto& n : notes) {
      // Notes lie in a folder named by the first two characters of the id: copy-old goes to
      // notes/co/copy-old/note.json.
      write_bytes(vault() / "notes" / n.id.substr(0, 2) / n.id / "note.json", note_json(n).dump(2));
      ids.push_back(n.id);
    }
    // The file name depends on the vault's path text, so it is worked out from the same string
    // that open_line() sends.
    fs::path index = home_ / "data/biz.orvik.archive" / ("index-" + vault_id(vault().string()) + ".sqlite");
    // Proves that the name worked out here is the one the program used, before anything is written
    // into that file.
    ASSERT_TRUE(fs::exists(index));
    auto conn = open_index_db(index);
    ASSERT_TRUE(conn) << conn.error();
    auto indexed = reindex_notes(*conn, vault(), ids);
    ASSERT_TRUE(indexed) << indexed.error();
  }

  // Opens the vault and runs the commands; answers their output lines after the open's.
  Strings run(const Strings& commands) {
    Strings script = {open_line(vault())};
    script.insert(script.end(), commands.begin(), commands.end());
    auto out = testing::run_cmd_script(home_, script);
    EXPECT_EQ(out.raw.size(), script.size()) << out.err;
    // An empty output has no first line to check or to skip below.
    if (out.raw.empty()) return {};
    EXPECT_TRUE(out.lines[0].contains("ok")) << out.raw[0];
    // Drops the answer to the open, so lines[i] in a test belongs to the i-th command it passed.
    return Strings(out.raw.begin() + 1, out.raw.end());
  }

  TempDir home_;
};

TEST(LinkCommands, EveryCommandNeedsAnOpenVault) {
  TempDir home;
  auto out = testing::run_cmd_script(home, {
      link_commands_cmd("notes_by_title", {{"q", "x"}}),
      link_commands_cmd("note_backlinks", {{"id", "abc"}}),
      link_commands_cmd("duplicates_find", Json::object()),
  });
  ASSERT_EQ(out.raw.size(), 3u) << out.err;
  for (const auto& line : out.raw) EXPECT_EQ(line, R"({"err":"no vault is open"})");
}

TEST_F(LinkCommandsTest, LinksBetweenGeneratedNotesAreFoundBothWays) {
  // note-cd links to note-bc twice and to a note that does not exist; note-de is trashed, although
  // it is the most recently updated and also links to note-bc.
  generate({
      {"note-ab", "Ёлка project, 2024", "alpha", 1000, {"note-bc"}},
      {"note-bc", "Budget 2024", "beta", 2000, {"note-ab"}},
      {"note-cd", "Shopping list", "gamma", 3000, {"note-bc", "note-bc", "nowhere-id"}},
      {"note-de", "Budget draft", "delta", 4000, {"note-bc"}, true},
      {"note-ef", "!!! ...", "epsilon", 500, {}},
      {"note-fg", "Ωmega日本語 notes", "zeta", 600, {}},
  });
  auto lines = run({
      link_commands_cmd("note_backlinks", {{"id", "note-bc"}}),
      link_commands_cmd("note_backlinks", {{"id", "note-ab"}}),
      link_commands_cmd("note_backlinks", {{"id", "note-cd"}}),
      link_commands_cmd("note_backlinks", {{"id", "not a note"}}),
      link_commands_cmd("notes_by_title", {{"q", "ЁЛКА, 2024!"}}),
      link_commands_cmd("notes_by_title", {{"q", "budg"}}),
      link_commands_cmd("notes_by_title", {{"q", "!!!"}, {"limit", 2}}),
      link_commands_cmd("notes_by_title", {{"q", "ωmega日本"}, {"limit", nullptr}}),
      link_commands_cmd("notes_by_title", {{"q", "budget"}, {"limit", 0}}),
      link_commands_cmd("notes_by_title", {{"q", "budget"}, {"limit", -1}}),
      link_commands_cmd("notes_by_title", {{"q", "budget"}, {"limit", 1.5}}),
      link_commands_cmd("notes_by_title", Json::object()),
      link_commands_cmd("note_backlinks", {{"id", 7}}),
  });
  ASSERT_EQ(lines.size(), 13u);
  // Newest first: 3000 before 1000. note-cd appears once despite its two links, and the trashed
  // note-de is left out.
  EXPECT_EQ(lines[0], R"({"ok":[{"id":"note-cd","title":"Shopping list","updated":3000},)"
                      R"({"id":"note-ab","title":"Ёлка project, 2024","updated":1000}]})");
  EXPECT_EQ(lines[1], R"({"ok":[{"id":"note-bc","title":"Budget 2024","updated":2000}]})");
  EXPECT_EQ(lines[2], R"({"ok":[]})");
  // An id that belongs to no note gives an empty list, not an error.
  EXPECT_EQ(lines[3], R"({"ok":[]})");
  // Case and punctuation are ignored, and the words need not stand side by side: "project" lies
  // between them in the title.
  EXPECT_EQ(lines[4], R"({"ok":[{"id":"note-ab","title":"Ёлка project, 2024"}]})");
  EXPECT_EQ(lines[5], R"({"ok":[{"id":"note-bc","title":"Budget 2024"}]})");  // the trashed draft is left out
  // A query of punctuation alone is not matched against titles, or note-ef, titled "!!! ...",
  // would be here. The answer is the most recently updated notes that are not trashed, cut to the
  // limit of 2.
  EXPECT_EQ(lines[6], R"({"ok":[{"id":"note-cd","title":"Shopping list"},{"id":"note-bc","title":"Budget 2024"}]})");
  EXPECT_EQ(lines[7], R"({"ok":[{"id":"note-fg","title":"Ωmega日本語 notes"}]})");
  // A limit of 0 is obeyed and gives no notes, although "budget" matches a title.
  EXPECT_EQ(lines[8], R"({"ok":[]})");
  EXPECT_EQ(lines[9], R"({"err":"invalid args `limit` for command `notes_by_title`: invalid value: integer `-1`, expected u64"})");
  EXPECT_EQ(lines[10], R"({"err":"invalid args `limit` for command `notes_by_title`: invalid type: floating point `1.5`, expected u64"})");
  EXPECT_EQ(lines[11], R"({"err":"invalid args `q` for command `notes_by_title`: command notes_by_title missing required key q"})");
  EXPECT_EQ(lines[12], R"({"err":"invalid args `id` for command `note_backlinks`: invalid type: integer `7`, expected a string"})");
}

TEST_F(LinkCommandsTest, DuplicateGroupsOfCopiesNearCopiesAndUnrelatedNotes) {
  std::string copy = text_of(300);
  std::string spaced_upper;
  // Every space becomes a space, a line break and two more spaces, and every letter is raised, so
  // the raw text is longer than 300 and equal to the copy only once case and spacing are evened
  // out.
  for (char c : copy) spaced_upper += c == ' ' ? std::string(" \n  ") : std::string(1, static_cast<char>(std::toupper(c)));
  // The near notes are measured against the 1000 characters of near-ref: 910, 900 and 890 lie
  // around nine tenths of it. unrelated-1 shares the title but not the text, and unrelated-2
  // shares the opening but not the title.
  generate({
      {"copy-old", "Weekly minutes", copy, 1000, {}, false, "nb-work"},
      {"copy-new", "weekly MINUTES", spaced_upper, 2000},
      {"copy-trashed", "Weekly minutes", copy, 9000, {}, true},
      {"near-ref", "Offsite notes", text_of(1000, 'o'), 5000},
      {"near-091", "offsite  notes", text_of(910, 'o'), 4000, {}, false, "nb-work"},
      {"near-090", "OFFSITE NOTES", text_of(900, 'o'), 3000, {}, false, "nb-gone"},
      {"near-089", "Offsite Notes", text_of(890, 'o'), 2000},
      {"unrelated-1", "Offsite notes", std::string(300, 'u'), 50},
      {"unrelated-2", "Grocery list", text_of(300, 'g'), 1500},
      {"short-1", "Tiny", "just a short line", 100},
      {"short-2", "Tiny", "just a short line", 200},
  });
  auto lines = run({
      link_commands_cmd("duplicates_find", {{"minChars", nullptr}}),
      link_commands_cmd("duplicates_find", {{"minChars", 950}}),
      link_commands_cmd("duplicates_find", {{"minChars", 5}}),
      link_commands_cmd("duplicates_find", {{"minChars", -5}}),
  });
  ASSERT_EQ(lines.size(), 4u);
  auto answer = Json::parse(lines[0])["ok"];
  // Eleven notes less the trashed one and the two short ones leaves 8.
  EXPECT_EQ(answer["scanned"], 8);
  EXPECT_EQ(answer["exactNotes"], 2);
  // 900 of 1000 characters is still similar, 890 is not, so near-ref, near-091 and near-090 make
  // the group.
  EXPECT_EQ(answer["similarNotes"], 3);
  // The key of an exact group is taken from the answer itself; the similar group's key, its title
  // in small letters with single spaces, is spelled out below.
  std::string key = answer["exact"][0]["key"].get<std::string>();
  // Notes stand newest first within a group. The notebook is given by name, and nb-gone, which has
  // no file, comes out as an empty string. copy-new counts 300 characters, so the extra spacing is
  // not counted.
  EXPECT_EQ(lines[0],
            R"({"ok":{"exact":[{"chars":300,"key":")" + key +
                R"(","notes":[{"chars":300,"id":"copy-new","notebook":"","title":"weekly MINUTES","updated":2000},)"
                R"({"chars":300,"id":"copy-old","notebook":"Work","title":"Weekly minutes","updated":1000}]}],)"
                R"("exactNotes":2,"scanned":8,"similar":[{"chars":1000,"key":"offsite notes","notes":[)"
                R"({"chars":1000,"id":"near-ref","notebook":"","title":"Offsite notes","updated":5000},)"
                R"({"chars":910,"id":"near-091","notebook":"Work","title":"offsite  notes","updated":4000},)"
                R"({"chars":900,"id":"near-090","notebook":"","title":"OFFSITE NOTES","updated":3000}]}],"similarNotes":3}})");

  // Only the longest note is long enough, and alone it makes no group.
  auto long_only = Json::parse(lines[1])["ok"];
  EXPECT_EQ(long_only["scanned"], 1);
  EXPECT_EQ(long_only["similar"].size(), 0u);

  // The floor of 20 characters keeps the short copies out.
  EXPECT_EQ(Json::parse(lines[2])["ok"]["scanned"], 8);
  EXPECT_EQ(lines[3], R"({"err":"invalid args `minChars` for command `duplicates_find`: invalid value: integer `-5`, expected u64"})");
}

}  // namespace
}  // namespace orvik
