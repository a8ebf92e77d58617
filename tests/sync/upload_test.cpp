// Uploading one file against the reference server: what the server ends up holding (read through
// its own journal), what the sync database records, which files are refused and why, and how
// conflicts, digests and the read-back of the move to encryption are handled.
#include "sync/upload.hpp"

#include <gtest/gtest.h>

#include <set>

#include "crypto/labels.hpp"
#include "crypto/sealed.hpp"
#include "sync/db.hpp"
#include "sync/encryption.hpp"
#include "sync/paths.hpp"
#include "sync/sync_engine_support.hpp"
#include "util/diag.hpp"
#include "util/digest.hpp"

namespace orvik {
namespace {

using testing::EngineFixture;

// Every call builds a new 32-byte key from the same bytes, so data sealed in one upload opens with
// a key from a later call. The tests pass nullptr in its place to get a plain upload.
SyncVaultKey upload_test_key() { return std::make_shared<const SecureBytes>(std::string(32, 'k')); }

// Builds the local name of an attachment from the digest of its plaintext: content hashing to
// "3fa1..." gives "blobs/3f/3fa1...". For encrypted uploads the server path differs, because it is
// built from the digest of the sealed bytes.
std::string upload_blob_path(const std::string& content) {
  const std::string name = sha256_hex(content);
  return "blobs/" + name.substr(0, 2) + "/" + name;
}

// One device: an engine on its own vault against a server (its own unless one is shared).
struct UploadDevice : EngineFixture {
  // The server has to run before create(), which needs its base URL. A device given a shared
  // server only borrows it, so the device that started that server must be declared first and thus
  // be destroyed last.
  explicit UploadDevice(testing::SyncServer* shared = nullptr) {
    if (!shared) start_server();
    srv = shared ? shared : server.get();
    create(srv->base_url());
  }
  // Passes no recorder, so a test can look at the database and the counters directly after the
  // call. With the defaults there is no known base, no move to encryption and no replacement of
  // plaintext.
  std::expected<UploadOutcome, SyncError> upload(const std::string& path, const SyncVaultKey& key,
                                                 const std::optional<std::string>& base = std::nullopt,
                                                 bool moving = false, bool replace_plain = false) {
    return upload_file(*engine, f.vault(), key, path, base, moving, replace_plain);
  }
  void put(const std::string& path, const std::string& bytes) { write_bytes(f.vault() / path, bytes); }
  std::optional<KnownEntry> known(const std::string& path) {
    // The engine's database is shared state, so each helper that reads it takes db_mutex. Don't
    // call these helpers while already holding that lock.
    std::lock_guard lock(engine->db_mutex);
    return known_entry(engine->db, path);
  }
  std::optional<std::string> blobmap(const std::string& plain) {
    std::lock_guard lock(engine->db_mutex);
    return blobmap_server_for(engine->db, plain);
  }
  // Returns a copy made while the lock is still held, so a test compares a fixed snapshot and not
  // the live counters.
  SyncCounters counters() {
    std::lock_guard lock(engine->counters_mutex);
    return engine->counters;
  }
  std::map<std::string, RejectedFile> rejected() {
    std::lock_guard lock(engine->rejected_mutex);
    return engine->rejected;
  }
  // The paths the server holds, from its journal.
  std::set<std::string> server_paths() {
    std::set<std::string> out;
    auto page = engine->client->changes_page(0);
    EXPECT_TRUE(page);
    // Replays the journal in order: a deletion takes out a path that an earlier entry added, and a
    // later upload puts it back. Only the page starting at 0 is read, which is enough for the few
    // files used here.
    for (const auto& c : page->changes) {
      if (c.deleted) out.erase(c.path);
      else out.insert(c.path);
    }
    return out;
  }
  // Returns the raw query strings in request order, still percent-encoded. Requests answered by an
  // injected fault are in the log too, which is how the retry test sees both of its attempts.
  std::vector<std::string> put_queries() {
    std::vector<std::string> out;
    for (const auto& e : srv->request_log())
      if (e.method == "PUT" && e.path == "/v1/file") out.push_back(e.query);
    return out;
  }
  // Makes the next `count` requests with this method on /v1/file get the given answer. A faulted
  // PUT stores nothing on the server, so tests can tell a faked reply from a real upload.
  void fault(const std::string& method, int status, const std::string& body, int count = 1) {
    testing::FaultSpec spec;
    spec.method = method;
    spec.path = "/v1/file";
    spec.status = status;
    spec.body = body;
    spec.count = count;
    srv->add_fault(spec);
  }

  // Not owned: points at this device's own server or at the one another device started.
  testing::SyncServer* srv = nullptr;
};

TEST(SyncUpload, APlainFileGoesUpAsItIsAndIsRecorded) {
  UploadDevice d;
  const std::string note = R"({"id":"abc","title":"plain"})";
  d.put("notes/ab/abc/note.json", note);
  {
    std::lock_guard lock(d.engine->rejected_mutex);
    // An old refusal of the same path is planted here so the test can show that a successful
    // upload clears it.
    d.engine->rejected["notes/ab/abc/note.json"] = {1, 1, "too large"};
  }
  auto sent = d.upload("notes/ab/abc/note.json", nullptr);
  ASSERT_TRUE(sent) << sent.error().text;
  EXPECT_EQ(*sent, UploadOutcome{});  // no catalog row for a plain server
  EXPECT_EQ(d.srv->file(kEngineToken, "notes/ab/abc/note.json"), note);
  const auto stamp = *file_stamp(d.f.vault() / "notes/ab/abc/note.json");
  // An unencrypted row has the digest of the file itself, no separate plaintext digest and enc set
  // to false. The stamp must equal the one on disk.
  EXPECT_EQ(d.known("notes/ab/abc/note.json"), (KnownEntry{sha256_hex(note), stamp.mtime, stamp.size, std::nullopt, false}));
  EXPECT_EQ(d.counters().pushed, 1u);
  EXPECT_EQ(d.counters().pushed_bytes, static_cast<int64_t>(note.size()));
  EXPECT_TRUE(d.rejected().empty());
  // Without a recorded base the client sends base=new. The slashes in the path arrive as %2F.
  EXPECT_EQ(d.put_queries(), std::vector<std::string>{"path=notes%2Fab%2Fabc%2Fnote.json&base=new"});

  // A file gone before the upload is skipped without error, and nothing is recorded.
  auto gone = d.upload("tags/gone.json", nullptr);
  ASSERT_TRUE(gone);
  EXPECT_TRUE(gone->skipped);
  EXPECT_EQ(d.known("tags/gone.json"), std::nullopt);
}

TEST(SyncUpload, ARecorderWritesItsUploadsABatchAtATimeAndCountsThemThen) {
  UploadDevice d;
  const SyncVaultKey key = upload_test_key();
  const std::string image = "recorded picture";
  const std::string blob = upload_blob_path(image);
  d.put("tags/a.json", R"({"a":1})");
  d.put(blob, image);
  d.put("tags/c.json", R"({"c":3})");
  // With a batch size of 2, the first upload is held, the second causes both to be written, and
  // the third waits for flush().
  UploadRecorder recorder(*d.engine, 2);
  // ASSERT_TRUE returns from the lambda only, so a failed upload is reported but the test body
  // carries on.
  auto send = [&](const std::string& path, const SyncVaultKey& with) {
    auto sent = upload_file(*d.engine, d.f.vault(), with, path, std::nullopt, false, false, &recorder);
    ASSERT_TRUE(sent) << sent.error().text;
  };

  send("tags/a.json", nullptr);
  EXPECT_TRUE(d.srv->file(kEngineToken, "tags/a.json"));  // on the server, not yet recorded
  EXPECT_EQ(d.known("tags/a.json"), std::nullopt);
  EXPECT_EQ(d.counters().pushed, 0u);

  // This upload is sealed while the held one is plain, so one batch carries both kinds of row, and
  // the blob map entry is written along with them.
  send(blob, key);  // fills the batch
  const auto a = *file_stamp(d.f.vault() / "tags/a.json");
  EXPECT_EQ(d.known("tags/a.json"), (KnownEntry{sha256_hex(std::string(R"({"a":1})")), a.mtime, a.size, std::nullopt, false}));
  const auto row = d.known(blob);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->plain, sha256_hex(image));
  EXPECT_EQ(d.blobmap(sha256_hex(image)), row->sha256);
  EXPECT_EQ(d.counters().pushed, 2u);
  // Bytes are counted by local plaintext size, not by what was sent after sealing: 7 for the JSON
  // file plus 16 for the picture text gives 23.
  EXPECT_EQ(d.counters().pushed_bytes, a.size + static_cast<int64_t>(image.size()));

  send("tags/c.json", nullptr);
  EXPECT_EQ(d.known("tags/c.json"), std::nullopt);
  // The batch holds one of two entries here, so without this call the upload would stay on the
  // server but unknown to the database.
  ASSERT_TRUE(recorder.flush());
  EXPECT_TRUE(d.known("tags/c.json"));
  EXPECT_EQ(d.counters().pushed, 3u);
  ASSERT_TRUE(recorder.flush());  // nothing held: nothing more
  EXPECT_EQ(d.counters().pushed, 3u);
}

TEST(SyncUpload, ABatchTheDatabaseRefusesIsWrittenNoneOfItAndNotCounted) {
  UploadDevice d;
  d.put("tags/a.json", "{}");
  d.put("tags/b.json", "{}");
  {
    std::lock_guard lock(d.engine->db_mutex);
    // The trigger rejects only the row for tags/b.json. In SQLite, RAISE(ABORT) undoes the failing
    // statement but not the earlier ones of the transaction, so the row for tags/a.json disappears
    // only if the whole batch is rolled back. Being TEMP, the trigger exists on this connection
    // alone.
    ASSERT_TRUE(d.engine->db.exec("CREATE TEMP TRIGGER refuse_b BEFORE INSERT ON known WHEN NEW.path='tags/b.json' "
                                  "BEGIN SELECT RAISE(ABORT, 'injected failure'); END"));
  }
  UploadRecorder recorder(*d.engine, 2);
  ASSERT_TRUE(upload_file(*d.engine, d.f.vault(), nullptr, "tags/a.json", std::nullopt, false, false, &recorder));
  // The database failure surfaces from the upload that fills the batch, though the batch also
  // contains the first file, whose own call succeeded.
  auto second = upload_file(*d.engine, d.f.vault(), nullptr, "tags/b.json", std::nullopt, false, false, &recorder);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, SyncError::Kind::Local);
  EXPECT_NE(second.error().text.find("injected failure"), std::string::npos) << second.error().text;
  EXPECT_EQ(d.known("tags/a.json"), std::nullopt);
  // Counting waits for the batch to be written, so neither file is counted even though both
  // uploads got as far as the recorder.
  EXPECT_EQ(d.counters().pushed, 0u);
}

// Two devices with the same key must produce identical sealed bytes for identical content;
// otherwise each would create its own server file. That works because the nonce is derived from
// the key and the content instead of being random.
TEST(SyncUpload, TheSameAttachmentSealedByTwoDevicesIsOneServerFile) {
  UploadDevice first;
  UploadDevice second(first.srv);
  const std::string image = "the same picture";
  const std::string path = upload_blob_path(image);
  first.put(path, image);
  second.put(path, image);
  const SyncVaultKey key = upload_test_key();

  ASSERT_TRUE(first.upload(path, key));
  ASSERT_TRUE(second.upload(path, key, std::string(64, 'e')));  // the base of an attachment is always "new"

  // Rebuilds the expected ciphertext independently of the upload code, so a change to the nonce
  // derivation or to the label makes the test fail.
  const std::string sealed = crypto::seal_bytes(*key, attachment_nonce(*key, image), image, crypto::labels::kSyncBlob);
  const std::string server_name = sha256_hex(sealed);
  const std::string server_path = "blobs/" + server_name.substr(0, 2) + "/" + server_name;
  EXPECT_EQ(first.server_paths(), std::set<std::string>{server_path});
  EXPECT_EQ(first.srv->file(kEngineToken, server_path), sealed);
  // Both devices talk to this server, so its log also covers the upload of the second device,
  // whose passed base of 64 'e' characters must not show up.
  for (const auto& q : first.put_queries()) EXPECT_TRUE(q.ends_with("&base=new")) << q;
  for (UploadDevice* d : {&first, &second}) {
    // The blob map leads from the plaintext digest, which names the local file, to the digest of
    // the sealed bytes, which names the server file. The known row stays under the local path and
    // carries both digests.
    EXPECT_EQ(d->blobmap(sha256_hex(image)), server_name);
    auto row = d->known(path);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->sha256, server_name);
    EXPECT_EQ(row->plain, sha256_hex(image));
    EXPECT_TRUE(row->enc);
  }
  // The sealed bytes open with the attachment context.
  EXPECT_EQ(crypto::open_sealed(*key, sealed, crypto::labels::kSyncBlob)->view(), image);
}

TEST(SyncUpload, SealedNoteFilesGoUpUnderTheirPathAndAskForACatalogRow) {
  UploadDevice d;
  const SyncVaultKey key = upload_test_key();
  const std::string note = R"({"id":"abc","title":"sealed"})";
  d.put("notes/ab/abc/note.json", note);
  auto sent = d.upload("notes/ab/abc/note.json", key);
  ASSERT_TRUE(sent) << sent.error().text;
  // The returned id tells the caller which note needs a catalog row; the plain upload of such a
  // note above returns an empty outcome.
  EXPECT_EQ(sent->catalog_id, "abc");
  auto stored = d.srv->file(kEngineToken, "notes/ab/abc/note.json");
  ASSERT_TRUE(stored);
  // A note is sealed with its own path as the context, where attachments use the shared kSyncBlob
  // label. Opening it therefore needs the same path it was uploaded under.
  EXPECT_EQ(crypto::open_sealed(*key, *stored, "notes/ab/abc/note.json")->view(), note);
  auto row = d.known("notes/ab/abc/note.json");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->sha256, sha256_hex(*stored));
  EXPECT_EQ(row->plain, sha256_hex(note));
}

// A refusal is not an error: the upload succeeds with `skipped` set, and the reason is kept in the
// rejected map with the file's stamp. Nothing is recorded as known or counted as pushed.
TEST(SyncUpload, RefusedFilesGoToTheRejectedMapWithTheirStamp) {
  struct Case {
    std::string name;
    bool key;
    bool strict_server;
    std::string path;
    std::string bytes;
    std::string reason;  // empty: uploaded
    std::string line;
  };
  // Has the right shape for an attachment path, but the digest is not that of the bytes "picture".
  const std::string wrong_name = "blobs/aa/" + std::string(64, 'a');
  // With a key, the client itself checks the attachment name and looks for already sealed notes.
  // Without a key the misnamed attachment is sent, and it is then up to the server's strictness
  // whether it is refused. The bare four magic bytes don't count as sealed data, so that file goes
  // up.
  const std::vector<Case> cases = {
      {"an attachment not named by its content, encrypted", true, false, wrong_name, "picture",
       "content does not match the name", ""},
      {"an attachment not named by its content, plain", false, false, wrong_name, "picture", "", ""},
      {"a note that is already sealed", true, false, "notes/ab/abc/note.json", "T4VE\x01 sealed elsewhere",
       "the local file is encrypted data, not JSON", ""},
      {"four bytes of the magic only", true, false, "tags/t.json", "T4VE", "", ""},
      {"the server refuses it", false, true, wrong_name, "picture", "blob name is not the SHA-256 of its bytes",
       "[sync] " + wrong_name + " rejected: blob name is not the SHA-256 of its bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UploadDevice d;
    d.srv->set_strict_blob_names(c.strict_server);
    d.put(c.path, c.bytes);
    std::vector<std::string> lines;
    set_diag_sink([&](std::string_view line, bool) { lines.emplace_back(line); });
    auto sent = d.upload(c.path, c.key ? upload_test_key() : nullptr);
    // The sink refers to the local `lines`, so it has to be removed before the assertion below,
    // which can leave the test early.
    set_diag_sink(nullptr);
    ASSERT_TRUE(sent) << sent.error().text;
    // Only a refusal by the server prints a diagnostic line; refusals decided on the client show
    // up in the rejected map alone.
    EXPECT_EQ(lines, c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line});
    if (c.reason.empty()) {
      EXPECT_FALSE(sent->skipped);
      EXPECT_TRUE(d.rejected().empty());
      EXPECT_TRUE(d.known(c.path));
      continue;
    }
    EXPECT_TRUE(sent->skipped);
    const auto stamp = *file_stamp(d.f.vault() / c.path);
    auto rejected = d.rejected();
    ASSERT_EQ(rejected.size(), 1u);
    EXPECT_EQ(rejected[c.path].reason, c.reason);
    // The stamp kept with the reason is that of the refused bytes, so a later edit of the file can
    // be told apart from the version that was refused.
    EXPECT_EQ((SyncFileStamp{rejected[c.path].mtime, rejected[c.path].size}), stamp);
    EXPECT_EQ(d.known(c.path), std::nullopt);
    EXPECT_EQ(d.counters().pushed, 0u);
  }
}

TEST(SyncUpload, AConflictWithoutTheServersDigestIsRetriedOnceAsNew) {
  UploadDevice d;
  d.put("tags/t.json", R"({"id":"t"})");
  // An empty JSON object names no server version, so there is nothing to reconcile with. The
  // single fault uses up the first PUT, and the retry with base=new reaches the real server.
  d.fault("PUT", 409, "{}");
  auto sent = d.upload("tags/t.json", nullptr, std::string(64, 'b'));
  ASSERT_TRUE(sent) << sent.error().text;
  EXPECT_FALSE(sent->skipped);
  EXPECT_EQ(d.put_queries(), (std::vector<std::string>{"path=tags%2Ft.json&base=" + std::string(64, 'b'),
                                                       "path=tags%2Ft.json&base=new"}));
  EXPECT_TRUE(d.known("tags/t.json"));

  // Twice: skipped, nothing recorded.
  d.put("tags/u.json", R"({"id":"u"})");
  // Two faults cover both the first attempt and its one retry, so the upload gives up and nothing
  // reaches the server.
  d.fault("PUT", 409, "{}", 2);
  sent = d.upload("tags/u.json", nullptr);
  ASSERT_TRUE(sent);
  EXPECT_TRUE(sent->skipped);
  EXPECT_EQ(d.known("tags/u.json"), std::nullopt);
  EXPECT_EQ(d.srv->file(kEngineToken, "tags/u.json"), std::nullopt);
}

TEST(SyncUpload, AConflictNamingTheServersVersionKeepsTheLocalOneAsACopy) {
  UploadDevice d;
  const std::string theirs = R"({"id":"abc","title":"there"})";
  const std::string mine = R"({"id":"abc","title":"here"})";
  d.srv->seed_file(kEngineToken, "notes/ab/abc/note.json", theirs);
  d.put("notes/ab/abc/note.json", mine);
  // No base is passed although the server already holds this path, so the server reports a
  // conflict with its own version. The upload then settles it on the spot: theirs takes the path,
  // and mine moves to a copy.
  auto sent = d.upload("notes/ab/abc/note.json", nullptr);
  ASSERT_TRUE(sent) << sent.error().text;
  EXPECT_EQ(sent->reindex_id, "abc");
  EXPECT_FALSE(sent->meta_changed);
  EXPECT_EQ(read_bytes(d.f.vault() / "notes/ab/abc/note.json"), theirs);
  EXPECT_EQ(d.known("notes/ab/abc/note.json")->sha256, sha256_hex(theirs));
  EXPECT_EQ(d.counters().conflicts, 1u);
  // The local version was not sent, so this counts as a conflict and not as a push.
  EXPECT_EQ(d.counters().pushed, 0u);
  size_t copies = 0;
  // Looks at the content of whatever lies beside note.json, so the test doesn't depend on how the
  // copy is named.
  for (const auto& e : fs::directory_iterator(d.f.vault() / "notes/ab/abc")) {
    if (e.path().filename() == "note.json") continue;
    ++copies;
    EXPECT_EQ(read_bytes(e.path()), mine);
  }
  EXPECT_EQ(copies, 1u);

  // A record file rewritten by the reconciliation is reported as metadata.
  d.srv->seed_file(kEngineToken, "tags/t.json", R"({"id":"t","name":"there"})");
  d.put("tags/t.json", R"({"id":"t","name":"here"})");
  sent = d.upload("tags/t.json", nullptr);
  ASSERT_TRUE(sent);
  EXPECT_TRUE(sent->meta_changed);
}

TEST(SyncUpload, DigestsTheServerAnswers) {
  const std::string other = std::string(64, 'f');
  struct Case {
    std::string name;
    bool key;
    std::string answer;
    std::optional<std::string> error;  // nothing: recorded
  };
  // For sealed uploads a lower-case digest in the answer must match the bytes sent, while an empty
  // or upper-case one is passed over. For plain uploads the server's digest goes into the row even
  // if it differs from the local one, and the local file is hashed only when none is given.
  const std::vector<Case> cases = {
      {"sealed, another digest", true, R"({"sha256":")" + other + R"("})",
       "tags/t.json: the server stored other bytes than were sent"},
      {"sealed, an empty digest", true, R"({"sha256":""})", std::nullopt},
      {"sealed, upper-case hex is not compared", true, R"({"sha256":")" + std::string(64, 'F') + R"("})", std::nullopt},
      {"plain, no digest: the local file is hashed", false, R"({})", std::nullopt},
      {"plain, the server's digest is taken", false, R"({"sha256":")" + other + R"("})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UploadDevice d;
    const std::string bytes = R"({"id":"t"})";
    d.put("tags/t.json", bytes);
    // A faked success: the PUT is answered with status 200 and the digest of the case, whatever
    // was sent.
    d.fault("PUT", 200, c.answer);
    auto sent = d.upload("tags/t.json", c.key ? upload_test_key() : nullptr);
    if (c.error) {
      ASSERT_FALSE(sent);
      EXPECT_EQ(sent.error(), SyncError::local(*c.error));
      EXPECT_EQ(d.known("tags/t.json"), std::nullopt);
      continue;
    }
    ASSERT_TRUE(sent) << sent.error().text;
    auto row = d.known("tags/t.json");
    ASSERT_TRUE(row);
    if (!c.key) {
      // With `other` in the answer, the row must hold 64 'f' characters; with {} it must hold the
      // digest of the local bytes.
      EXPECT_EQ(row->sha256, c.answer.find(other) != std::string::npos ? other : sha256_hex(bytes));
    }
    EXPECT_EQ(row->enc, c.key);
  }
}

TEST(SyncUpload, DuringTheMoveEverySealedUploadIsReadBack) {
  UploadDevice d;
  const SyncVaultKey key = upload_test_key();
  d.put("tags/t.json", R"({"id":"t"})");
  // The fourth argument marks the move to encryption. It makes the upload fetch the file again
  // after the PUT and count it as verified once the bytes agree.
  auto sent = d.upload("tags/t.json", key, std::nullopt, true, false);
  ASSERT_TRUE(sent) << sent.error().text;
  EXPECT_EQ(d.counters().verified, 1u);
  EXPECT_TRUE(d.known("tags/t.json")->enc);

  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {"tags/u1.json", 200, "other bytes", "tags/u1.json: the server returned other bytes than were uploaded"},
      {"tags/u2.json", 404, R"({"error":"not found"})", "tags/u2.json: missing on the server right after upload"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    d.put(c.name, R"({"id":"u"})");
    // Only the GET is faulted, so the PUT itself succeeds and the failure comes from reading back.
    d.fault("GET", c.status, c.body);
    sent = d.upload(c.name, key, std::nullopt, true, false);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), SyncError::local(c.error));
    EXPECT_EQ(d.known(c.name), std::nullopt);  // stays unsealed for the completion test
  }
  EXPECT_EQ(d.counters().verified, 1u);

  // Outside the move nothing is read back.
  const int gets = d.srv->counts()["GET /v1/file"];
  d.put("tags/v.json", "{}");
  ASSERT_TRUE(d.upload("tags/v.json", key));
  EXPECT_EQ(d.srv->counts()["GET /v1/file"], gets);
}

TEST(SyncUpload, AHeldMoveSkipsPlaintextReplacements) {
  UploadDevice d;
  d.put("tags/t.json", "{}");
  d.engine->paused = true;
  // With the engine paused, replacing plaintext during the move is skipped before any PUT is sent.
  // The same call with the last argument false goes through despite the pause.
  auto sent = d.upload("tags/t.json", upload_test_key(), std::nullopt, true, true);
  ASSERT_TRUE(sent);
  EXPECT_TRUE(sent->skipped);
  EXPECT_TRUE(d.put_queries().empty());
  // Not a replacement: it goes up.
  sent = d.upload("tags/t.json", upload_test_key(), std::nullopt, true, false);
  ASSERT_TRUE(sent) << sent.error().text;
  EXPECT_FALSE(sent->skipped);
}

TEST(SyncUpload, HashFileReadsInChunks) {
  testing::TempDir dir;
  // 204,817 bytes is an odd length, so reading in chunks of any even size ends with a partial one,
  // which must be hashed at its true length.
  std::string big(200 * 1024 + 17, 'q');
  write_bytes(dir / "f", big);
  EXPECT_EQ(hash_file(dir / "f"), sha256_hex(big));
  auto missing = hash_file(dir / "none");
  ASSERT_FALSE(missing);
  // Pins the full message with path, system text and error number; the text is the one Linux gives
  // for error 2.
  EXPECT_EQ(missing.error().text, "reading " + (dir / "none").string() + ": No such file or directory (os error 2)");
}

}  // namespace
}  // namespace orvik
