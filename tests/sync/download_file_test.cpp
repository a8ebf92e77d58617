// Downloading one file against the reference server: what each server answer becomes with and
// without a vault key, what is counted and written to standard error, what lands in the vault, and
// that no temporary file stays behind.
#include "sync/download_file.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <utility>

#include "crypto/labels.hpp"
#include "crypto/sealed.hpp"
#include "sync/db.hpp"
#include "sync/encryption.hpp"
#include "sync/sync_engine_support.hpp"
#include "util/diag.hpp"
#include "util/digest.hpp"
#include "vault/atomic_write_hooks.hpp"

namespace orvik {
namespace {

// Downloads single files into a vault and checks the outcome returned, the counter and lines it
// leaves, and the files on disk. A call installs its file at once or, when given a
// DownloadStaging, only puts it in a temporary file; the staged files are then flushed together
// and installed singly or all at once. Whether contents are opened depends on the vault key set in
// the engine at the time of the call, so tests set it before they download. The last test leaves
// downloads aside and covers the map from local attachment names to server paths.
const SecureBytes& vault_key() {
  // The engine is handed a pointer to this key. A static object lasts for the whole run, so the
  // address stays valid however long it is held.
  static const SecureBytes key(std::string(32, 'k'));
  return key;
}

// Opening needs the same key and the same context. A note is bound to its own path; an attachment
// uses one fixed label, because its server name is known only after sealing. The random nonce
// makes every call give different bytes, so where a hash of the result matters the test seals once
// and reuses it.
std::string seal(std::string_view plain, std::string_view context, const SecureBytes& key = vault_key()) {
  return crypto::seal_with_random_nonce(key, plain, context);
}

class SyncDownload : public ::testing::Test, public testing::EngineFixture {
 protected:
  void SetUp() override { start_engine(); }

  void use_key() { set_sync_vault_key(*engine, &vault_key()); }
  uint64_t plaintext_skipped() {
    // The counters are guarded by this mutex, so the test takes it as well.
    std::lock_guard lock(engine->counters_mutex);
    return engine->counters.plaintext_skipped;
  }
  // Every temporary file left anywhere in the vault.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    // Searches the whole tree, since a temporary file lies beside its target, which can be in any
    // folder.
    for (const auto& e : fs::recursive_directory_iterator(f.vault()))
      if (e.path().filename().string().find(".tmp-") != std::string::npos) out.push_back(e.path().string());
    return out;
  }
};

const std::string kNote = "notes/ab/abc/note.json";

// None of these answers may change the vault. Done with not_applied set means the server's version
// was seen and passed over, which is no failure; NotOnServer means there was nothing to fetch;
// Failed carries an error. The table keeps the three apart, since a caller has to treat them
// differently.
TEST_F(SyncDownload, ServerAnswersWithAndWithoutAKey) {
  const std::string plain_note = R"({"id":"abc","title":"from the server"})";
  const std::string attachment = "attachment bytes";
  const std::string attachment_hash = sha256_hex(attachment);
  const std::string other_hash = sha256_hex("something else");
  struct Case {
    std::string name;
    bool key;
    // False in every row: while the move to encryption runs, an unsealed file is accepted, which
    // the next test covers.
    bool migration;
    std::string server_path;
    std::optional<std::string> server_bytes;  // nothing: not on the server
    // Nothing leaves the place to the download: the server path itself for a plain file, the hash
    // of the opened content for a sealed attachment.
    std::optional<std::string> local_path;
    std::optional<int> fault_status;  // the server's answer to the GET instead
    DownloadOutcome::Kind kind;
    bool not_applied = false;
    std::string error_or_line;  // the failure's text, or the one line written
    // Compared only for rows that end in Failed.
    SyncError::Kind error_kind = SyncError::Kind::Local;
  };
  const std::string sealed_note = seal(plain_note, kNote);
  const std::string sealed_attachment = seal(attachment, crypto::labels::kSyncBlob);
  // The server names a sealed attachment by the hash of its sealed bytes, while the vault names it
  // by the hash of its plaintext. The path therefore has to be built from the very bytes that are
  // seeded.
  const std::string sealed_path = attachment_server_path(sha256_hex(sealed_attachment));
  // A 400 is treated like a 404. A wrong key and a wrong path give the same message, because a
  // seal that does not open cannot tell which of the two was off. An attachment whose content does
  // not match its name is a failure and is not skipped, both when it comes sealed and when it
  // comes plain.
  const std::vector<Case> cases = {
      {"404 with a key", true, false, kNote, std::nullopt, kNote, std::nullopt, DownloadOutcome::Kind::NotOnServer},
      {"404 without a key", false, false, kNote, std::nullopt, kNote, std::nullopt,
       DownloadOutcome::Kind::NotOnServer},
      {"400 with a key", true, false, kNote, plain_note, kNote, 400, DownloadOutcome::Kind::NotOnServer},
      {"unsealed note outside the move", true, false, kNote, plain_note, kNote, std::nullopt,
       DownloadOutcome::Kind::Done, true, "[sync] " + kNote + ": unencrypted file on an encrypted server, skipped"},
      {"sealed twice", true, false, kNote, seal(sealed_note, kNote), kNote, std::nullopt, DownloadOutcome::Kind::Done,
       true, "[sync] " + kNote + ": encrypted twice on the server, skipped"},
      {"sealed with another key", true, false, kNote, seal(plain_note, kNote, SecureBytes(std::string(32, 'o'))),
       kNote, std::nullopt, DownloadOutcome::Kind::Done, true,
       "[sync] " + kNote + ": does not decrypt with this vault key"},
      {"sealed under another path", true, false, kNote, seal(plain_note, "notes/ab/other/note.json"), kNote,
       std::nullopt, DownloadOutcome::Kind::Done, true, "[sync] " + kNote + ": does not decrypt with this vault key"},
      {"attachment under another name, sealed", true, false, sealed_path, sealed_attachment, "blobs/" + other_hash.substr(0, 2) + "/" + other_hash,
       std::nullopt, DownloadOutcome::Kind::Failed, false,
       "blobs/" + other_hash.substr(0, 2) + "/" + other_hash + ": the attachment from the server does not match its name"},
      {"attachment under another name, plain", false, false, "blobs/" + other_hash.substr(0, 2) + "/" + other_hash,
       attachment, std::nullopt, std::nullopt, DownloadOutcome::Kind::Failed, false,
       "blobs/" + other_hash.substr(0, 2) + "/" + other_hash + ": content does not match its name"},
      {"a plain download that is sealed", false, false, kNote, sealed_note, kNote, std::nullopt,
       DownloadOutcome::Kind::Failed, false, "the server sent an encrypted file and this device has no vault key",
       SyncError::Kind::Locked},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(f.vault() / "notes");
    fs::remove_all(f.vault() / "blobs");
    // Written afresh for each row, so that the check at its end can tell an untouched note from an
    // installed one.
    write_bytes(vault_file(kNote), "local note");
    // A null pointer takes the key away again, so no row inherits the key of the one before.
    set_sync_vault_key(*engine, c.key ? &vault_key() : nullptr);
    engine->migration_running = c.migration;
    server->clear_faults();
    if (c.server_bytes) seed(c.server_path, *c.server_bytes);
    if (c.fault_status) {
      testing::FaultSpec fault;
      fault.method = "GET";
      fault.path = "/v1/file";
      fault.status = *c.fault_status;
      fault.body = R"({"error":"bad"})";
      server->add_fault(fault);
    }
    {
      // Counters and lines are emptied right before the call, so the checks see this download
      // alone.
      std::lock_guard lock(engine->counters_mutex);
      engine->counters = SyncCounters{};
    }
    (void)taken_lines();

    DownloadOutcome got = download_file(*engine, c.server_path, c.local_path, std::nullopt, std::nullopt);
    ASSERT_EQ(got.kind, c.kind) << got.error.text;
    if (c.kind == DownloadOutcome::Kind::Failed) {
      EXPECT_EQ(got.error.kind, c.error_kind);
      EXPECT_EQ(got.error.text, c.error_or_line);
    }
    if (c.kind == DownloadOutcome::Kind::Done) {
      EXPECT_EQ(got.done.not_applied, c.not_applied);
      EXPECT_FALSE(got.done.written);
      // This is the hash of the bytes as the server holds them, sealed or not. It is given even
      // though nothing was installed, so the skipped version can still be identified.
      EXPECT_EQ(got.done.server_hash, sha256_hex(*c.server_bytes));
      EXPECT_EQ(got.done.local_path, *c.local_path);
    }
    // Each of the four skipped rows raises this counter, those that do not decrypt as well as the
    // unsealed one.
    EXPECT_EQ(plaintext_skipped(), c.not_applied ? 1u : 0u);
    // Only a skipped file writes a line. A failure puts its text in the error and leaves the
    // writing to its caller.
    EXPECT_EQ(taken_lines(), c.error_or_line.empty() || !c.not_applied ? std::vector<std::string>{}
                                                                       : std::vector<std::string>{c.error_or_line});
    EXPECT_EQ(read_bytes(vault_file(kNote)), "local note");  // the local note untouched
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
    if (c.server_bytes) {
      // Every case is its own server state.
      server->new_epoch(kEngineToken, c.name, true);
    }
  }
}

// The same situation as the row for an unsealed note outside the move, with migration_running as
// the one difference that matters: now the file is installed and not counted as skipped.
TEST_F(SyncDownload, DuringTheMoveAPlainFileIsInstalled) {
  use_key();
  engine->migration_running = true;
  const std::string note = R"({"id":"abc","title":"still plain"})";
  seed(kNote, note);
  DownloadOutcome got = download_file(*engine, kNote, kNote, std::nullopt, std::nullopt);
  ASSERT_EQ(got.kind, DownloadOutcome::Kind::Done) << got.error.text;
  EXPECT_TRUE(got.done.written);
  EXPECT_FALSE(got.done.not_applied);
  // Nothing had to be opened, so there is no separate plaintext hash; the server hash already
  // describes the file in the vault.
  EXPECT_EQ(got.done.plain_hash, std::nullopt);
  EXPECT_EQ(got.done.server_hash, sha256_hex(note));
  EXPECT_EQ(read_bytes(vault_file(kNote)), note);
  EXPECT_EQ(plaintext_skipped(), 0u);
}

// Two hashes come back for a sealed file: server_hash for the sealed bytes and plain_hash for what
// lies in the vault. They differ, and comparing one with the other would make every sealed file
// look changed.
TEST_F(SyncDownload, SealedFilesOpenIntoThePlaceTheirContentNames) {
  use_key();
  const std::string note = R"({"id":"abc","title":"sealed"})";
  const std::string sealed = seal(note, kNote);
  seed(kNote, sealed);
  DownloadOutcome got = download_file(*engine, kNote, kNote, std::nullopt, std::nullopt);
  ASSERT_EQ(got.kind, DownloadOutcome::Kind::Done) << got.error.text;
  EXPECT_EQ(got.done.server_hash, sha256_hex(sealed));
  EXPECT_EQ(got.done.plain_hash, sha256_hex(note));
  EXPECT_TRUE(got.done.written);
  EXPECT_EQ(read_bytes(vault_file(kNote)), note);
  // The reported stamp has to be that of the written file, otherwise the next comparison would
  // take the download for a local edit.
  EXPECT_EQ(*file_stamp(vault_file(kNote)), (SyncFileStamp{got.done.mtime, got.done.size}));

  // An attachment fetched under its server name lands under the hash of its plaintext.
  const std::string image = "image bytes";
  const std::string plain_name = sha256_hex(image);
  const std::string sealed_image = seal(image, crypto::labels::kSyncBlob);
  const std::string server_path = attachment_server_path(sha256_hex(sealed_image));
  seed(server_path, sealed_image);
  got = download_file(*engine, server_path, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_EQ(got.kind, DownloadOutcome::Kind::Done) << got.error.text;
  EXPECT_EQ(got.done.local_path, "blobs/" + plain_name.substr(0, 2) + "/" + plain_name);
  EXPECT_EQ(read_bytes(vault_file(got.done.local_path)), image);
  EXPECT_TRUE(got.done.written);

  // Once present it is not written again: the same name means the same content.
  got = download_file(*engine, server_path, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_EQ(got.kind, DownloadOutcome::Kind::Done);
  EXPECT_FALSE(got.done.written);

  // A file whose recorded plaintext hash matches is not rewritten either.
  const auto before = *file_stamp(vault_file(kNote));
  write_bytes(vault_file(kNote), "edited meanwhile");  // would be kept as a copy if it were written
  // The stamp alone would have the edit moved to a copy. The recorded plaintext hash is that of
  // the sealed content, though, so the vault is not touched at all.
  got = download_file(*engine, kNote, kNote, kNeverMatchingStamp, KnownContent{sha256_hex(note), before});
  ASSERT_EQ(got.kind, DownloadOutcome::Kind::Done);
  EXPECT_FALSE(got.done.written);
  // The recorded stamp is handed back and not that of the edited file. The edit therefore still
  // differs from the record and can be found as a change.
  EXPECT_EQ((SyncFileStamp{got.done.mtime, got.done.size}), before);
  EXPECT_EQ(read_bytes(vault_file(kNote)), "edited meanwhile");
}

TEST_F(SyncDownload, ALocalEditSurvivesAsAConflictCopyBesideTheDownload) {
  const std::string old_note = R"({"id":"abc","title":"synchronised"})";
  write_bytes(vault_file(kNote), old_note);
  const SyncFileStamp recorded = *file_stamp(vault_file(kNote));
  // This text is one character shorter than the first, so the size makes the recorded stamp stale
  // even if both writes get the same modification time.
  write_bytes(vault_file(kNote), R"({"id":"abc","title":"edited here"})");
  const std::string theirs = R"({"id":"abc","title":"edited there"})";
  seed(kNote, theirs);

  DownloadOutcome got = download_file(*engine, kNote, kNote, recorded, std::nullopt);
  ASSERT_EQ(got.kind, DownloadOutcome::Kind::Done) << got.error.text;
  EXPECT_TRUE(got.done.conflict_copy);
  EXPECT_TRUE(got.done.written);
  EXPECT_EQ(read_bytes(vault_file(kNote)), theirs);
  std::vector<std::string> copies;
  // Collects everything except the note, so a temporary file left behind would break the count as
  // well.
  for (const auto& e : fs::directory_iterator(vault_file("notes/ab/abc")))
    if (e.path().filename() != "note.json") copies.push_back(e.path().filename().string());
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_TRUE(copies[0].starts_with("note.conflict-" + engine->device_label + "-")) << copies[0];
  EXPECT_EQ(read_bytes(vault_file("notes/ab/abc") / copies[0]), R"({"id":"abc","title":"edited here"})");
}

TEST_F(SyncDownload, PlainDownloadsAreStreamedAndHashed) {
  // Larger than a few chunks, so the body arrives in pieces.
  std::string big(300 * 1024, 'x');
  // Puts a changing letter into the run of x about every kilobyte. 997 leaves 9 when divided by
  // 26, so neighbouring letters differ, and a piece that is lost, doubled or out of order changes
  // the hash.
  for (size_t i = 0; i < big.size(); i += 997) big[i] = static_cast<char>('a' + i % 26);
  const std::string name = sha256_hex(big);
  const std::string path = "blobs/" + name.substr(0, 2) + "/" + name;
  seed(path, big);
  DownloadOutcome got = download_file(*engine, path, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_EQ(got.kind, DownloadOutcome::Kind::Done) << got.error.text;
  // For a plain attachment the server hash, the file name and the hash of the content are one and
  // the same value.
  EXPECT_EQ(got.done.server_hash, name);
  EXPECT_EQ(got.done.local_path, path);
  EXPECT_EQ(read_bytes(vault_file(path)), big);

  // An answer cut short is Offline and leaves nothing behind.
  testing::FaultSpec cut;
  cut.method = "GET";
  cut.path = "/v1/file";
  cut.kind = testing::FaultSpec::Kind::CutShort;
  server->add_fault(cut);
  // Uses another local place, because the attachment is already present under its own name and
  // could not show whether the cut answer was written.
  got = download_file(*engine, path, "tags/big.json", std::nullopt, std::nullopt);
  ASSERT_EQ(got.kind, DownloadOutcome::Kind::Failed);
  EXPECT_EQ(got.error.kind, SyncError::Kind::Offline);
  EXPECT_TRUE(got.error.text.starts_with("download " + path + ": ")) << got.error.text;
  EXPECT_FALSE(fs::exists(vault_file("tags/big.json")));
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// A pulled file that needs new folders (a new note, the first note or attachment of a shard) has
// each of them flushed into the folder above, once, by both the streamed and the sealed download:
// otherwise a crash after the pull could lose the folder with the file in it.
TEST_F(SyncDownload, FoldersMadeForADownloadAreFlushedIntoTheFolderAboveOnceEach) {
  std::vector<fs::path> flushed;
  set_folder_flush_observer_for_testing([&](const fs::path& folder) { flushed.push_back(folder); });
  const fs::path notes = vault_file("notes");
  fs::remove_all(notes);
  const std::string image = "image bytes";
  const std::string image_name = sha256_hex(image);
  const std::string image_path = "blobs/" + image_name.substr(0, 2) + "/" + image_name;
  fs::remove_all(vault_file("blobs"));
  // The blobs folder exists again but is empty, while notes is gone altogether, so the first note
  // needs one more level of folders than the first attachment.
  fs::create_directories(vault_file("blobs"));
  struct Case {
    std::string path;
    bool key;
    // The folders that gained a new folder, deepest first. For notes/cd/cde/note.json, cde is new
    // in cd, cd is new in notes and notes is new in the vault, which makes three.
    std::vector<fs::path> flushes;
  };
  // The order of the rows matters, as each one counts on the folders made by those before it. The
  // sealed notes go to a shard of their own, so that both ways of downloading meet a new shard and
  // then a known one.
  const std::vector<Case> cases = {
      {"notes/cd/cde/note.json", false, {notes / "cd", notes, f.vault()}},
      {"notes/cd/cdf/note.json", false, {notes / "cd"}},  // a new note in a known shard
      {"notes/cd/cdf/note.json", false, {}},              // a rewrite
      {"notes/ef/efa/note.json", true, {notes / "ef", notes}},
      {"notes/ef/efb/note.json", true, {notes / "ef"}},
      {image_path, false, {vault_file("blobs")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    set_sync_vault_key(*engine, c.key ? &vault_key() : nullptr);
    // The id starts at character 9, after notes/ with six characters and the shard with three, so
    // each note gets content of its own.
    const std::string content = c.path == image_path ? image : R"({"id":")" + c.path.substr(9, 3) + R"("})";
    seed(c.path, c.key ? seal(content, c.path) : content);
    // Cleared right before the download, so the list belongs to this row alone.
    flushed.clear();
    DownloadOutcome got = download_file(*engine, c.path, c.path, std::nullopt, std::nullopt);
    ASSERT_EQ(got.kind, DownloadOutcome::Kind::Done) << got.error.text;
    // Holds for the rewrite too, although its bytes are the same: no known content is passed, so
    // the download has no record that would let it skip the write.
    EXPECT_TRUE(got.done.written);
    EXPECT_EQ(read_bytes(vault_file(c.path)), content);
    EXPECT_EQ(flushed, c.flushes);
  }
  // The observer refers to the local list, which ends with this test.
  set_folder_flush_observer_for_testing(nullptr);
}

// Staging splits a download in two. Contents are fetched into temporary files first, one flush
// then covers the whole page, and only after that are the files renamed into place. A file is thus
// flushed before it appears under its real name, while a folder shared by several files is flushed
// once instead of once for each of them.
TEST_F(SyncDownload, AStagedPageIsFlushedTogetherBeforeAnyOfItIsInstalled) {
  std::mutex flushed_mutex;
  std::vector<fs::path> flushed;
  set_folder_flush_observer_for_testing([&](const fs::path& folder) {
    // The lock lets the observer be called from several threads at once. The order of the calls is
    // open then, which is why the list is sorted before it is compared.
    std::lock_guard lock(flushed_mutex);
    flushed.push_back(folder);
  });
  const fs::path notes = vault_file("notes");
  fs::remove_all(notes);
  struct Case {
    std::string path;
    bool key;
  };
  // efb's temporary file goes before the flush; egg is never installed.
  const std::vector<Case> cases = {{"notes/cd/cde/note.json", false}, {"notes/cd/cdf/note.json", false},
                                   {"notes/ef/efa/note.json", true},  {"notes/ef/efb/note.json", false},
                                   {"notes/eg/egg/note.json", false}};
  auto content_of = [](const std::string& path) { return R"({"id":")" + path.substr(9, 3) + R"("})"; };
  {
    // Lives in a block of its own because its end is part of the test: the file that is staged but
    // never installed must be gone once this object is.
    DownloadStaging staging;
    std::vector<size_t> staged;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.path);
      // Set anew for each file, so sealed and plain downloads end up side by side in one page.
      set_sync_vault_key(*engine, c.key ? &vault_key() : nullptr);
      seed(c.path, c.key ? seal(content_of(c.path), c.path) : content_of(c.path));
      // With the staging object passed, the result carries a number in staged instead of a written
      // file. That number is what install takes later.
      DownloadOutcome got = download_file(*engine, c.path, c.path, std::nullopt, std::nullopt, std::nullopt, &staging);
      ASSERT_EQ(got.kind, DownloadOutcome::Kind::Done) << got.error.text;
      ASSERT_TRUE(got.done.staged);
      EXPECT_FALSE(got.done.written);
      EXPECT_FALSE(fs::exists(vault_file(c.path)));
      staged.push_back(*got.done.staged);
    }
    // The folders already exist here, because each temporary file lies beside its target, yet none
    // of them has been flushed.
    EXPECT_TRUE(flushed.empty());
    const std::vector<std::string> temps = leftovers();
    ASSERT_EQ(temps.size(), cases.size());
    for (const auto& temp : temps)
      if (temp.find("/efb/") != std::string::npos) fs::remove(temp);

    staging.flush();
    std::sort(flushed.begin(), flushed.end());
    // Nine folders were made, but only five gained a new one, and each of these appears once even
    // where two notes share it, as in cd and ef.
    EXPECT_EQ(flushed, (std::vector<fs::path>{f.vault(), notes, notes / "cd", notes / "ef", notes / "eg"}));
    for (size_t i = 0; i < 3; ++i) {
      SCOPED_TRACE(cases[i].path);
      DownloadOutcome got = staging.install(staged[i], engine->device_label);
      ASSERT_EQ(got.kind, DownloadOutcome::Kind::Done) << got.error.text;
      EXPECT_TRUE(got.done.written);
      EXPECT_EQ(got.done.local_path, cases[i].path);
      // Only the sealed note has a plaintext hash of its own, and staging must carry it through to
      // the install.
      EXPECT_EQ(got.done.plain_hash.has_value(), cases[i].key);
      EXPECT_EQ(read_bytes(vault_file(cases[i].path)), content_of(cases[i].path));
    }
    // The flush could not find this temporary file. The failure is kept for that file alone and
    // comes back when it is installed, after the three before it went in normally.
    DownloadOutcome lost = staging.install(staged[3], engine->device_label);
    ASSERT_EQ(lost.kind, DownloadOutcome::Kind::Failed);
    EXPECT_TRUE(lost.error.text.starts_with("fsync ")) << lost.error.text;
    EXPECT_NE(lost.error.text.find("/efb/"), std::string::npos) << lost.error.text;
    EXPECT_FALSE(fs::exists(vault_file(cases[3].path)));
  }
  EXPECT_FALSE(fs::exists(vault_file(cases[4].path)));
  EXPECT_TRUE(leftovers().empty());
  set_folder_flush_observer_for_testing(nullptr);
}

TEST_F(SyncDownload, AStagedPageIsInstalledWholeSideBySideWithEachOutcomeInItsPlace) {
  // Forty notes in four shards; one temporary file lost before the flush; two notes edited here.
  std::vector<std::string> paths;
  for (int i = 0; i < 40; ++i) {
    // The remainder picks the letter and the number makes the id unique: 5 gives b05, whose path
    // is notes/b0/b05/note.json.
    const std::string id = fmt::format("{}{:02}", "abcd"[i % 4], i);
    paths.push_back(fmt::format("notes/{}/{}/note.json", id.substr(0, 2), id));
  }
  auto theirs = [](const std::string& path) { return R"({"id":")" + path.substr(9, 3) + R"(","title":"there"})"; };
  const std::set<size_t> edited = {5, 22};
  const size_t lost = 17;
  // These files exist before the download, and no expected stamp is passed for them, so the
  // install has to keep each one as a copy.
  for (size_t e : edited) write_bytes(vault_file(paths[e]), R"({"id":"x","title":"edited here"})");
  DownloadStaging staging;
  std::vector<size_t> staged;
  for (const auto& path : paths) {
    seed(path, theirs(path));
    DownloadOutcome got = download_file(*engine, path, path, std::nullopt, std::nullopt, std::nullopt, &staging);
    ASSERT_EQ(got.kind, DownloadOutcome::Kind::Done) << got.error.text;
    ASSERT_TRUE(got.done.staged);
    staged.push_back(*got.done.staged);
  }
  // Cutting the nine characters of note.json from the path leaves notes/b1/b17/, which matches
  // only the temporary file in that note's folder.
  for (const auto& temp : leftovers())
    if (temp.find(paths[lost].substr(0, paths[lost].size() - 9)) != std::string::npos) fs::remove(temp);

  staging.flush();
  // Goes after the flush, which is where the lost file is noticed. One failure does not end the
  // call: the result has an entry for every staged file.
  const std::vector<DownloadOutcome> installed = staging.install_all(engine->device_label);
  ASSERT_EQ(installed.size(), paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    SCOPED_TRACE(paths[i]);
    // Outcomes are placed by staging number, not by the order in which the installs finish, so
    // staged[i] leads to the outcome of paths[i].
    const DownloadOutcome& got = installed[staged[i]];
    if (i == lost) {
      ASSERT_EQ(got.kind, DownloadOutcome::Kind::Failed);
      EXPECT_TRUE(got.error.text.starts_with("fsync ")) << got.error.text;
      EXPECT_FALSE(fs::exists(vault_file(paths[i])));
      continue;
    }
    ASSERT_EQ(got.kind, DownloadOutcome::Kind::Done) << got.error.text;
    EXPECT_EQ(got.done.local_path, paths[i]);
    EXPECT_TRUE(got.done.written);
    EXPECT_EQ(got.done.conflict_copy, edited.contains(i));
    EXPECT_EQ(read_bytes(vault_file(paths[i])), theirs(paths[i]));
    size_t files = 0;
    for (const auto& entry : fs::directory_iterator(vault_file(paths[i]).parent_path())) {
      (void)entry;
      ++files;
    }
    EXPECT_EQ(files, edited.contains(i) ? 2u : 1u);  // the local edit kept beside it
  }
  EXPECT_TRUE(leftovers().empty());
}

TEST(SyncBlobServerPaths, WithAKeyTheNameMapGivesTheServerPath) {
  testing::TempDir dir;
  auto db = open_sync_db((dir / "sync.sqlite").string());
  ASSERT_TRUE(db);
  // The folder under blobs is the first two characters of the name, so once the map is applied the
  // path moves from blobs/aa to blobs/cc.
  const std::string plain(64, 'a');
  const std::string server(64, 'c');
  ASSERT_TRUE(blobmap_put(*db, plain, server));
  const std::vector<std::string> paths = {"blobs/aa/" + plain, "blobs/bb/" + std::string(64, 'b')};
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // Without a key both paths stand for themselves. The entry in the map is not used, even though
  // there is one for the first path.
  EXPECT_EQ(blob_server_paths(paths, false, *db), (Pairs{{paths[0], paths[0]}, {paths[1], paths[1]}}));
  std::vector<std::string> lines;
  set_diag_sink([&](std::string_view line, bool) { lines.emplace_back(line); });
  // With a key, an attachment that is not in the map is left out and reported. It is not passed on
  // under its local name, since the server knows sealed attachments by another one.
  EXPECT_EQ(blob_server_paths(paths, true, *db), (Pairs{{paths[0], "blobs/cc/" + server}}));
  // The sink writes into the local list, so it is taken away as soon as the call is done.
  set_diag_sink(nullptr);
  EXPECT_EQ(lines, std::vector<std::string>{"[sync] " + paths[1] + ": no server name known for this attachment yet"});
}

}  // namespace
}  // namespace orvik
