// Shared items becoming notes through the headless runner, whose node child plays the converter
// page: queued while no vault is open, the record `share_save` writes, shared files as attachments,
// a link whose page loads after the note was written, a page that failed, and what clean-up may
// delete.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "../capture/local_server.hpp"
#include "support/cmd_runner.hpp"
#include "support/images.hpp"
#include "support/temp_dir.hpp"
#include "util/clock.hpp"
#include "util/digest.hpp"

namespace orvik {
namespace {

using testing::cmd_line;
using testing::run_cmd_script;
using testing::TempDir;
using Path = std::filesystem::path;

// Every text of a note document, depth first, one entry per text node.
void share_save_flows_texts_of(const Json& node, std::vector<std::string>& out) {
  // Only "content" is followed downwards. A value that is not an object ends the walk there, so a
  // note without a doc gives no texts.
  if (!node.is_object()) return;
  if (node.value("type", "") == "text") out.push_back(node.value("text", ""));
  if (auto content = node.find("content"); content != node.end()) {
    for (const Json& child : *content) share_save_flows_texts_of(child, out);
  }
}

std::string doc_text(const Json& note) {
  std::vector<std::string> texts;
  share_save_flows_texts_of(note["doc"], texts);
  std::string joined;
  // The bar closes each text, so "x|" means exactly one text node and two neighbouring nodes
  // cannot pass for one.
  for (const auto& t : texts) joined += t + "|";
  return joined;
}

void nodes_of(const Json& node, const std::string& type, std::vector<Json>& out) {
  if (!node.is_object()) return;
  // A match does not end the descent, so nodes of the same type inside it are found as well.
  if (node.value("type", "") == type) out.push_back(node);
  if (auto content = node.find("content"); content != node.end()) {
    for (const Json& child : *content) nodes_of(child, type, out);
  }
}

std::vector<Json> nodes(const Json& note, const std::string& type) {
  std::vector<Json> out;
  nodes_of(note["doc"], type, out);
  return out;
}

// Each test gets a new home, and the runs inside one test share it. What one run leaves on disk,
// such as items, records, pages and the vault, is what the next run starts from.
class ShareSaveFlows : public ::testing::Test {
 protected:
  Path data() const { return home / "data" / "biz.orvik.archive"; }
  Path incoming() const { return data() / "share-incoming"; }
  Path inbox() const { return data() / "clipper-inbox"; }
  Path vault() const { return home / "vault"; }

  void put_item(const std::string& id, Json item) {
    // Set here so that the id in the item and the file name agree.
    item["id"] = id;
    testing::write_bytes(incoming() / (id + ".json"), item.dump());
  }

  // Runs the script, after opening the vault when `open`; answers the `ok` values (or {err}) of
  // the script's own lines and keeps the event lines.
  std::vector<Json> run(const std::vector<std::string>& script, bool open = true) {
    std::vector<std::string> lines;
    // Opening the vault has to be the first line, since the script's own commands depend on it.
    // Its answer is taken off again below, so answers[i] belongs to script[i].
    if (open) lines.push_back(cmd_line("vault_open", {{"path", vault().string()}}));
    lines.insert(lines.end(), script.begin(), script.end());
    auto out = run_cmd_script(home, lines);
    // EXPECT and not ASSERT: a fatal check is not possible in a function that returns a value.
    EXPECT_EQ(out.exit_code, 0) << out.err;
    std::vector<Json> answers;
    // Events belong to the latest run only; a test that needs them reads them before it runs the
    // next script.
    events.clear();
    for (const auto& line : out.lines) {
      // Event lines can stand between the answers, so they are sorted out here and do not shift
      // the positions of the answers.
      if (line.contains("event")) {
        events.push_back(line);
      } else {
        answers.push_back(line.contains("ok") ? line["ok"] : Json{{"err", line.value("err", "")}});
      }
    }
    if (open && !answers.empty()) answers.erase(answers.begin());
    return answers;
  }

  std::vector<Json> records() const {
    std::vector<Json> out;
    std::error_code ec;
    // With an error code, a missing inbox gives an empty range instead of an exception, so no
    // folder means no records. The order of the entries is not defined, so tests with several
    // records must not rely on it.
    for (const auto& entry : std::filesystem::directory_iterator(inbox(), ec)) {
      out.push_back(read_json_file(entry.path()).value());
    }
    return out;
  }

  std::vector<Json> events_named(const std::string& name) const {
    std::vector<Json> out;
    for (const Json& e : events) {
      if (e["event"] == name) out.push_back(e["payload"]);
    }
    return out;
  }

  TempDir home;
  std::vector<Json> events;
};

TEST_F(ShareSaveFlows, QueuedWithoutAVaultThenSavedWithItsPicture) {
  // The width and height come from the header, so the bytes after it need not be a real picture;
  // they do go into the digest.
  const std::string png = testing::png_header(5, 3) + "pixels";
  testing::write_bytes(incoming() / "s1" / "p.png", png);
  put_item("s1", {{"text", "see https://example.test/a"},
                  {"files",
                   {{{"path", (incoming() / "s1" / "p.png").string()},
                     {"name", "p.png"},
                     {"mime", "image/*"},
                     {"size", png.size()}}}}});

  // No vault is opened in this run, so the item can only be turned into a waiting record.
  auto queued = run({cmd_line("share_save", {{"id", "s1"}})}, false);
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0], (Json{{"saved", false}, {"queued", 1}, {"reason", "no vault is open"}}));
  // The record takes over from the item file, but the folder with the picture stays, because the
  // record still points into it.
  EXPECT_FALSE(std::filesystem::exists(incoming() / "s1.json"));
  EXPECT_TRUE(std::filesystem::exists(incoming() / "s1" / "p.png"));
  auto waiting = records();
  ASSERT_EQ(waiting.size(), 1u);
  const Json& record = waiting[0];
  EXPECT_EQ(record["kind"], "share");
  // The text holds more than the link, so the title is the whole line, while the url is the link
  // found inside it. With no subject and no title given, the title is marked as automatic.
  EXPECT_EQ(record["title"], "see https://example.test/a");
  EXPECT_EQ(record["titleAuto"], true);
  EXPECT_EQ(record["url"], "https://example.test/a");
  EXPECT_EQ(record["mode"], "full");
  EXPECT_EQ(record["notebook"], nullptr);
  EXPECT_EQ(record["tags"], Json::array());
  EXPECT_EQ(record["html"], nullptr);
  EXPECT_EQ(record["application"], nullptr);
  EXPECT_EQ(record["pageUrl"], nullptr);
  EXPECT_EQ(record["pageStartedAt"], nullptr);
  // Both paths are recorded although no page was ever asked for here; they tell the later save
  // where to read and what to clear away.
  EXPECT_EQ(record["shareDir"], (incoming() / "s1").string());
  EXPECT_EQ(record["pageFile"], (incoming() / "pages" / "s1.json").string());
  // The note id is chosen when the record is written, not when the note is saved. That is why the
  // second run can ask for the note by this id, and why a second pass cannot create another note
  // under a new one.
  const std::string note_id = record["_noteId"];
  EXPECT_EQ(note_id.size(), 36u);
  // Taking the first entry is sound only because exactly one record was asserted above.
  const std::string name = std::filesystem::directory_iterator(inbox())->path().filename().string();
  EXPECT_TRUE(name.ends_with("-" + note_id.substr(0, 8) + ".json")) << name;

  auto saved = run({cmd_line("clipper_retry"), cmd_line("note_get", {{"id", note_id}})});
  ASSERT_EQ(saved.size(), 2u);
  // The retry thread's own pass may have saved it first: what counts is that it was saved once.
  EXPECT_EQ(saved[0]["queued"], 0);
  EXPECT_EQ(events_named("clip-saved").size(), 1u);
  const Json& note = saved[1];
  EXPECT_EQ(note["title"], "see https://example.test/a");
  EXPECT_EQ(note["source"], (Json{{"url", "https://example.test/a"}, {"application", nullptr}, {"kind", "share"}}));
  ASSERT_EQ(note["resources"].size(), 1u) << note.dump();
  const Json& resource = note["resources"][0];
  EXPECT_EQ(resource["mime"], "image/png");
  EXPECT_EQ(resource["sha256"], sha256_hex(png));
  EXPECT_EQ(resource["md5"], md5_hex(png));
  EXPECT_EQ(resource["width"], 5);
  EXPECT_EQ(resource["height"], 3);
  auto images = nodes(note, "image");
  ASSERT_EQ(images.size(), 1u) << note["doc"].dump();
  EXPECT_EQ(images[0]["attrs"]["blob"], sha256_hex(png));
  // Once the note holds the picture, the item's folder is no longer needed and is deleted.
  EXPECT_FALSE(std::filesystem::exists(incoming() / "s1"));
}

// What share_save writes for the user's choices, read from the queued records.
TEST_F(ShareSaveFlows, RecordsFollowTheChoices) {
  // Makes the default differ from "full", so a mode taken from the settings can be told from the
  // fallback for an unknown word.
  testing::write_bytes(data() / "clipper.json", R"({"capture":{"captureMode":"text"}})");
  // The texts differ from item to item because the records are looked up by text below; two equal
  // ones would overwrite each other in the map.
  put_item("caps", {{"text", "caps"}, {"received", 42}});
  put_item("other-word", {{"text", "other word"}, {"received", 1.5}});
  put_item("default", {{"text", "default"}});
  put_item("spaces", {{"text", "  first line\nsecond"}});
  put_item("subject", {{"text", "subject"}, {"subject", "Given"}, {"referrer", "org.app"}, {"html", "<b>h</b>"}});
  put_item("chosen", {{"text", "chosen"}, {"pageUrl", "https://e.test/"}, {"pageStartedAt", 7}});
  // No vault is open, so the records stay in the inbox, where they can be read as written. The
  // last two commands fail and must not add one.
  auto answers = run({
                         cmd_line("share_save", {{"id", "caps"}, {"mode", "TEXT"}}),
                         cmd_line("share_save", {{"id", "other-word"}, {"mode", "page"}}),
                         cmd_line("share_save", {{"id", "default"}, {"mode", nullptr}}),
                         cmd_line("share_save", {{"id", "spaces"}, {"title", " \t "}}),
                         cmd_line("share_save", {{"id", "subject"}, {"mode", "link"}}),
                         cmd_line("share_save", {{"id", "chosen"},
                                                 {"title", "  Mine "},
                                                 {"notebook", "Work"},
                                                 {"tags", {"a", "b"}},
                                                 {"mode", "text"}}),
                         cmd_line("share_save", {{"id", "Bad"}}),
                         cmd_line("share_save", {{"id", "missing"}}),
                     },
                     false);
  ASSERT_EQ(answers.size(), 8u);
  // The count includes the record just written, so the first answer says 1 and the sixth says 6.
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(answers[i]["queued"], i + 1) << i;
  EXPECT_EQ(answers[6], (Json{{"err", "invalid clip id: Bad"}}));
  EXPECT_TRUE(answers[7]["err"].get<std::string>().starts_with("reading ")) << answers[7];

  std::map<std::string, Json> by_text;
  for (const Json& r : records()) by_text[r["text"]] = r;
  ASSERT_EQ(by_text.size(), 6u);
  // A mode that is given but not known becomes "full" and does not fall back to the settings'
  // "text". Only a null or absent mode does that, as the default item shows.
  EXPECT_EQ(by_text["caps"]["mode"], "full");
  // A whole number in received becomes the time of saving.
  EXPECT_EQ(by_text["caps"]["savedAt"], 42);
  EXPECT_EQ(by_text["other word"]["mode"], "full");
  // A received of 1.5 is not used; cutting it down to 1 would fail here.
  EXPECT_NE(by_text["other word"]["savedAt"], 1);
  EXPECT_EQ(by_text["default"]["mode"], "text");
  // A title made of blanks counts as not given, so the automatic one is used: the first line of
  // the text, trimmed.
  EXPECT_EQ(by_text["  first line\nsecond"]["title"], "first line");
  EXPECT_EQ(by_text["  first line\nsecond"]["titleAuto"], true);
  const Json& subject = by_text["subject"];
  EXPECT_EQ(subject["title"], "Given");
  // A title taken from the subject counts as given, just like one typed by the user, so it is not
  // marked as automatic.
  EXPECT_EQ(subject["titleAuto"], false);
  EXPECT_EQ(subject["mode"], "link");
  EXPECT_EQ(subject["application"], "org.app");
  EXPECT_EQ(subject["html"], "<b>h</b>");
  const Json& chosen = by_text["chosen"];
  EXPECT_EQ(chosen["title"], "Mine");
  EXPECT_EQ(chosen["titleAuto"], false);
  EXPECT_EQ(chosen["notebook"], "Work");
  EXPECT_EQ(chosen["tags"], (Json{"a", "b"}));
  EXPECT_EQ(chosen["mode"], "text");
  EXPECT_EQ(chosen["pageUrl"], "https://e.test/");
  EXPECT_EQ(chosen["pageStartedAt"], 7);
}

TEST_F(ShareSaveFlows, SharedFilesAttachOnlyFromTheItemsOwnFolder) {
  TempDir outside;
  testing::write_bytes(outside / "secret.txt", "the user's own file");
  const Path folder = incoming() / "f1";
  testing::write_bytes(folder / "doc.txt", "document bytes");
  testing::write_bytes(folder / "raw.bin", "no picture at all");
  // The link lies inside the item's folder but its target does not. A check on the path as written
  // would let it through; it takes the resolved path to refuse it.
  std::filesystem::create_symlink(outside / "secret.txt", folder / "link.txt");
  auto file = [&](const Path& path, const std::string& name, const std::string& mime) {
    return Json{{"path", path.string()}, {"name", name}, {"mime", mime}};
  };
  // The first three entries may be attached. The next three lead out of the folder: directly,
  // through the link, and by "..", where f1/../../clipper.json is the settings file in the data
  // folder. The last one is inside but does not exist.
  put_item("f1", {{"text", "files"},
                  {"files",
                   {file(folder / "doc.txt", "doc.txt", "text/plain"),
                    file(folder / "doc.txt", "doc.txt", "text/plain"),
                    file(folder / "raw.bin", "", "image/*"),
                    file(outside / "secret.txt", "secret.txt", "text/plain"),
                    file(folder / "link.txt", "link.txt", "text/plain"),
                    file(folder / ".." / ".." / "clipper.json", "up.json", "application/json"),
                    file(folder / "gone.txt", "gone.txt", "text/plain")}}});
  // The settings file has to exist, so that the entry climbing up to it is refused for its place
  // and not because it is missing.
  testing::write_bytes(data() / "clipper.json", "{}");
  auto answers = run({cmd_line("share_save", {{"id", "f1"}}), cmd_line("clipper_status")});
  ASSERT_EQ(answers.size(), 2u);
  ASSERT_EQ(answers[0]["saved"], true) << answers[0];
  // A run of its own, because the note id is known only from the first run's answer.
  auto note = run({cmd_line("note_get", {{"id", answers[0]["noteId"]}})});
  ASSERT_EQ(note.size(), 1u);
  const Json& resources = note[0]["resources"];
  // Attachments are kept by content: doc.txt, listed twice, gives one resource, and raw.bin gives
  // the other.
  ASSERT_EQ(resources.size(), 2u) << resources.dump();
  EXPECT_EQ(resources[0]["sha256"], sha256_hex("document bytes"));
  EXPECT_EQ(resources[0]["mime"], "text/plain");
  EXPECT_EQ(resources[0]["width"], nullptr);
  EXPECT_EQ(resources[1]["name"], "raw.bin");
  EXPECT_EQ(resources[1]["mime"], "application/octet-stream");
  // The file listed twice gives two snippets and one attachment.
  EXPECT_EQ(nodes(note[0], "attachment").size(), 3u) << note[0]["doc"].dump();

  std::vector<std::string> failures;
  for (const Json& entry : answers[1]["log"]) {
    if (entry["kind"] == "error") failures.push_back(entry["text"]);
  }
  const std::string outside_text = ": outside the shared item's folder";
  // One error for each file left out, in the order of the item's list. The item is saved all the
  // same, so a refused file does not hold back the rest.
  ASSERT_EQ(failures.size(), 4u) << answers[1]["log"].dump();
  EXPECT_EQ(failures[0], "share: file secret.txt" + outside_text);
  EXPECT_EQ(failures[1], "share: file link.txt" + outside_text);
  EXPECT_EQ(failures[2], "share: file up.json" + outside_text);
  // The missing file lies inside the folder, so it passes the place check and fails on reading,
  // with the system's own message.
  EXPECT_TRUE(failures[3].starts_with("share: file gone.txt: No such file")) << failures[3];
  // Deleting the folder removes the link itself and does not reach through to the file it points
  // to.
  EXPECT_EQ(testing::read_bytes(outside / "secret.txt"), "the user's own file");
  EXPECT_FALSE(std::filesystem::exists(folder));
}

// Records that name folders and page files which are not the item's own: they are saved, and
// nothing they name is deleted.
TEST_F(ShareSaveFlows, CleanUpDeletesOnlyTheItemsOwnFolderAndPage) {
  TempDir elsewhere;
  testing::write_bytes(data() / "keep" / "k.txt", "kept");
  // This folder is called "share-incoming" as well, so comparing only the names of the parent
  // folders would take it for the real one.
  testing::write_bytes(elsewhere / "share-incoming" / "victim" / "v.txt", "victim");
  testing::write_bytes(elsewhere / "share-incoming" / "pages" / "victim.json", R"({"title":"T","html":"<p>p</p>"})");
  testing::write_bytes(incoming() / "pages" / "other.json", R"({"title":"T","html":"<p>p</p>"})");
  // An item folder that is a link to a folder elsewhere.
  testing::write_bytes(elsewhere / "target" / "t.txt", "target");
  std::filesystem::create_directories(incoming());
  std::filesystem::create_directory_symlink(elsewhere / "target", incoming() / "linked");
  // In turn: a path that climbs out by "..", a folder under another root, a folder and a page file
  // that do not belong together, and an own folder that is a link. The records are written
  // straight into the inbox, so the fields reach the save without share_save having built them.
  const std::vector<std::pair<std::string, Json>> cases = {
      {"dotdot",
       {{"shareDir", (incoming() / ".." / "keep").string()},
        {"files", {{{"path", (data() / "keep" / "k.txt").string()}, {"name", "k.txt"}}}},
        {"pageFile", (incoming() / "pages" / "other.json").string()}}},
      {"elsewhere",
       {{"shareDir", (elsewhere / "share-incoming" / "victim").string()},
        {"files", {{{"path", (elsewhere / "share-incoming" / "victim" / "v.txt").string()}, {"name", "v.txt"}}}},
        {"pageFile", (elsewhere / "share-incoming" / "pages" / "victim.json").string()}}},
      {"mismatch",
       {{"shareDir", (incoming() / "mine").string()}, {"pageFile", (incoming() / "pages" / "other.json").string()}}},
      {"linked",
       {{"shareDir", (incoming() / "linked").string()},
        {"files", {{{"path", (incoming() / "linked" / "t.txt").string()}, {"name", "t.txt"}}}},
        {"pageFile", (incoming() / "pages" / "linked.json").string()}}},
  };
  int n = 0;
  std::vector<std::string> script;
  for (const auto& [name, fields] : cases) {
    Json record = fields;
    record["kind"] = "share";
    record["_noteId"] = "note-" + name;
    record["text"] = name;
    // There is a link but no start time, so a record is not held back to wait for a page that is
    // still loading.
    record["pageUrl"] = "https://e.test/" + name;
    record["mode"] = "full";
    record["titleAuto"] = true;
    // The numbers 10 to 13 keep the file names in the order of the cases.
    testing::write_bytes(inbox() / (std::to_string(10 + n++) + "-" + name + ".json"), record.dump());
    script.push_back(cmd_line("note_get", {{"id", "note-" + name}}));
  }
  // The retry goes in front of the note_get lines, which need the notes it writes. That makes five
  // answers: the retry, then one for each case.
  script.insert(script.begin(), cmd_line("clipper_retry"));
  auto answers = run(script);
  ASSERT_EQ(answers.size(), 5u);
  EXPECT_EQ(answers[0]["queued"], 0);
  for (size_t i = 1; i < 5; ++i) {
    // No file is attached, not even the one behind the linked folder.
    EXPECT_EQ(answers[i]["resources"], Json::array()) << answers[i].dump();
    // The first three take "T" from the page file they name: such a page is read, though not
    // deleted. The linked case names a page that does not exist and has no title of its own, so
    // "Shared" is what remains.
    EXPECT_EQ(answers[i]["title"], i < 4 ? "T" : "Shared") << answers[i].dump();
  }
  EXPECT_EQ(testing::read_bytes(elsewhere / "target" / "t.txt"), "target");
  EXPECT_EQ(testing::read_bytes(data() / "keep" / "k.txt"), "kept");
  EXPECT_EQ(testing::read_bytes(elsewhere / "share-incoming" / "victim" / "v.txt"), "victim");
  EXPECT_TRUE(std::filesystem::exists(elsewhere / "share-incoming" / "pages" / "victim.json"));
  EXPECT_TRUE(std::filesystem::exists(incoming() / "pages" / "other.json"));
}

TEST_F(ShareSaveFlows, ALoadingPageFillsTheLinkOnlyNoteLater) {
  testing::LocalServer server;
  const std::string picture = testing::png_header(4, 4) + "page picture";
  server.routes().Get("/pic.png", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(picture, "image/png");
  });
  server.start();

  // The current time, because the first run must fall within the 60 seconds of load time; an older
  // start would count as failed.
  const int64_t started = now_ms();
  const std::string url = "https://example.test/article";
  // One item also has a shared file, to follow it from the link-only note to the filled one.
  testing::write_bytes(incoming() / "kept" / "att.txt", "attachment bytes");
  put_item("renamed", {{"text", url}, {"pageUrl", url}, {"pageStartedAt", started}});
  put_item("auto", {{"text", url}, {"pageUrl", url}, {"pageStartedAt", started}});
  put_item("kept", {{"text", url},
                    {"pageUrl", url},
                    {"pageStartedAt", started},
                    {"files", {{{"path", (incoming() / "kept" / "att.txt").string()}, {"name", "att.txt"}}}}});
  // No page file exists yet, so each save writes a note with only the link and leaves its record
  // in the inbox, waiting for the page.
  auto first = run({
      cmd_line("share_save", {{"id", "renamed"}, {"mode", "full"}}),
      cmd_line("share_save", {{"id", "auto"}, {"mode", "full"}}),
      cmd_line("share_save", {{"id", "kept"}, {"mode", "full"}}),
      cmd_line("clipper_retry"),
  });
  ASSERT_EQ(first.size(), 4u);
  std::vector<std::string> ids;
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(first[i]["saved"], true) << first[i];
    EXPECT_EQ(first[i]["pageLoading"], true) << first[i];
    ids.push_back(first[i]["noteId"]);
  }
  // A pass within the load time writes nothing and keeps all three waiting.
  EXPECT_EQ(first[3], (Json{{"processed", 0}, {"queued", 3}}));
  auto announced = events_named("clip-saved");
  ASSERT_EQ(announced.size(), 3u);
  // The title is the automatic one made from the link. The first event already says 1 queued,
  // because the saved note's own record goes on waiting.
  const Json expected_event = {{"noteId", ids[0]}, {"title", "example.test/article"}, {"url", url}, {"queued", 1}};
  EXPECT_EQ(announced[0], expected_event);

  auto link_only = run({cmd_line("note_get", {{"id", ids[0]}}), cmd_line("note_get", {{"id", ids[2]}})});
  ASSERT_EQ(link_only.size(), 2u);
  Json renamed = link_only[0];
  // A single text node: the link and nothing else.
  EXPECT_EQ(doc_text(renamed), url + "|");
  // The shared file is attached at once and does not wait for the page.
  EXPECT_EQ(link_only[1]["resources"].size(), 1u);
  renamed["title"] = "My own title";

  for (const std::string id : {"renamed", "auto", "kept"}) {
    // Written between the two runs, as if the pages had just finished loading. The picture's
    // address is on the local server, so the save can really fetch it.
    testing::write_bytes(incoming() / "pages" / (id + ".json"),
                         Json{{"title", " Page title "},
                              {"html", "<p>x</p><p><img src=\"" + server.url("/pic.png") + "\"></p>"},
                              {"finalUrl", server.url("/article")}}
                             .dump());
  }
  // The renamed note is saved before the retry is asked for, so that pass meets a title that is no
  // longer the automatic one. The reads come last, after the pass.
  auto second = run({cmd_line("note_save", {{"note", renamed}}), cmd_line("clipper_retry"),
                     cmd_line("note_get", {{"id", ids[0]}}), cmd_line("note_get", {{"id", ids[1]}}),
                     cmd_line("note_get", {{"id", ids[2]}})});
  ASSERT_EQ(second.size(), 5u);
  EXPECT_EQ(second[1]["queued"], 0);
  const Json& mine = second[2];
  // The user's title stays while the body is replaced: the link has gone and only the page's text
  // "x" is left. The untouched note takes the page's title, trimmed.
  EXPECT_EQ(mine["title"], "My own title");
  EXPECT_EQ(doc_text(mine), "x|");
  ASSERT_EQ(mine["resources"].size(), 1u);
  EXPECT_EQ(mine["resources"][0]["sha256"], sha256_hex(picture));
  // The resource remembers the address it was fetched from, and the image node points at the
  // stored digest.
  EXPECT_EQ(mine["resources"][0]["remoteUrl"], server.url("/pic.png"));
  ASSERT_EQ(nodes(mine, "image").size(), 1u);
  EXPECT_EQ(nodes(mine, "image")[0]["attrs"]["blob"], sha256_hex(picture));
  EXPECT_EQ(second[3]["title"], "Page title");
  // The shared file stays with the note that finally holds the page.
  const Json& kept = second[4];
  // Only the start is compared, since this note holds its attachment besides the page.
  EXPECT_EQ(doc_text(kept).rfind("x|", 0), 0u) << kept["doc"].dump();
  ASSERT_EQ(kept["resources"].size(), 2u) << kept.dump();
  // The shared file keeps the first place, and the page's picture is added behind it.
  EXPECT_EQ(kept["resources"][0]["sha256"], sha256_hex("attachment bytes"));
  EXPECT_FALSE(std::filesystem::exists(incoming() / "kept"));
  EXPECT_FALSE(std::filesystem::exists(incoming() / "pages" / "kept.json"));
  // One request for each of the three notes. The link-only saves and the pass that only waited
  // fetched nothing.
  EXPECT_EQ(server.requests("/pic.png"), 3);
}

TEST_F(ShareSaveFlows, PagesThatGiveNothingKeepTheLink) {
  const std::string url = "https://example.test/p";
  const std::vector<std::pair<std::string, Json>> pages = {
      {"error", {{"error", " refused <by> server "}, {"title", "T"}}},
      {"empty", {{"html", "  "}, {"title", "T"}}},
      {"no-text", {{"html", "<p>h</p>"}, {"title", "T"}}},
  };
  std::vector<std::string> script;
  for (const auto& [id, page] : pages) {
    // Without a start time, and with the page file already there, the outcome of the page is
    // settled when the item is saved.
    put_item(id, {{"text", url}, {"pageUrl", url}});
    testing::write_bytes(incoming() / "pages" / (id + ".json"), page.dump());
    // The "no-text" page does have html, but it is saved in text mode, which needs the page's
    // text; that is why it counts as giving nothing.
    script.push_back(cmd_line("share_save", {{"id", id}, {"mode", id == "no-text" ? "text" : "full"}}));
  }
  auto saved = run(script);
  ASSERT_EQ(saved.size(), 3u);
  std::vector<std::string> script2;
  for (const Json& answer : saved) script2.push_back(cmd_line("note_get", {{"id", answer["noteId"]}}));
  auto notes = run(script2);
  ASSERT_EQ(notes.size(), 3u);
  // Two text nodes: the notice and the link. The reason is trimmed, and its "<by>" comes out as
  // plain characters, so it is not read as markup.
  EXPECT_EQ(doc_text(notes[0]), "Page not saved: refused <by> server. Only the link is kept.|" + url + "|");
  EXPECT_EQ(doc_text(notes[1]), "Page not saved: the page came back empty. Only the link is kept.|" + url + "|");
  EXPECT_EQ(doc_text(notes[2]), "Page not saved: the page has no text. Only the link is kept.|" + url + "|");
  // The page gave no content, so its title does not replace the automatic one.
  for (const Json& note : notes) EXPECT_EQ(note["title"], "example.test/p");
  // The page files are cleared away although nothing of them went into the notes.
  for (const auto& [id, page] : pages) EXPECT_FALSE(std::filesystem::exists(incoming() / "pages" / (id + ".json")));
}

TEST_F(ShareSaveFlows, ItemCommandsThroughTheRunner) {
  put_item("plain", {{"text", "no link"}});
  put_item("link", {{"text", "https://e.test/"}, {"pageUrl", "https://e.test/"}});
  const std::string plain = testing::read_bytes(incoming() / "plain.json");
  // The order matters: the refused load still stores a start time, which is why the two commands
  // after it report "loading", and the listing has to come before the discard.
  auto answers = run({
                         cmd_line("share_load_page", {{"id", "plain"}}),
                         cmd_line("share_load_page", {{"id", "link"}}),
                         cmd_line("share_page", {{"id", "link"}}),
                         cmd_line("share_pending"),
                         cmd_line("share_discard", {{"id", "link"}}),
                         cmd_line("share_discard", {{"id", "link"}}),
                         cmd_line("share_temp_file", {{"name", "a/b.txt"}, {"text", "shared out"}}),
                     },
                     false);
  ASSERT_EQ(answers.size(), 7u);
  EXPECT_EQ(answers[0], (Json{{"err", "clip has no page URL"}}));
  // A refused load must not touch an item that has no link.
  EXPECT_EQ(testing::read_bytes(incoming() / "plain.json"), plain);
  EXPECT_EQ(answers[1], (Json{{"err", "only Android, iPhone and iPad load the page"}}));
  EXPECT_EQ(answers[2], (Json{{"state", "loading"}, {"url", "https://e.test/"}}));
  EXPECT_EQ(answers[3]["vaultOpen"], false);
  ASSERT_EQ(answers[3]["items"].size(), 2u);
  // "link" comes before "plain" by path, although it was written second.
  EXPECT_EQ(answers[3]["items"][0]["id"], "link");
  EXPECT_EQ(answers[3]["items"][0]["page"]["state"], "loading");
  // A successful discard answers with null; the repeated one finds no item and reports the failed
  // reading.
  EXPECT_EQ(answers[4], nullptr);
  EXPECT_TRUE(answers[5]["err"].get<std::string>().starts_with("reading ")) << answers[5];
  const std::string path = answers[6];
  // The file goes under the cache folder and not under the data folder. The slash in the given
  // name became "_", so it adds no folder level.
  EXPECT_TRUE(path.starts_with((home / "cache" / "biz.orvik.archive" / "share").string() + "/")) << path;
  EXPECT_TRUE(path.ends_with("/a_b.txt")) << path;
  EXPECT_EQ(testing::read_bytes(path), "shared out");
}

}  // namespace
}  // namespace orvik
