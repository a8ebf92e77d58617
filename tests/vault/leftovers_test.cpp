#include "vault/leftovers.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "app/vault_open.hpp"
#include "blob_purge.hpp"
#include "notelock/blob_put.hpp"
#include "util/digest.hpp"
#include "vault/atomic_write.hpp"
#include "vault/paths.hpp"
#include "support/temp_dir.hpp"
#include "util/clock.hpp"
#include "vault/session.hpp"

namespace orvik {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_bytes;

constexpr int64_t kLeftoversNow = 1'700'000'000'000;

void write_aged(const Path& path, int64_t mtime_ms) {
  write_bytes(path, "partial");
  struct timeval times[2];
  for (auto& t : times) t = {static_cast<time_t>(mtime_ms / 1000), static_cast<suseconds_t>(mtime_ms % 1000 * 1000)};
  ASSERT_EQ(::utimes(path.c_str(), times), 0);
}

TEST(VaultLeftovers, TemporaryNamesAreThoseOfTheAtomicWrite) {
  const std::pair<const char*, bool> cases[] = {
      {"note.json.tmp-0123456789ab", true},   {"3.json.tmp-abcdefabcdef", true},
      {"note.json.tmp-0123456789AB", false},  {"note.json.tmp-0123456789a", false},
      {"note.json.tmp-0123456789abc", false}, {"note.json", false},
      {".tmp-0123456789ab", false},           {"note.json-tmp-0123456789ab", false},
  };
  for (const auto& [name, temp] : cases) EXPECT_EQ(is_temp_file_name(name), temp) << name;
}

TEST(VaultLeftovers, OldTemporaryFilesOfNotesAndHistoryGo) {
  TempDir dir;
  const Path note = dir / "notes" / "ab" / "abc-note";
  const int64_t old = kLeftoversNow - kLeftoverAgeMs;
  const int64_t young = kLeftoversNow - kLeftoverAgeMs + 1000;
  write_aged(note / "note.json.tmp-0123456789ab", old);
  write_aged(note / "history" / "5.json.tmp-0123456789ab", old);
  write_aged(note / "note.json.tmp-ba9876543210", young);  // a write that may still run
  write_aged(note / "note.json", old);
  write_aged(note / "history" / "5.json", old);
  write_aged(note / "other" / "x.tmp-0123456789ab", old);  // sync writes wherever a synced file lives
  write_aged(dir / "notebooks" / "nb-a.json.tmp-0123456789ab", old);
  write_aged(dir / "blobs" / "ab" / "abcd.tmp-0123456789ab", old);
  write_aged(dir / "secure" / "nb1" / "notes" / "n.json.tmp-0123456789ab", old);
  // A link named like a temporary file is not followed, and its target stays.
  write_aged(dir / "outside.txt", old);
  fs::create_symlink(dir / "outside.txt", note / "link.tmp-0123456789ab");

  EXPECT_EQ(sweep_vault_leftovers(dir.path(), kLeftoversNow), 6u);
  for (const Path& gone : {note / "note.json.tmp-0123456789ab", note / "history" / "5.json.tmp-0123456789ab",
                           note / "other" / "x.tmp-0123456789ab", dir / "notebooks" / "nb-a.json.tmp-0123456789ab",
                           dir / "blobs" / "ab" / "abcd.tmp-0123456789ab",
                           dir / "secure" / "nb1" / "notes" / "n.json.tmp-0123456789ab"})
    EXPECT_FALSE(fs::exists(gone)) << gone;
  for (const Path& kept : {note / "note.json.tmp-ba9876543210", note / "note.json", note / "history" / "5.json",
                           dir / "outside.txt"})
    EXPECT_TRUE(fs::exists(kept)) << kept;
  EXPECT_TRUE(fs::is_symlink(note / "link.tmp-0123456789ab"));
}

// The sweep runs beside the open session: waits for a file to go, however slowly the machine runs.
bool gone_in_time(const Path& path) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (fs::exists(path) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return !fs::exists(path);
}

TEST(VaultLeftovers, OpeningAVaultSweepsItAndThePurgeJournal) {
  TempDir dir;
  const Path vault = dir / "vault";
  write_bytes(vault / "vault.json", R"({"format": "t4vlen-vault", "version": 1})");
  const Path leftover = vault / "notes" / "ab" / "abc-note" / "note.json.tmp-0123456789ab";
  write_aged(leftover, now_ms() - kLeftoverAgeMs - 1000);

  auto session = open_vault_session(dir / "data", vault.string());
  ASSERT_TRUE(session) << session.error();
  EXPECT_TRUE(gone_in_time(leftover));

  // The purge journal's own leftovers and those of the settings files, in the data folder; the
  // files themselves stay.
  const Path journal = purge_journal_path((*session)->index_path);
  const Path journal_tmp = journal.string() + ".tmp-0123456789ab";
  const Path config_tmp = dir / "data" / "config.json.tmp-0123456789ab";
  const Path config = dir / "data" / "config.json";
  write_aged(journal_tmp, now_ms() - kLeftoverAgeMs - 1000);
  write_aged(config_tmp, now_ms() - kLeftoverAgeMs - 1000);
  write_aged(config, now_ms() - kLeftoverAgeMs - 1000);
  session->reset();
  auto again = open_vault_session(dir / "data", vault.string());
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(gone_in_time(journal_tmp));
  EXPECT_TRUE(gone_in_time(config_tmp));
  EXPECT_TRUE(fs::exists(config));
}

// Runs `write` in a child process whose files may not grow past 4 KiB: the first larger write
// kills it (SIGXFSZ) halfway through its temporary file, as a crash or a kill -9 would.
void run_killed_midway(const std::function<void()>& write) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    struct rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    struct rlimit small{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &small);
    write();
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the write ended without being killed, status " << status;
  EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
}

std::vector<Path> temp_files_under(const Path& root) {
  std::vector<Path> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file() && is_temp_file_name(e.path().filename().string())) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(VaultLeftovers, WritesKilledMidwayLeaveNothingAfterTheNextOpen) {
  TempDir dir;
  const Path vault = dir / "vault";
  const Path data = dir / "data";
  write_bytes(vault / "vault.json", R"({"format": "t4vlen-vault", "version": 1})");
  const Path note = vault / "notes" / "ab" / "abc-note" / "note.json";
  write_bytes(note, R"({"id": "abc-note", "title": "kept"})");
  const std::string big(64 * 1024, 'x');
  const Path source = dir / "attachment.bin";
  write_bytes(source, big);

  // Each writer of the program, killed in the middle of its temporary file.
  const std::vector<std::function<void()>> writers = {
      [&] { (void)write_file_atomic(note, big); },
      [&] { (void)write_file_atomic(note.parent_path() / "history" / "3.json", big); },
      [&] { (void)write_file_atomic(vault / "notebooks" / "nb-home.json", big); },
      [&] { (void)write_file_atomic(vault / "secure" / "nb1" / "notes" / "note-x.json", big); },
      [&] { (void)write_file_atomic(data / "config.json", big); },
      [&] { (void)put_blob_file(vault, dir / "caches", BlobFileRequest{.path = source}); },
  };
  for (const auto& write : writers) run_killed_midway(write);
  // A download streams into the same temporary name beside the file it replaces, anywhere sync
  // writes: a note's conflict copy, an attachment, a file of an encrypted notebook.
  for (const Path& target : {vault / "notes" / "cd" / "cde-note" / "note.json",
                             *blob_file_path(vault, sha256_hex("download")),
                             vault / "secure" / "nb1" / "blobs" / "blob-a"})
    write_bytes(target.parent_path() / temp_file_name(target.filename()), "partial");

  std::vector<Path> left = temp_files_under(dir.path());
  ASSERT_EQ(left.size(), writers.size() + 3) << ::testing::PrintToString(left);
  // The next open comes later than any write still running could.
  for (const Path& path : left) write_aged(path, now_ms() - kLeftoverAgeMs - 1000);

  auto session = open_vault_session(data, vault.string());
  ASSERT_TRUE(session) << session.error();
  // The sweep runs beside the open session: wait for it, however slowly the machine runs.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!temp_files_under(dir.path()).empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(temp_files_under(dir.path()), std::vector<Path>{});
  EXPECT_EQ(testing::read_bytes(note), R"({"id": "abc-note", "title": "kept"})");
}

}  // namespace
}  // namespace orvik
