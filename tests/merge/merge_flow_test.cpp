// Merging notes as the page does it, through the headless command runner on a real vault: the
// fingerprints, the merge and its repeat, the outcome, the refusals, and two requests at once.
#include <gtest/gtest.h>

#include <set>

#include <fmt/format.h>

#include "support/cmd_runner.hpp"
#include "util/digest.hpp"

namespace orvik {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

std::string merge_flow_cmd(const std::string& name, const Json& args = Json::object()) { return testing::cmd_line(name, args); }

// Writes a small vault straight to disk before the program runs: three ordinary notes, one already
// in Trash and one with an attachment. Each test has its own, and every run() opens it afresh, so
// what one run leaves behind is seen by the next.
struct MergeVault {
  MergeVault() {
    write_bytes(vault / "vault.json", R"({"format": "t4vlen-vault", "version": 1})");
    write_bytes(vault / "notebooks" / "nb-1.json", R"({"id": "nb-1", "name": "One"})");
    write_bytes(vault / "blobs" / image.substr(0, 2) / image, "picture");
    note(a, {{"title", "Alpha"}, {"doc", testing::paragraph_doc("alpha text")}});
    note(b, {{"title", "Beta"}, {"tags", {"x"}}, {"doc", testing::paragraph_doc("beta text")}});
    // The title is blank but not empty, so the merged note has to use the "untitled" text for this
    // part.
    note(c, {{"title", " "}, {"doc", testing::paragraph_doc("gamma text")}});
    note(trashed, {{"title", "Old"}, {"deletedAt", 5}});
    // The extra pair of braces makes "resources" an array holding one object instead of a bare
    // object.
    note(pictured, {{"title", "Picture"}, {"resources", {{{"sha256", image}, {"mime", "image/png"}}}}});
  }

  void note(const std::string& id, Json body) {
    body["id"] = id;
    body["notebook"] = "nb-1";
    // The time depends on the length of the id: "note-alpha" has 10 characters and gets
    // 1700000000010, "note-beta" has 9 and gets 1700000000009.
    body["updated"] = 1700000000000 + static_cast<int64_t>(id.size());
    body["created"] = 1700000000000;
    write_bytes(file_of(id), body.dump(2));
  }
  fs::path file_of(const std::string& id) const { return vault / "notes" / id.substr(0, 2) / id / "note.json"; }
  // The fingerprint as the program takes it, from the file's bytes.
  std::string fingerprint(const std::string& id) const {
    std::string bytes = read_bytes(file_of(id));
    int64_t updated = parse_json_text(bytes).value()["updated"];
    return fmt::format("{}:{}", updated, sha256_hex(bytes));
  }
  // Must be called before the files are altered, as it stands for what the page read earlier. It
  // is looked up by id, so its key order does not matter.
  Json expected(const std::vector<std::string>& ids) const {
    Json out = Json::object();
    for (const auto& id : ids) out[id] = fingerprint(id);
    return out;
  }

  // Runs the lines after opening the vault; answers the lines' answers, events left out.
  std::vector<Json> run(const std::vector<std::string>& lines, std::vector<std::string>* raw = nullptr) {
    std::vector<std::string> script = {merge_flow_cmd("vault_open", {{"path", vault.string()}})};
    script.insert(script.end(), lines.begin(), lines.end());
    auto out = testing::run_cmd_script(home, script);
    EXPECT_EQ(out.exit_code, 0) << out.err;
    std::vector<Json> answers;
    for (size_t i = 0; i < out.lines.size(); ++i) {
      // Events come between the answers and belong to no line of the script, so they are skipped
      // before positions are counted.
      if (out.lines[i].contains("event")) continue;
      answers.push_back(out.lines[i]);
      // The first answer is that of opening the vault and is kept out of `raw`. It is erased from
      // `answers` below, so the same index means the same command in both.
      if (raw && answers.size() > 1) raw->push_back(out.raw[i]);
    }
    // If the program gave no answer at all, front() and erase() would be undefined; the caller's
    // size check then reports the failure.
    if (answers.empty()) return answers;
    EXPECT_TRUE(answers.front().contains("ok")) << answers.front().dump() << out.err;
    answers.erase(answers.begin());
    return answers;
  }
  size_t note_folders() const {
    size_t n = 0;
    // Notes lie two levels down, shard and then id, so the folders inside each shard are counted,
    // not the shards.
    for (const auto& shard : fs::directory_iterator(vault / "notes")) {
      for ([[maybe_unused]] const auto& folder : fs::directory_iterator(shard)) ++n;
    }
    return n;
  }
  // Maps each file's path to a digest of its bytes, so equal maps mean that no file was added,
  // removed or altered.
  std::map<std::string, std::string> digests() const {
    std::map<std::string, std::string> out;
    for (const auto& [path, bytes] : testing::file_snapshot(vault)) out[path] = sha256_hex(bytes);
    return out;
  }

  TempDir home;
  // Members are initialised in the order of declaration, so `home` has to stay above `vault`, and
  // `image` is ready when the constructor's body writes the files.
  fs::path vault = home / "vault";
  std::string a = "note-alpha", b = "note-beta", c = "note-gamma", trashed = "note-old", pictured = "note-picture";
  std::string image = sha256_hex("picture");
};

Json merge_args(const std::vector<std::string>& ids, const Json& expected, const std::string& op) {
  return Json{{"ids", ids}, {"expected", expected}, {"untitled", "Untitled"}, {"op", op}};
}

TEST(MergeFlow, MergeRepeatOutcomeAndTrash) {
  MergeVault v;
  const std::vector<std::string> ids = {v.a, v.b, v.c};
  const Json expected = v.expected(ids);
  const size_t folders = v.note_folders();
  std::vector<std::string> raw;
  // The repeat comes when the sources are already in Trash, so its success must come from the
  // recorded outcome and not from a second merge. The third merge request reuses the number with
  // the first two ids swapped and proper fingerprints, so only the reuse can be the reason for its
  // refusal.
  auto answers = v.run({merge_flow_cmd("notes_fingerprints", {{"ids", ids}}), merge_flow_cmd("notes_merge", merge_args(ids, expected, "op-1")),
                        merge_flow_cmd("notes_merge", merge_args(ids, expected, "op-1")),
                        merge_flow_cmd("notes_merge", merge_args({v.b, v.a, v.c}, v.expected({v.b, v.a, v.c}), "op-1")),
                        merge_flow_cmd("notes_merge_outcome", {{"op", "op-1"}}), merge_flow_cmd("notes_merge_outcome", {{"op", "op-unused"}}),
                        merge_flow_cmd("search", {{"query", "trash:true"}})},
                       &raw);
  ASSERT_EQ(answers.size(), 7u);
  // Raw text is compared because it also fixes the key order, which has to follow the request.
  EXPECT_EQ(raw[0], fmt::format(R"({{"ok":{{"{}":"{}","{}":"{}","{}":"{}"}}}})", v.a, expected[v.a].get<std::string>(),
                                v.b, expected[v.b].get<std::string>(), v.c, expected[v.c].get<std::string>()));
  ASSERT_TRUE(answers[1].contains("ok")) << answers[1].dump();
  const std::string merged = answers[1]["ok"]["id"];
  // One text serves three answers: the first merge, its repeat and the outcome query. A repeat
  // that merged again would carry a new id and differ.
  const std::string result = fmt::format(
      R"({{"id":"{}","parts":3,"status":"merged","problem":null,"trashed":["{}","{}","{}"],"trashFailed":[],)"
      R"("indexError":null,"syncResumeError":null}})",
      merged, v.a, v.b, v.c);
  EXPECT_EQ(raw[1], R"({"ok":)" + result + "}");
  EXPECT_EQ(raw[2], R"({"ok":)" + result + "}");
  EXPECT_EQ(raw[3], R"({"err":"this operation number was used for a different merge"})");
  EXPECT_EQ(raw[4], R"({"ok":{"state":"done","result":)" + result + "}}");
  EXPECT_EQ(raw[5], R"({"ok":{"state":"unknown"}})");
  std::set<std::string> in_trash;
  for (const auto& item : answers[6]["ok"]["items"]) in_trash.insert(item["id"]);
  for (const auto& id : ids) EXPECT_TRUE(in_trash.contains(id)) << id;
  EXPECT_FALSE(in_trash.contains(merged));
  EXPECT_EQ(v.note_folders(), folders + 1) << "one new note, however often the request came";

  Json note = parse_json_text(read_bytes(v.file_of(merged))).value();
  auto heading = [](const std::string& text) {
    return Json{{"type", "heading"}, {"attrs", {{"level", 2}}}, {"content", {{{"type", "text"}, {"text", text}}}}};
  };
  const Json rule = {{"type", "horizontalRule"}};
  auto content_of = [](const std::string& text) { return testing::paragraph_doc(text)["content"][0]; };
  // Each part gives a level 2 heading with its title and then its content, with a rule between
  // parts but none after the last: three parts make 3 headings, 3 paragraphs and 2 rules.
  EXPECT_EQ(note["doc"], (Json{{"type", "doc"},
                               {"content",
                                {heading("Alpha"), content_of("alpha text"), rule, heading("Beta"), content_of("beta text"),
                                 rule, heading("Untitled"), content_of("gamma text")}}}));
  // Only the second note has a tag, so tags are gathered from all the parts, while the title is
  // that of the first.
  EXPECT_EQ(note["tags"], Json::array({"x"}));
  EXPECT_EQ(note["title"], "Alpha");
  EXPECT_EQ(note["notebook"], "nb-1");
}

TEST(MergeFlow, RefusalsLeaveEveryFileAsItWas) {
  MergeVault v;
  v.run({});  // whatever opening the vault writes is written now
  // Taken before the two changes below, so the fingerprint of `b` is out of date on purpose while
  // those of the other notes still match.
  const Json expected = v.expected({v.a, v.b, v.c, v.trashed, v.pictured});
  // The added space leaves the note's content and its "updated" as they were, so only the digest
  // can give the change away.
  write_bytes(v.file_of(v.b), read_bytes(v.file_of(v.b)) + " ");
  // The note's own file is untouched and its fingerprint still matches; the refusal can come only
  // from looking for the attachment.
  fs::remove(v.vault / "blobs" / v.image.substr(0, 2) / v.image);
  // The same id 1001 times: the answer is about the number of ids, although a list without repeats
  // would hold just one.
  std::vector<std::string> thousand_and_one(1001, v.a);
  const auto before = v.digests();
  std::vector<std::string> raw;
  // `expected` names more notes than any of these requests selects, yet each refusal is about the
  // selection itself, so the surplus entries do no harm.
  auto answers = v.run({merge_flow_cmd("notes_merge", merge_args({v.a, v.b, v.c}, expected, "op-changed")),
                        merge_flow_cmd("notes_merge", merge_args({v.a}, expected, "op-one")),
                        merge_flow_cmd("notes_merge", merge_args({v.a, v.a}, expected, "op-twice")),
                        merge_flow_cmd("notes_merge", merge_args({v.a, v.trashed}, expected, "op-trash")),
                        merge_flow_cmd("notes_merge", merge_args({v.a, v.pictured}, expected, "op-file")),
                        merge_flow_cmd("notes_fingerprints", {{"ids", thousand_and_one}})},
                       &raw);
  ASSERT_EQ(raw.size(), 6u);
  EXPECT_EQ(raw[0], R"({"err":"a selected note changed after it was read; try again"})");
  EXPECT_EQ(raw[1], R"({"err":"fewer than two notes"})");
  EXPECT_EQ(raw[2], R"({"err":"note note-alpha is selected twice"})");
  EXPECT_EQ(raw[3], R"({"err":"a selected note is in Trash"})");
  EXPECT_EQ(raw[4], "{\"err\":\"a file of a selected note is not on this device (" + v.image + ")\"}");
  EXPECT_EQ(raw[5], R"({"err":"at most 1000 notes can be merged at once"})");
  EXPECT_EQ(v.digests(), before);
}

TEST(MergeFlow, TwoRequestsWithOneOperationNumberMergeOnce) {
  MergeVault v;
  const std::vector<std::string> ids = {v.a, v.b};
  const Json expected = v.expected(ids);
  const size_t folders = v.note_folders();
  const std::string line = merge_flow_cmd("notes_merge", merge_args(ids, expected, "op-twice"));
  std::vector<std::string> raw;
  // One script line carries both commands and yields two answers, in which either request may have
  // been the one that did the merge.
  auto answers = v.run({R"({"parallel": [)" + line + "," + line + "]}"}, &raw);
  ASSERT_EQ(raw.size(), 2u);
  // Whichever came second either found the first running or, had it finished already, its result.
  int merged = 0, running = 0;
  for (const auto& answer : answers) {
    if (answer.contains("ok")) {
      EXPECT_EQ(answer["ok"]["status"], "merged");
      ++merged;
    } else {
      EXPECT_EQ(answer["err"], "this merge is already running");
      ++running;
    }
  }
  EXPECT_GE(merged, 1);
  EXPECT_EQ(merged + running, 2);
  // Two successes are allowed only if the second is a replay, so the texts must be identical,
  // including the id of the new note.
  if (merged == 2) {
    EXPECT_EQ(raw[0], raw[1]);
  }
  // Holds for either order of events: one request made a note and the other made none.
  EXPECT_EQ(v.note_folders(), folders + 1);
}

}  // namespace
}  // namespace orvik
