// The push cycle against the reference server: what each local state of a file makes it send, the
// stop before mass deletions, uploads that fail for the transport, the order of uploads, deletions
// that lose to a newer server version, the move to encryption, and paths outside the vault's own
// files (symbolic links, journal entries outside the folder).
#include "sync/push.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "crypto/sealed.hpp"
#include "sync/db.hpp"
#include "sync/encryption.hpp"
#include "sync/pull.hpp"
#include "sync/sync_engine_support.hpp"
#include "util/diag.hpp"
#include "util/digest.hpp"
#include "util/percent.hpp"
#include "vault/journal.hpp"
#include "vault/writers.hpp"

namespace orvik {
namespace {

std::string push_blob_path(const std::string& content) {
  const std::string name = sha256_hex(content);
  return "blobs/" + name.substr(0, 2) + "/" + name;
}

// A request of the file endpoint as the server saw it.
struct FileRequest {
  std::string method;
  std::string path;
  std::string base;
  friend bool operator==(const FileRequest&, const FileRequest&) = default;
};

std::string query_value(const std::string& query, const std::string& key) {
  size_t at = 0;
  while (at <= query.size()) {
    size_t amp = query.find('&', at);
    if (amp == std::string::npos) amp = query.size();
    const std::string pair = query.substr(at, amp - at);
    if (pair.starts_with(key + "=")) return percent_decode(pair.substr(key.size() + 1));
    at = amp + 1;
  }
  return {};
}

class SyncPush : public ::testing::Test, public testing::EngineFixture {
 protected:
  void SetUp() override {
    (void)take_changed_paths();
    start_engine();
    engine->worker_count = 2;
    engine->steps.finish_changes = [this](SyncEngine&, const std::vector<std::string>& ids,
                                          bool meta) -> std::expected<void, SyncError> {
      finished.emplace_back(ids, meta);
      return {};
    };
  }

  void put(const std::string& path, const std::string& bytes) { write_bytes(f.vault() / path, bytes); }
  // Moves the file's modification time by `seconds`, its content untouched.
  void touch(const std::string& path, int seconds = 5) {
    const fs::path file = f.vault() / path;
    fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(seconds));
  }
  void remove(const std::string& path) { fs::remove_all(f.vault() / path); }
  std::expected<void, SyncError> push(bool full) { return push_changes(*engine, full); }
  void set_key() {
    SecureBytes key(std::string(32, 'k'));
    set_sync_vault_key(*engine, &key);
  }

  size_t mark() const { return server->request_log().size(); }
  // PUT and DELETE requests of files since `from` (a mark), in the order they came.
  std::vector<FileRequest> file_requests(size_t from = 0) const {
    std::vector<FileRequest> out;
    const auto log = server->request_log();
    for (size_t i = from; i < log.size(); ++i) {
      if (log[i].path != "/v1/file" || (log[i].method != "PUT" && log[i].method != "DELETE")) continue;
      out.push_back({log[i].method, query_value(log[i].query, "path"), query_value(log[i].query, "base")});
    }
    return out;
  }
  std::vector<FileRequest> requests_for(const std::string& path, size_t from) const {
    std::vector<FileRequest> out;
    for (auto& r : file_requests(from))
      if (r.path == path) out.push_back(r);
    return out;
  }
  std::optional<std::string> on_server(const std::string& path) const { return server->file(kEngineToken, path); }
  SyncFileStamp stamp_of(const std::string& path) const { return *file_stamp(f.vault() / path); }

  std::vector<std::pair<std::vector<std::string>, bool>> finished;

  // Saves the note as the editor does (the replaced version kept in its history); its bytes.
  std::string save_note(const std::string& id, const std::string& title) {
    std::lock_guard lock(note_write_lock());
    EXPECT_TRUE(store_note(f.vault(), Json{{"id", id}, {"title", title}}));
    return read_bytes(vault_file(note_path(id)));
  }
  // The plaintext of the server's copy.
  std::string server_text(const std::string& path, const SecureBytes* key) {
    const auto bytes = on_server(path);
    if (!bytes) return "(none)";
    if (!key) return *bytes;
    auto opened = crypto::open_sealed(*key, *bytes, path);
    return opened ? std::string(opened->view()) : "(does not open)";
  }
  // Makes every write of the sync database's row of `path` fail until lifted.
  void fail_known_writes(const std::string& path) {
    std::lock_guard lock(engine->db_mutex);
    ASSERT_TRUE(engine->db.exec("CREATE TEMP TRIGGER fail_known BEFORE INSERT ON known WHEN NEW.path='" + path +
                                "' BEGIN SELECT RAISE(ABORT, 'injected failure'); END"));
  }
  void lift_known_failure() {
    std::lock_guard lock(engine->db_mutex);
    ASSERT_TRUE(engine->db.exec("DROP TRIGGER fail_known"));
  }

  // A device stopped after the server took its upload and before its sync database recorded it,
  // then saved the note again: whichever of pull and push comes first, the newest text stays, goes
  // up, and no conflict copy is made of it.
  void upload_missed_by_the_database(const SecureBytes* key) {
    for (bool pull_first : {true, false}) {
      SCOPED_TRACE(pull_first ? "pull first" : "push first");
      const std::string id = std::string(key ? "sealed-" : "plain-") + (pull_first ? "pull" : "push");
      const std::string path = note_path(id);
      save_note(id, "first");
      ASSERT_TRUE(push(true));
      const std::string acknowledged = save_note(id, "acknowledged");
      fail_known_writes(path);
      auto pushed = push(true);
      lift_known_failure();
      ASSERT_FALSE(pushed);
      ASSERT_EQ(server_text(path, key), acknowledged);  // the server took it, the database did not
      const std::string newest = save_note(id, "newest");

      if (pull_first) {
        ASSERT_TRUE(pull_changes(*engine));
        EXPECT_EQ(read_bytes(vault_file(path)), newest);
        ASSERT_TRUE(push(true));
      } else {
        ASSERT_TRUE(push(true));
        ASSERT_TRUE(pull_changes(*engine));
      }
      EXPECT_EQ(read_bytes(vault_file(path)), newest);
      EXPECT_EQ(server_text(path, key), newest);
      std::vector<std::string> beside;
      for (const auto& e : fs::directory_iterator(vault_file(path).parent_path()))
        if (e.is_regular_file() && e.path().filename() != "note.json") beside.push_back(e.path().filename());
      EXPECT_EQ(beside, std::vector<std::string>{}) << "a conflict copy was made";
      // Both versions before it are in the history.
      size_t slots = 0;
      for (const auto& e : fs::directory_iterator(vault_file(path).parent_path() / "history")) {
        const std::string text = read_bytes(e.path());
        slots += text == acknowledged || text.find("\"first\"") != std::string::npos ? 1 : 0;
      }
      EXPECT_EQ(slots, 2u);
      // A further cycle finds nothing left to do.
      const size_t from = mark();
      ASSERT_TRUE(pull_changes(*engine));
      ASSERT_TRUE(push(true));
      EXPECT_TRUE(requests_for(path, from).empty());
    }
  }
};

TEST_F(SyncPush, AnUploadTheDatabaseMissedDoesNotBringTheOlderVersionBack) { upload_missed_by_the_database(nullptr); }

TEST_F(SyncPush, AnUploadTheDatabaseMissedDoesNotBringTheOlderVersionBackWithAKey) {
  const SecureBytes key(std::string(32, 'k'));
  set_sync_vault_key(*engine, &key);
  upload_missed_by_the_database(&key);
}

TEST_F(SyncPush, EachLocalStateOfAKnownFileLeadsToItsOwnAction) {
  const std::string blob = "attachment bytes";
  struct Row {
    const char* what;
    std::string path;
    std::optional<std::string> before;  // what the first push sends (nothing: not there yet)
    std::optional<std::string> after;   // the file for the second push (nothing: removed)
    bool new_stamp;
    std::vector<std::string> expected;  // "PUT new", "PUT old", "DELETE old"
  };
  const std::vector<Row> rows = {
      {"unchanged", "tags/same.json", R"({"a":1})", R"({"a":1})", false, {}},
      {"new", "tags/fresh.json", std::nullopt, R"({"n":1})", true, {"PUT new"}},
      {"changed", "tags/edited.json", R"({"v":1})", R"({"v":2})", true, {"PUT old"}},
      {"hash equal, new stamp", "tags/touched.json", R"({"t":1})", R"({"t":1})", true, {}},
      {"attachment with a new stamp", push_blob_path(blob), blob, blob, true, {}},
      {"gone", "tags/gone.json", R"({"g":1})", std::nullopt, false, {"DELETE old"}},
  };
  for (const auto& row : rows)
    if (row.before) put(row.path, *row.before);
  ASSERT_TRUE(push(true));
  for (const auto& row : rows) {
    if (!row.before) continue;
    ASSERT_EQ(on_server(row.path), row.before) << row.what;
    ASSERT_TRUE(known(row.path)) << row.what;
  }

  for (const auto& row : rows) {
    if (!row.after) {
      remove(row.path);
    } else if (row.after != row.before) {
      put(row.path, *row.after);
    }
    if (row.after && row.new_stamp) touch(row.path);
  }
  const size_t from = mark();
  ASSERT_TRUE(push(true));

  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    std::vector<std::string> seen;
    for (const auto& r : requests_for(row.path, from)) {
      const bool is_new = r.base == "new";
      EXPECT_TRUE(is_new || (row.before && r.base == sha256_hex(*row.before))) << r.base;
      seen.push_back(r.method + (is_new ? " new" : " old"));
    }
    EXPECT_EQ(seen, row.expected);
    if (!row.after) {
      EXPECT_EQ(known(row.path), std::nullopt);
      EXPECT_EQ(on_server(row.path), std::nullopt);
      continue;
    }
    // Whatever happened, the row now describes the local file exactly as the server holds it.
    const SyncFileStamp stamp = stamp_of(row.path);
    EXPECT_EQ(known(row.path), (KnownEntry{sha256_hex(*row.after), stamp.mtime, stamp.size, std::nullopt, false}));
    EXPECT_EQ(on_server(row.path), row.after);
  }
}

TEST_F(SyncPush, WithAKeyAPlainKnownFileGoesUpSealedAndAGoneOneIsOnlyForgotten) {
  const std::string plain = R"({"p":1})";
  put("tags/plain.json", plain);
  put("tags/gone.json", R"({"g":1})");
  ASSERT_TRUE(push(true));
  set_key();
  remove("tags/gone.json");
  size_t from = mark();
  ASSERT_TRUE(push(true));

  // Unchanged content, yet replaced by a sealed copy with the plain digest as base.
  EXPECT_EQ(requests_for("tags/plain.json", from), (std::vector<FileRequest>{{"PUT", "tags/plain.json", sha256_hex(plain)}}));
  const auto sealed = on_server("tags/plain.json");
  ASSERT_TRUE(sealed);
  EXPECT_TRUE(sealed->starts_with(crypto::kSealedMagic));
  const auto row = known("tags/plain.json");
  ASSERT_TRUE(row);
  EXPECT_TRUE(row->enc);
  EXPECT_EQ(row->plain, sha256_hex(plain));
  EXPECT_EQ(row->sha256, sha256_hex(*sealed));

  // Its plaintext copy on the server is not this device's to delete: the row goes, the file stays.
  EXPECT_TRUE(requests_for("tags/gone.json", from).empty());
  EXPECT_EQ(known("tags/gone.json"), std::nullopt);
  EXPECT_TRUE(on_server("tags/gone.json"));

  // A sealed known file that is gone is deleted on the server, with the sealed digest as base.
  remove("tags/plain.json");
  from = mark();
  ASSERT_TRUE(push(true));
  EXPECT_EQ(file_requests(from), (std::vector<FileRequest>{{"DELETE", "tags/plain.json", row->sha256}}));
  EXPECT_EQ(on_server("tags/plain.json"), std::nullopt);
  EXPECT_EQ(known("tags/plain.json"), std::nullopt);
}

TEST_F(SyncPush, AFullPushStopsBeforeMassDeletionsAboveItsLimit) {
  struct Case {
    size_t known_rows;
    size_t gone;
    bool stops;
  };
  for (const Case c : {Case{5000, 501, true}, Case{5010, 501, false}}) {
    SCOPED_TRACE(fmt::format("{} gone of {}", c.gone, c.known_rows));
    remove("tags");
    {
      std::lock_guard lock(engine->db_mutex);
      ASSERT_TRUE(engine->db.exec("DELETE FROM known"));
    }

    // Known rows: files still here with their recorded stamps, one touched without a change, and
    // the gone ones.
    const std::string touched = R"({"t":1})";
    put("tags/touched.json", touched);
    {
      std::lock_guard lock(engine->db_mutex);
      auto tx = SqliteTransaction::begin(engine->db);
      ASSERT_TRUE(tx);
      for (size_t i = 0; i + 1 < c.known_rows - c.gone; ++i) {
        const std::string path = fmt::format("tags/kept{}.json", i);
        put(path, "{}");
        const SyncFileStamp s = stamp_of(path);
        ASSERT_TRUE(known_put(engine->db, path, sha256_hex("{}"), s.mtime, s.size, std::nullopt));
      }
      for (size_t i = 0; i < c.gone; ++i)
        ASSERT_TRUE(known_put(engine->db, fmt::format("tags/gone{}.json", i), std::string(64, 'a'), 1, 1, std::nullopt));
      ASSERT_TRUE(known_put(engine->db, "tags/touched.json", sha256_hex(touched), 1, 1, std::nullopt));
      ASSERT_TRUE(tx->commit());
    }
    put("tags/new-file.json", "{}");
    const size_t from = mark();
    auto pushed = push(true);

    // The touched file's row is refreshed either way.
    EXPECT_EQ(known("tags/touched.json")->mtime, stamp_of("tags/touched.json").mtime);
    size_t deletes = 0;
    for (const auto& r : file_requests(from)) deletes += r.method == "DELETE" ? 1 : 0;
    if (c.stops) {
      ASSERT_FALSE(pushed);
      EXPECT_EQ(pushed.error(),
                SyncError::local(fmt::format(
                    "501 files are gone from {} but still on the server; nothing was deleted. Check the folder",
                    f.vault().string())));
      EXPECT_TRUE(file_requests(from).empty());
      EXPECT_TRUE(known("tags/gone0.json"));
    } else {
      ASSERT_TRUE(pushed) << pushed.error().text;
      EXPECT_EQ(deletes, c.gone);
      EXPECT_EQ(known("tags/gone0.json"), std::nullopt);
      EXPECT_EQ(on_server("tags/new-file.json"), "{}");
    }
  }
}

TEST_F(SyncPush, TwoUploadsFailingOfflineInOneChunkLeaveTheOthersGoingAndNoDeletion) {
  put("tags/doomed.json", R"({"d":1})");
  ASSERT_TRUE(push(true));
  remove("tags/doomed.json");
  for (int i = 0; i < 6; ++i) put(fmt::format("tags/file{}.json", i), fmt::format(R"({{"i":{}}})", i));
  engine->worker_count = 2;  // one chunk of eight holds all six
  testing::FaultSpec unreachable;
  unreachable.method = "PUT";
  unreachable.path = "/v1/file";
  unreachable.count = 2;
  unreachable.status = 503;
  unreachable.body = R"({"error":"cloud unreachable"})";
  server->add_fault(unreachable);

  auto pushed = push(true);
  ASSERT_FALSE(pushed);
  EXPECT_EQ(pushed.error().kind, SyncError::Kind::Offline);
  EXPECT_EQ(lines_ending("; the file goes in the next cycle"), 2u);
  int stored = 0;
  for (int i = 0; i < 6; ++i) stored += on_server(fmt::format("tags/file{}.json", i)) ? 1 : 0;
  EXPECT_EQ(stored, 4);
  EXPECT_TRUE(on_server("tags/doomed.json"));  // no deletion after an offline upload

  ASSERT_TRUE(push(true));
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(on_server(fmt::format("tags/file{}.json", i)));
  EXPECT_EQ(on_server("tags/doomed.json"), std::nullopt);
}

TEST_F(SyncPush, AttachmentsGoUpBeforeTheRecordsAndNotesThatReferToThem) {
  const std::string blob = "picture";
  const std::string blob2 = "second picture";
  put("notes/ab/abc1/note.json", R"({"id":"abc1","doc":")" + sha256_hex(blob) + R"("})");
  put("notes/ab/abc1/other.json", "{}");
  put("tags/t1.json", "{}");
  put("notebooks/nb1.json", "{}");
  put(push_blob_path(blob), blob);
  put(push_blob_path(blob2), blob2);
  engine->worker_count = 1;  // chunks of four, one upload at a time
  ASSERT_TRUE(push(true));
  std::vector<std::string> order;
  for (const auto& r : file_requests()) order.push_back(r.path);
  std::vector<std::string> blobs = {push_blob_path(blob), push_blob_path(blob2)};
  std::sort(blobs.begin(), blobs.end());
  EXPECT_EQ(order, (std::vector<std::string>{blobs[0], blobs[1], "vault.json", "notebooks/nb1.json", "tags/t1.json",
                                             "notes/ab/abc1/note.json", "notes/ab/abc1/other.json"}));
}

TEST_F(SyncPush, SymbolicLinksAreNeitherEnteredNorSent) {
  const fs::path outside = f.dir / "outside";
  write_bytes(outside / "ouabc" / "note.json", R"({"id":"ouabc"})");
  write_bytes(outside / "secret.json", R"({"secret":1})");
  fs::create_directories(f.vault() / "notes");
  fs::create_directory_symlink(outside, f.vault() / "notes" / "ou");
  fs::create_directories(f.vault() / "tags");
  fs::create_symlink(outside / "secret.json", f.vault() / "tags" / "secret.json");
  put("tags/real.json", "{}");

  ASSERT_TRUE(push(true));
  std::set<std::string> sent;
  for (const auto& r : file_requests()) sent.insert(r.path);
  EXPECT_EQ(sent, (std::set<std::string>{"vault.json", "tags/real.json"}));

  // A journal entry naming the linked folder does not lead into it either.
  push_changed_path(f.vault() / "notes" / "ou");
  const size_t from = mark();
  ASSERT_TRUE(push(false));
  EXPECT_TRUE(file_requests(from).empty());
}

TEST_F(SyncPush, AFullPushSendsTheRegularFilesOfTheVaultAndNothingElse) {
  const std::string blob = "walked attachment";
  struct Entry {
    std::string path;
    enum { File, Pipe, Folder, Link } kind;
    bool sent;
  };
  const std::vector<Entry> entries = {
      {"notes/ab/abc1/note.json", Entry::File, true},
      {"notes/ab/abc1/extra.json", Entry::File, true},
      {"notes/cd/cde2/note.json", Entry::File, true},
      {push_blob_path(blob), Entry::File, true},
      {"tags/t1.json", Entry::File, true},
      {"tags/pipe.json", Entry::Pipe, false},  // never opened: reading it would wait for a writer
      {"tags/folder.json", Entry::Folder, false},
      {"notes/ab/abc1/pipe.json", Entry::Pipe, false},
      {"notes/ab/abc1/linked.json", Entry::Link, false},
      {".hidden/tags/t2.json", Entry::File, false},
  };
  for (const auto& e : entries) {
    const fs::path at = f.vault() / e.path;
    fs::create_directories(at.parent_path());
    if (e.kind == Entry::File) write_bytes(at, e.path == push_blob_path(blob) ? blob : "{}");
    if (e.kind == Entry::Pipe) {
      ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
    }
    if (e.kind == Entry::Folder) fs::create_directories(at);
    if (e.kind == Entry::Link) fs::create_symlink(f.vault() / "tags" / "t1.json", at);
  }

  ASSERT_TRUE(push(true));
  std::set<std::string> sent;
  for (const auto& r : file_requests()) sent.insert(r.path);
  for (const auto& e : entries) EXPECT_EQ(sent.contains(e.path), e.sent) << e.path;
  EXPECT_TRUE(sent.contains("vault.json"));
  EXPECT_EQ(sent.size(), 6u);
}

TEST_F(SyncPush, AnIncrementalPushTakesOnlyJournalPathsInsideTheVault) {
  put("notes/ab/abc1/note.json", R"({"id":"abc1"})");
  put("notes/ab/abc1/extra.json", "{}");
  ASSERT_TRUE(push(true));
  // Outside the vault, by a climbing path and by an absolute one: never read, never sent.
  write_bytes(f.dir / "x.json", "{}");
  write_bytes(f.dir / "tags" / "y.json", "{}");
  put("tags/new-tag.json", "{}");
  put("tags/unjournaled.json", "{}");
  remove("notes/ab/abc1");
  for (const fs::path& p : {f.vault() / "notes/../../x.json", f.vault() / "../tags/y.json", fs::path("/etc/passwd"),
                            fs::path("tags/new-tag.json"), f.vault() / "notes/ab/abc1", f.vault() / "tags/new-tag.json"})
    push_changed_path(p);

  const size_t from = mark();
  ASSERT_TRUE(push(false));
  std::set<std::pair<std::string, std::string>> sent;
  for (const auto& r : file_requests(from)) sent.emplace(r.method, r.path);
  // The removed note folder deletes every known file below it.
  EXPECT_EQ(sent, (std::set<std::pair<std::string, std::string>>{{"PUT", "tags/new-tag.json"},
                                                                 {"DELETE", "notes/ab/abc1/note.json"},
                                                                 {"DELETE", "notes/ab/abc1/extra.json"}}));
  EXPECT_EQ(take_changed_paths().size(), 0u);
}

TEST_F(SyncPush, ADeletionLosesToANewerVersionOnTheServer) {
  put("notes/ab/abc1/note.json", R"({"id":"abc1","v":1})");
  put("tags/t1.json", R"({"v":1})");
  put("tags/t2.json", R"({"v":1})");
  ASSERT_TRUE(push(true));
  // Another device changed two of them; this one deletes all three.
  const std::string note2 = R"({"id":"abc1","v":2})";
  server->seed_file(kEngineToken, "notes/ab/abc1/note.json", note2);
  server->seed_file(kEngineToken, "tags/t1.json", R"({"v":2})");
  remove("notes/ab/abc1");
  remove("tags/t1.json");
  remove("tags/t2.json");

  ASSERT_TRUE(push(true));
  EXPECT_EQ(read_bytes(f.vault() / "notes/ab/abc1/note.json"), note2);
  EXPECT_EQ(read_bytes(f.vault() / "tags/t1.json"), R"({"v":2})");
  const SyncFileStamp s = stamp_of("notes/ab/abc1/note.json");
  EXPECT_EQ(known("notes/ab/abc1/note.json"), (KnownEntry{sha256_hex(note2), s.mtime, s.size, std::nullopt, false}));
  EXPECT_EQ(on_server("tags/t2.json"), std::nullopt);
  {
    std::lock_guard lock(engine->counters_mutex);
    EXPECT_EQ(engine->counters.deleted_remote, 1u);
  }
  ASSERT_FALSE(finished.empty());
  EXPECT_EQ(finished.back(), (std::pair<std::vector<std::string>, bool>{{"abc1"}, true}));

  // Nothing changed here afterwards: the finish hears of no note and no record.
  finished.clear();
  ASSERT_TRUE(push(true));
  EXPECT_EQ(finished, (std::vector<std::pair<std::vector<std::string>, bool>>{{{}, false}}));
}

TEST_F(SyncPush, AMoveToEncryptionSealsEveryFileAndSaysWhenItIsDone) {
  const std::string blob = "picture";
  put(push_blob_path(blob), blob);
  put("tags/t1.json", "{}");
  ASSERT_TRUE(push(true));
  set_key();
  engine->migration_running = true;

  // An incremental push that replaced a plain copy asks for a full cycle.
  push_changed_path(f.vault() / "tags/t1.json");
  ASSERT_TRUE(push(false));
  {
    std::lock_guard lock(engine->wake_mutex);
    EXPECT_TRUE(engine->full_requested);
  }
  EXPECT_TRUE(known("tags/t1.json")->enc);

  ASSERT_TRUE(push(true));
  for (const char* path : {"vault.json", "tags/t1.json"}) EXPECT_TRUE(known(path)->enc) << path;
  EXPECT_TRUE(known(push_blob_path(blob))->enc);
  EXPECT_FALSE(engine->migration_running.load());
  std::lock_guard lock(engine->migration_mutex);
  ASSERT_TRUE(engine->migration);
  EXPECT_TRUE(engine->migration->done);
  EXPECT_EQ(engine->migration->files, 3);
  EXPECT_EQ(engine->migration->files_done, 3);
  EXPECT_EQ(lines_ending("every file is on the server encrypted and verified"), 1u);
}

}  // namespace
}  // namespace orvik
