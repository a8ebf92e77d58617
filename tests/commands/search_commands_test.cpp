// The search commands as the page calls them, through the headless command runner, on a vault of
// generated notes.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "index/meta_mirror.hpp"
#include "index/reindex.hpp"
#include "support/cmd_runner.hpp"
#include "app/vault_open.hpp"
#include "vault/session.hpp"
#include "vault/writers.hpp"

namespace orvik {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using Strings = std::vector<std::string>;

// Builds one runner request as JSON text. `args` defaults to an empty object, so a command called
// without arguments still carries an `args` key and is refused for the key it lacks, not for a
// missing `args`.
std::string search_commands_line(const std::string& cmd, const Json& args = Json::object()) {
  return Json{{"cmd", cmd}, {"args", args}}.dump();
}

// The runner has to get this line before commands that need a vault; `search` sent ahead of it
// answers "no vault is open". The path is the same `home / "vault"` that make_vault fills.
std::string search_commands_open_line(const TempDir& home) { return search_commands_line("vault_open", {{"path", (home / "vault").string()}}); }

// Keeps the order of the array, so callers can compare order as well as content.
// `get<std::string>` throws on an item that is not a string, which fails the test.
Strings search_commands_strings(const Json& value) {
  Strings out;
  for (const auto& v : value) out.push_back(v.get<std::string>());
  return out;
}

// A vault of `count` generated notes in a few notebooks and tags, with ties in every sort key,
// some pinned and some in the trash, indexed as the program indexes note files.
void make_vault(const TempDir& home, int count) {
  // The session lives only inside this function, so it is closed before the runner process opens
  // the same folder. The ASSERT macros return from the function on failure, which is why it has to
  // return void.
  auto session = open_vault_session(home / "data" / "biz.orvik.archive", (home / "vault").string());
  ASSERT_TRUE(session) << session.error();
  const fs::path root = (*session)->vault_root;
  testing::write_bytes(root / "notebooks" / "nb-home.json", R"({"id":"nb-home","name":"Home","stack":null})");
  testing::write_bytes(root / "notebooks" / "nb-work.json", R"({"id":"nb-work","name":"Work","stack":"Desk"})");
  testing::write_bytes(root / "tags" / "tag-red.json", R"({"id":"tag-red","name":"red","parent":null})");
  testing::write_bytes(root / "tags" / "tag-blue.json", R"({"id":"tag-blue","name":"Blue","parent":null})");
  // Called after the notebook and tag files are written and before any note is indexed, so the
  // notes' `notebook` and `tags` ids refer to records already on disk.
  ASSERT_TRUE(request_meta_mirror(**session));

  // "Alpha notes" and "alpha notes" differ only in case, and "Ёлка" lies outside ASCII, so title
  // order is tried on ties and on other scripts. Titles and bodies both cycle with `i % 6`, so a
  // given title goes with one body throughout.
  const char* titles[] = {"Alpha notes", "alpha notes", "Beta", "Gamma ray", "Ёлка", "delta"};
  const char* bodies[] = {"alpha beta", "gamma", "alpha alpha gamma", "beta delta", "epsilon", "alpha"};
  Strings ids;
  for (int i = 0; i < count; ++i) {
    // The multiplier scrambles the ids against the loop order: i = 0, 1, 2, 3, 4 give g0000,
    // g0097, g0194, g0291, g0088 for a count of 300. Ids stay distinct only while `count` shares
    // no factor with 97, which holds for the 300 and 60 used here; a multiple of 97 would make
    // notes overwrite each other.
    std::string id = fmt::format("g{:04}-note", (i * 97) % count);
    Json content = Json::array(
        {{{"type", "paragraph"}, {"content", Json::array({{{"type", "text"}, {"text", bodies[i % 6]}}})}}});
    // The moduli fix the numbers the tests expect. `i % 17` puts 18 of 300 notes in the trash and
    // leaves 282; of 60 notes it trashes 0, 17, 34 and 51. `created` takes five values and
    // `updated` four, so each sort key has long runs of ties. Changing a modulus means recounting
    // those expectations.
    Json note = {{"id", id},
                 {"title", titles[i % 6]},
                 {"created", 1000 * (i % 5)},
                 {"updated", 10000 * (i % 4)},
                 {"deletedAt", i % 17 == 0 ? Json(99) : Json(nullptr)},
                 {"pinned", i % 13 == 0},
                 {"notebook", i % 3 == 0 ? "nb-home" : "nb-work"},
                 {"tags", i % 2 ? Json::array({"tag-red"}) : Json::array({"tag-blue", "tag-red"})},
                 {"doc", {{"type", "doc"}, {"content", content}}}};
    auto written = write_note_locked(root, note);
    ASSERT_TRUE(written) << written.error();
    ids.push_back(id);
  }
  // The writer lock is held while the index is written. It is declared after `session`, so it is
  // released before the session is destroyed.
  auto lock = (*session)->lock_writer_for_testing();
  auto indexed = reindex_notes((*session)->writer_for_testing(), root, ids);
  ASSERT_TRUE(indexed) << indexed.error();
}

// `search_ids` gives the whole result at once and the paged commands give it in slices; joined,
// the slices must equal the list. With so many ties this holds only if both paths break ties the
// same way on every call, otherwise a note would be repeated or lost at a page edge.
TEST(SearchCommands, EverySortAndPageAgreesWithTheIdList) {
  TempDir home;
  make_vault(home, 300);

  struct Combo {
    Json selection;  // query or builder arguments, as search_ids takes them
    bool advanced;
    std::string sort;
    bool desc;
  };
  // Five sorts, two directions and five selections (four query texts and one set of builder rows)
  // make 50 combinations.
  std::vector<Combo> combos;
  const Json rows = Json::array({{{"field", "body"}, {"mode", "any_word"}, {"value", "alpha delta"}},
                                 {{"field", "title"}, {"mode", "exact"}, {"value", "notes"}, {"negate", true}}});
  // "Updated" with a capital is there to check that the id list and the pages treat such a
  // spelling alike, whichever order it leads to.
  for (std::string sort : {"updated", "created", "title", "relevance", "Updated"}) {
    for (bool desc : {true, false}) {
      for (const char* q : {"", "alpha", "any: gamma tag:blue", "body.exact:\"beta\" notebook:home"})
        combos.push_back({{{"query", q}}, false, sort, desc});
      combos.push_back({{{"rows", rows}, {"logic", "or"}, {"filters", {{"tags", {"RED"}}}}}, true, sort, desc});
    }
  }
  // 45 does not divide 300, so the last page is short: the offsets run 0, 45, up to 270, seven
  // pages for each combination. Narrow queries also get pages past their end, which must still
  // answer with the right total.
  constexpr int kPage = 45;
  std::vector<std::string> script = {search_commands_open_line(home)};
  for (const auto& c : combos) {
    Json ids_args = c.selection;
    ids_args["sort"] = c.sort;
    ids_args["desc"] = c.desc;
    ids_args["advanced"] = c.advanced;
    // Each combination adds one `search_ids` line and then its seven pages. The reading loop below
    // walks the answers in exactly this order, so both loops must change together.
    script.push_back(search_commands_line("search_ids", ids_args));
    for (int offset = 0; offset < 300; offset += kPage) {
      Json page = c.selection;
      page["sort"] = c.sort;
      page["desc"] = c.desc;
      page["offset"] = offset;
      page["limit"] = kPage;
      // The paged form is split into two commands, while `search_ids` chooses between the same two
      // kinds of selection by its `advanced` flag.
      script.push_back(search_commands_line(c.advanced ? "search_advanced" : "search", page));
    }
  }
  auto out = testing::run_cmd_script(home, script);
  // One answer per script line is required before indexing: 1 + 50 * 8 = 401.
  ASSERT_EQ(out.lines.size(), script.size()) << out.err;
  // 300 notes less the 18 in the trash.
  ASSERT_EQ(out.lines[0]["ok"]["notes"], 282) << out.raw[0];

  // Index of the next unread answer; 0 was the answer to opening the vault. It moves past the id
  // list once and then past each page.
  size_t at = 1;
  size_t advanced_calls = 0;
  for (const auto& c : combos) {
    SCOPED_TRACE(c.selection.dump() + " " + c.sort + (c.desc ? " desc" : " asc"));
    ASSERT_TRUE(out.lines[at].contains("ok")) << out.raw[at];
    Strings ids = search_commands_strings(out.lines[at++]["ok"]);
    Strings pages;
    for (int offset = 0; offset < 300; offset += kPage, ++at) {
      const Json& answer = out.lines[at];
      ASSERT_TRUE(answer.contains("ok")) << out.raw[at];
      // The total counts the whole result, not the page, so it is the same on all seven pages,
      // empty ones included.
      EXPECT_EQ(answer["ok"]["total"], ids.size());
      for (const auto& item : answer["ok"]["items"]) pages.push_back(item["id"].get<std::string>());
      if (c.advanced) ++advanced_calls;
    }
    EXPECT_EQ(pages, ids);
    // Two empty lists would agree trivially, so each selection has to match something.
    EXPECT_FALSE(ids.empty());
    // Equality with the pages would not reveal an id that is repeated in both lists, so uniqueness
    // is checked separately.
    std::set<std::string> distinct(ids.begin(), ids.end());
    EXPECT_EQ(distinct.size(), ids.size());
  }
  size_t timing_lines = std::count_if(out.diag.begin(), out.diag.end(), [](const std::string& l) {
    return l.starts_with("[time] search_advanced ") && l.ends_with(" ms");
  });
  // One timing line per `search_advanced` call, here 10 combinations of 7 pages, 70 in all. The
  // `search_ids` calls with `advanced` set are not counted.
  EXPECT_EQ(timing_lines, advanced_calls);

  // A page keeps the item form; pinned notes lead the default order.
  const Json& first_page = out.lines[2]["ok"];
  ASSERT_FALSE(first_page["items"].empty());
  const Json& item = first_page["items"][0];
  Strings keys;
  for (const auto& [k, v] : item.items()) keys.push_back(k);
  // Sorted because only the set of keys is compared here; the order in the answer is checked on
  // the raw text below.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (Strings{"created", "deletedAt", "id", "locked", "notebook", "notebookName", "pinned", "remote",
                           "snippet", "tags", "thumb", "title", "updated"}));
  // Checked on the raw text because the order of keys is part of the form: `total` before `items`,
  // and `id` first in an item.
  EXPECT_TRUE(out.raw[2].find(R"({"ok":{"total":282,"items":[{"id":")") == 0) << out.raw[2].substr(0, 80);
  EXPECT_EQ(item["pinned"], true);
}

TEST(SearchCommands, MembersSelectionAndRefusals) {
  TempDir home;
  make_vault(home, 60);
  // Only g0000 to g0059 exist in this vault; the other 1240 ids name no note and must not appear
  // in the answers.
  Strings ids;
  for (int i = 0; i < 1300; ++i) ids.push_back(fmt::format("g{:04}-note", i));
  // The first request comes before the vault is opened, on purpose. The expectations below refer
  // to these requests by position, so a new one belongs at the end or the indices must shift.
  auto out = testing::run_cmd_script(
      home, {search_commands_line("search", {{"query", "alpha"}}), search_commands_open_line(home), search_commands_line("search_ids", {{"query", "gamma"}}),
             search_commands_line("search_members", {{"query", "gamma"}, {"rows", Json::array()}, {"ids", ids}}),
             search_commands_line("search_members", {{"advanced", true},
                                     {"rows", Json::array({{{"field", "title"}, {"mode", "phrase"}, {"value", "gamma ray"}}})},
                                     {"ids", ids}}),
             search_commands_line("search_members", {{"query", "gamma"}, {"ids", Json::array()}}),
             search_commands_line("search_members", {{"query", "gamma"}}),
             search_commands_line("search_advanced", {{"logic", "xor"}}),
             search_commands_line("search", {{"limit", 1.5}}),
             search_commands_line("search_advanced", {{"rows", Json::array({{{"field", "body"}, {"mode", "regex"}, {"value", "("}}})}})});
  ASSERT_EQ(out.raw.size(), 10u) << out.err;
  EXPECT_EQ(out.raw[0], R"({"err":"no vault is open"})");
  Strings gamma = search_commands_strings(out.lines[2]["ok"]);
  Strings members = search_commands_strings(out.lines[3]["ok"]);
  // Membership is compared as a set, so both sides are sorted; no order is asked of
  // `search_members`.
  std::sort(gamma.begin(), gamma.end());
  std::sort(members.begin(), members.end());
  EXPECT_EQ(members, gamma);
  EXPECT_FALSE(gamma.empty());
  // Titles repeat every six notes, so i = 3, 9, ... 57 gives ten, and i = 51 is in the trash.
  EXPECT_EQ(out.lines[4]["ok"].size(), 9u);  // notes titled Gamma ray: every sixth, less the trashed one
  // An empty id list is a valid request with an empty answer, while leaving `ids` out, as in the
  // next request, is an error.
  EXPECT_EQ(out.raw[5], R"({"ok":[]})");
  EXPECT_NE(out.raw[6].find("missing required key ids"), std::string::npos) << out.raw[6];
  EXPECT_NE(out.raw[7].find("invalid args `logic` for command `search_advanced`"), std::string::npos) << out.raw[7];
  EXPECT_NE(out.raw[8].find("invalid args `limit` for command `search`"), std::string::npos) << out.raw[8];
  EXPECT_TRUE(out.lines[9]["err"].get<std::string>().starts_with("invalid regular expression: ")) << out.raw[9];
}

TEST(SearchCommands, QueriesRoundTripThroughTheBuilder) {
  TempDir home;
  // The first ten texts convert to builder records; the last two are ones the builder must refuse.
  // The loops below rely on that split and on `expected` having the same order.
  const Strings queries = {
      "",
      "foo -bar baz",
      "any: foo bar",
      "intitle:alpha intitle:beta",
      "-\"a b\"",
      "-foo*",
      "notebook:a notebook:a tag:a tag:a",
      "trash:true -trash:true",
      "-trash:false",
      "\"red car\" title.near5:\"x y\" attachment.regex:\"^r\" tag:proj* created:DAY-7 todo:* encryption:",
      "notebook:a notebook:b",
      "-stack:x",
  };
  std::vector<std::string> first;
  for (const auto& q : queries) first.push_back(search_commands_line("query_to_rows", {{"query", q}}));
  // Sent without `query`, to get the missing key error at index 12.
  first.push_back(search_commands_line("query_to_rows"));
  auto rows = testing::run_cmd_script(home, first);
  ASSERT_EQ(rows.lines.size(), first.size()) << rows.err;
  EXPECT_EQ(rows.raw[10], R"({"err":"two notebook filters in one query: a and b"})");
  EXPECT_EQ(rows.raw[11], R"({"err":"the search builder cannot negate the stack filter: remove \"-\""})");
  EXPECT_NE(rows.raw[12].find("missing required key query"), std::string::npos);
  // The full default record: an empty query still lists each filter, with null, an empty list or
  // false for the ones not set.
  EXPECT_EQ(rows.raw[0],
            R"({"ok":{"rows":[],"logic":"and","filters":{"notebook":null,"stack":null,"tags":[],"created":null,)"
            R"("updated":null,"resource":null,"trash":false,"source":null,"sourceUrl":null,"todo":null,"encryption":false}}})");
  // The words after `any:` stay together as one row, not one row per word.
  EXPECT_EQ(rows.lines[2]["ok"]["rows"].dump(),
            R"([{"distance":null,"field":"everything","mode":"any_word","negate":false,"value":"foo bar"}])");

  std::vector<std::string> second;
  // The answers go back as arguments unchanged, so what `query_to_rows` returns must be accepted
  // whole by `rows_to_query`.
  for (size_t i = 0; i < 10; ++i) second.push_back(search_commands_line("rows_to_query", rows.lines[i]["ok"]));
  // These three cannot be written as text: a tag prefix with a space, a date that does not parse,
  // and a row with nothing but its field.
  second.push_back(search_commands_line("rows_to_query", {{"filters", {{"tags", {"my tag*"}}}}}));
  second.push_back(search_commands_line("rows_to_query", {{"filters", {{"created", "yesterday"}}}}));
  second.push_back(search_commands_line("rows_to_query", {{"rows", Json::array({{{"field", "body"}}})}}));
  auto texts = testing::run_cmd_script(home, second);
  ASSERT_EQ(texts.lines.size(), second.size()) << texts.err;
  // The written text is a normal form, not a copy. Excluded words move to the end ("foo -bar baz"
  // becomes "foo baz -bar"), repeated filters shrink to one, `-trash:false` becomes `trash:true`,
  // `trash:true -trash:true` leaves nothing, and DAY-7 is lowercased.
  const Strings expected = {
      "",
      "foo baz -bar",
      "any: foo bar",
      "intitle:alpha intitle:beta",
      "-everything.all_words:\"a b\"",
      "-foo",
      "notebook:\"a\" tag:\"a\"",
      "",
      "trash:true",
      "\"red car\" title.near5:\"x y\" attachment.regex:\"^r\" tag:proj* created:day-7 todo:* encryption:",
  };
  for (size_t i = 0; i < expected.size(); ++i)
    EXPECT_EQ(texts.lines[i]["ok"]["query"], expected[i]) << queries[i] << ": " << texts.raw[i];
  EXPECT_EQ(texts.lines[10]["err"],
            "tag prefix \"my tag\" cannot be written into the query text: it contains a space or a quote");
  EXPECT_EQ(texts.lines[11]["err"], "cannot parse filter date created: yesterday");
  EXPECT_NE(texts.raw[12].find("invalid args `rows` for command `rows_to_query`"), std::string::npos) << texts.raw[12];

  // The written text reads back to the same builder records.
  std::vector<std::string> third;
  for (const auto& q : expected) third.push_back(search_commands_line("query_to_rows", {{"query", q}}));
  auto again = testing::run_cmd_script(home, third);
  ASSERT_EQ(again.lines.size(), third.size()) << again.err;
  // Compared with the records from the original texts, so rewriting may change the wording but not
  // the meaning.
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(again.lines[i], rows.lines[i]) << queries[i];
}

TEST(SearchCommands, SavedSearchesListInUnicaseOrder) {
  TempDir home;
  // The request carries no timestamps; the answer must have both, which is checked on the first
  // save.
  auto search = [](const std::string& id, const std::string& name) {
    return search_commands_line("search_save", {{"search", {{"id", id}, {"name", name}, {"query", "q " + name}}}});
  };
  auto out = testing::run_cmd_script(home, {
      search_commands_line("searches_list"),
      search_commands_open_line(home),
      search_commands_line("searches_list"),
      search("s-zulu", "zulu"),
      search("s-beta", "beta"),
      search("s-alpha-up", "Alpha"),
      search("s-echo", "Éclair"),
      search("s-delta", "delta"),
      search_commands_line("searches_list"),
      search_commands_line("search_delete", {{"id", "s-beta"}}),
      search_commands_line("search_delete", {{"id", "s-beta"}}),
      search_commands_line("search_delete", {{"id", "AB"}}),
      search_commands_line("search_save", {{"search", "text"}}),
      search_commands_line("searches_list"),
  });
  ASSERT_EQ(out.lines.size(), 14u) << out.err;
  EXPECT_EQ(out.raw[0], R"({"err":"no vault is open"})");
  EXPECT_EQ(out.raw[2], R"({"ok":[]})");
  const Json& saved = out.lines[3]["ok"];
  EXPECT_EQ(saved["id"], "s-zulu");
  EXPECT_EQ(saved["query"], "q zulu");
  EXPECT_TRUE(saved["created"].is_number_integer() && saved["updated"].is_number_integer());
  auto names = [](const Json& list) {
    Strings out;
    for (const auto& r : list) out.push_back(r["name"].get<std::string>());
    return out;
  };
  // The names were saved in another order. "Éclair" comes after "zulu", so the accented letter is
  // not filed under e.
  EXPECT_EQ(names(out.lines[8]["ok"]), (Strings{"Alpha", "beta", "delta", "zulu", "Éclair"}));
  EXPECT_EQ(out.raw[9], R"({"ok":null})");
  // The same id is deleted twice and the second call answers like the first: deleting an absent
  // search is not an error. A malformed id is.
  EXPECT_EQ(out.raw[10], R"({"ok":null})");
  EXPECT_EQ(out.raw[11], R"({"err":"invalid id: AB"})");
  EXPECT_EQ(out.raw[12], R"({"err":"expected an object"})");
  // The refused delete and the refused save between the two lists changed nothing; only "beta" is
  // gone.
  EXPECT_EQ(names(out.lines[13]["ok"]), (Strings{"Alpha", "delta", "zulu", "Éclair"}));
}

TEST(SearchCommands, HistoryKeepsItsCapAndSurvivesConcurrentAdds) {
  TempDir home;
  std::vector<std::string> script;
  // No vault is opened in this script, so the history has to work without one. The spaces around
  // each query must be trimmed, as "q304" below shows.
  for (int i = 0; i < 305; ++i) script.push_back(search_commands_line("search_history_add", {{"query", fmt::format(" q{} ", i)}}));
  script.push_back(search_commands_line("search_history_list", {{"limit", 2}}));
  Json parallel = Json::array();
  for (int i = 0; i < 20; ++i) parallel.push_back(Json{{"cmd", "search_history_add"}, {"args", {{"query", fmt::format("p{}", i)}}}});
  // The runner starts these together and answers with one line per inner command, so this single
  // script line yields 20 answers.
  script.push_back(Json{{"parallel", parallel}}.dump());
  script.push_back(search_commands_line("search_history_list"));
  // "P3" has to remove "p3": clearing one entry ignores case.
  script.push_back(search_commands_line("search_history_clear", {{"query", "P3"}}));
  script.push_back(search_commands_line("search_history_list", {{"limit", 0}}));
  script.push_back(search_commands_line("search_history_clear"));
  script.push_back(search_commands_line("search_history_clear", {{"query", nullptr}}));
  script.push_back(search_commands_line("search_history_list"));
  script.push_back(search_commands_line("search_history_add", {{"query", 5}}));
  auto out = testing::run_cmd_script(home, script);
  // Answers 0 to 304 are the adds, 305 the short list, 306 to 325 the parallel adds, and 326 to
  // 332 the seven requests after them.
  ASSERT_EQ(out.lines.size(), 305u + 1 + 20 + 7) << out.err;
  for (int i = 0; i < 305; ++i) ASSERT_EQ(out.raw[i], R"({"ok":null})") << i;
  const Json& two = out.lines[305]["ok"];
  ASSERT_EQ(two.size(), 2u);
  // Newest first.
  EXPECT_EQ(two[0]["q"], "q304");
  EXPECT_EQ(two[1]["q"], "q303");
  EXPECT_EQ(two[0]["count"], 1);

  const Json& after = out.lines[326]["ok"];
  // 305 + 20 = 325 different queries against a cap of 300, so 25 are dropped: q0 to q24. That
  // makes q25 the oldest one kept.
  ASSERT_EQ(after.size(), 300u);
  std::set<std::string> seen;
  for (const auto& e : after) seen.insert(e["q"].get<std::string>());
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(seen.contains(fmt::format("p{}", i))) << i;
  EXPECT_TRUE(seen.contains("q25"));
  EXPECT_FALSE(seen.contains("q24"));  // the oldest were trimmed
  // 300 less "p3". A limit of 0 returns the whole list, not an empty one.
  EXPECT_EQ(out.lines[328]["ok"].size(), 299u);
  EXPECT_EQ(out.raw[331], R"({"ok":[]})");
  EXPECT_NE(out.raw[332].find("invalid args `query` for command `search_history_add`"), std::string::npos);
  // Clearing leaves no history file behind, and the refused add that follows does not create one.
  EXPECT_FALSE(fs::exists(home / "data" / "biz.orvik.archive" / "search-history.json"));
}

}  // namespace
}  // namespace orvik
