// The device vault key store: the key file, the secret store items and the one-time migration.
#include "sync/vault_key.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "index/index_fixture.hpp"
#include "support/temp_dir.hpp"
#include "util/digest.hpp"
#include "util/hex.hpp"

namespace orvik {
namespace {

namespace fs = std::filesystem;
using orvik::testing::DiagCapture;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

// Checks the two places a device's vault key can live, a text file of hex digits and items in a
// secret store, and the migration between them. The file tests run in real temporary folders, so
// modes, links and failed writes come from the file system. The migration tests use an in-memory
// store whose operations can be told to fail, and go through the store object that the migration
// returns. Keys are compared as hex, and rival keys are one repeated letter, which shows which
// source won.
const std::string kVaultKeyKeyHex = "00112233445566778899aabbccddeeff0123456789abcdeffedcba9876543210";

SecureBytes vault_key_test_key() { return SecureBytes(from_hex(kVaultKeyKeyHex).value()); }

// lstat looks at the path itself, so a link left in place of the key file would show its own mode,
// not its target's. The mask drops the file type and keeps the nine permission bits.
unsigned vault_key_mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

SyncConfig server_settings(const std::string& url, const std::string& migrated_from = "") {
  SyncConfig settings;
  settings.mode = "server";
  settings.url = url;
  settings.migrated_from = migrated_from;
  return settings;
}

TEST(VaultKeyFile, ReadsHexInEitherCaseAndRefusesAnythingElse) {
  TempDir dir;
  const fs::path path = dir / "vault-key-x.txt";
  VaultKeyFile file(path);
  // The result has two layers: an error means the file could not be used, while an empty optional
  // means there is no file. A device without a key is therefore no failure.
  EXPECT_FALSE(file.load().value().has_value());

  struct Case {
    const char* name;
    std::string text;
    bool loads;
  };
  std::string upper = kVaultKeyKeyHex;
  // The cast to unsigned char matters because toupper is undefined for negative values other than
  // EOF.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string bad_char = kVaultKeyKeyHex;
  // Replacing a character keeps the length at 64, so the length cannot be what gets this text
  // refused.
  bad_char[10] = 'g';
  // Dropping the first digit leaves 63 and appending a "0" makes 65, one to each side of the 64
  // that 32 bytes need. An empty file is refused, unlike a missing one.
  const Case cases[] = {
      {"lower case", kVaultKeyKeyHex + "\n", true},
      {"upper case", upper + "\n", true},
      {"white space around", "  \t" + kVaultKeyKeyHex + "\r\n\n", true},
      {"63 digits", kVaultKeyKeyHex.substr(1) + "\n", false},
      {"65 digits", kVaultKeyKeyHex + "0\n", false},
      {"a non-hex character", bad_char + "\n", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    write_bytes(path, c.text);
    auto loaded = file.load();
    if (c.loads) {
      ASSERT_TRUE(loaded) << c.name << ": " << loaded.error();
      ASSERT_TRUE(loaded->has_value()) << c.name;
      EXPECT_EQ(to_hex((*loaded)->view()), kVaultKeyKeyHex) << c.name;
    } else {
      ASSERT_FALSE(loaded) << c.name;
      EXPECT_EQ(loaded.error(), path.string() + ": not 32 bytes of hex") << c.name;
    }
  }

  // A folder in place of the file makes the read itself fail. That error starts with "key: ",
  // while bad content is reported under the file's path.
  fs::create_directories(dir / "a-folder.txt");
  auto unreadable = VaultKeyFile(dir / "a-folder.txt").load();
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().starts_with("key: ")) << unreadable.error();
}

TEST(VaultKeyFile, WritesOwnerOnlyAndNeverThroughALeftover) {
  TempDir dir;
  // Nothing here creates "sub", so the store has to make the parent folder itself.
  const fs::path path = dir / "sub" / "vault-key-abc.txt";
  const fs::path tmp = dir / "sub" / "vault-key-abc.tmp";
  VaultKeyFile file(path);
  ::umask(0);  // even with no creation mask the file is never readable by others
  ASSERT_TRUE(file.store(vault_key_test_key()));
  ::umask(022);
  EXPECT_EQ(read_bytes(path), kVaultKeyKeyHex + "\n");
  EXPECT_EQ(vault_key_mode_of(path), 0600u);
  EXPECT_FALSE(fs::exists(tmp));

  // A leftover temporary file, world-readable, and a link planted in its place: neither is
  // written through; the leftover's target keeps its bytes.
  write_bytes(dir / "elsewhere", "not yours");
  // Opening the temporary path for writing would follow this link and overwrite its target, and a
  // rename would then put the link where the key file belongs.
  fs::create_symlink(dir / "elsewhere", tmp);
  ASSERT_TRUE(file.store(vault_key_test_key()));
  EXPECT_EQ(read_bytes(dir / "elsewhere"), "not yours");
  EXPECT_EQ(vault_key_mode_of(path), 0600u);
  write_bytes(tmp, "stale");
  ::chmod(tmp.c_str(), 0666);
  ASSERT_TRUE(file.store(vault_key_test_key()));
  EXPECT_EQ(read_bytes(path), kVaultKeyKeyHex + "\n");

  // A failed write keeps the earlier key file.
  fs::remove(tmp);
  // With something inside it, the folder at the temporary path can be neither unlinked nor opened
  // for writing, so the store fails before the key file is replaced.
  fs::create_directories(tmp / "blocker");
  // 32 bytes is a valid key size, so only the blocked path can cause the failure. The value
  // differs from the stored key, so a partial replacement would show in the file.
  auto failed = file.store(SecureBytes(std::string(32, 'z')));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("key: ")) << failed.error();
  EXPECT_EQ(read_bytes(path), kVaultKeyKeyHex + "\n");

  ASSERT_TRUE(file.remove());
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(file.remove());  // gone already counts as removed
}

TEST(VaultKeyNames, ServerIdentityAndFolderNameTheKey) {
  const std::string vault = "/home/u/vault";
  const std::string plain = device_key_id(server_settings("https://s.example"), vault);
  // The id is the first 12 hex digits of SHA-256 over the server, a bar and the vault path.
  EXPECT_EQ(plain, sha256_hex("https://s.example|/home/u/vault").substr(0, 12));
  // Surrounding white space and any number of trailing slashes are dropped from the URL before
  // hashing, so spelling variants keep the same key file.
  EXPECT_EQ(device_key_id(server_settings("https://s.example///"), vault), plain);
  EXPECT_EQ(device_key_id(server_settings(" https://s.example/ "), vault), plain);
  // The vault path gets no such trimming: one extra slash gives another id.
  EXPECT_NE(device_key_id(server_settings("https://s.example"), vault + "/"), plain);

  // With migratedFrom set the URL plays no part.
  const std::string migrated = device_key_id(server_settings("https://new.example", "https://s.example"), vault);
  // The id equals the one the old address gave, so a device pointed at a new server still finds
  // its key.
  EXPECT_EQ(migrated, plain);
  EXPECT_EQ(device_key_id(server_settings("https://other.example", "https://s.example"), vault), migrated);

  EXPECT_EQ(vault_key_file_path("/d", server_settings("https://s.example"), vault),
            fs::path("/d/vault-key-" + plain + ".txt"));
  EXPECT_EQ(vault_keyfile_copy_path("/d", server_settings("https://s.example"), vault),
            fs::path("/d/vault-keyfile-" + plain + ".json"));
}

class VaultKeyMigration : public ::testing::Test {
 protected:
  // The account is worked out from the settings at the time of the call. The synchronised flag is
  // part of an item's identity: items differing only in it exist side by side.
  SecretItem legacy(bool synchronised = false) {
    return {kVaultKeyService, device_key_account(settings, vault), synchronised};
  }
  fs::path key_file() { return vault_key_file_path(dir.path(), settings, vault); }
  // value() throws when the store fails, so nullopt here means only that the item is absent.
  std::optional<std::string> item_hex(const SecretItem& item) {
    auto got = secrets->get(item).value();
    if (!got) return std::nullopt;
    return to_hex(got->view());
  }

  TempDir dir;
  // Shared with the migration, so the tests can inspect and break the very store it works on.
  std::shared_ptr<MemorySecretStore> secrets = std::make_shared<MemorySecretStore>();
  SyncConfig settings = server_settings("https://s.example/");
  std::string vault = "/home/u/vault";
};

TEST_F(VaultKeyMigration, NothingStoredGivesAnEmptyKeyFile) {
  auto store = migrate_vault_key(dir.path(), settings, vault, secrets);
  ASSERT_TRUE(store) << store.error();
  EXPECT_FALSE((*store)->load().value().has_value());
  EXPECT_FALSE(fs::exists(key_file()));
  ASSERT_TRUE((*store)->store(vault_key_test_key()));
  EXPECT_EQ(read_bytes(key_file()), kVaultKeyKeyHex + "\n");
}

TEST_F(VaultKeyMigration, AValidItemMovesIntoTheKeyFileAndIsGone) {
  ASSERT_TRUE(secrets->set(legacy(), vault_key_test_key().view()));
  DiagCapture diag;
  auto store = migrate_vault_key(dir.path(), settings, vault, secrets);
  ASSERT_TRUE(store) << store.error();
  EXPECT_EQ(to_hex((*store)->load().value()->view()), kVaultKeyKeyHex);
  EXPECT_EQ(read_bytes(key_file()), kVaultKeyKeyHex + "\n");
  EXPECT_EQ(vault_key_mode_of(key_file()), 0600u);
  EXPECT_EQ(secrets->size(), 0u);
  EXPECT_EQ(diag.lines(),
            std::vector<std::string>{"[crypto] ключ перенесён из связки ключей в " + key_file().string()});
}

TEST_F(VaultKeyMigration, AShortItemOrAFailingStoreIsLeftAlone) {
  // One byte short of a key: the item is treated as no key and stays in the store.
  ASSERT_TRUE(secrets->set(legacy(), std::string(31, 'k')));
  auto store = migrate_vault_key(dir.path(), settings, vault, secrets);
  ASSERT_TRUE(store) << store.error();
  EXPECT_FALSE((*store)->load().value().has_value());
  EXPECT_EQ(secrets->size(), 1u);
  EXPECT_FALSE(fs::exists(key_file()));

  // In server mode a store that cannot be read does not fail the migration. In iCloud mode, tested
  // below, it does.
  secrets->fail(MemorySecretStore::Op::Get, "locked");
  ASSERT_TRUE(migrate_vault_key(dir.path(), settings, vault, secrets));
}

TEST_F(VaultKeyMigration, AKeyFileWinsAndADamagedOneStopsTheMigration) {
  // A valid size, so this item would be accepted if the migration looked at it.
  ASSERT_TRUE(secrets->set(legacy(), std::string(32, 'k')));
  write_bytes(key_file(), kVaultKeyKeyHex + "\n");
  auto store = migrate_vault_key(dir.path(), settings, vault, secrets);
  ASSERT_TRUE(store) << store.error();
  EXPECT_EQ(to_hex((*store)->load().value()->view()), kVaultKeyKeyHex);
  EXPECT_EQ(secrets->size(), 1u);  // the store is not consulted

  write_bytes(key_file(), "damaged\n");
  // The item of 32 bytes is still in the store, yet a damaged file gives an error instead of
  // falling back to it, and its content is kept.
  auto damaged = migrate_vault_key(dir.path(), settings, vault, secrets);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error(), key_file().string() + ": not 32 bytes of hex");
  EXPECT_EQ(read_bytes(key_file()), "damaged\n");
}

TEST_F(VaultKeyMigration, ICloudModeUsesTheSharedItem) {
  settings.mode = "icloud";
  // The account is a fixed name, so this item depends on neither the server nor the vault folder.
  const SecretItem shared{kVaultKeyService, "icloud", true};

  // None anywhere: the shared item, empty.
  auto empty = migrate_vault_key(dir.path(), settings, vault, secrets);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_FALSE((*empty)->load().value().has_value());

  // A synchronised per-server item moves into the shared one; the unsynchronised one stays.
  ASSERT_TRUE(secrets->set(legacy(true), vault_key_test_key().view()));
  ASSERT_TRUE(secrets->set(legacy(false), std::string(32, 'u')));
  auto moved = migrate_vault_key(dir.path(), settings, vault, secrets);
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(item_hex(shared), kVaultKeyKeyHex);
  EXPECT_FALSE(item_hex(legacy(true)));
  EXPECT_TRUE(item_hex(legacy(false)));
  EXPECT_FALSE(fs::exists(key_file()));

  // Present: answered, nothing else touched.
  ASSERT_TRUE(secrets->set(legacy(true), std::string(32, 'o')));
  auto present = migrate_vault_key(dir.path(), settings, vault, secrets);
  ASSERT_TRUE(present);
  EXPECT_EQ(to_hex((*present)->load().value()->view()), kVaultKeyKeyHex);
  EXPECT_TRUE(item_hex(legacy(true)));

  // A wrong-sized shared item and a failing store fail the migration.
  ASSERT_TRUE(secrets->set(shared, std::string(31, 's')));
  auto short_item = migrate_vault_key(dir.path(), settings, vault, secrets);
  ASSERT_FALSE(short_item);
  EXPECT_EQ(short_item.error(), "vault key: expected 32 bytes");
  secrets->fail(MemorySecretStore::Op::Get, "no keyring");
  auto failing = migrate_vault_key(dir.path(), settings, vault, secrets);
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error(), "Keychain: no keyring");

  // A refused write into the shared item fails and leaves the per-server item.
  secrets->fail(MemorySecretStore::Op::Get, std::nullopt);
  // With the shared item gone, the migration turns to the per-server item again and so reaches the
  // refused write.
  ASSERT_TRUE(secrets->remove(shared));
  secrets->fail(MemorySecretStore::Op::Set, "read-only");
  auto refused = migrate_vault_key(dir.path(), settings, vault, secrets);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Keychain: read-only");
  // The per-server item may go only after the shared one is written; otherwise a refused write
  // would lose the key.
  EXPECT_TRUE(item_hex(legacy(true)));
}

}  // namespace
}  // namespace orvik
