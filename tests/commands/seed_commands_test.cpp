// The sample-content commands through orvik-cmd, as the setup screen and the start of the page
// call them: seeding a vault made in this run, asking its language, relocalising it.
#include <gtest/gtest.h>

#include <set>

#include "seed/seed_fixture.hpp"
#include "support/cmd_runner.hpp"
#include "support/temp_dir.hpp"
#include "util/digest.hpp"
#include "util/json.hpp"
#include "vault/paths.hpp"

namespace orvik {
namespace {

using testing::cmd_line;
using testing::file_snapshot;
using testing::run_cmd_script;
using testing::seed_json;
using testing::TempDir;

// The exact shape of a successful answer, for comparing whole lines: a line with any further key
// would not be equal.
Json seed_commands_ok(Json value) { return Json{{"ok", std::move(value)}}; }

// Reads the note from disk at each call, so it shows what the finished runner process really
// wrote. The id must be one that `note_dir` resolves; `value()` throws when the file does not
// read, which fails the test.
Json note_at(const Path& vault, const std::string& id) { return read_json_file(*note_dir(vault, id) / "note.json").value(); }

// Keeps the order of the answer, so comparing with a list also checks how `tags_list` sorts.
std::vector<std::string> tag_names(const Json& answer) {
  std::vector<std::string> names;
  for (const Json& tag : answer["ok"]) names.push_back(tag["name"]);
  return names;
}

// Two runner processes are needed: a vault made by the first is an existing one for the second,
// and seeding must tell the two apart. The files are read between the runs, when no process is
// writing.
TEST(SeedCommands, SeedAskRelocaliseAndLeaveAnEarlierVaultAlone) {
  TempDir home;
  const Path vault = home / "Archive";
  const Path earlier = home / "Earlier";

  // First run: an unseeded vault made, then the vault that is seeded and switched to Russian.
  auto first = run_cmd_script(home, {
                                        cmd_line("vault_open", {{"path", earlier.string()}}),
                                        cmd_line("vault_open", {{"path", vault.string()}}),
                                        cmd_line("vault_seed_start", {{"text", seed_json("en")}}),
                                        cmd_line("vault_seed_start", {{"text", seed_json("en")}}),
                                        cmd_line("vault_seed_lang"),
                                        cmd_line("tags_list"),
                                        cmd_line("vault_seed_relocalize", {{"text", seed_json("ru")}}),
                                        cmd_line("tags_list"),
                                        cmd_line("notebooks_list"),
                                        cmd_line("vault_seed_lang"),
                                        cmd_line("vault_seed_start", {{"text", seed_json("en").dump()}}),
                                    });
  // Answers 0 and 1 belong to the two opens, so the answers of interest begin at 2.
  ASSERT_EQ(first.exit_code, 0) << first.err;
  ASSERT_EQ(first.lines.size(), 11u) << first.err;
  EXPECT_EQ(first.lines[2], seed_commands_ok(true));
  // Seeding the same vault again is answered with false, not with an error, and the content is not
  // doubled, as the three tags below show.
  EXPECT_EQ(first.lines[3], seed_commands_ok(false));
  EXPECT_EQ(first.lines[4], seed_commands_ok("en"));
  EXPECT_EQ(tag_names(first.lines[5]), (std::vector<std::string>{"guide", "pictures", "start"}));
  EXPECT_EQ(first.lines[6], seed_commands_ok(true));
  // The tags are renamed in place: still three, and now in the order of their Russian names.
  EXPECT_EQ(tag_names(first.lines[7]), (std::vector<std::string>{"картинки", "начало", "путеводитель"}));
  ASSERT_EQ(first.lines[8]["ok"].size(), 1u);
  EXPECT_EQ(first.lines[8]["ok"][0]["name"], "Начните здесь");
  EXPECT_EQ(first.lines[9], seed_commands_ok("ru"));
  // A text holding JSON is not the object the command reads.
  const std::string refusal = first.lines[10].value("err", "");
  EXPECT_TRUE(refusal.starts_with("invalid args `text` for command `vault_seed_start`: invalid type: string ")) << refusal;
  EXPECT_TRUE(refusal.ends_with(", expected struct SeedText")) << refusal;

  // The marker in vault.json records which notes were seeded. Its stamps are compared with the
  // notes after the switch to Russian, so relocalising has to update the marker and the notes
  // together.
  const Json mark = read_json_file(vault / "vault.json").value()["seeded"];
  EXPECT_EQ(mark["complete"], true);
  EXPECT_EQ(mark["notebook"], "orvik-start-notebook");
  for (const char* id : {"orvik-start-note", "orvik-start-guide", "orvik-start-sea"}) {
    EXPECT_TRUE(mark["notes"][id].is_number_integer()) << id;
    EXPECT_EQ(mark["notes"][id], note_at(vault, id)["updated"]);
  }
  const Json sea = note_at(vault, "orvik-start-sea");
  EXPECT_EQ(sea["title"], "Море");
  EXPECT_EQ(note_at(vault, "orvik-start-note")["title"], "Первые шаги");
  // The first note must be newer than the guide, so that it stands ahead of it when notes are
  // listed by last change.
  EXPECT_GT(note_at(vault, "orvik-start-note")["updated"], note_at(vault, "orvik-start-guide")["updated"]);
  ASSERT_EQ(sea["resources"].size(), 1u);
  // The picture is the same in each language, so its hash must survive relocalising, and the image
  // block, second in the text, must still point to it.
  EXPECT_EQ(sea["resources"][0]["sha256"], sha256_hex(testing::sea_picture()));
  EXPECT_EQ(sea["doc"]["content"][1]["attrs"]["blob"], sea["resources"][0]["sha256"]);

  // Second run: the first note edited, then Romanian; the earlier vault is not seeded.
  Json edited = note_at(vault, "orvik-start-note");
  edited["title"] = "My own first steps";
  // Taken before the second run opens this vault, so the comparison at the end also covers what
  // opening might write.
  const auto earlier_files = file_snapshot(earlier);
  Json english = seed_json("en");
  // Language codes are matched by exact case: "EN" is refused although "en" is accepted.
  english["lang"] = "EN";
  auto second = run_cmd_script(home, {
                                         cmd_line("vault_open", {{"path", vault.string()}}),
                                         cmd_line("note_save", {{"note", edited}}),
                                         cmd_line("vault_seed_relocalize", {{"text", seed_json("ro")}}),
                                         cmd_line("vault_seed_lang"),
                                         cmd_line("vault_seed_relocalize", {{"text", english}}),
                                         cmd_line("vault_open", {{"path", earlier.string()}}),
                                         cmd_line("vault_seed_start", {{"text", seed_json("en")}}),
                                         cmd_line("vault_seed_lang"),
                                     });
  ASSERT_EQ(second.exit_code, 0) << second.err;
  ASSERT_EQ(second.lines.size(), 8u) << second.err;
  // True although the edited note is left alone: the answer speaks for the vault as a whole, and
  // the other notes did change.
  EXPECT_EQ(second.lines[2], seed_commands_ok(true));
  EXPECT_EQ(second.lines[3], seed_commands_ok("ro"));
  EXPECT_EQ(second.lines[4], (Json{{"err", "seed language EN is not supported"}}));
  // The vault from the first run holds no sample content, yet it is refused because it was not
  // made in this run. Its language is null, as it was never seeded.
  EXPECT_EQ(second.lines[6], seed_commands_ok(false));
  EXPECT_EQ(second.lines[7], seed_commands_ok(nullptr));
  // An edit by the user outlives a change of language, while the two untouched notes become
  // Romanian.
  EXPECT_EQ(note_at(vault, "orvik-start-note")["title"], "My own first steps");
  EXPECT_EQ(note_at(vault, "orvik-start-guide")["title"], "Ghid");
  EXPECT_EQ(note_at(vault, "orvik-start-sea")["title"], "Marea");
  EXPECT_EQ(file_snapshot(earlier), earlier_files);
}

// Both requests are identical and run in parallel in one process, so they compete for the same
// unseeded vault. Exactly one may write.
TEST(SeedCommands, OfTwoSeedingsAtOnceOneWrites) {
  TempDir home;
  const Path vault = home / "Archive";
  const std::string seed = cmd_line("vault_seed_start", {{"text", seed_json("en")}});
  auto out = run_cmd_script(home, {cmd_line("vault_open", {{"path", vault.string()}}),
                                   Json{{"parallel", Json::array({Json::parse(seed), Json::parse(seed)})}}.dump()});
  ASSERT_EQ(out.exit_code, 0) << out.err;
  // One answer for the open and one for each of the two parallel commands.
  ASSERT_EQ(out.lines.size(), 3u) << out.err;
  // Either request may win, so the answers are compared without regard to order: one true and one
  // false.
  std::multiset<Json> answers = {out.lines[1], out.lines[2]};
  EXPECT_EQ(answers, (std::multiset<Json>{seed_commands_ok(true), seed_commands_ok(false)}));
  // The losing request must not leave the marker half written.
  EXPECT_EQ(read_json_file(vault / "vault.json").value()["seeded"]["complete"], true);
}

}  // namespace
}  // namespace orvik
