// Clips becoming notes in a real vault through the headless runner, whose node child plays the
// converter page: titles, pictures and their names, files, notebooks by language, name and id,
// tags by name and synonym, and a clip refused for an encrypted notebook.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "support/cmd_runner.hpp"
#include "support/images.hpp"
#include "support/temp_dir.hpp"
#include "util/base64.hpp"
#include "util/child.hpp"
#include "util/digest.hpp"

namespace orvik {
namespace {

using testing::cmd_line;
using testing::run_cmd_script;
using testing::TempDir;

std::filesystem::path clip_note_flows_data_dir(const TempDir& home) { return home / "data" / "biz.orvik.archive"; }

std::string png_uri(uint32_t w, uint32_t h) { return "data:image/png;base64," + base64_encode(testing::png_header(w, h)); }

// The first node of type `type` in a document, depth first.
const Json* find_node(const Json& node, const std::string& type, std::vector<const Json*>* all = nullptr) {
  const Json* found = nullptr;
  if (node.is_object() && node.value("type", "") == type) {
    if (!all) return &node;
    all->push_back(&node);
    found = &node;
  }
  if (node.is_object() && node.contains("content")) {
    for (const auto& child : node["content"]) {
      const Json* in = find_node(child, type, all);
      if (in && !all) return in;
      if (in && !found) found = in;
    }
  }
  return found;
}

class ClipNoteFlows : public ::testing::Test {
 protected:
  void put(const std::string& name, const Json& record) {
    testing::write_bytes(clip_note_flows_data_dir(home) / "clipper-inbox" / name, record.dump());
  }

  // Runs the script after opening the vault; answers the `ok` values of the lines after the open,
  // events left out, and keeps the event lines.
  std::vector<Json> run(const std::vector<std::string>& script) {
    std::vector<std::string> lines = {cmd_line("vault_open", {{"path", vault().string()}})};
    lines.insert(lines.end(), script.begin(), script.end());
    auto out = run_cmd_script(home, lines);
    EXPECT_EQ(out.exit_code, 0) << out.err;
    std::vector<Json> answers;
    events.clear();
    for (const auto& line : out.lines) {
      if (line.contains("event")) {
        events.push_back(line);
      } else {
        answers.push_back(line.contains("ok") ? line["ok"] : Json{{"err", line.value("err", "")}});
      }
    }
    EXPECT_FALSE(answers.empty()) << out.err;
    if (!answers.empty()) answers.erase(answers.begin());
    return answers;
  }

  std::filesystem::path vault() const { return home / "vault"; }

  // How many clip-saved events the last run printed (by the command's pass or the retry thread's).
  size_t saved_count() const {
    return std::count_if(events.begin(), events.end(), [](const Json& e) { return e["event"] == "clip-saved"; });
  }

  TempDir home;
  std::vector<Json> events;
};

TEST_F(ClipNoteFlows, CaptureRecordBecomesANoteWithItsPicture) {
  const std::string id = "0b9d7c3e-1111-4222-8333-444455556666";
  const std::string png = png_uri(3, 2);
  put("1-0b9d7c3e.json", {{"kind", "capture"},
                          {"html", "<h2>Top <b>news</b></h2><p><img src=\"https://e.test/a.png\"></p>"},
                          {"images", {{{"url", "https://e.test/a.png"}, {"mime", "image/png"}, {"dataUri", png}}}},
                          {"_noteId", id}});
  auto answers = run({cmd_line("clipper_retry"), cmd_line("note_get", {{"id", id}})});
  ASSERT_EQ(answers.size(), 2u);
  // The retry thread's pass may have saved it first: what counts is that it was saved once.
  EXPECT_EQ(answers[0]["queued"], 0);
  EXPECT_EQ(saved_count(), 1u);
  const Json& note = answers[1];
  EXPECT_EQ(note["title"], "Top news");
  EXPECT_EQ(note["source"], (Json{{"url", nullptr}, {"application", "ORVIK Archive Clipper"}, {"kind", "capture"}}));
  ASSERT_EQ(note["resources"].size(), 1u);
  const Json& resource = note["resources"][0];
  EXPECT_EQ(resource["mime"], "image/png");
  EXPECT_EQ(resource["remoteUrl"], "https://e.test/a.png");
  EXPECT_EQ(resource["name"], "a.png");
  EXPECT_EQ(resource["width"], 3);
  EXPECT_EQ(resource["height"], 2);
  const Json* image = find_node(note["doc"], "image");
  ASSERT_TRUE(image) << note["doc"].dump();
  EXPECT_EQ((*image)["attrs"]["blob"], resource["sha256"]);
  // The picture is a plain blob of the vault.
  const std::string sha = resource["sha256"];
  EXPECT_TRUE(std::filesystem::exists(vault() / "blobs" / sha.substr(0, 2) / sha));
  auto saved = std::find_if(events.begin(), events.end(), [](const Json& e) { return e["event"] == "clip-saved"; });
  ASSERT_NE(saved, events.end());
  EXPECT_EQ((*saved)["payload"], (Json{{"noteId", id}, {"title", nullptr}, {"url", nullptr}, {"queued", 0}}));
  EXPECT_TRUE(std::filesystem::is_empty(clip_note_flows_data_dir(home) / "clipper-inbox"));
}

TEST_F(ClipNoteFlows, RecordsByCase) {
  testing::write_bytes(clip_note_flows_data_dir(home) / "ui-lang", "ru\n");
  const std::string red = png_uri(4, 4);
  const std::string long_line(250, 'L');
  const std::string long_segment(121, 's');
  struct Case {
    std::string id;
    Json record;
  };
  const std::vector<Case> cases = {
      {"heading", {{"title", "  "}, {"html", "<p>intro</p><h2>Top <b>news</b></h2><h1>Later</h1>"}}},
      {"host", {{"url", "https://host.test/path/page"}}},
      {"no-slashes", {{"url", "mailto:someone"}}},
      {"long-line", {{"text", "\n  \n" + long_line + "\nsecond"}}},
      {"pictures",
       {{"html", "<p><img src=\"https://e.test/one.png\"><img src=\"https://e.test/two.png\"></p>"},
        {"images",
         {{{"url", "https://e.test/one.png"}, {"dataUri", red}},
          {{"url", "https://e.test/two.png"}, {"dataUri", red}},
          {{"url", "https://e.test/dir/photo.jpg?size=big"}, {"dataUri", png_uri(5, 1)}},
          {{"dataUri", png_uri(6, 1)}},
          {{"url", "https://e.test/" + long_segment}, {"dataUri", png_uri(7, 1)}},
          {{"url", "https://e.test/broken.png"}, {"dataUri", "data:image/png;base64,%%%"}}}}}},
      {"files",
       {{"files",
         {{{"name", "a&b \"c\" <d>.txt"}, {"mime", "text/plain"}, {"dataUri", "data:text/plain;base64,aGVsbG8="}},
          {{"dataUri", "data:application/pdf;base64,JVBERg=="}},
          {{"name", "no data"}}}}}},
      {"default-notebook", {{"text", "to the clip notebook"}}},
      {"named-notebook", {{"text", "x"}, {"notebook", "my NOTES"}}},
      {"new-notebook", {{"text", "x"}, {"notebook", " Brand New "}}},
      {"tags", {{"text", "x"}, {"tags", {" Alpha", "Alpha ", "", "  ", 5, "shared"}}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    Json record = c.record;
    record["_noteId"] = "note-" + c.id;
    put(std::to_string(10 + n++) + "-" + c.id + ".json", record);
  }
  std::vector<std::string> script = {
      cmd_line("notebook_save", {{"notebook", {{"name", "clipped"}}}}),
      cmd_line("notebook_save", {{"notebook", {{"name", "My Notes"}}}}),
      cmd_line("tag_save", {{"tag", {{"name", "Zeta"}, {"synonyms", {" SHARED "}}}}}),
      cmd_line("tag_save", {{"tag", {{"name", "Eta"}, {"synonyms", {"shared"}}}}}),
      cmd_line("clipper_retry"),
      cmd_line("notebooks_list"),
      cmd_line("tags_list"),
  };
  for (const auto& c : cases) script.push_back(cmd_line("note_get", {{"id", "note-" + c.id}}));
  script.push_back(cmd_line("clipper_status"));
  auto answers = run(script);
  ASSERT_EQ(answers.size(), 8 + cases.size());
  const std::string clipped_id = answers[0]["id"];
  const std::string my_notes_id = answers[1]["id"];
  const std::string smaller_synonym = std::min(answers[2]["id"].get<std::string>(), answers[3]["id"].get<std::string>());
  EXPECT_EQ(answers[4]["queued"], 0);
  EXPECT_EQ(saved_count(), cases.size());
  std::map<std::string, std::string> notebooks;  // name -> id
  for (const auto& nb : answers[5]) notebooks[nb["name"]] = nb["id"];
  std::map<std::string, std::string> tags;
  for (const auto& tag : answers[6]) tags[tag["name"]] = tag["id"];
  std::map<std::string, Json> notes;
  for (size_t i = 0; i < cases.size(); ++i) notes[cases[i].id] = answers[7 + i];

  EXPECT_EQ(notes["heading"]["title"], "Top news");
  EXPECT_EQ(notes["host"]["title"], "host.test");
  EXPECT_EQ(notes["host"]["source"]["url"], "https://host.test/path/page");
  EXPECT_EQ(notes["host"]["source"]["kind"], "clipper");
  EXPECT_EQ(notes["no-slashes"]["title"], "Clip");
  EXPECT_EQ(notes["long-line"]["title"], std::string(200, 'L'));

  // Two addresses with the same bytes: two tied pictures, one attachment; names by address.
  const Json& pictures = notes["pictures"];
  std::vector<std::string> names;
  for (const auto& r : pictures["resources"]) names.push_back(r["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"one.png", "photo.jpg", "image", "image"}));
  std::vector<const Json*> images;
  find_node(pictures["doc"], "image", &images);
  ASSERT_EQ(images.size(), 2u);
  EXPECT_EQ((*images[0])["attrs"]["blob"], pictures["resources"][0]["sha256"]);
  EXPECT_EQ((*images[1])["attrs"]["blob"], pictures["resources"][0]["sha256"]);
  EXPECT_EQ(pictures["resources"][2]["remoteUrl"], nullptr);

  // Files: the name survives the attachment snippet whole; a file without a name or data.
  const Json& files = notes["files"];
  std::vector<const Json*> attachments;
  find_node(files["doc"], "attachment", &attachments);
  ASSERT_EQ(attachments.size(), 2u) << files["doc"].dump();
  EXPECT_EQ((*attachments[0])["attrs"]["name"], "a&b \"c\" <d>.txt");
  EXPECT_EQ((*attachments[1])["attrs"]["name"], "file");
  ASSERT_EQ(files["resources"].size(), 2u);
  EXPECT_EQ(files["resources"][0]["mime"], "text/plain");
  EXPECT_EQ(files["resources"][1]["mime"], "application/pdf");
  EXPECT_FALSE(files["resources"][1].contains("remoteUrl"));

  // Notebooks: the existing clip notebook under another language's name, a name in another case,
  // a new one; no Russian default notebook was made.
  EXPECT_EQ(notes["default-notebook"]["notebook"], clipped_id);
  EXPECT_EQ(notes["named-notebook"]["notebook"], my_notes_id);
  ASSERT_TRUE(notebooks.contains("Brand New"));
  EXPECT_EQ(notes["new-notebook"]["notebook"], notebooks["Brand New"]);
  EXPECT_EQ(notebooks.size(), 3u);

  // Tags: white space does not make two; a synonym of two tags gives the smaller id.
  ASSERT_TRUE(tags.contains("Alpha"));
  EXPECT_EQ(notes["tags"]["tags"], (Json{tags["Alpha"], smaller_synonym}));

  // A picture that did not decode is an event of the clipper, not a failure.
  const Json& log = answers.back()["log"];
  ASSERT_EQ(log.size(), 1u) << log.dump();
  EXPECT_EQ(log[0]["kind"], "error");
  EXPECT_EQ(log[0]["text"], "image https://e.test/broken.png: base64: invalid character \"%\" at offset 0");
}

TEST_F(ClipNoteFlows, WithoutAConverterTheRecordWaits) {
  put("1-a.json", {{"kind", "capture"}, {"html", "<p>x</p>"}, {"_noteId", "note-waits"}});
  auto out = run_cmd_script(home, {cmd_line("vault_open", {{"path", vault().string()}}), cmd_line("clipper_retry")}, {},
                            ORVIK_CMD_EXE, std::chrono::seconds(240), {"--no-converter"});
  ASSERT_EQ(out.exit_code, 0) << out.err;
  // The request went out (again every 2 s) and nobody answered: after about 30 s it was given up.
  size_t requests = 0;
  for (const auto& line : out.lines) requests += line.value("event", "") == "clipper-convert";
  EXPECT_GE(requests, 2u);
  // The retry thread's own pass may still be asking when the runner ends: the answer is the last
  // line that is not an event.
  auto answer = std::find_if(out.lines.rbegin(), out.lines.rend(), [](const Json& l) { return !l.contains("event"); });
  ASSERT_NE(answer, out.lines.rend());
  EXPECT_EQ(*answer, (Json{{"ok", {{"processed", 0}, {"queued", 1}}}}));
  EXPECT_TRUE(std::filesystem::exists(clip_note_flows_data_dir(home) / "clipper-inbox" / "1-a.json"));
}

TEST_F(ClipNoteFlows, LockedNotebookGetsNoPlainBlob) {
  ASSERT_TRUE(run({}).empty());  // makes the vault
  testing::write_bytes(vault() / "notebooks" / "nb-own.json", Json{{"id", "nb-own"}, {"name", "Locked"}}.dump(2));
  auto locked = run_child_with_timeout({ORVIK_LOCKFIX_EXE, "notebook", vault().string(), "nb-own", "own"},
                                       ChildOptions{.stdin_bytes = "notebook password"});
  ASSERT_TRUE(locked) << locked.error();
  ASSERT_EQ(locked->exit_code, 0) << locked->err;

  const std::string picture = testing::png_header(9, 9) + "locked clip picture bytes";
  const std::string file = "locked clip file bytes";
  put("1-a.json", {{"text", "x"},
                   {"notebook", "nb-own"},
                   {"_noteId", "note-locked"},
                   {"images", {{{"url", "https://e.test/p.png"}, {"dataUri", "data:image/png;base64," + base64_encode(picture)}}}},
                   {"files", {{{"name", "f.bin"}, {"dataUri", "data:;base64," + base64_encode(file)}}}}});
  auto answers = run({cmd_line("clipper_retry")});
  ASSERT_EQ(answers.size(), 1u);
  // The note store takes no new note into a notebook locked this way, so the record waits; its
  // bytes were held in memory only.
  EXPECT_EQ(answers[0], (Json{{"processed", 0}, {"queued", 1}}));
  for (const std::string& bytes : {picture, file}) {
    const std::string sha = sha256_hex(bytes);
    EXPECT_FALSE(std::filesystem::exists(vault() / "blobs" / sha.substr(0, 2) / sha)) << sha;
  }
  for (const auto& [path, bytes] : testing::file_snapshot(vault())) {
    EXPECT_EQ(bytes.find("locked clip"), std::string::npos) << path;
  }
}

TEST_F(ClipNoteFlows, EncryptedNotebookRefusesAndTheRecordStays) {
  std::filesystem::create_directories(vault() / "secure" / "enc-notebook");
  testing::write_bytes(vault() / "secure" / "enc-notebook" / "notebook.json", "{}");
  put("1-a.json", {{"text", "x"}, {"notebook", "enc-notebook"}, {"_noteId", "note-enc"}});
  auto answers = run({cmd_line("clipper_retry"), cmd_line("note_get", {{"id", "note-enc"}})});
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0], (Json{{"processed", 0}, {"queued", 1}}));
  EXPECT_TRUE(answers[1].contains("err"));
  EXPECT_TRUE(std::filesystem::exists(clip_note_flows_data_dir(home) / "clipper-inbox" / "1-a.json"));
}

}  // namespace
}  // namespace orvik
