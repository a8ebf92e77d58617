/*
 * Checks the opening of a vault on temporary folders with a fake shell, from path comparison up to
 * a running sync engine. The early tests call one helper at a time; the queue tests put rows into
 * the index and then look at what resume_attach_queue made of them; the flow tests go through
 * vault_open and read the outcome from the AppState it changed. Settings and leftover files have
 * to be in place before the open, which acts on what it finds then.
 */
#include "app/vault_open.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/app_state.hpp"
#include "attach_queue/queue_support.hpp"
#include "attach_queue/queue.hpp"
#include "index/attach_rows.hpp"
#include "config/config_file.hpp"
#include "util/events.hpp"
#include "index/index_fixture.hpp"
#include "shell/fake/fake_shell.hpp"
#include "support/temp_dir.hpp"
#include "sync/engine.hpp"
#include "vault/create.hpp"
#include "vault/session.hpp"

namespace orvik {
namespace {

namespace fs = std::filesystem;
using orvik::testing::DiagCapture;
using orvik::testing::exec_ok;
using orvik::testing::int_of;
using orvik::testing::TempDir;
using orvik::testing::write_bytes;

const std::string kA(64, 'a');
const std::string kB(64, 'b');
const std::string kC(64, 'c');

// Comparison works on the text alone: none of these folders is created. A trailing slash, a
// doubled slash and a '.' drop out, while the id is taken from the spelling and changes with it.
TEST(VaultOpenPaths, FoldersCompareByComponentsAndIdsBySpelling) {
  EXPECT_TRUE(same_vault_path("/v/notes", "/v/notes/"));
  EXPECT_TRUE(same_vault_path("/v//notes", "/v/./notes"));
  // '..' is kept as a component: if x were a link, /v/x/.. could be some other folder than /v, so
  // the text alone cannot prove the two equal.
  EXPECT_FALSE(same_vault_path("/v/notes", "/v/x/../notes"));
  EXPECT_FALSE(same_vault_path("/v/notes", "/v/notes2"));
  // The SHA-1 of the text as given; a byte that is not UTF-8 counts as U+FFFD.
  EXPECT_EQ(vault_id("/v/notes"), "71557859e461");
  EXPECT_EQ(vault_id("/v/\xFF"), vault_id("/v/\xEF\xBF\xBD"));
  // Equal folders can have different ids, so whoever names an index file by the id must keep to
  // one spelling of the folder.
  EXPECT_NE(vault_id("/v/notes"), vault_id("/v/notes/"));
}

TEST(VaultOpenPaths, CurrentVaultNeedsAnOpenVault) {
  AppState state("/data", "/cache");
  EXPECT_EQ(current_vault(state).error(), "no vault is open");
  state.vault = std::make_shared<VaultSession>();
  EXPECT_EQ(current_vault(state).value(), state.vault);
}

// A leftover folder may go when what it holds is also in blobs or is named by no note. It stays
// when a note, even through an old history slot, names a file that blobs does not have.
TEST(VaultOpenDecryptTmp, LeftoversGoUnlessTheyHoldTheOnlyCopyANoteNames) {
  TempDir dir;
  Path v = dir / "v";
  // Blobs lie under the first two characters of their name, notes under the first two of their id.
  // kA is therefore stored already, while kB is known to a history slot and missing from blobs.
  write_bytes(v / "blobs" / "aa" / kA, "stored");
  write_bytes(v / "notes" / "no" / "note-1" / "history" / "1.json", "{\"sha256\": \"" + kB + "\"}");

  write_bytes(v / "decrypt.tmp-copies" / kA, "also in blobs");            // only duplicates: removed
  write_bytes(v / "decrypt.tmp-" / "notes.txt", "x");                      // exactly the prefix counts
  write_bytes(v / "decrypt.tmp-unnamed" / kC, "only copy, no note names it");  // removed
  write_bytes(v / "decrypt.tmp-needed" / kB, "only copy, named in a history slot");  // kept
  write_bytes(v / "decrypt.tmp-file", "a plain file");                    // left alone
  write_bytes(v / "decrypt.tm-other" / "x", "x");                          // another prefix

  DiagCapture diag;
  clean_decrypt_tmp(v);

  EXPECT_FALSE(fs::exists(v / "decrypt.tmp-copies"));
  EXPECT_FALSE(fs::exists(v / "decrypt.tmp-"));
  EXPECT_FALSE(fs::exists(v / "decrypt.tmp-unnamed"));
  EXPECT_TRUE(fs::exists(v / "decrypt.tmp-needed" / kB));
  EXPECT_TRUE(fs::is_regular_file(v / "decrypt.tmp-file"));
  EXPECT_TRUE(fs::exists(v / "decrypt.tm-other" / "x"));
  EXPECT_EQ(diag.lines(), std::vector<std::string>{"[decrypt-tmp] " + (v / "decrypt.tmp-needed").string() +
                                                   " kept: a note refers to a file that is only in it"});
}

TEST(VaultOpenSync, ConfiguredOnlyForItsFolderWithWhatItsModeNeeds) {
  struct Case {
    const char* name;
    SyncConfig settings;
    bool configured;
  };
  auto with = [](std::string mode, std::string folder, auto edit) {
    SyncConfig c;
    c.mode = std::move(mode);
    c.folder = std::move(folder);
    edit(c);
    return c;
  };
  auto none = [](SyncConfig&) {};
  // What each mode asks for, as the rows show: server a token, gdrive a password or else both url
  // and user, webdav both url and user, icloud nothing more. Blank text counts as missing for the
  // token, including the ideographic space U+3000, and for the user, but a gdrive password of one
  // space counts as given.
  const Case cases[] = {
      {"server with token", with("server", "/v", [](SyncConfig& c) { c.token = "t"; }), true},
      {"server, other spelling", with("server", "/v//", [](SyncConfig& c) { c.token = "t"; }), true},
      {"server, other folder", with("server", "/w", [](SyncConfig& c) { c.token = "t"; }), false},
      {"server, blank token", with("server", "/v", [](SyncConfig& c) { c.token = " \t\u3000"; }), false},
      {"gdrive with password", with("gdrive", "/v", [](SyncConfig& c) { c.cloud_password = " "; }), true},
      {"gdrive with url and user", with("gdrive", "/v", [](SyncConfig& c) { c.cloud_url = "u"; c.cloud_user = "x"; }), true},
      {"gdrive with url only", with("gdrive", "/v", [](SyncConfig& c) { c.cloud_url = "u"; c.cloud_user = " "; }), false},
      {"icloud", with("icloud", "/v", none), true},
      {"webdav with url and user", with("webdav", "/v", [](SyncConfig& c) { c.cloud_url = "u"; c.cloud_user = "x"; }), true},
      {"webdav with password only", with("webdav", "/v", [](SyncConfig& c) { c.cloud_password = "p"; }), false},
      {"no mode", with("", "/v", [](SyncConfig& c) { c.token = "t"; }), false},
      {"no folder", with("icloud", "", none), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sync_configured_for(c.settings, "/v"), c.configured);
  }
}

// resume_attach_queue starts the queue's threads for the session: they write to the index through
// the session's connections, so the test reads them under the writer lock, moves the queue's clock
// by hand, and (QueueFixture) lets the threads end before the vault goes.
class VaultOpenAttachQueue : public ::testing::Test {
 protected:
  static constexpr int64_t kNow = orvik::testing::QueueFixture::kStartMs;

  // Writes the row directly, as an earlier run would have left it. notes goes in as raw text,
  // which lets a test store something that is no JSON list.
  void pending(const std::string& sha, bool pdf, const std::string& notes, int64_t at) {
    auto stmt = fx_.f.db().prepare("INSERT INTO attach_pending(sha, pdf, notes, at) VALUES(?,?,?,?)");
    ASSERT_TRUE(stmt);
    stmt->bind_text(1, sha).bind_int64(2, pdf ? 1 : 0).bind_text(3, notes).bind_int64(4, at);
    ASSERT_TRUE(stmt->run());
  }
  void meta(const std::string& k, const std::string& v) { ASSERT_TRUE(attach_meta_put(fx_.f.db(), k, v)); }
  int64_t count(const std::string& sql) {
    auto lock = fx_.f.session->lock_writer_for_testing();
    return int_of(fx_.f.db(), sql);
  }
  // The queue's entries in `ready` as (name, notes).
  std::vector<std::pair<std::string, std::vector<std::string>>> ready() {
    std::lock_guard lock(fx_.queue->mutex);
    std::vector<std::pair<std::string, std::vector<std::string>>> out;
    for (const auto& e : fx_.queue->ready) out.emplace_back(e.name, e.notes);
    return out;
  }
  std::optional<int64_t> catch_up_since() {
    std::lock_guard lock(fx_.queue->mutex);
    return fx_.queue->catch_up_since;
  }

  orvik::testing::QueueFixture fx_;
};

TEST_F(VaultOpenAttachQueue, ResumesKeptItemsOnceForASession) {
  pending(kA, true, R"(["n1","n2"])", kNow - 5);
  pending(kB, false, "not a list", kNow - 4);
  // 31 days are 2,678,400,000 ms, more than a 32-bit int can hold (2,147,483,647); the LL keeps
  // the product in 64 bits. The notes of this row are a proper list, so its age is what gets it
  // dropped from the table.
  pending(kC, false, R"(["n3"])", kNow - 31LL * 24 * 3600 * 1000);
  meta("ocr_since", "-5");
  {
    std::lock_guard lock(fx_.queue->mutex);
    fx_.queue->catch_up_done = true;  // as an earlier opening's catch-up left it
  }

  {
    // The catch-up thread's first step writes: held here, it waits, and what resume did is seen alone.
    auto writer = fx_.f.session->lock_writer_for_testing();
    resume_attach_queue(fx_.f.session);
    std::lock_guard lock(fx_.queue->mutex);
    EXPECT_EQ(fx_.queue->catch_up_since, -5);
    EXPECT_FALSE(fx_.queue->catch_up_done);
  }
  ASSERT_EQ(find_attach_queue(fx_.f.vault()), fx_.queue);
  using Ready = std::vector<std::pair<std::string, std::vector<std::string>>>;
  // kB is missing although its row is 4 ms old: its notes text is no list. kA keeps both notes in
  // their order.
  EXPECT_EQ(ready(), (Ready{{kA, {"n1", "n2"}}}));  // the worker waits on the unmoved clock
  EXPECT_EQ(count("SELECT count(*) FROM attach_pending WHERE sha='" + kC + "'"), 0);
  EXPECT_EQ(fx_.queue->owner_session(), fx_.f.session);

  // The queue already works for this session: a second open of the same vault resumes nothing.
  resume_attach_queue(fx_.f.session);
  EXPECT_EQ(ready(), (Ready{{kA, {"n1", "n2"}}}));
}

TEST_F(VaultOpenAttachQueue, WithoutAStartTheCatchUpLooksAWeekBack) {
  // '12a' begins with digits but is no whole number, so it counts as no start at all, and the
  // bound becomes 7 * 24 * 3600 * 1000 = 604,800,000 ms before now.
  meta("ocr_since", "12a");
  resume_attach_queue(fx_.f.session);
  EXPECT_EQ(catch_up_since(), kNow - 604800000);
}

// The bound is the earlier of the stored start and seven days ago. A start 3 days back is widened
// to 7, one 30 days back stays at 30, none gives 7, and a leading plus sign is accepted, so '+'
// with 8 days back gives 8.
TEST(VaultOpenAttachQueueBound, TheCatchUpLooksBackAtLeastAWeek) {
  constexpr int64_t kNow = orvik::testing::QueueFixture::kStartMs, kDay = 86'400'000;
  const std::vector<std::pair<std::optional<std::string>, int64_t>> cases = {
      {std::to_string(kNow - 3 * kDay), kNow - 7 * kDay},
      {std::to_string(kNow - 30 * kDay), kNow - 30 * kDay},
      {std::nullopt, kNow - 7 * kDay},
      {"+" + std::to_string(kNow - 8 * kDay), kNow - 8 * kDay},
  };
  for (const auto& [stored, bound] : cases) {
    SCOPED_TRACE(stored.value_or("(none)"));
    // A fresh queue per round: one that already works for its session would ignore the second
    // resume.
    orvik::testing::QueueFixture fx;
    if (stored) {
      ASSERT_TRUE(attach_meta_put(fx.f.db(), "ocr_since", *stored));
    }
    resume_attach_queue(fx.f.session);
    std::lock_guard lock(fx.queue->mutex);
    EXPECT_EQ(fx.queue->catch_up_since, bound);
  }
}

class VaultOpenFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = FakeShell().build_fake(AppBuilder{}, AppContext{}).value();
    state_ = std::make_shared<AppState>(dir_ / "data", dir_ / "cache");
  }
  // The engine is stopped while the state, the app and the temporary folder still exist. The event
  // sender is global and may lead to app_, so it is cleared before app_ is destroyed with the
  // fixture.
  void TearDown() override {
    std::lock_guard lock(state_->sync_mutex);
    if (state_->sync) stop_sync(*state_->sync);
    set_event_sender({});
  }
  void sync_settings(const Json& sync) {
    ASSERT_TRUE(set_config_key(state_->data_dir, "sync", sync));
  }
  std::shared_ptr<SyncEngine> engine() {
    std::lock_guard lock(state_->sync_mutex);
    return state_->sync;
  }

  // Declared first and so destroyed last, after the state whose data and cache folders lie in it.
  TempDir dir_;
  std::unique_ptr<FakeApp> app_;
  std::shared_ptr<AppState> state_;
};

TEST_F(VaultOpenFlow, ReopeningTheSameFolderKeepsItsSessionAndRootText) {
  const std::string path = (dir_ / "vault").string();
  DiagCapture diag;
  auto first = vault_open(*app_, *state_, path);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->dump(), R"({"path":")" + path + R"(","notes":0,"notebooks":0,"tags":0})");
  auto session = current_vault(*state_).value();
  EXPECT_EQ(session->index_path, dir_ / "data" / ("index-" + vault_id(path) + ".sqlite"));
  EXPECT_TRUE(fs::exists(session->index_path));
  EXPECT_TRUE(session->needs_fill);
  bool timed = false;
  for (const auto& line : diag.lines()) timed |= line.starts_with("[time] session_open ");
  EXPECT_TRUE(timed);

  // The same folder by components but with another id. The open must keep the first text
  // throughout: for the answer, the saved setting, the asset folder, which is allowed again, and
  // the index, of which a second file must not appear.
  auto again = vault_open(*app_, *state_, path + "/./");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ((*again)["path"], path);
  EXPECT_EQ(current_vault(*state_).value(), session);
  EXPECT_EQ(last_vault_setting(state_->data_dir), path);
  EXPECT_EQ(app_->asset_directories(), (std::vector<Path>{path, path}));
  EXPECT_FALSE(fs::exists(dir_ / "data" / ("index-" + vault_id(path + "/./") + ".sqlite")));
}

TEST_F(VaultOpenFlow, TheFirstOpenGivesBackgroundEventsTheirWayToThePages) {
  // The sender is global, so one left by another test is cleared first; the second open below
  // shows that a sender already set is not replaced.
  set_event_sender({});
  ASSERT_TRUE(vault_open(*app_, *state_, (dir_ / "vault").string()));
  auto later = FakeShell().build_fake(AppBuilder{}, AppContext{}).value();
  ASSERT_TRUE(vault_open(*later, *state_, (dir_ / "vault").string()));
  emit_event("attach-queue", Json{{"pending", 2}});
  ASSERT_EQ(app_->emitted().size(), 1u);
  EXPECT_EQ(app_->emitted()[0].event, "attach-queue");
  EXPECT_EQ(app_->emitted()[0].payload, (Json{{"pending", 2}}));
  EXPECT_TRUE(later->emitted().empty());
}

TEST_F(VaultOpenFlow, AFailedOpenKeepsTheCurrentSession) {
  ASSERT_TRUE(vault_open(*app_, *state_, (dir_ / "vault").string()));
  auto session = current_vault(*state_).value();
  write_bytes(dir_ / "other" / "stray.txt", "x");
  auto refused = vault_open(*app_, *state_, (dir_ / "other").string());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (dir_ / "other").string() + " is not empty and has no vault.json, so it is not a ORVIK Archive vault");
  EXPECT_EQ(current_vault(*state_).value(), session);
  EXPECT_EQ(last_vault_setting(state_->data_dir), (dir_ / "vault").string());
}

TEST_F(VaultOpenFlow, SessionOpenNamesTheDataFolderItCouldNotMake) {
  // A path below a plain file cannot be created, whatever account the test runs under; taking
  // write permission away would not stop root.
  write_bytes(dir_ / "blocker", "a file where a folder must go");
  auto opened = open_vault_session(dir_ / "blocker" / "data", (dir_ / "vault").string());
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "app_data_dir: Not a directory (os error 20)");
}

TEST_F(VaultOpenFlow, OldTemporaryFilesOfTheVaultAndDataFolderGoAfterTheOpen) {
  const Path v = dir_ / "vault";
  const Path data = dir_ / "swept-data";
  const Path old_note = v / "notes" / "ab" / "abc" / "note.json.tmp-0123456789ab";
  const Path old_setting = data / "config.json.tmp-00000000abcd";
  const Path young = v / "notes" / "ab" / "abc" / "note.json.tmp-0123456789ac";
  // The vault must exist before the part files are written, or the open would find a filled folder
  // without vault.json and refuse it.
  ASSERT_TRUE(ensure_vault_dir(v.string()));
  for (const Path& p : {old_note, old_setting, young}) write_bytes(p, "part");
  // Just two files are set an hour back. The third has the same kind of name, so its fresh time
  // alone saves it.
  for (const Path& p : {old_note, old_setting}) fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(1));

  auto opened = open_vault_session(data, v.string());
  ASSERT_TRUE(opened) << opened.error();
  // The sweep runs beside the open session: wait for its removals (a generous bound).
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((fs::exists(old_note) || fs::exists(old_setting)) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(fs::exists(old_note));
  EXPECT_FALSE(fs::exists(old_setting));
  EXPECT_TRUE(fs::exists(young));
}

TEST_F(VaultOpenFlow, SyncRunsForTheConfiguredFolderAndStopsForAnother) {
  const std::string path = (dir_ / "vault").string();
  sync_settings({{"mode", "server"}, {"folder", path}, {"token", "secret"}});
  ASSERT_TRUE(vault_open(*app_, *state_, path));
  auto running = engine();
  ASSERT_TRUE(running);
  EXPECT_EQ(running->vault, current_vault(*state_).value());

  // The same folder again: the running engine is kept.
  ASSERT_TRUE(vault_open(*app_, *state_, path));
  EXPECT_EQ(engine(), running);

  // Another folder, for which the token is blank: the engine stops and none starts.
  sync_settings({{"mode", "server"}, {"folder", (dir_ / "second").string()}, {"token", "  "}});
  ASSERT_TRUE(vault_open(*app_, *state_, (dir_ / "second").string()));
  EXPECT_FALSE(engine());
  EXPECT_TRUE(running->stop.load());
}

TEST_F(VaultOpenFlow, SyncStartsOnlyForTheCurrentSession) {
  const std::string path = (dir_ / "vault").string();
  sync_settings({{"mode", "icloud"}, {"folder", path}});
  // Opened beside the state and never made current. The icloud mode needs no further settings, so
  // the session is the reason that no engine runs, and the start still counts as a success.
  auto stale = open_vault_session(state_->data_dir, path);
  ASSERT_TRUE(stale) << stale.error();
  ASSERT_TRUE(start_vault_sync(*app_, *state_, *stale));
  EXPECT_FALSE(engine());
}

}  // namespace
}  // namespace orvik
