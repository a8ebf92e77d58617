// Seeding a vault created in this run: which vaults qualify, what the mark records, and what a
// failure half way leaves.
#include <gtest/gtest.h>

#include <fstream>

#include "seed/relocalize.hpp"
#include "seed/seed_fixture.hpp"
#include "support/cmd_runner.hpp"
#include "util/clock.hpp"
#include "util/digest.hpp"

namespace orvik {
namespace {

using testing::file_snapshot;
using testing::seed_json;
using testing::seed_text;
using testing::write_bytes;

class SeedStart : public testing::NewVaultTest {};

// A vault qualifies by what it holds and by having been made in this run. Each row changes a new
// vault in one way, so a wrong answer points at that one condition, which the trace names.
TEST_F(SeedStart, OnlyABlankVaultOfThisRunIsSeeded) {
  struct Case {
    const char* what;
    std::function<void(testing::NewVault&)> prepare;
    bool seeded;
  };
  // Hidden files do not count as content, and a folder that is gone does no harm. A visible entry
  // at the root, a bare subfolder in notes or a single tag file is enough for a refusal.
  const Case cases[] = {
      {"a hidden file", [](testing::NewVault& t) { write_bytes(t.vault() / ".DS_Store", "x"); }, true},
      {"a file at the root", [](testing::NewVault& t) { write_bytes(t.vault() / "readme.txt", "x"); }, false},
      {"a folder at the root", [](testing::NewVault& t) { std::filesystem::create_directory(t.vault() / "more"); }, false},
      {"anything in notes", [](testing::NewVault& t) { std::filesystem::create_directory(t.vault() / "notes" / "ab"); }, false},
      {"a tag", [](testing::NewVault& t) { write_bytes(t.vault() / "tags" / "tag-1.json", "{}"); }, false},
      {"a missing searches folder", [](testing::NewVault& t) { std::filesystem::remove(t.vault() / "searches"); }, true},
      {"an extra key in vault.json",
       [](testing::NewVault& t) {
         Json v = t.vault_json();
         v["syncId"] = "abc";
         write_bytes(t.vault() / "vault.json", v.dump());
       },
       false},
      {"a mark already there",
       [](testing::NewVault& t) {
         Json v = t.vault_json();
         // A null value refuses the vault as well: the key being there is what counts, not what it
         // holds.
         v["seeded"] = nullptr;
         write_bytes(t.vault() / "vault.json", v.dump());
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::NewVault fresh;
    c.prepare(fresh);
    // Taken after prepare, so the comparison below sees only what seed_start itself would have
    // written.
    const auto before = file_snapshot(fresh.vault());
    auto seeded = seed_start(fresh.session(), seed_text(seed_json("en")));
    // A vault that does not qualify is no error: the call succeeds and carries false, and then not
    // one file may differ.
    ASSERT_TRUE(seeded) << seeded.error();
    EXPECT_EQ(*seeded, c.seeded);
    if (!c.seeded) {
      EXPECT_EQ(file_snapshot(fresh.vault()), before);
    }
  }

  // The fixture's vault as an earlier run left it: not in this run's list.
  testing::VaultFixture earlier;
  // There is no seeded key here, so the refusal cannot come from a mark left in the file.
  write_bytes(earlier.vault() / "vault.json", R"({"created": 5, "format": "t4vlen-vault", "version": 1})");
  const auto before = file_snapshot(earlier.vault());
  auto seeded = seed_start(*earlier.session, seed_text(seed_json("en")));
  ASSERT_TRUE(seeded) << seeded.error();
  EXPECT_FALSE(*seeded);
  EXPECT_EQ(file_snapshot(earlier.vault()), before);
}

TEST_F(SeedStart, MarkRecordsWhatWasWrittenAndNotesAreSavedLastToFirst) {
  Json text = seed_json("en");
  // A blank name, and two names of one tag on one note; one picture shown twice.
  text["notes"][0]["tags"] = {"start", "  ", "START "};
  text["notes"][2]["doc"]["content"].push_back(text["notes"][2]["doc"]["content"][1]);
  // Lower bound for the mark's time. The check allows equality, because the call can finish within
  // the same millisecond.
  const int64_t before = now_ms();
  auto seeded = seed_start(session(), seed_text(text));
  ASSERT_TRUE(seeded) << seeded.error();
  ASSERT_TRUE(*seeded);

  Json m = mark();
  EXPECT_GE(m["at"].get<int64_t>(), before);
  EXPECT_EQ(m["notebook"], "orvik-start-notebook");
  EXPECT_EQ(m["complete"], true);
  EXPECT_EQ(m["lang"], "en");
  EXPECT_EQ(m["notebookUpdated"], record("notebooks", "orvik-start-notebook")["updated"]);
  EXPECT_EQ(record("notebooks", "orvik-start-notebook")["name"], "Start here");

  const Json first = note_json("orvik-start-note");
  const Json guide = note_json("orvik-start-guide");
  const Json sea = note_json("orvik-start-sea");
  // The mark keeps the updated stamp of each seeded note, and it has to equal the stamp in the
  // note's own file.
  EXPECT_EQ(m["notes"], (Json{{"orvik-start-note", first["updated"]},
                              {"orvik-start-guide", guide["updated"]},
                              {"orvik-start-sea", sea["updated"]}}));
  // The first note carries the newest stamp, which is how the saving order last to first shows.
  // The comparison is strict, so two notes sharing one millisecond would fail it.
  EXPECT_GT(first["updated"].get<int64_t>(), guide["updated"].get<int64_t>());
  EXPECT_GT(guide["updated"].get<int64_t>(), sea["updated"].get<int64_t>());

  // Tags: "start" once in the mark's list, twice on the first note; null for the blank name.
  const std::string start = m["noteTags"]["orvik-start-note"][0];
  // A note's list in noteTags has one place for each name given, so an index here is the position
  // of the name in the seed text.
  const std::string guide_tag = m["noteTags"]["orvik-start-guide"][1];
  const std::string pictures = m["noteTags"]["orvik-start-sea"][0];
  EXPECT_EQ(m["noteTags"]["orvik-start-note"], (Json{start, nullptr, start}));
  EXPECT_EQ(m["noteTags"]["orvik-start-guide"], (Json{start, guide_tag}));
  // Tags stand in the order in which the notes, read from first to last, first use them, although
  // the notes are saved the other way round.
  EXPECT_EQ(m["tags"], (Json{start, guide_tag, pictures}));
  for (const std::string& id : {start, guide_tag, pictures}) EXPECT_EQ(m["tagUpdated"][id], record("tags", id)["updated"]);
  EXPECT_EQ(record("tags", start)["name"], "start");
  // The blank name is dropped from the note itself, while the repeated tag stays in twice.
  EXPECT_EQ(first["tags"], (Json{start, start}));
  EXPECT_EQ(guide["tags"], (Json{start, guide_tag}));

  EXPECT_EQ(first["title"], "First steps");
  EXPECT_EQ(first["notebook"], "orvik-start-notebook");
  EXPECT_EQ(sea["source"]["url"], "https://example.org/sea");
  EXPECT_EQ(first["source"]["url"], nullptr);
  const std::string sha = sha256_hex(testing::sea_picture());
  // This has to stop the test on failure, since indexing a const Json array past its end is
  // undefined. The picture shown twice is stored as one resource, and both nodes point at its
  // digest.
  ASSERT_EQ(sea["resources"].size(), 1u);
  EXPECT_EQ(sea["resources"][0]["sha256"], sha);
  EXPECT_EQ(sea["resources"][0]["name"], "sea.png");
  EXPECT_EQ(sea["doc"]["content"][1]["attrs"]["blob"], sha);
  EXPECT_EQ(sea["doc"]["content"][2]["attrs"]["blob"], sha);

  EXPECT_EQ(seed_lang(vault()).value(), std::optional<std::string>("en"));
  const auto after = file_snapshot(vault());
  auto again = seed_start(session(), seed_text(seed_json("en")));
  ASSERT_TRUE(again) << again.error();
  EXPECT_FALSE(*again);
  EXPECT_EQ(file_snapshot(vault()), after);
}

TEST_F(SeedStart, AFailedSaveLeavesTheIncompleteMarkForGood) {
  // Saves run sea, guide, first note. Failing on the guide therefore leaves one note saved, one
  // refused and one never tried.
  set_seed_save_hook_for_testing([](std::string_view id) -> std::expected<void, std::string> {
    if (id == "orvik-start-guide") return std::unexpected(std::string("disk full"));
    return {};
  });
  auto seeded = seed_start(session(), seed_text(seed_json("en")));
  ASSERT_FALSE(seeded);
  EXPECT_EQ(seeded.error(), "disk full");
  // Cleared before the next seed_start, so the false answer below comes from the mark and not from
  // another failing save.
  set_seed_save_hook_for_testing(nullptr);

  Json m = mark();
  EXPECT_EQ(m["complete"], false);
  EXPECT_TRUE(has_record("notebooks", "orvik-start-notebook"));
  EXPECT_EQ(m["notes"]["orvik-start-sea"], note_json("orvik-start-sea")["updated"]);
  // Indexing a non-const Json adds a missing key as null, so this holds both for a null entry and
  // for none.
  EXPECT_EQ(m["notes"]["orvik-start-guide"], nullptr);
  EXPECT_FALSE(std::filesystem::exists(note_file("orvik-start-guide")));
  EXPECT_FALSE(std::filesystem::exists(note_file("orvik-start-note")));

  // The outer value says the vault could be read, the empty inner one that no language counts
  // while the mark is incomplete, even though the mark does name "en".
  EXPECT_EQ(seed_lang(vault()).value(), std::optional<std::string>());
  auto again = seed_start(session(), seed_text(seed_json("en")));
  ASSERT_TRUE(again) << again.error();
  EXPECT_FALSE(*again);
  auto relocalized = seed_relocalize(session(), seed_text(seed_json("ru")));
  ASSERT_TRUE(relocalized) << relocalized.error();
  EXPECT_FALSE(*relocalized);
  EXPECT_EQ(mark()["lang"], "en");
}

TEST_F(SeedStart, BadPicturesAndTextsFailBeforeAnythingIsWritten) {
  const auto before = file_snapshot(vault());
  Json bad_picture = seed_json("en");
  // The base64 decoder takes no line breaks: "Zm9v" fills offsets 0 to 3, so the carriage return,
  // 0x0D, is reported at offset 4. The "sea/0" in the message is the note and the index of its
  // picture.
  bad_picture["notes"][2]["images"][0]["data"] = "Zm9v\r\n";
  Json bad_text = seed_json("en");
  bad_text["notes"][2]["sourceUrl"] = "http://example.org";
  for (const auto& [value, error] : {std::pair{bad_picture, std::string("seed image sea/0: invalid byte 0x0D at offset 4")},
                                     std::pair{bad_text, std::string("seed source must be https")}}) {
    auto seeded = seed_start(session(), seed_text(value));
    ASSERT_FALSE(seeded);
    EXPECT_EQ(seeded.error(), error);
  }
  // One snapshot covers both inputs: neither may leave a mark, a notebook or a note behind.
  EXPECT_EQ(file_snapshot(vault()), before);
}

}  // namespace
}  // namespace orvik
