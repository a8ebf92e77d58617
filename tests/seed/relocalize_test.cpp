// Relocalising the sample content: untouched items follow the new language, touched ones stay.
#include <gtest/gtest.h>

#include <mutex>

#include "notes/note_save.hpp"
#include "seed/relocalize.hpp"
#include "seed/seed_fixture.hpp"
#include "support/cmd_runner.hpp"
#include "util/diag.hpp"
#include "vault/meta_records.hpp"
#include "vault/tags.hpp"

namespace orvik {
namespace {

using testing::file_snapshot;
using testing::NewVault;
using testing::seed_json;
using testing::seed_text;
using testing::write_bytes;

// Seeds a vault with the English samples, switches the language and checks what was rewritten and
// what stayed. The `seeded` mark in vault.json ties it together: it keeps the `updated` value of
// the notes, tags and notebook as last written by seeding or a switch, and an item that no longer
// matches counts as touched. Most of the rules sit in one table, where each case gets a fresh
// vault, changes one thing, switches to Russian and checks the outcome. The remaining tests cover
// repeated switches, refusals, a vault touched throughout and an edit that lands during the
// switch.
const char* const kFirst = "orvik-start-note";
const char* const kGuide = "orvik-start-guide";
const char* const kSea = "orvik-start-sea";

// The English sample tags as seeding recorded them.
struct EnglishTags {
  std::string start, guide, pictures;
};

// Call this before any switch, because a switch replaces the tag ids in the mark. The guide note
// carries start and guide in that order, hence index 1; the other two notes have one tag.
EnglishTags english_tags(NewVault& v) {
  Json m = v.mark();
  return {m["noteTags"][kFirst][0], m["noteTags"][kGuide][1], m["noteTags"][kSea][0]};
}

// True means that some item was rewritten. False is a success too: the language was already set,
// or nothing was left to translate.
std::expected<bool, std::string> relocalize(NewVault& v, const std::string& lang) {
  return seed_relocalize(v.session(), seed_text(seed_json(lang)));
}

// Goes through save_note, so `updated` moves away from the mark and the note counts as touched. A
// failed assertion here ends this helper, not the test that called it.
void edit_note(NewVault& v, const std::string& id, const std::string& key, Json value) {
  Json note = v.note_json(id);
  note[key] = std::move(value);
  auto saved = save_note(v.session(), note);
  ASSERT_TRUE(saved) << saved.error();
}

std::string tag_name(NewVault& v, const std::string& id) { return v.record("tags", id)["name"]; }

class SeedRelocalize : public testing::NewVaultTest {};

TEST_F(SeedRelocalize, UntouchedSamplesFollowEachSwitchOfLanguage) {
  seed("en");
  const EnglishTags en = english_tags(*this);
  // One switch would not be enough: the second and third work only if the switch before them
  // brought the mark up to date. With stale times in it, the samples just rewritten would look
  // touched and stay in the old language.
  for (const char* lang : {"ru", "en", "ru"}) {
    SCOPED_TRACE(lang);
    auto changed = relocalize(*this, lang);
    ASSERT_TRUE(changed) << changed.error();
    EXPECT_TRUE(*changed);
    EXPECT_EQ(seed_lang(vault()).value(), std::optional<std::string>(lang));
    const Json expected = seed_json(lang);
    // Taken from the mark after the switch, since the tag ids may differ from the English ones.
    const std::string first_tag = mark()["noteTags"][kFirst][0];
    EXPECT_EQ(note_json(kFirst)["title"], expected["notes"][0]["title"]);
    EXPECT_EQ(note_json(kGuide)["title"], expected["notes"][1]["title"]);
    EXPECT_EQ(note_json(kSea)["title"], expected["notes"][2]["title"]);
    EXPECT_EQ(note_json(kFirst)["tags"], Json::array({first_tag}));
    EXPECT_EQ(tag_name(*this, first_tag), expected["notes"][0]["tags"][0]);
    EXPECT_EQ(record("notebooks", "orvik-start-notebook")["name"], expected["notebook"]);
    EXPECT_EQ(record("notebooks", "orvik-start-notebook")["updated"], mark()["notebookUpdated"]);
    // The sea note's picture is stored again and shown by name.
    EXPECT_EQ(note_json(kSea)["doc"]["content"][1]["attrs"]["blob"], note_json(kSea)["resources"][0]["sha256"]);
    // Only the tags of this language are left, and the mark lists exactly those.
    EXPECT_EQ(read_meta_records(vault(), RecordKind::Tags).size(), 3u);
    // The samples use four tag names, but first and guide share one, which makes three records.
    EXPECT_EQ(mark()["tags"].size(), 3u);
    for (const Json& id : mark()["tags"]) EXPECT_EQ(mark()["tagUpdated"][id.get<std::string>()], record("tags", id)["updated"]);
    for (const char* id : {kFirst, kGuide, kSea}) EXPECT_EQ(mark()["notes"][id], note_json(id)["updated"]);
  }
  EXPECT_FALSE(has_record("tags", en.start));
}

TEST_F(SeedRelocalize, RefusedLanguagesAndTheSameLanguageWriteNothing) {
  seed("en");
  // Taken after seeding, so the comparison at the end also covers the mark in vault.json.
  const auto before = file_snapshot(vault());
  for (const char* lang : {"EN", "de", ""}) {
    Json text = seed_json("en");
    // The rest of the text stays valid, so the refusal can come from the language code alone. "EN"
    // shows that case matters, and the empty code leaves two spaces in the message.
    text["lang"] = lang;
    auto changed = seed_relocalize(session(), seed_text(text));
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error(), std::string("seed language ") + lang + " is not supported");
  }
  auto same = relocalize(*this, "en");
  ASSERT_TRUE(same) << same.error();
  EXPECT_FALSE(*same);
  EXPECT_EQ(file_snapshot(vault()), before);
}

TEST_F(SeedRelocalize, WhenEverythingWasTouchedTheLanguageIsStillRecorded) {
  seed("en");
  for (const char* id : {kFirst, kGuide, kSea}) edit_note(*this, id, "title", "Mine");
  Json notebook = record("notebooks", "orvik-start-notebook");
  notebook["name"] = "My notebook";
  ASSERT_TRUE(save_notebook_record(session(), notebook));

  // Both rounds return false for different reasons: the first finds nothing to translate but
  // records "ro", the second finds that language already set.
  for (int round = 0; round < 2; ++round) {
    auto changed = relocalize(*this, "ro");
    ASSERT_TRUE(changed) << changed.error();
    EXPECT_FALSE(*changed);
  }
  EXPECT_EQ(mark()["lang"], "ro");
  EXPECT_EQ(note_json(kFirst)["title"], "Mine");
  EXPECT_EQ(record("notebooks", "orvik-start-notebook")["name"], "My notebook");
  // The tags themselves were not touched. They stay because the edited notes still carry them.
  EXPECT_EQ(read_meta_records(vault(), RecordKind::Tags).size(), 3u);
}

TEST_F(SeedRelocalize, WhatTheUserMadeTheirOwnStays) {
  // `touch` runs on the seeded English vault before the switch and `check` after it. Both get the
  // English tag ids, which the mark may no longer hold by then.
  struct Case {
    const char* what;
    std::function<void(NewVault&, const EnglishTags&)> touch;
    std::function<void(NewVault&, const EnglishTags&)> check;
  };
  const Case cases[] = {
      {"note edited", [](NewVault& v, const EnglishTags&) { edit_note(v, kFirst, "title", "My first"); },
       [](NewVault& v, const EnglishTags& en) {
         EXPECT_EQ(v.note_json(kFirst)["title"], "My first");
         EXPECT_EQ(v.note_json(kGuide)["title"], "Путеводитель");
         // Still on the edited note, so it stays.
         EXPECT_EQ(tag_name(v, en.start), "start");
         // This tag was on the guide note alone. That note was rewritten with new tags, so nothing
         // holds the old one.
         EXPECT_FALSE(v.has_record("tags", en.guide));
       }},
      {"note trashed", [](NewVault& v, const EnglishTags&) { edit_note(v, kGuide, "deletedAt", 1234); },
       [](NewVault& v, const EnglishTags& en) {
         EXPECT_EQ(v.note_json(kGuide)["title"], "Guide");
         EXPECT_EQ(v.note_json(kFirst)["title"], "Первые шаги");
         // A note in the trash still holds its tags, so the tag must outlive the switch.
         EXPECT_TRUE(v.has_record("tags", en.guide));
       }},
      {"note locked",
       [](NewVault& v, const EnglishTags&) {
         // Locked in place: `updated` stays what the mark recorded.
         Json note = v.note_json(kSea);
         note["locked"] = Json{{"data", "sealed"}};
         write_bytes(v.note_file(kSea), note.dump());
       },
       [](NewVault& v, const EnglishTags& en) {
         // The time still matches the mark here, so the `locked` field by itself has to keep the
         // note from being rewritten.
         EXPECT_EQ(v.note_json(kSea)["title"], "The sea");
         EXPECT_TRUE(v.has_record("tags", en.pictures));
         EXPECT_EQ(v.note_json(kFirst)["title"], "Первые шаги");
       }},
      {"note's time written as a fraction",
       [](NewVault& v, const EnglishTags&) {
         // The same instant, but 5.0 is no time: the note counts as touched.
         Json note = v.note_json(kGuide);
         // A whole double is written with a trailing .0 and read back as a floating number.
         // Comparing it with the mark as a number would still say equal, so the type has to be
         // checked as well.
         note["updated"] = static_cast<double>(note["updated"].get<int64_t>());
         write_bytes(v.note_file(kGuide), note.dump());
       },
       [](NewVault& v, const EnglishTags&) {
         EXPECT_EQ(v.note_json(kGuide)["title"], "Guide");
         EXPECT_EQ(v.note_json(kSea)["title"], "Море");
       }},
      {"tag renamed",
       [](NewVault& v, const EnglishTags& en) {
         Json tag = v.record("tags", en.start);
         tag["name"] = "launch";
         ASSERT_TRUE(save_tag_record(v.session(), tag));
       },
       [](NewVault& v, const EnglishTags& en) {
         EXPECT_EQ(v.note_json(kFirst)["title"], "Первые шаги");
         // The note is translated but keeps the renamed tag in the place of a new Russian one. The
         // guide note shares that tag, so it keeps it too.
         EXPECT_EQ(v.note_json(kFirst)["tags"], Json::array({en.start}));
         EXPECT_EQ(v.note_json(kGuide)["tags"][0], en.start);
         EXPECT_EQ(v.mark()["noteTags"][kFirst], Json::array({en.start}));
         EXPECT_EQ(tag_name(v, en.start), "launch");
         EXPECT_FALSE(v.has_record("tags", en.guide));
       }},
      {"tag used by a note of the user's",
       [](NewVault& v, const EnglishTags& en) {
         // This note is not in the mark. Deleting the tag would leave it with an id that leads
         // nowhere.
         v.f.write_note("mine-1", Json{{"id", "mine-1"}, {"title", "Mine"}, {"tags", {en.pictures}}, {"updated", 5}});
       },
       [](NewVault& v, const EnglishTags& en) {
         EXPECT_TRUE(v.has_record("tags", en.pictures));
         EXPECT_FALSE(v.has_record("tags", en.start));
         EXPECT_EQ(v.note_json(kSea)["title"], "Море");
       }},
      {"tag parent of another",
       [](NewVault& v, const EnglishTags& en) {
         // Being a parent holds a tag as much as being on a note does: without it the child would
         // point at a missing record.
         v.f.write_record("tags", "tag-child", Json{{"id", "tag-child"}, {"name", "child"}, {"parent", en.guide}});
       },
       [](NewVault& v, const EnglishTags& en) {
         EXPECT_TRUE(v.has_record("tags", en.guide));
         EXPECT_FALSE(v.has_record("tags", en.start));
       }},
      {"an encrypted notebook in the vault",
       [](NewVault& v, const EnglishTags&) {
         v.f.write_record("notebooks", "nb-secret", Json{{"id", "nb-secret"}, {"name", "Secret"}});
         write_bytes(v.vault() / "secure" / "nb-secret" / "notebook.json", "{}");
       },
       [](NewVault& v, const EnglishTags& en) {
         // With an encrypted notebook present the old tags stay, though no sample uses them any
         // more. The notes and the notebook's name are translated as usual.
         for (const std::string& id : {en.start, en.guide, en.pictures}) EXPECT_TRUE(v.has_record("tags", id));
         EXPECT_EQ(v.note_json(kFirst)["title"], "Первые шаги");
         EXPECT_EQ(v.record("notebooks", "orvik-start-notebook")["name"], "Начните здесь");
       }},
      {"notebook renamed",
       [](NewVault& v, const EnglishTags&) {
         Json notebook = v.record("notebooks", "orvik-start-notebook");
         notebook["name"] = "My start";
         ASSERT_TRUE(save_notebook_record(v.session(), notebook));
       },
       [](NewVault& v, const EnglishTags&) {
         EXPECT_EQ(v.record("notebooks", "orvik-start-notebook")["name"], "My start");
         EXPECT_EQ(v.note_json(kFirst)["title"], "Первые шаги");
       }},
      {"notebook locked",
       [](NewVault& v, const EnglishTags&) {
         Json notebook = v.record("notebooks", "orvik-start-notebook");
         // An empty object is enough: the presence of the key keeps the old name.
         notebook["lock"] = Json::object();
         v.f.write_record("notebooks", "orvik-start-notebook", notebook);
       },
       [](NewVault& v, const EnglishTags&) {
         EXPECT_EQ(v.record("notebooks", "orvik-start-notebook")["name"], "Start here");
       }},
      {"notebook's new name taken",
       [](NewVault& v, const EnglishTags&) {
         // Takes the Russian name before the switch does. The sample notebook then keeps its
         // English name and a diagnostic line says so, while the notes are still translated.
         ASSERT_TRUE(save_notebook_record(v.session(), Json{{"id", "nb-other"}, {"name", "Начните здесь"}, {"stack", nullptr}}));
       },
       [](NewVault& v, const EnglishTags&) {
         EXPECT_EQ(v.record("notebooks", "orvik-start-notebook")["name"], "Start here");
         EXPECT_EQ(v.note_json(kFirst)["title"], "Первые шаги");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NewVault v;
    v.seed("en");
    const EnglishTags en = english_tags(v);
    c.touch(v, en);
    // Taken after the touch and before the switch, so a difference found later comes from the
    // switch.
    const Json mark_before = v.mark();
    std::vector<std::string> lines;
    std::mutex lines_mutex;
    set_diag_sink([&](std::string_view line, bool) {
      // The lock keeps the list whole should lines arrive from more than one thread.
      std::lock_guard lock(lines_mutex);
      lines.emplace_back(line);
    });
    auto changed = relocalize(v, "ru");
    // The sink refers to locals of this round, so it has to go before an assertion below can leave
    // the function.
    set_diag_sink(nullptr);
    ASSERT_TRUE(changed) << changed.error();
    EXPECT_TRUE(*changed);
    EXPECT_EQ(v.mark()["lang"], "ru");
    c.check(v, en);
    // A note left alone keeps its entry in the mark.
    for (const char* id : {kFirst, kGuide, kSea}) {
      // A mismatch means that the switch left the note alone. Its entry must then be the old one:
      // a fresh time would make the user's note look untouched at the next switch.
      if (v.mark()["notes"][id] != v.note_json(id)["updated"]) {
        EXPECT_EQ(v.mark()["notes"][id], mark_before["notes"][id]) << id;
      }
    }
    // The case is recognised by its label, so this text must change together with the one in the
    // table.
    const bool taken = std::string(c.what) == "notebook's new name taken";
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "[seed] notebook name Начните здесь is taken, kept as is"), taken ? 1 : 0);
  }
}

TEST_F(SeedRelocalize, AnEditBetweenReadAndRewriteIsKept) {
  seed("en");
  const Json recorded = mark()["notes"][kFirst];
  // The hook is called with the id of the note about to be saved. Editing the first note at that
  // moment makes the version read earlier stale; returning no error lets the run go on.
  set_seed_save_hook_for_testing([this](std::string_view id) -> std::expected<void, std::string> {
    if (id == kFirst) edit_note(*this, kFirst, "title", "Typed meanwhile");
    return {};
  });
  auto changed = relocalize(*this, "ru");
  set_seed_save_hook_for_testing(nullptr);
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_TRUE(*changed);
  EXPECT_EQ(note_json(kFirst)["title"], "Typed meanwhile");
  // The old time stays in the mark, so the note will count as touched next time as well.
  EXPECT_EQ(mark()["notes"][kFirst], recorded);
  EXPECT_EQ(note_json(kGuide)["title"], "Путеводитель");
  EXPECT_EQ(note_json(kSea)["title"], "Море");
}

}  // namespace
}  // namespace orvik
