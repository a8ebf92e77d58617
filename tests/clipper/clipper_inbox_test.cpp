// The clipper inbox: its settings file, saving one record under the save lock, the passes over
// the queue and the event list. Records are built into notes by a stand-in builder here.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "clipper/clipper_state.hpp"
#include "clipper/inbox.hpp"
#include "shell/fake/fake_shell.hpp"
#include "support/temp_dir.hpp"
#include "support/vault_session.hpp"
#include "vault/blobs.hpp"

namespace orvik {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// Only the permission bits are returned. If stat fails, the failure is recorded and the zeroed
// struct gives 0, so a caller comparing with 0600 fails too.
unsigned file_mode(const Path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// Each test gets its own data folder, vault and fake app. Both builders are replaced by `build`,
// so a test drives a save through `vault_open` and `answer` and then reads `built`,
// `vault_lookups` and the emitted events to see how far it got.
class ClipperInbox : public ::testing::Test {
 public:
  ClipperInbox()
      : app(FakeShell().build_fake(AppBuilder{}, AppContext{}).value()),
        clipper(data.path(), [this]() -> std::expected<std::shared_ptr<VaultSession>, std::string> {
          // Counted before the check, so a refused lookup counts as well; the pass without a vault
          // relies on this to show that it asked once.
          ++vault_lookups;
          if (!vault_open) return std::unexpected(std::string("no vault is open"));
          return vault.session;
        }) {
    std::filesystem::create_directories(inbox());
    clipper.plain_builder = [this](AppHandle&, VaultSession&, ClipperState&, const Json& record) {
      return build("plain", record);
    };
    clipper.share_builder = [this](AppHandle&, VaultSession&, ClipperState&, const Json& record) {
      return build("share", record);
    };
  }

  Path inbox() const { return clipper_inbox_path(data.path()); }
  Path put(const std::string& name, const std::string& text) {
    testing::write_bytes(inbox() / name, text);
    return inbox() / name;
  }
  Path put_record(const std::string& name, const Json& record) { return put(name, record.dump()); }

  // The stand-in builder: records which builder got which record and answers as `answer` says.
  std::expected<std::string, std::string> build(const std::string& which, const Json& record) {
    // The entry is written before `answer` runs, so a builder call that fails is still listed. A
    // missing title or a record that is not an object shows as "-", for example "plain:-".
    built.push_back(which + ":" + (record.is_object() ? record.value("title", std::string("-")) : "-"));
    if (answer) return answer(record);
    // By default the record's own `_noteId` comes back as the id of the note, which lets a test
    // predict what save_clip returns.
    return record.is_object() ? record.value("_noteId", std::string("note-id")) : "note-id";
  }

  std::vector<EmittedEvent> saved_events() const {
    std::vector<EmittedEvent> out;
    for (auto& e : app->emitted()) {
      if (e.event == "clip-saved") out.push_back(e);
    }
    return out;
  }

  TempDir data;
  testing::VaultFixture vault;
  std::unique_ptr<FakeApp> app;
  bool vault_open = true;
  // Atomic because saves also run on other threads. `built` is a plain vector and relies on the
  // save lock letting one builder run at a time.
  std::atomic<int> vault_lookups{0};
  std::vector<std::string> built;
  // Empty means the default answer of `build`. When set, it decides the success or failure of both
  // builders alike.
  std::function<std::expected<std::string, std::string>(const Json&)> answer;
  // Declared last: its constructor needs `data`, and its vault callback reads the members above
  // through `this`, so they must be built before it and destroyed after it.
  ClipperState clipper;
};

TEST_F(ClipperInbox, SettingsFileReadsAnObjectAndWritesOneKeyPrivately) {
  const Path file = clipper_settings_path(data.path());
  EXPECT_EQ(read_clipper_settings(data.path()), Json::object());  // missing
  // Valid JSON of another type and text that does not parse are treated like a missing file: an
  // empty object, not an error.
  for (const char* text : {"[1, 2]", "not json", "5"}) {
    testing::write_bytes(file, text);
    EXPECT_EQ(read_clipper_settings(data.path()), Json::object()) << text;
  }
  // An array left by someone else: setting a key replaces it with an object of that key alone,
  // readable by its owner only (also when the old file was readable by all).
  testing::write_bytes(file, "[\"telegramToken\"]");
  ::chmod(file.c_str(), 0644);
  ASSERT_TRUE(write_clipper_setting(data.path(), "notebook", "nb1"));
  EXPECT_EQ(read_clipper_settings(data.path()), (Json{{"notebook", "nb1"}}));
  EXPECT_EQ(file_mode(file), 0600u);

  ASSERT_TRUE(write_clipper_setting(data.path(), "port", 8800));
  // Removing a key rewrites the file but keeps the others: with notebook and port stored, port
  // 8800 remains, and the mode must still be 0600.
  ASSERT_TRUE(remove_clipper_setting(data.path(), "notebook"));
  EXPECT_EQ(read_clipper_settings(data.path()), (Json{{"port", 8800}}));
  EXPECT_EQ(file_mode(file), 0600u);
}

TEST_F(ClipperInbox, WritersOfDifferentKeysAtOnceLoseNoneOfThem) {
  // The Telegram link, the capture settings and the clips' notebook are written from different
  // threads; each rewrite of the whole file must start from what the others wrote.
  constexpr int kThreads = 6;
  // The keys run from k0-0 to k5-7 without repeats, so 6 * 8 = 48 must be present at the end. A
  // writer that started from an old copy of the file would drop another's key and lower that
  // count.
  constexpr int kKeysEach = 8;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([this, t] {
      for (int k = 0; k < kKeysEach; ++k) {
        const std::string key = "k" + std::to_string(t) + "-" + std::to_string(k);
        EXPECT_TRUE(write_clipper_setting(data.path(), key, k));
      }
    });
  }
  for (auto& w : writers) w.join();
  const Json settings = read_clipper_settings(data.path());
  EXPECT_EQ(settings.size(), static_cast<size_t>(kThreads * kKeysEach)) << settings.dump();
}

// The cases run from the earliest failure to the latest. A fault of the record itself is of kind
// Record; a missing vault or a converter that does not respond is of kind Pass, which is what
// later ends a whole pass.
TEST_F(ClipperInbox, SaveAnswersByCaseAndKeepsTheRecordOnFailure) {
  auto missing = save_clip(*app, clipper, inbox() / "1-gone.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "clip file is gone");
  EXPECT_EQ(missing.error().kind, ClipFailure::Record);

  const Path broken = put("2-broken.json", "{not json");
  auto parse = save_clip(*app, clipper, broken);
  ASSERT_FALSE(parse);
  EXPECT_TRUE(parse.error().text.starts_with("parsing " + broken.string() + ": ")) << parse.error().text;
  EXPECT_EQ(parse.error().kind, ClipFailure::Record);

  // An id holding path parts is refused before a builder is called, so it never becomes the id of
  // a note.
  const Path bad_id = put_record("3-bad.json", {{"_noteId", "../escape"}});
  auto id = save_clip(*app, clipper, bad_id);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().text, "invalid note id: ../escape");
  EXPECT_EQ(id.error().kind, ClipFailure::Record);

  // The same record is used for both Pass failures, which also shows that the first one left it in
  // place to be tried again.
  vault_open = false;
  const Path waiting = put_record("4-wait.json", {{"title", "W"}});
  auto no_vault = save_clip(*app, clipper, waiting);
  ASSERT_FALSE(no_vault);
  EXPECT_EQ(no_vault.error().text, "no vault is open");
  EXPECT_EQ(no_vault.error().kind, ClipFailure::Pass);

  vault_open = true;
  answer = [](const Json&) -> std::expected<std::string, std::string> {
    return std::unexpected(std::string("converter did not respond"));
  };
  auto failed = save_clip(*app, clipper, waiting);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "converter did not respond");
  EXPECT_EQ(failed.error().kind, ClipFailure::Pass);

  for (const Path& stays : {broken, bad_id, waiting}) EXPECT_TRUE(std::filesystem::exists(stays)) << stays;
  // Five saves were tried, but only the last got as far as a builder; the other four failed before
  // it.
  EXPECT_EQ(built, std::vector<std::string>{"plain:W"});
  EXPECT_TRUE(saved_events().empty());
}

// The match is on the exact string "share". Another case, another word, null, or an array
// containing "share" all go to the plain builder.
TEST_F(ClipperInbox, KindShareExactlyGoesToTheShareSaver) {
  struct Case {
    Json kind;
    std::string builder;
  };
  int n = 0;
  for (const auto& c : std::vector<Case>{{"share", "share"}, {"Share", "plain"}, {"capture", "plain"},
                                         {nullptr, "plain"}, {Json::array({"share"}), "plain"}}) {
    built.clear();
    const Path record = put_record(std::to_string(++n) + ".json", {{"kind", c.kind}, {"title", "t"}});
    ASSERT_TRUE(save_clip(*app, clipper, record)) << c.kind;
    EXPECT_EQ(built, std::vector<std::string>{c.builder + ":t"}) << c.kind;
  }
  // A record that is not an object is a plain clip without keys.
  built.clear();
  ASSERT_TRUE(save_clip(*app, clipper, put("9.json", "[\"share\"]")));
  EXPECT_EQ(built, std::vector<std::string>{"plain:-"});
}

// `queued` is counted after the saved record is removed: two files wait at first, so the first
// event says 1 and the second says 0.
TEST_F(ClipperInbox, SuccessRemovesTheRecordAndAnnouncesWhatIsLeft) {
  const Path first = put_record("1-a.json", {{"_noteId", "note-a"}, {"url", "https://e.test/a"}, {"title", "A"}});
  const Path last = put_record("2-b.json", {{"_noteId", "note-b"}, {"url", nullptr}});
  ASSERT_EQ(save_clip(*app, clipper, first), "note-a");
  ASSERT_EQ(save_clip(*app, clipper, last), "note-b");
  EXPECT_FALSE(std::filesystem::exists(first));
  EXPECT_FALSE(std::filesystem::exists(last));

  auto events = saved_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].payload.dump(), R"({"noteId":"note-a","title":"A","url":"https://e.test/a","queued":1})");
  // No title: null, whatever title the note got; the last record leaves 0.
  EXPECT_EQ(events[1].payload.dump(), R"({"noteId":"note-b","title":null,"url":null,"queued":0})");
}

// The builder stores a blob and registers it on each call, failing the first time and succeeding
// the second. Both names must be gone afterwards, so the clean-up cannot depend on success.
TEST_F(ClipperInbox, PendingBlobsOfASaveAreDroppedWhateverItsOutcome) {
  std::vector<std::string> names;
  int calls = 0;
  answer = [&](const Json&) -> std::expected<std::string, std::string> {
    // `calls` is still 0 or 1 here, as it is raised below, so the two blobs have different
    // contents.
    names.push_back(put_pending_blob("bytes of a locked clip " + std::to_string(calls)));
    note_pending_clip_blob(names.back());
    if (++calls == 1) return std::unexpected(std::string("notebook has no id"));
    return std::string("note-locked");
  };
  // The failed save keeps the file, which is why the same path can be saved a second time.
  const Path record = put_record("1-locked.json", {{"_noteId", "note-locked"}});
  ASSERT_FALSE(save_clip(*app, clipper, record));
  ASSERT_TRUE(save_clip(*app, clipper, record));
  ASSERT_EQ(names.size(), 2u);
  for (const auto& name : names) EXPECT_FALSE(get_pending_blob(name).has_value()) << name;
}

// The first save is held inside the builder while a second one for the same path starts. The
// second must wait, then find the record already removed.
TEST_F(ClipperInbox, TwoSavesOfOnePathRunOneAfterTheOther) {
  const Path record = put_record("1-a.json", {{"_noteId", "note-a"}});
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> inside{0};
  std::atomic<int> most_inside{0};
  answer = [&](const Json&) -> std::expected<std::string, std::string> {
    // Keeps the highest number of builders seen running together; any overlap would raise it to 2.
    most_inside = std::max(most_inside.load(), ++inside);
    // `build` has already added its entry, so the size is 1 only in the first call. A second call
    // would pass straight through instead of waiting or setting `entered` twice, which would
    // throw.
    if (built.size() == 1) {
      entered.set_value();
      released.wait();
    }
    --inside;
    return std::string("note-a");
  };
  auto first = std::async(std::launch::async, [&] { return save_clip(*app, clipper, record); });
  entered.get_future().wait();
  // This is signalled just before save_clip is called, so the second save may or may not have
  // reached the lock when the first is released. The expected results hold in both cases.
  std::promise<void> second_started;
  auto second = std::async(std::launch::async, [&] {
    second_started.set_value();
    return save_clip(*app, clipper, record);
  });
  second_started.get_future().wait();
  // Must come before first.get(), since the first save cannot finish until it is released.
  release.set_value();
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, "note-a");
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().text, "clip file is gone");
  EXPECT_EQ(most_inside.load(), 1);
  EXPECT_EQ(built.size(), 1u);
}

// Each case gives the number of records saved, the files left in the queue and the builder calls
// in order. Together they tell a record that was skipped from one that was never tried.
TEST_F(ClipperInbox, PassesSkipDamagedRecordsAndStopAtSharedTrouble) {
  struct Case {
    std::string name;
    std::function<void(ClipperInbox&)> arrange;
    size_t processed;
    std::vector<std::string> left;
    std::vector<std::string> built;
  };
  const std::vector<Case> cases = {
      {"second not JSON",
       [](ClipperInbox& t) {
         t.put_record("1-a.json", {{"title", "a"}});
         t.put("2-b.json", "not JSON");
         t.put_record("3-c.json", {{"title", "c"}});
       },
       2, {"2-b.json"}, {"plain:a", "plain:c"}},
      {"second waiting for its page",
       [](ClipperInbox& t) {
         t.put_record("1-a.json", {{"title", "a"}});
         t.put_record("2-b.json", {{"title", "b"}, {"kind", "share"}});
         t.put_record("3-c.json", {{"title", "c"}});
         // This failure concerns the one record only, so the pass goes on to 3-c.json: two saved,
         // and the waiting share stays queued.
         t.answer = [](const Json& r) -> std::expected<std::string, std::string> {
           if (r.value("kind", "") == "share") return std::unexpected(std::string("waiting for the page to load"));
           return std::string("note-x");
         };
       },
       2, {"2-b.json"}, {"plain:a", "share:b", "plain:c"}},
      {"a converter failure ends the pass",
       [](ClipperInbox& t) {
         t.put_record("1-a.json", {{"title", "a"}});
         t.put_record("2-b.json", {{"title", "b"}});
         // The first record fails, and the second never reaches a builder though nothing is wrong
         // with it: 0 saved, both files kept.
         t.answer = [](const Json&) -> std::expected<std::string, std::string> {
           return std::unexpected(std::string("converter did not respond"));
         };
       },
       0, {"1-a.json", "2-b.json"}, {"plain:a"}},
      {"no vault: one attempt",
       [](ClipperInbox& t) {
         // The first record finds no vault and ends the pass, so three queued records cost one
         // lookup and no builder call.
         t.vault_open = false;
         t.put_record("1-a.json", {{"title", "a"}});
         t.put_record("2-b.json", {{"title", "b"}});
         t.put_record("3-c.json", {{"title", "c"}});
       },
       0, {"1-a.json", "2-b.json", "3-c.json"}, {}},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(inbox());
    std::filesystem::create_directories(inbox());
    built.clear();
    // The cases share one fixture, so what an earlier one set must be undone before `arrange`
    // runs; otherwise the share answer of the second case would still apply in later ones.
    answer = nullptr;
    vault_open = true;
    vault_lookups = 0;
    c.arrange(*this);
    EXPECT_EQ(process_clipper_inbox(*app, clipper), c.processed) << c.name;
    std::vector<std::string> left;
    for (const auto& path : list_clipper_inbox(data.path())) left.push_back(path.filename().string());
    EXPECT_EQ(left, c.left) << c.name;
    EXPECT_EQ(built, c.built) << c.name;
    if (!vault_open) {
      EXPECT_EQ(vault_lookups.load(), 1) << c.name;
    }
  }
}

TEST_F(ClipperInbox, ListingIsInPathOrderOfJsonFilesOnly) {
  for (const char* name : {"20-b.json", "100-a.json", "3-c.json", "x.json.tmp", "y.JSON"}) put(name, "{}");
  std::vector<std::string> names;
  for (const auto& path : list_clipper_inbox(data.path())) names.push_back(path.filename().string());
  EXPECT_EQ(names, (std::vector<std::string>{"100-a.json", "20-b.json", "3-c.json"}));
  // A folder that does not exist gives an empty list instead of an error.
  EXPECT_TRUE(list_clipper_inbox(data / "nowhere").empty());
}

TEST_F(ClipperInbox, EventListKeepsTheLastFifty) {
  // One event more than the list holds: "event 1" is dropped and the rest stay oldest first, from
  // "event 2" to "event 51".
  for (int i = 1; i <= 51; ++i) push_capture_history(clipper, "error", "event " + std::to_string(i));
  auto log = clipper_history(clipper);
  ASSERT_EQ(log.size(), 50u);
  EXPECT_EQ(log.front().text, "event 2");
  EXPECT_EQ(log.back().text, "event 51");
  EXPECT_EQ(log.back().kind, "error");
  EXPECT_GT(log.back().at, 0);
}

}  // namespace
}  // namespace orvik
