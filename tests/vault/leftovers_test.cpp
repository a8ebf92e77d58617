#include "vault/leftovers.hpp"

#include <gtest/gtest.h>

#include <sys/time.h>

#include "app/vault_open.hpp"
#include "blob_purge.hpp"
#include "support/temp_dir.hpp"
#include "util/clock.hpp"
#include "vault/session.hpp"

namespace orvik {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_bytes;

constexpr int64_t kNow = 1'700'000'000'000;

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
  const int64_t old = kNow - kLeftoverAgeMs;
  const int64_t young = kNow - kLeftoverAgeMs + 1000;
  write_aged(note / "note.json.tmp-0123456789ab", old);
  write_aged(note / "history" / "5.json.tmp-0123456789ab", old);
  write_aged(note / "note.json.tmp-ba9876543210", young);  // a write that may still run
  write_aged(note / "note.json", old);
  write_aged(note / "history" / "5.json", old);
  write_aged(note / "other" / "x.tmp-0123456789ab", old);  // not a folder the writers use
  // A link named like a temporary file is not followed, and its target stays.
  write_aged(dir / "outside.txt", old);
  fs::create_symlink(dir / "outside.txt", note / "link.tmp-0123456789ab");

  EXPECT_EQ(sweep_vault_leftovers(dir.path(), kNow), 2u);
  EXPECT_FALSE(fs::exists(note / "note.json.tmp-0123456789ab"));
  EXPECT_FALSE(fs::exists(note / "history" / "5.json.tmp-0123456789ab"));
  for (const Path& kept : {note / "note.json.tmp-ba9876543210", note / "note.json", note / "history" / "5.json",
                           note / "other" / "x.tmp-0123456789ab", dir / "outside.txt"})
    EXPECT_TRUE(fs::exists(kept)) << kept;
  EXPECT_TRUE(fs::is_symlink(note / "link.tmp-0123456789ab"));
}

TEST(VaultLeftovers, OpeningAVaultSweepsItAndThePurgeJournal) {
  TempDir dir;
  const Path vault = dir / "vault";
  write_bytes(vault / "vault.json", R"({"format": "t4vlen-vault", "version": 1})");
  const Path leftover = vault / "notes" / "ab" / "abc-note" / "note.json.tmp-0123456789ab";
  write_aged(leftover, now_ms() - kLeftoverAgeMs - 1000);

  auto session = open_vault_session(dir / "data", vault.string());
  ASSERT_TRUE(session) << session.error();
  EXPECT_FALSE(fs::exists(leftover));

  // The purge journal's own leftovers, beside it in the data folder; other files there stay.
  const Path journal = purge_journal_path((*session)->index_path);
  const Path journal_tmp = journal.string() + ".tmp-0123456789ab";
  const Path other_tmp = dir / "data" / "config.json.tmp-0123456789ab";
  write_aged(journal_tmp, now_ms() - kLeftoverAgeMs - 1000);
  write_aged(other_tmp, now_ms() - kLeftoverAgeMs - 1000);
  session->reset();
  auto again = open_vault_session(dir / "data", vault.string());
  ASSERT_TRUE(again) << again.error();
  EXPECT_FALSE(fs::exists(journal_tmp));
  EXPECT_TRUE(fs::exists(other_tmp));
}

}  // namespace
}  // namespace orvik
