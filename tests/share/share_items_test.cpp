// The share inbox's items read from disk: ids, automatic titles, page states at the edges of the
// load time, the listing with its page-file pruning, and the item commands on one item.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "clipper/clipper_state.hpp"
#include "share/share_items.hpp"
#include "support/temp_dir.hpp"
#include "util/diag.hpp"
#include "util/json.hpp"

namespace orvik {
namespace {

using testing::TempDir;

Path incoming(const TempDir& data) { return share_incoming_path(data.path()); }

void put_json(const Path& path, const Json& value) { testing::write_bytes(path, value.dump()); }

// Sets a file's modification time to `ms` epoch milliseconds, exactly.
void set_mtime_ms(const Path& path, int64_t ms) {
  // Whole seconds and the rest in nanoseconds: 1699999999999 ms gives 1699999999 s and 999000000
  // ns. A negative `ms` would give a negative nanosecond part, which utimensat refuses.
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = ms / 1000;
  times[0].tv_nsec = times[1].tv_nsec = (ms % 1000) * 1000000;
  // A failed ASSERT leaves only this helper, and the calling test goes on with the wrong time on
  // the file.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST(ShareSummaryText, FirstRuleThatGivesATextWins) {
  // 50 characters over the limit: the title keeps the first 200 and ends in an ellipsis.
  const std::string long_subject(250, 's');
  struct Case {
    Json item;
    std::string title;
  };
  // A subject wins unless it is only white space, and a no-break space counts as such. A text that
  // is nothing but a link gives the address without scheme and closing slashes; other text gives
  // its first line that is not blank, trimmed. File entries without a usable name are skipped:
  // three names are listed in full, while five become two and "3 more". "Shared" is the last
  // resort.
  const std::vector<Case> cases = {
      {{{"subject", "  Topic  "}, {"text", "https://x.test/"}}, "Topic"},
      {{{"subject", long_subject}}, std::string(200, 's') + "\u2026"},
      {{{"subject", " \u00a0 "}, {"text", "  https://example.test/a/b//  "}}, "example.test/a/b"},
      {{{"text", "see https://example.test/a"}}, "see https://example.test/a"},
      {{{"text", "\n \t\n  second line \nthird"}}, "second line"},
      {{{"files", {{{"name", "a"}}, {{"name", ""}}, {{"name", 3}}, {{"name", "b"}}, "x", {{"name", "c"}}}}}, "a, b, c"},
      {{{"files", {{{"name", "a"}}, {{"name", "b"}}, {{"name", "c"}}, {{"name", "d"}}, {{"name", "e"}}}}},
       "a, b and 3 more"},
      {{{"text", "  \n "}, {"files", "not a list"}}, "Shared"},
      {"not an object", "Shared"},
  };
  for (const auto& c : cases) EXPECT_EQ(share_summary_text(c.item), c.title) << c.item.dump();
}

TEST(ShareItemPath, RefusesIdsOutsideTheRuleAndReportsReadingErrors) {
  TempDir data;
  put_json(incoming(data) / "ok-1.json", {{"id", "ok-1"}});
  testing::write_bytes(incoming(data) / "bad.json", "{not json");
  // 64 characters is the longest id accepted; the loop below tries 65.
  const std::string longest(64, 'a');
  put_json(incoming(data) / (longest + ".json"), Json::array());
  // None of these files exist, yet the error is about the id and not about reading, so the rule
  // has to be applied ahead of the file access. That keeps "../x" from becoming a path.
  for (const std::string& id : std::vector<std::string>{"Ab", std::string(65, 'a'), "", "../x", "a.b", "a/b"}) {
    auto read = share_item_path(data.path(), id);
    ASSERT_FALSE(read) << id;
    EXPECT_EQ(read.error(), "invalid clip id: " + id);
  }
  auto ok = share_item_path(data.path(), "ok-1");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->path, incoming(data) / "ok-1.json");
  EXPECT_EQ(ok->item["id"], "ok-1");
  // Any JSON value is an item.
  ASSERT_TRUE(share_item_path(data.path(), longest));
  auto missing = share_item_path(data.path(), "gone");
  ASSERT_FALSE(missing);
  // Only the prefix is compared, as the rest is the reason given by the system or the parser.
  EXPECT_TRUE(missing.error().starts_with("reading " + (incoming(data) / "gone.json").string() + ": "))
      << missing.error();
  auto bad = share_item_path(data.path(), "bad");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("parsing " + (incoming(data) / "bad.json").string() + ": ")) << bad.error();
}

TEST(PageLoadState, StatesByItemAndPageFile) {
  TempDir data;
  const Path page = share_pages_path(incoming(data), "p");
  // The clock is an argument, so ages can be set to the exact millisecond.
  const int64_t now = 1'700'000'000'000;
  const Json link = {{"pageUrl", "https://e.test/a"}};
  auto with_start = [&](const Json& started) {
    Json item = link;
    item["pageStartedAt"] = started;
    return item;
  };
  const std::string stopped(kPageLoadStopped);
  struct Case {
    std::string name;
    Json item;
    Json expected;
  };
  // No page file exists in these cases, so the item alone decides. An empty link gives "none"
  // without a url, even with a start time. A start that is a fraction, or 2^64-1, which does not
  // fit a signed 64-bit number, counts as not started. The load time ends at 60000 ms: an age of
  // 59999 is still loading, 60000 has failed.
  const std::vector<Case> without_page = {
      {"no link", {{"text", "x"}}, {{"state", "none"}}},
      {"empty link", {{"pageUrl", ""}, {"pageStartedAt", now}}, {{"state", "none"}}},
      {"not started", link, {{"state", "none"}, {"url", "https://e.test/a"}}},
      {"fraction", with_start(1.5), {{"state", "none"}, {"url", "https://e.test/a"}}},
      {"beyond range", with_start(Json(18446744073709551615ull)), {{"state", "none"}, {"url", "https://e.test/a"}}},
      {"59999 ms", with_start(now - 59999), {{"state", "loading"}, {"url", "https://e.test/a"}}},
      {"60000 ms", with_start(now - 60000), {{"state", "failed"}, {"url", "https://e.test/a"}, {"reason", stopped}}},
  };
  for (const auto& c : without_page) {
    EXPECT_EQ(Json(page_load_state(c.item, page, now)), c.expected) << c.name;
  }

  // Started 5 ms ago, so without a readable page file the state would be "loading"; any other
  // state below comes from the file.
  const Json started = with_start(now - 5);
  struct PageCase {
    std::string name;
    std::string page_text;
    Json expected;
  };
  // An error counts only if something is left after trimming. Table tags are counted in either
  // letter case and closing tags are not; a picture counts by src or data-src. Characters are
  // counted, not bytes: "añb" is 3, though it takes 4 bytes in UTF-8. The title is handed on as
  // found, even the number 7.
  const std::vector<PageCase> pages = {
      {"error", R"({"error":"  net down ","title":7})",
       {{"state", "failed"}, {"url", "https://e.test/a"}, {"reason", "net down"}, {"title", 7}}},
      {"blank error, two tables",
       R"({"error":" ","title":"T","text":"añb","html":"<TABLE><tr></tr></table><table></table><img src='/i.png'><img data-src='x.gif'>"})",
       {{"state", "done"}, {"url", "https://e.test/a"}, {"title", "T"}, {"images", 2}, {"tables", 2}, {"chars", 3}}},
      {"not an object", "[1]",
       {{"state", "done"}, {"url", "https://e.test/a"}, {"title", nullptr}, {"images", 0}, {"tables", 0}, {"chars", 0}}},
      {"unreadable page file counts as none written", "{oops",
       {{"state", "loading"}, {"url", "https://e.test/a"}}},
  };
  for (const auto& c : pages) {
    testing::write_bytes(page, c.page_text);
    EXPECT_EQ(Json(page_load_state(started, page, now)), c.expected) << c.name;
  }
}

TEST(PageLoadState, RelativePicturesResolveAgainstTheFinalAddress) {
  TempDir data;
  const Path page = share_pages_path(incoming(data), "p");
  const Json item = {{"pageUrl", "https://e.test/a"}};
  // No base at all: a relative picture has no address to download.
  put_json(page, {{"finalUrl", ""}, {"html", "<img src='/i.png'>"}});
  // An empty finalUrl is taken as it stands and the item's link does not step in. In the table
  // above the key was absent, and relative pictures did count there.
  EXPECT_EQ(page_load_state(item, page, 0)["images"], 0);
  put_json(page, {{"finalUrl", "https://other.test/b"}, {"html", "<img src='/i.png'>"}});
  EXPECT_EQ(page_load_state(item, page, 0)["images"], 1);
}

TEST(DefaultShareMode, ComesFromTheCaptureSettings) {
  TempDir data;
  ClipperState clipper(data.path(), nullptr);
  // Without a clipper, and with a clipper whose settings file does not exist yet, the mode is
  // "full".
  EXPECT_EQ(default_share_mode(nullptr), "full");
  EXPECT_EQ(default_share_mode(&clipper), "full");
  // Only the exact lower-case words are accepted; other letter case, longer words and numbers fall
  // back to "full".
  for (const auto& [stored, mode] : std::vector<std::pair<Json, std::string>>{
           {"text", "text"}, {"link", "link"}, {"TEXT", "full"}, {"texts", "full"}, {3, "full"}}) {
    // The same clipper object sees each new file, so the mode may not be remembered from an
    // earlier call.
    testing::write_bytes(clipper_settings_path(data.path()), Json{{"capture", {{"captureMode", stored}}}}.dump());
    EXPECT_EQ(default_share_mode(&clipper), mode) << stored.dump();
  }
  testing::write_bytes(clipper_settings_path(data.path()), "{");
  EXPECT_EQ(default_share_mode(&clipper), "full");
}

TEST(SharePendingListing, ListsJsonItemsInPathOrderAndPrunesOldPageFiles) {
  TempDir data;
  const int64_t now = 1'700'000'000'000;
  const std::string long_text(3000, 'x');
  // b is written ahead of a, so finding a first in the listing shows that the path decides and not
  // the order of arrival.
  put_json(incoming(data) / "b.json",
           {{"id", "b"},
            {"text", long_text},
            {"html", " "},
            {"files", {{{"name", "p.png"}, {"mime", "image/png"}, {"size", 4}, {"path", "/d/p.png"}}, 5}},
            {"referrer", "org.app"},
            {"received", 12},
            {"errors", {"too big"}},
            {"subject", "Sub"},
            {"pageUrl", "https://e.test/"},
            {"pageStartedAt", now - 10}});
  put_json(incoming(data) / "a.json", {{"id", "a"}, {"text", "https://e.test/x"}, {"html", "<p>h</p>"}});
  // This name and the next two are passed over without a diagnostic line: an item needs a name in
  // front of a lower-case ".json" that ends the file name.
  put_json(incoming(data) / ".json", {{"id", "dot"}});
  put_json(incoming(data) / "c.JSON", {{"id", "upper"}});
  put_json(incoming(data) / "d.json.tmp", {{"id", "tmp"}});
  // A broken item is left out of the listing and reported, and it does not stop the others from
  // being listed.
  testing::write_bytes(incoming(data) / "e.json", "{broken");
  const Path kept = share_pages_path(incoming(data), "kept");
  const Path old = share_pages_path(incoming(data), "old");
  const Path future = share_pages_path(incoming(data), "future");
  const Path old_folder = incoming(data) / "pages" / "old-folder";
  for (const Path& page : {kept, old, future}) testing::write_bytes(page, "{}");
  std::filesystem::create_directories(old_folder);
  // Set after the writing, which would put the current time back. A page file exactly as old as
  // the keep time stays and one millisecond more removes it. A time in the future is not old, and
  // a folder is left alone whatever its age.
  set_mtime_ms(kept, now - kSharePageKeepMs);
  set_mtime_ms(old, now - kSharePageKeepMs - 1);
  set_mtime_ms(future, now + 5000);
  set_mtime_ms(old_folder, now - kSharePageKeepMs - 1);

  std::vector<std::string> lines;
  // The sink holds a reference to `lines`, so it is taken out again right after the listing, while
  // the vector still exists.
  set_diag_sink([&](std::string_view line, bool) { lines.emplace_back(line); });
  ClipperState clipper(data.path(), nullptr);
  testing::write_bytes(clipper_settings_path(data.path()), R"({"capture":{"captureMode":"link"}})");
  const OrderedJson listing = share_pending_listing(data.path(), true, &clipper, [&] { return now; });
  set_diag_sink(nullptr);

  EXPECT_TRUE(std::filesystem::exists(kept));
  EXPECT_FALSE(std::filesystem::exists(old));
  EXPECT_TRUE(std::filesystem::exists(future));
  EXPECT_TRUE(std::filesystem::exists(old_folder));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("[share] " + (incoming(data) / "e.json").string() + ": parsing ")) << lines[0];

  EXPECT_EQ(listing["vaultOpen"], true);
  ASSERT_EQ(listing["items"].size(), 2u);
  const OrderedJson& a = listing["items"][0];
  // Compared as text, which fixes the order of the keys too. With no pageUrl in the item, the page
  // object has a state and no url.
  EXPECT_EQ(a.dump(),
            R"({"id":"a","title":"e.test/x","url":"https://e.test/x","text":"https://e.test/x","hasHtml":true,)"
            R"("files":[],"application":null,"received":null,"errors":[],"hasSubject":false,"mode":"link",)"
            R"("page":{"state":"none"}})");
  const OrderedJson& b = listing["items"][1];
  EXPECT_EQ(b["title"], "Sub");
  // The text is no link, and the item's pageUrl is not used in its place; it shows up only inside
  // page.
  EXPECT_EQ(b["url"], nullptr);
  // The listing cuts long text from 3000 characters to 2000 and adds an ellipsis.
  EXPECT_EQ(b["text"], std::string(2000, 'x') + "\u2026");
  EXPECT_EQ(b["hasHtml"], false);
  // The entry 5 is not an object, yet it keeps its place in the list with null fields.
  EXPECT_EQ(b["files"].dump(),
            R"([{"name":"p.png","mime":"image/png","size":4,"path":"/d/p.png"},)"
            R"({"name":null,"mime":null,"size":null,"path":null}])");
  EXPECT_EQ(b["application"], "org.app");
  EXPECT_EQ(b["received"], 12);
  EXPECT_EQ(b["errors"], OrderedJson::array({"too big"}));
  EXPECT_EQ(b["hasSubject"], true);
  EXPECT_EQ(b["page"].dump(), R"({"state":"loading","url":"https://e.test/"})");

  // Without a folder there is nothing to list, and that is no failure.
  TempDir empty;
  EXPECT_EQ(share_pending_listing(empty.path(), false, nullptr, [] { return 0; }).dump(),
            R"({"vaultOpen":false,"items":[]})");
}

TEST(ShareItemCommands, LoadPageRecordsTheAttemptAndRefuses) {
  TempDir data;
  const Path item = incoming(data) / "s1.json";
  const std::string plain = R"({"id":"s1","text":"no link"})";
  testing::write_bytes(item, plain);
  auto no_link = share_load_page(data.path(), "s1", 1000);
  ASSERT_FALSE(no_link);
  EXPECT_EQ(no_link.error(), "clip has no page URL");
  // An item without a link is refused before anything is recorded: the file is the same byte for
  // byte.
  EXPECT_EQ(testing::read_bytes(item), plain);

  put_json(item, {{"id", "s1"}, {"pageUrl", "https://e.test/a"}});
  const Path page = share_pages_path(incoming(data), "s1");
  testing::write_bytes(page, R"({"error":"old"})");
  auto refused = share_load_page(data.path(), "s1", 5000);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "only Android, iPhone and iPad load the page");
  // The old page file goes first, otherwise its error would be read as the result of the new
  // attempt. The start time is stored as well, although the load itself is refused on this
  // platform.
  EXPECT_FALSE(std::filesystem::exists(page));
  EXPECT_EQ(read_json_file(item).value()["pageStartedAt"], 5000);
  // With the start at 5000, asking at 5001 is 1 ms into the load. Asking at 65000 makes the age
  // exactly 60000 ms, which is the limit.
  EXPECT_EQ(Json(share_page_state(data.path(), "s1", 5001).value()),
            (Json{{"state", "loading"}, {"url", "https://e.test/a"}}));
  EXPECT_EQ(share_page_state(data.path(), "s1", 65000).value()["state"], "failed");
  EXPECT_EQ(share_page_state(data.path(), "S1", 0).error(), "invalid clip id: S1");
}

TEST(ShareItemCommands, DiscardRemovesTheItemOnceAndNothingElse) {
  TempDir data;
  put_json(incoming(data) / "s1.json", {{"id", "s1"}});
  testing::write_bytes(incoming(data) / "s1" / "f.txt", "x");
  testing::write_bytes(share_pages_path(incoming(data), "s1"), "{}");
  // "s10" begins with "s1", so removing by prefix instead of by whole name would take this folder
  // too.
  testing::write_bytes(incoming(data) / "s10" / "f.txt", "other item");
  testing::write_bytes(incoming(data) / "bad.json", "{");

  ASSERT_TRUE(share_discard(data.path(), "s1"));
  EXPECT_FALSE(std::filesystem::exists(incoming(data) / "s1.json"));
  EXPECT_FALSE(std::filesystem::exists(incoming(data) / "s1"));
  EXPECT_FALSE(std::filesystem::exists(share_pages_path(incoming(data), "s1")));
  EXPECT_TRUE(std::filesystem::exists(incoming(data) / "s10" / "f.txt"));

  // The second call finds no item to read, so it reports an error and not a silent success.
  auto again = share_discard(data.path(), "s1");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().starts_with("reading ")) << again.error();
  // An item that is not valid JSON is not thrown away.
  EXPECT_TRUE(share_discard(data.path(), "bad").error().starts_with("parsing "));
  EXPECT_TRUE(std::filesystem::exists(incoming(data) / "bad.json"));
}

TEST(ShareTempFile, CleanedNames) {
  // Letters and digits of other scripts stay, signs such as the check mark become "_", and so does
  // each byte that is not valid UTF-8. "../x" first becomes ".._x"; as that starts with a dot,
  // "note" is put in front. A name that is empty after trimming is "note", and the length is cut
  // to 100.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"../x", "note.._x"},
      {".hidden", "note.hidden"},
      {"   ", "note"},
      {"", "note"},
      {"a/b:c?d", "a_b_c_d"},
      {"  Report (v2), final-1_x.txt  ", "Report (v2), final-1_x.txt"},
      {"Заметка №5 ✓.txt", "Заметка _5 _.txt"},
      {"ăîș٣", "ăîș٣"},
      {std::string(150, 'q'), std::string(100, 'q')},
      {"\xff\xfe name", "__ name"},
  };
  for (const auto& [given, cleaned] : cases) EXPECT_EQ(clean_share_file_name(given), cleaned) << given;
}

TEST(ShareTempFile, WritesAFreshFileAndPrunesOnlyEntriesOlderThanADay) {
  TempDir cache;
  const Path share = cache / "share";
  const auto now = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'000));
  const int64_t now_ms = 1'700'000'000'000;
  testing::write_bytes(share / "old" / "f", "x");
  testing::write_bytes(share / "day" / "f", "x");
  testing::write_bytes(share / "loose-file", "x");
  // Creating a file inside a folder renews the folder's time, so the times are set last. One day
  // is 86400000 ms: that age is kept, one millisecond more is removed, and a loose file is pruned
  // like a folder.
  set_mtime_ms(share / "old", now_ms - 86400001);
  set_mtime_ms(share / "day", now_ms - 86400000);
  set_mtime_ms(share / "loose-file", now_ms - 90000000);

  auto written = write_share_temp_file(share, "../notes: today?", "hello ✓", now);
  ASSERT_TRUE(written) << written.error();
  // The folder is named by the given time in nanoseconds: 1700000000000 ms times 1000000. The name
  // is cleaned on the way, so the slash cannot lead out of the folder.
  EXPECT_EQ(*written, (share / "1700000000000000000" / "note.._notes_ today_").string());
  EXPECT_EQ(testing::read_bytes(*written), "hello ✓");
  EXPECT_FALSE(std::filesystem::exists(share / "old"));
  EXPECT_FALSE(std::filesystem::exists(share / "loose-file"));
  EXPECT_TRUE(std::filesystem::exists(share / "day" / "f"));

  // The share folder cannot be made where a file stands.
  TempDir other;
  testing::write_bytes(other / "share", "a file");
  auto refused = write_share_temp_file(other / "share", "n", "t", now);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("share dir: ")) << refused.error();
  // Nor the file where a folder stands.
  std::filesystem::create_directories(share / "1700000000000000001" / "n");
  auto blocked = write_share_temp_file(share, "n", "t", now + std::chrono::nanoseconds(1));
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().rfind("writing " + (share / "1700000000000000001" / "n").string() + ": ", 0), 0u)
      << blocked.error();
}

}  // namespace
}  // namespace orvik
