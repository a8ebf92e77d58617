// Twin notebooks and tags: which records are twins and which survives, how recorded notebook
// merges are followed, and a vault on which they are carried out: notes moved, the clipper's
// settings following, records removed, locked notebooks and unreadable notes left alone.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "clipper/clipper_state.hpp"
#include "index/meta_mirror.hpp"
#include "index/reindex.hpp"
#include "merge/twins.hpp"
#include "support/temp_dir.hpp"
#include "support/vault_session.hpp"
#include "util/base64.hpp"
#include "util/diag.hpp"
#include "vault/meta_records.hpp"

namespace orvik {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;
using testing::write_bytes;

// Reduces groups to ids and keeps the order of groups and members, since the comparison checks
// both.
std::vector<std::vector<std::string>> group_ids(const std::vector<std::vector<TwinRow>>& groups) {
  std::vector<std::vector<std::string>> out;
  for (const auto& g : groups) {
    out.emplace_back();
    for (const auto& m : g) out.back().push_back(m.id);
  }
  return out;
}

TEST(Twins, GroupsByTrimmedLowerCaseNameWithinOneScope) {
  using Groups = std::vector<std::vector<std::string>>;
  // The third field of a row is its scope: the stack of a notebook or the parent of a tag.
  const auto none = std::nullopt;
  struct Case {
    const char* name;
    RecordKind kind;
    std::vector<TwinRow> rows;
    Groups groups;
  };
  // The last case shows the order. Rows without a parent come first, sorted by name key: a gives
  // t-2, t-4, b gives t-5, t-3, and work gives t-6, t-7. The group under p-1 follows with t-9,
  // t-1. Members keep the order of their rows, so t-5 stands before t-3 although its id is larger.
  // A name made only of blanks, the no-break space included, trims to nothing and forms no group.
  const std::vector<Case> cases = {
      {"blanks and case in one stack", RecordKind::Notebooks,
       {{"nb-1", "Travel", "Trips"}, {"nb-2", " travel ", "Trips"}}, {{"nb-1", "nb-2"}}},
      {"no stack is not a stack", RecordKind::Notebooks, {{"nb-1", "Travel", none}, {"nb-2", "Travel", "Trips"}}, {}},
      {"an empty stack is not a missing one", RecordKind::Notebooks,
       {{"nb-1", "Travel", ""}, {"nb-2", "Travel", none}}, {}},
      {"clip notebook names", RecordKind::Notebooks, {{"nb-1", "Клипы", none}, {"nb-2", "Clipped", none}},
       {{"nb-1", "nb-2"}}},
      {"clip names are plain names for tags", RecordKind::Tags, {{"t-1", "Клипы", none}, {"t-2", "Clipped", none}}, {}},
      {"blank names are never twins", RecordKind::Tags, {{"t-1", "", none}, {"t-2", " \u00a0", none}}, {}},
      {"full lower case", RecordKind::Tags, {{"t-1", "ÉTÉ", none}, {"t-2", "été", none}}, {{"t-1", "t-2"}}},
      {"groups in key order, members in row order", RecordKind::Tags,
       {{"t-9", "work", "p-1"}, {"t-1", "Work", "p-1"}, {"t-5", "b", none}, {"t-2", "A", none}, {"t-3", "B", none},
        {"t-4", "a", none}, {"t-6", "work", none}, {"t-7", "Work", none}},
       {{"t-2", "t-4"}, {"t-5", "t-3"}, {"t-6", "t-7"}, {"t-9", "t-1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(group_ids(twin_groups(c.kind, c.rows)), c.groups);
  }
}

TEST(Twins, TheRecordMadeUnderAFixedNameSurvivesElseTheSmallestId) {
  // Both clip names must lead to one id, otherwise notebooks made under the two names would have
  // two fixed ids and the rule could not pick one.
  const std::string clip = named_record_id(RecordKind::Notebooks, "Clipped");
  EXPECT_EQ(clip, named_record_id(RecordKind::Notebooks, "Клипы"));
  const std::string work = named_record_id(RecordKind::Tags, "work");
  struct Case {
    RecordKind kind;
    std::vector<TwinRow> group;
    std::string survivor;
  };
  // In the second case no row has the id fixed for its name, so the smallest id as text wins:
  // bbb-1 before ccc-1 and zzz-1. In the last case the id belongs to notebooks while the group
  // holds tags, so again the smaller text decides, and min works it out because the fixed id is
  // not written here.
  const std::vector<Case> cases = {
      {RecordKind::Notebooks, {{"aaa-1", "Clipped", {}}, {clip, "Клипы", {}}}, clip},
      {RecordKind::Notebooks, {{"zzz-1", "Travel", {}}, {"bbb-1", "travel", {}}, {"ccc-1", "Travel", {}}}, "bbb-1"},
      {RecordKind::Tags, {{"aaa-1", "Work", {}}, {work, "work", {}}}, work},
      // The fixed id of another kind does not count.
      {RecordKind::Tags, {{"zzz-1", "Clipped", {}}, {clip, "Clipped", {}}}, std::min(clip, std::string("zzz-1"))},
  };
  for (const auto& c : cases) EXPECT_EQ(twin_survivor(c.kind, c.group).id, c.survivor);
}

TEST(Twins, RedirectsAreFollowedAtMostEightSteps) {
  std::map<std::string, std::string> chain;
  // Twelve links, n-0 to n-12, longer than the limit, so the walk has to stop before the end.
  for (int i = 0; i < 12; ++i) chain["n-" + std::to_string(i)] = "n-" + std::to_string(i + 1);
  struct Case {
    std::map<std::string, std::string> redirects;
    std::string into;
    std::string target;
  };
  // The field into is the first target, already read from the map, and the steps count from there.
  // On the chain, eight steps from n-1 end at n-9. In the two-step cycle eight is even, so the
  // walk is back at bbb. In the three-step cycle eight leaves a remainder of two: bbb, ccc, aaa.
  const std::vector<Case> cases = {
      {{{"aaa", "bbb"}, {"bbb", "ccc"}}, "bbb", "ccc"},
      {{{"aaa", "bbb"}}, "bbb", "bbb"},
      {{{"aaa", "aaa"}}, "aaa", "aaa"},
      {{{"aaa", "bbb"}, {"bbb", "bbb"}}, "bbb", "bbb"},
      {{{"aaa", "bbb"}, {"bbb", "aaa"}}, "bbb", "bbb"},  // eight steps around the cycle
      {{{"aaa", "bbb"}, {"bbb", "ccc"}, {"ccc", "aaa"}}, "bbb", "aaa"},
      {chain, "n-1", "n-9"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_merge_target(c.redirects, c.into), c.target) << c.into;
}

// Each test writes records and notes first, then calls index(), then runs merge_twins and compares
// the files, the index and the collected diagnostic lines.
class TwinsVault : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sink holds a pointer to this fixture and collects every line, so a test can compare the
    // whole output and not just look for one message.
    set_diag_sink([this](std::string_view line, bool) { lines.emplace_back(line); });
  }
  // Must run before the members are destroyed: lines goes first and fx last, so a line reported
  // while fx closes would otherwise land in a dead vector.
  void TearDown() override { set_diag_sink(nullptr); }

  const fs::path& vault() const { return fx.vault(); }
  // The clipper's settings lie in the folder that holds the index file, which is how the tests
  // find it.
  fs::path data_dir() const { return fx.session->index_path.parent_path(); }

  // A missing stack is written as null, not left out. The extra members are laid over the record
  // last, which is how the lock tests add their data.
  void notebook(const std::string& id, const std::string& name, std::optional<std::string> stack = {},
                Json extra = Json::object()) {
    Json record{{"id", id}, {"name", name}, {"stack", stack ? Json(*stack) : Json(nullptr)}};
    record.update(extra);
    fx.write_record("notebooks", id, record);
  }
  void note(const std::string& id, const std::string& notebook, Json tags = Json::array()) {
    fx.write_note(id, Json{{"id", id}, {"title", id}, {"notebook", notebook}, {"tags", tags}});
    // Remembered for index(), which hands over exactly these ids. A note made after that call is
    // not in the index.
    note_ids.push_back(id);
  }
  // The index as the opening of the vault leaves it: records mirrored, notes indexed.
  void index() {
    // Records go before notes. With no notes the second step is skipped, as there would be no ids
    // to index.
    ASSERT_TRUE(request_meta_mirror(*fx.session));
    if (!note_ids.empty()) {
      ASSERT_TRUE(reindex_session_notes(*fx.session, note_ids));
    }
  }
  // Reads the note's file and not the index, so it proves the move on disk.
  std::string notebook_of(const std::string& id) {
    return read_json_file(vault() / "notes" / id.substr(0, 2) / id / "note.json").value()["notebook"];
  }
  bool has_record(const char* folder, const std::string& id) {
    return fs::exists(vault() / folder / (id + ".json"));
  }
  // Replaces the whole map but keeps the other members of vault.json, which the vault still needs.
  void set_merged(const Json& merged) {
    Json vj = read_json_file(vault() / "vault.json").value();
    vj["mergedNotebooks"] = merged;
    write_bytes(vault() / "vault.json", vj.dump());
  }
  // Without a map this gives null, which compares unequal to any expected object.
  Json merged_notebooks() { return read_json_file(vault() / "vault.json").value().value("mergedNotebooks", Json()); }
  std::vector<std::string> index_names(const char* table) {
    std::vector<std::string> out;
    // A table name cannot be bound as a parameter, so it is joined into the text; the callers pass
    // fixed names. A failed step ends the loop like the last row does.
    auto stmt = fx.db().prepare(std::string("SELECT name FROM ") + table + " ORDER BY name");
    EXPECT_TRUE(stmt);
    while (stmt && stmt->step().value_or(false)) out.push_back(stmt->column_text(0).value_or(""));
    return out;
  }

  testing::VaultFixture fx;
  std::vector<std::string> note_ids;
  std::vector<std::string> lines;
};

TEST_F(TwinsVault, TwinNotebooksMergeIntoTheNamedOneWithTheirNotesAndClipperSettings) {
  // The id is fixed by kind and name, so this notebook counts as made under the name "Travel".
  const std::string named = named_record_id(RecordKind::Notebooks, "Travel");
  const std::string other = "0a1b2c3d-0000-4000-8000-000000000001";  // smaller than most, but not named
  notebook(named, "Travel", "Trips");
  notebook(other, " travel ", "Trips");
  notebook("nb-plain", "Travel");  // no stack: not a twin
  // Two notes start in the twin and one in the survivor: the log must say 2, while the index must
  // count 3 at the end.
  note("note-1", other);
  note("note-2", other);
  note("note-3", named);
  index();
  // The clipper names the merged notebook twice; its other settings stay.
  const std::string clipper = R"({"notebook": ")" + other + R"(", "recent": [")" + other + R"(", "nb-plain"], "token": "s"})";
  // The blanks after the colons and commas are deliberate: they would vanish if the file were
  // parsed and dumped again. The loose 0644 mode lets the later check show that the rewrite sets
  // 0600.
  write_bytes(data_dir() / "clipper.json", clipper);
  ::chmod((data_dir() / "clipper.json").c_str(), 0644);

  merge_twins(*fx.session);

  EXPECT_EQ(merged_notebooks(), (Json{{other, named}}));
  EXPECT_EQ(notebook_of("note-1"), named);
  EXPECT_EQ(notebook_of("note-2"), named);
  EXPECT_EQ(notebook_of("note-3"), named);
  EXPECT_FALSE(has_record("notebooks", other));
  EXPECT_TRUE(has_record("notebooks", "nb-plain"));
  // The blanks are still there, so the id was replaced in both places without reformatting the
  // rest.
  EXPECT_EQ(read_bytes(data_dir() / "clipper.json"),
            R"({"notebook": ")" + named + R"(", "recent": [")" + named + R"(", "nb-plain"], "token": "s"})");
  struct stat st {};
  ASSERT_EQ(::stat((data_dir() / "clipper.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // note-3 was in the survivor from the start and is not counted as moved.
  EXPECT_EQ(lines, std::vector<std::string>{"[twins] notebook " + other + " merged into " + named + ": 2 notes"});
  // The index follows the files: one Travel per stack, the moved notes in the survivor.
  EXPECT_EQ(index_names("notebooks"), (std::vector<std::string>{"Travel", "Travel"}));
  // Asks the index itself, since the files could be right while the index still lists the notes
  // under the old notebook.
  auto count = fx.db().query_int64("SELECT count(*) FROM notes WHERE notebook = '" + named + "'");
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 3);

  // A second pass finds nothing left to do and writes nothing.
  lines.clear();
  // The map still redirects the merged id after the first pass. With the record gone and no notes
  // left in it, that entry alone must not cause another write or log line.
  const std::string vault_json = read_bytes(vault() / "vault.json");
  merge_twins(*fx.session);
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(read_bytes(vault() / "vault.json"), vault_json);
}

TEST_F(TwinsVault, RedirectingTheClipperSettingsLosesNoKeyTheClipperWritesMeanwhile) {
  // The tidy pass runs while the clipper may write its settings (a new token, the capture's
  // choices): each rewrite of the whole file must start from what the other wrote.
  const std::string named = named_record_id(RecordKind::Notebooks, "Travel");
  const std::string other = "0a1b2c3d-0000-4000-8000-000000000001";
  notebook(named, "Travel", "Trips");
  notebook(other, " travel ", "Trips");
  note("note-1", other);
  index();
  // Enough separate writes that passes and writes overlap many times; a single write could slip
  // between two passes and show nothing.
  constexpr int kKeys = 150;
  std::atomic<bool> writing{true};
  // Every key names the merged notebook, so every pass below has something to redirect.
  std::thread writer([&] {
    // Every write uses a new key, k0 to k149, so a rewrite that started from an old copy of the
    // file would leave a gap that the count reveals.
    for (int k = 0; k < kKeys; ++k) EXPECT_TRUE(write_clipper_setting(data_dir(), "k" + std::to_string(k), other));
    // Cleared only after the last write, so passes keep running beside the writer until its final
    // key.
    writing = false;
  });
  while (writing) merge_twins(*fx.session);
  // The file is read after the join, when neither side can still be writing.
  writer.join();
  const Json settings = read_clipper_settings(data_dir());
  // Counts keys and leaves the values alone: a key written after the last pass may still name the
  // merged notebook.
  EXPECT_EQ(settings.size(), static_cast<size_t>(kKeys)) << settings.dump();
}

TEST_F(TwinsVault, ClipNotebookNamesInTwoLanguagesKeepTheNamedRecord) {
  const std::string named = named_record_id(RecordKind::Notebooks, "Клипы");
  // An id of leading zeros would win practically any comparison by size, so the survivor can only
  // come from the fixed-id rule.
  notebook("00000000-aaaa-4000-8000-000000000000", "Clipped");
  notebook(named, "Клипы");
  index();
  merge_twins(*fx.session);
  EXPECT_EQ(merged_notebooks(), (Json{{"00000000-aaaa-4000-8000-000000000000", named}}));
  EXPECT_TRUE(has_record("notebooks", named));
  EXPECT_FALSE(has_record("notebooks", "00000000-aaaa-4000-8000-000000000000"));
}

TEST_F(TwinsVault, GroupsWithALockedNotebookAreLeftAlone) {
  // Lock data as a record carries it: a public value of 32 bytes in base64.
  const Json lock{{"public", base64_encode(std::string(32, 'L'))}};
  // One group per way a notebook can hold lock data, and one open group beside them.
  notebook("nb-diary-1", "Diary", {}, Json{{"lock", lock}});
  notebook("nb-diary-2", "diary");
  notebook("nb-plans-1", "Plans");
  // A lock that was retired still counts, because the record goes on carrying its data.
  notebook("nb-plans-2", "plans", {}, Json{{"lockRetired", {lock}}});
  // Neither Codes record shows a lock in itself; it stands only in vault.json, so checking the
  // notebook records alone would miss it.
  notebook("nb-codes-1", "Codes");
  notebook("nb-codes-2", "Codes");
  notebook("nb-open-1", "Open");
  notebook("nb-open-2", "open");
  Json vj = read_json_file(vault() / "vault.json").value();
  vj["notebookLocks"] = Json{{"nb-codes-2", {{"lock", lock}, {"lockRetired", Json::array()}}}};
  write_bytes(vault() / "vault.json", vj.dump());
  // The note lies in the unlocked half of a group with a locked one. It must stay, since a single
  // locked member holds back the whole group.
  note("note-1", "nb-diary-2");
  index();

  merge_twins(*fx.session);

  // The map holds the open pair and nothing else, so no redirect is recorded for the three groups
  // left alone. A recorded one would be carried out by a later pass.
  EXPECT_EQ(merged_notebooks(), (Json{{"nb-open-2", "nb-open-1"}}));
  for (const char* id : {"nb-diary-1", "nb-diary-2", "nb-plans-1", "nb-plans-2", "nb-codes-1", "nb-codes-2"})
    EXPECT_TRUE(has_record("notebooks", id)) << id;
  EXPECT_FALSE(has_record("notebooks", "nb-open-2"));
  EXPECT_EQ(notebook_of("note-1"), "nb-diary-2");
}

TEST_F(TwinsVault, RecordedRedirectsAreFollowedAndCyclesRemoveNothing) {
  // Merges recorded by other devices: a chain, a two-step cycle, a three-step cycle, a target
  // that is gone, and a redirect to itself.
  for (const char* id : {"nb-aaa", "nb-bbb", "nb-ccc", "nb-ppp", "nb-qqq", "nb-xxx", "nb-yyy", "nb-zzz", "nb-lost",
                         "nb-self"})
    notebook(id, id);
  // Names equal ids here, so no two notebooks are twins and every merge below comes from the
  // recorded map.
  note("note-a", "nb-aaa");
  note("note-b", "nb-bbb");
  note("note-p", "nb-ppp");
  note("note-q", "nb-qqq");
  note("note-x", "nb-xxx");
  note("note-l", "nb-lost");
  note("note-s", "nb-self");
  index();
  // Replaces the map after indexing. The entry for nb-odd has a number for a target and must be
  // passed over without stopping the rest.
  set_merged(Json{{"nb-aaa", "nb-bbb"}, {"nb-bbb", "nb-ccc"},
                  {"nb-ppp", "nb-qqq"}, {"nb-qqq", "nb-ppp"},
                  {"nb-xxx", "nb-yyy"}, {"nb-yyy", "nb-zzz"}, {"nb-zzz", "nb-xxx"},
                  {"nb-lost", "nb-gone"}, {"nb-self", "nb-self"}, {"nb-odd", 7}});

  merge_twins(*fx.session);

  // nb-aaa points to nb-bbb, which points to nb-ccc, so note-a goes straight to nb-ccc. For nb-xxx
  // the walk starts at nb-yyy, and eight steps on a cycle of three amount to two: nb-zzz, then
  // nb-xxx itself.
  const std::map<std::string, std::string> moved_to = {
      {"note-a", "nb-ccc"}, {"note-b", "nb-ccc"},
      // Eight steps around the two-step cycle: ppp goes into qqq, after which qqq has no target.
      {"note-p", "nb-qqq"}, {"note-q", "nb-qqq"},
      // Eight steps around the three-step cycle end where they began: nothing moves.
      {"note-x", "nb-xxx"}, {"note-l", "nb-lost"}, {"note-s", "nb-self"}};
  for (const auto& [id, nb] : moved_to) EXPECT_EQ(notebook_of(id), nb) << id;
  for (const char* gone : {"nb-aaa", "nb-bbb", "nb-ppp"}) EXPECT_FALSE(has_record("notebooks", gone)) << gone;
  // nb-lost stays because its target has no record: moving its note would leave it in a notebook
  // that does not exist.
  for (const char* kept : {"nb-ccc", "nb-qqq", "nb-xxx", "nb-yyy", "nb-zzz", "nb-lost", "nb-self"})
    EXPECT_TRUE(has_record("notebooks", kept)) << kept;
  // The lines come in the order of the ids. nb-bbb reports one note, not two, because note-a never
  // passed through it.
  EXPECT_EQ(lines, (std::vector<std::string>{"[twins] notebook nb-aaa merged into nb-ccc: 1 notes",
                                             "[twins] notebook nb-bbb merged into nb-ccc: 1 notes",
                                             "[twins] notebook nb-ppp merged into nb-qqq: 1 notes"}));
}

TEST_F(TwinsVault, ANoteThatCannotBeMovedKeepsTheMergedRecordUntilALaterPass) {
  notebook("nb-aaa", "Work");
  notebook("nb-bbb", "work");
  note("note-1", "nb-bbb");
  note("note-2", "nb-bbb");
  index();
  // Broken only after indexing, so the index still places note-2 in nb-bbb while its file can no
  // longer be read.
  const fs::path broken = vault() / "notes" / "no" / "note-2" / "note.json";
  write_bytes(broken, "{not json");

  merge_twins(*fx.session);

  // The redirect is recorded although the merge is unfinished, which lets a later pass go on from
  // it.
  EXPECT_EQ(merged_notebooks(), (Json{{"nb-bbb", "nb-aaa"}}));
  EXPECT_EQ(notebook_of("note-1"), "nb-aaa");
  // Removing the record now would orphan note-2, which still names this notebook in its file.
  EXPECT_TRUE(has_record("notebooks", "nb-bbb"));
  // The failure is the only line: a merge that left a note behind must not be reported as done.
  ASSERT_EQ(lines.size(), 1u);
  // Only the start is compared, since the parser's own message follows.
  EXPECT_TRUE(lines[0].starts_with("[twins] note-2: parsing " + broken.string() + ": ")) << lines[0];

  // Once the note reads again, the next pass finishes the merge.
  lines.clear();
  write_bytes(broken, Json{{"id", "note-2"}, {"title", "n"}, {"notebook", "nb-bbb"}}.dump());
  merge_twins(*fx.session);
  EXPECT_EQ(notebook_of("note-2"), "nb-aaa");
  EXPECT_FALSE(has_record("notebooks", "nb-bbb"));
  // One note, because note-1 was moved by the first pass and is not counted again.
  EXPECT_EQ(lines, std::vector<std::string>{"[twins] notebook nb-bbb merged into nb-aaa: 1 notes"});
}

TEST_F(TwinsVault, TwinTagsUnderOneParentBecomeOneTag) {
  fx.write_record("tags", "tag-bbb", Json{{"id", "tag-bbb"}, {"name", "Work"}, {"parent", nullptr}});
  // The smaller id is written second, so tag-aaa survives by its id and not by coming first.
  fx.write_record("tags", "tag-aaa", Json{{"id", "tag-aaa"}, {"name", "work"}, {"parent", nullptr}});
  fx.write_record("tags", "tag-ppp", Json{{"id", "tag-ppp"}, {"name", "Home"}, {"parent", nullptr}});
  fx.write_record("tags", "tag-ccc", Json{{"id", "tag-ccc"}, {"name", "work"}, {"parent", "tag-ppp"}});
  // No record exists for nb-none: replacing tags in a note does not depend on its notebook.
  note("note-1", "nb-none", Json::array({"tag-bbb"}));
  // Carries both twins, so replacing tag-bbb by tag-aaa must not leave tag-aaa in the list twice.
  note("note-2", "nb-none", Json::array({"tag-aaa", "tag-bbb"}));
  index();

  merge_twins(*fx.session);

  EXPECT_FALSE(has_record("tags", "tag-bbb"));
  EXPECT_TRUE(has_record("tags", "tag-aaa"));
  EXPECT_TRUE(has_record("tags", "tag-ccc"));  // another parent: not a twin
  for (const char* id : {"note-1", "note-2"})
    EXPECT_EQ(read_json_file(vault() / "notes" / "no" / id / "note.json").value()["tags"], Json::array({"tag-aaa"}));
  EXPECT_EQ(lines, std::vector<std::string>{"[twins] tags merged into tag-aaa"});
  // Two tags named work remain, tag-aaa at the top and tag-ccc under Home. Home sorts first
  // because capitals come before small letters in this order.
  EXPECT_EQ(index_names("tags"), (std::vector<std::string>{"Home", "work", "work"}));
}

}  // namespace
}  // namespace orvik
