// The encryption check before a cycle and its key steps, against the reference server: what is
// refused, what is adopted, what is put back, and that no refusal sends anything.
#include "sync/encryption.hpp"

#include <gtest/gtest.h>

#include "crypto/key_file.hpp"
#include "crypto/random.hpp"
#include "support/temp_dir.hpp"
#include "sync/db.hpp"
#include "sync/sync_engine_support.hpp"
#include "sync/worker.hpp"
#include "util/diag.hpp"
#include "util/digest.hpp"
#include "util/fs.hpp"

namespace orvik {
namespace {

using testing::EngineFixture;

// The constant is turned into a std::string once because the server helpers and the comparisons
// below take strings.
const std::string kPath(kServerKeyFilePath);

// A 32-byte key made of one repeated character: the same character gives the same key and so the
// same key id, while 'a' and 'b' stand for two different vault keys.
SecureBytes key_of(char fill) { return SecureBytes(std::string(32, fill)); }

// A key file for the key, as a device that set encryption up would have put it on the server.
const std::string& key_file_for(char fill) {
  // Each file is made once per character and kept for the whole run, so repeated calls for 'a'
  // return identical bytes. The tests rely on that when they compare the server's file, the local
  // copy and SHA-256 digests. The returned reference stays good while further characters are
  // added, because a std::map does not move its entries.
  static std::map<char, std::string> made;
  auto& bytes = made[fill];
  if (bytes.empty()) bytes = crypto::create_vault_key_file("pw", key_of(fill)).value().dump(2);
  return bytes;
}

// An engine on its own vault, data folder and (unless one is shared) server.
struct EncryptionDevice : EngineFixture {
  // With no shared server the device starts its own; otherwise srv points at another device's
  // server, which must outlive this one. srv has to be set before create, which needs its address,
  // and the store is kept in key_store as well so that a test can look at it behind the engine's
  // back. Without a given store the key lives in a file in this device's own data folder, so two
  // devices do not share it by accident.
  explicit EncryptionDevice(testing::SyncServer* shared = nullptr, const std::string& mode = "server",
                  std::shared_ptr<VaultKeyStore> store = nullptr) {
    if (!shared) start_server();
    srv = shared ? shared : server.get();
    if (!store) store = std::make_shared<VaultKeyFile>(data_dir() / "vault-key-test.txt");
    key_store = store;
    create(srv->base_url(), store, mode);
  }
  // A failed ASSERT leaves this helper but not the calling test, which goes on with the failure
  // recorded.
  void device_key(char fill) { ASSERT_TRUE(key_store->store(key_of(fill))); }
  // The count belongs to the server, not to the device: with a shared server it adds up the
  // uploads of all its devices, and refused uploads count too.
  int puts() { return srv->counts()["PUT /v1/file"]; }
  // Takes db_mutex itself, so the tests call it outside their own locked blocks; the same goes for
  // rows.
  std::optional<std::string> kv(const std::string& key) {
    std::lock_guard lock(engine->db_mutex);
    return sync_kv_get(engine->db, key);
  }
  int64_t rows(const std::string& sql) {
    std::lock_guard lock(engine->db_mutex);
    return engine->db.query_int64(sql).value();
  }
  // Gives the id of the key the engine holds in memory, which may differ from what key_store has;
  // nullopt means the engine holds none.
  std::optional<std::string> held_kid() {
    auto key = current_vault_key(*engine);
    return key ? std::optional(crypto::vault_key_id(*key)) : std::nullopt;
  }

  // Not owned: it points either at this fixture's server or at the one of the device that was
  // passed in.
  testing::SyncServer* srv = nullptr;
  std::shared_ptr<VaultKeyStore> key_store;
};

// Each case runs on a fresh device and server, so neither a recorded value nor an upload count
// carries over to the next.
TEST(SyncEncryption, RefusalsStopSyncHoldNoKeyAndSendNothing) {
  // An empty server_file means the server has no key file, lost makes the server report that path
  // as lost, device is the character of the key in the key store, and enc_on records that
  // encryption was already on here.
  struct Case {
    std::string name;
    std::optional<std::string> server_file;
    bool lost = false;
    std::optional<char> device;
    bool enc_on = false;
    std::string error;
  };
  // The cases differ in which side is missing or disagrees. With 'a' on the server and 'b' here
  // the key ids differ, so the password is asked for again. With no key file at all it is the
  // recorded "enc" that turns the check into a refusal, since an untouched device passes against
  // such a server. The last case has the right key but no local copy of the file, so there is
  // nothing to put back.
  const Case cases[] = {
      {"damaged key file", "not json {", false, 'a', false, "the key file on the server is damaged"},
      {"another key", key_file_for('a'), false, 'b', true,
       "this device's vault key does not match the server: enter the vault password again"},
      {"a key file without kid", R"({"v": 1})", false, 'a', false,
       "this device's vault key does not match the server: enter the vault password again"},
      {"no key here", key_file_for('a'), false, std::nullopt, false,
       "the vault on the server is encrypted: enter the vault password"},
      {"no key file, enc on", std::nullopt, false, std::nullopt, true,
       "the server has no vault key (keys/vault-key.json); sync is stopped so that nothing leaves this device "
       "unencrypted"},
      {"key file lost, no key", key_file_for('a'), true, std::nullopt, false,
       "the vault key is missing in the cloud: a device that has it puts it back; until then nothing is synced here"},
      {"no key file, a key but no copy", std::nullopt, false, 'a', true,
       "the key file is missing in the cloud: turn encryption on again in Settings → Encryption with your vault "
       "password. The key stays the same, your other devices need nothing"},
  };
  for (const auto& c : cases) {
    EncryptionDevice d;
    if (c.server_file) d.srv->seed_file(kEngineToken, kPath, *c.server_file);
    // Comes after seeding, so the server reports as lost a path that it did have.
    if (c.lost) d.srv->lose_path(kEngineToken, kPath);
    if (c.device) d.device_key(*c.device);
    if (c.enc_on) {
      std::lock_guard lock(d.engine->db_mutex);
      ASSERT_TRUE(sync_kv_set(d.engine->db, "enc", "on"));
    }
    // The engine first holds a key that fits none of the cases. The last expectation therefore
    // shows that a refusal clears a held key, and not merely that it sets none.
    const SecureBytes earlier = key_of('z');
    set_sync_vault_key(*d.engine, &earlier);  // whatever was held before goes
    auto checked = ensure_sync_encryption(*d.engine);
    // Must be an ASSERT, because the next line reads the error, which exists only when the check
    // failed.
    ASSERT_FALSE(checked) << c.name;
    EXPECT_EQ(checked.error(), SyncError::locked(c.error)) << c.name;
    EXPECT_EQ(d.puts(), 0) << c.name;
    EXPECT_FALSE(current_vault_key(*d.engine)) << c.name;
  }
}

// Neither a key file nor a recorded "enc" is the plain state: the check succeeds and leaves "enc"
// unset rather than writing some value for off.
TEST(SyncEncryption, APlainServerPassesWithoutAnyUpload) {
  EncryptionDevice d;
  EXPECT_TRUE(ensure_sync_encryption(*d.engine));
  EXPECT_EQ(d.puts(), 0);
  EXPECT_FALSE(current_vault_key(*d.engine));
  EXPECT_FALSE(d.kv("enc"));
}

// The first check with a matching key has to forget what was recorded while syncing unencrypted,
// and later checks must leave the tables alone. The test runs both halves on one device and uses a
// row in known as the witness.
TEST(SyncEncryption, TheMatchingKeyResetsTheTablesOnceThenSyncsEncrypted) {
  EncryptionDevice d;
  const std::string& file = key_file_for('a');
  d.srv->seed_file(kEngineToken, kPath, file);
  d.device_key('a');
  {
    // Gives each piece of state that the reset must clear something to lose. The block ends the
    // lock before the check, which works on the same database.
    std::lock_guard lock(d.engine->db_mutex);
    ASSERT_TRUE(known_put(d.engine->db, "tags/a.json", std::string(64, 'a'), 1, 1, std::nullopt));
    ASSERT_TRUE(blobmap_put(d.engine->db, "plain", "server"));
    ASSERT_TRUE(srv_set(d.engine->db, "tags/a.json", std::string(64, 'b')));
    ASSERT_TRUE(sync_kv_set(d.engine->db, "cursor", "9"));
  }
  // The cursor lives both in the database and in the engine, so both start at 9 and both are
  // expected back at 0.
  d.engine->cursor = 9;

  ASSERT_TRUE(ensure_sync_encryption(*d.engine));
  EXPECT_EQ(d.held_kid(), crypto::vault_key_id(key_of('a')));
  EXPECT_EQ(d.rows("SELECT count(*) FROM known"), 0);
  EXPECT_EQ(d.rows("SELECT count(*) FROM blobmap"), 0);
  // One row is left, but not the seeded one: tags/a.json is gone and the key file's own path and
  // digest have been recorded, as the query below confirms.
  EXPECT_EQ(d.rows("SELECT count(*) FROM srv"), 1);
  {
    std::lock_guard lock(d.engine->db_mutex);
    auto stmt = d.engine->db.prepare("SELECT path, sha256 FROM srv").value();
    ASSERT_TRUE(stmt.step().value());
    EXPECT_EQ(stmt.column_text(0), kPath);
    EXPECT_EQ(stmt.column_text(1), sha256_hex(file));
  }
  EXPECT_EQ(d.kv("cursor"), "0");
  EXPECT_EQ(d.kv("enc"), "on");
  EXPECT_EQ(d.engine->cursor.load(), 0);
  // Reads the flag and takes it down in one step, so that the check near the end can tell whether
  // a later call raised it again.
  EXPECT_TRUE(d.engine->key_reset.exchange(false));
  EXPECT_EQ(read_file_bytes(d.engine->keyfile_copy_path).value(), file);
  set_sync_state(*d.engine, "idle", 0, std::nullopt, true);
  EXPECT_TRUE(status_snapshot(*d.engine).encrypted);

  // Once `enc` is on, the same key is not a reason to forget anything again.
  {
    std::lock_guard lock(d.engine->db_mutex);
    // A new row after the reset: if the check cleared the tables a second time, the count below
    // would be 0 instead of 1.
    ASSERT_TRUE(known_put(d.engine->db, "tags/a.json", std::string(64, 'a'), 1, 1, std::nullopt));
  }
  // Dropping the held key makes the first of the two calls find the key again, while the second
  // starts with it already held; neither may reset anything.
  set_sync_vault_key(*d.engine, nullptr);
  ASSERT_TRUE(ensure_sync_encryption(*d.engine));
  ASSERT_TRUE(ensure_sync_encryption(*d.engine));  // and with the key held
  EXPECT_EQ(d.rows("SELECT count(*) FROM known"), 1);
  EXPECT_FALSE(d.engine->key_reset.load());
  EXPECT_EQ(d.puts(), 0);
}

// When the server has lost the key file, a device with both the key and a matching copy uploads
// that copy. The blocks go through the server's possible answers, each on a new device.
TEST(SyncEncryption, TheKeptCopyIsPutBack) {
  const std::string& copy = key_file_for('a');
  // Puts the device in the state that allows a repair: key 'a' in the store and the key file of
  // that same key as the local copy.
  auto prepared = [&](EncryptionDevice& d) {
    d.device_key('a');
    testing::write_bytes(d.engine->keyfile_copy_path, copy);
  };
  // Builds an answer the server gives to an upload in place of handling it, so that conflicts and
  // refusals can be tested without a second device.
  auto put_fault = [](int status, const std::string& body) {
    testing::FaultSpec fault;
    fault.method = "PUT";
    fault.path = "/v1/file";
    fault.status = status;
    fault.body = body;
    return fault;
  };
  {
    // Not on the server: uploaded as new.
    EncryptionDevice d;
    prepared(d);
    std::vector<std::string> lines;
    // The sink is shared by the process and writes into a local vector, so it has to be taken out
    // again before that vector goes out of scope.
    set_diag_sink([&](std::string_view line, bool) { lines.emplace_back(line); });
    ASSERT_TRUE(ensure_sync_encryption(*d.engine));
    set_diag_sink(nullptr);
    EXPECT_EQ(d.srv->file(kEngineToken, kPath), copy);
    EXPECT_EQ(d.kv("enc"), "on");
    EXPECT_EQ(d.held_kid(), crypto::vault_key_id(key_of('a')));
    EXPECT_EQ(d.rows("SELECT count(*) FROM srv WHERE path='keys/vault-key.json' AND sha256='" + sha256_hex(copy) + "'"),
              1);
    EXPECT_EQ(lines, std::vector<std::string>{"[sync] the key file was missing in the cloud: the same vault key is back"});
  }
  {
    // A 409 naming the copy's own digest: it is there already.
    EncryptionDevice d;
    prepared(d);
    // The body's "current" equals the digest of the copy, so the conflict means that the wanted
    // bytes are already stored and counts as success.
    d.srv->add_fault(put_fault(409, Json{{"current", sha256_hex(copy)}}.dump()));
    ASSERT_TRUE(ensure_sync_encryption(*d.engine));
    EXPECT_EQ(d.kv("enc"), "on");
    EXPECT_TRUE(current_vault_key(*d.engine));
  }
  {
    // Reported lost while another version is stored: replaced over that version.
    EncryptionDevice d;
    prepared(d);
    d.srv->seed_file(kEngineToken, kPath, "older");
    d.srv->lose_path(kEngineToken, kPath);
    ASSERT_TRUE(ensure_sync_encryption(*d.engine));
    EXPECT_EQ(d.srv->file(kEngineToken, kPath), copy);
    // The first upload meets the stored "older" and is turned down; the second replaces that
    // version.
    EXPECT_EQ(d.puts(), 2);
  }
  {
    // Not there, yet a conflict with another digest: another device is at it.
    EncryptionDevice d;
    prepared(d);
    d.srv->add_fault(put_fault(409, R"({"current":"abc"})"));
    EXPECT_EQ(ensure_sync_encryption(*d.engine).error(),
              SyncError::offline("another device is putting the vault key back into the cloud"));
    // A conflict that names no digest is handled like one with a foreign digest: an offline error,
    // which is a matter of waiting, not a local one.
    d.srv->add_fault(put_fault(409, "{}"));
    EXPECT_EQ(ensure_sync_encryption(*d.engine).error().kind, SyncError::Kind::Offline);
    // Any detail the server gives in "error" ends up in the message, and the kind is now local.
    d.srv->add_fault(put_fault(422, R"({"error":"too big"})"));
    EXPECT_EQ(ensure_sync_encryption(*d.engine).error(), SyncError::local("the cloud refused the key file: too big"));
    // After three failed attempts encryption is still not recorded as on, since that would claim a
    // key file the server does not have.
    EXPECT_FALSE(d.kv("enc"));
  }
  {
    // A copy of another key is no use.
    EncryptionDevice d;
    // The store has key 'b' while the copy belongs to 'a'. Uploading it would give the server a
    // key file that does not fit this device's key, so the check refuses without sending.
    d.device_key('b');
    testing::write_bytes(d.engine->keyfile_copy_path, copy);
    EXPECT_EQ(ensure_sync_encryption(*d.engine).error().kind, SyncError::Kind::Locked);
    EXPECT_EQ(d.puts(), 0);
  }
}

TEST(SyncEncryption, KeepingTheCopyWritesOnlyWhatDiffers) {
  EncryptionDevice d;
  keep_key_file_copy(*d.engine, "one");
  EXPECT_EQ(read_file_bytes(d.engine->keyfile_copy_path).value(), "one");
  // The copy must be readable and writable by its owner alone, which is mode 0600.
  EXPECT_EQ(fs::status(d.engine->keyfile_copy_path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  const auto written = fs::last_write_time(d.engine->keyfile_copy_path);
  // Moving the time back an hour makes a rewrite visible even where file times are coarse: writing
  // the same content again would bring the time back to now.
  fs::last_write_time(d.engine->keyfile_copy_path, written - std::chrono::hours(1));
  keep_key_file_copy(*d.engine, "one");
  EXPECT_EQ(fs::last_write_time(d.engine->keyfile_copy_path), written - std::chrono::hours(1));

  // A folder where the copy goes: only a line.
  std::vector<std::string> lines;
  set_diag_sink([&](std::string_view line, bool) { lines.emplace_back(line); });
  fs::remove(d.engine->keyfile_copy_path);
  // The folder also gets a child, so it is not empty and cannot simply be replaced by a file.
  fs::create_directories(d.engine->keyfile_copy_path / "x");
  keep_key_file_copy(*d.engine, "two");
  set_diag_sink(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("[sync] keeping a copy of the key file: ")) << lines[0];
}

// Devices given the same secret store behave like devices of one iCloud Keychain; separate stores
// stand for separate keychains.
std::shared_ptr<VaultKeyStore> keychain(std::shared_ptr<MemorySecretStore> secrets) {
  return std::make_shared<KeychainVaultKey>(secrets, SecretItem{kVaultKeyService, "icloud", true});
}

// Three devices share one server. The first finds neither key nor key file and sets encryption up;
// the others arrive too late and differ in whether their keychain already has the first one's key.
TEST(SyncEncryption, ICloudSetsEncryptionUpAndTheSecondDeviceOfTheKeychainAdoptsIt) {
  auto secrets = std::make_shared<MemorySecretStore>();
  EncryptionDevice first(nullptr, "icloud", keychain(secrets));
  std::vector<std::string> lines;
  set_diag_sink([&](std::string_view line, bool) { lines.emplace_back(line); });
  ASSERT_TRUE(ensure_sync_encryption(*first.engine));
  set_diag_sink(nullptr);

  auto key = first.key_store->load().value();
  ASSERT_TRUE(key);
  const std::string uploaded = first.srv->file(kEngineToken, kPath).value();
  const Json file = parse_json_text(uploaded).value();
  EXPECT_EQ(uploaded, file.dump(2));
  EXPECT_EQ(file["kid"], crypto::vault_key_id(*key));
  EXPECT_EQ(first.held_kid(), crypto::vault_key_id(*key));
  EXPECT_EQ(first.kv("enc"), "on");
  // Setting up also starts the migration, which is both recorded in the database and flagged in
  // the running engine, with pausing off.
  EXPECT_EQ(first.kv("migrate"), "running");
  EXPECT_EQ(first.kv("paused"), "0");
  EXPECT_TRUE(first.engine->migration_running.load());
  EXPECT_EQ(first.rows("SELECT count(*) FROM srv WHERE sha256='" + sha256_hex(uploaded) + "'"), 1);
  EXPECT_EQ(lines, std::vector<std::string>{"[sync] iCloud: the vault is encrypted with a new key, kept in iCloud Keychain"});
  EXPECT_EQ(first.puts(), 1);

  // The second device of the keychain set up at the same moment: its upload finds the first one's
  // file, it keeps the keychain's key, and its next check adopts the key file.
  EncryptionDevice second(first.srv, "icloud", keychain(secrets));
  // Calls the setup directly instead of the check, which would find the key file first; this plays
  // a device that had already decided to set up when the other one finished.
  EXPECT_EQ(setup_sync_encryption(*second.engine).error(),
            SyncError::local("the iCloud vault key comes from your other Mac, iPhone or iPad with iCloud Keychain"));
  EXPECT_TRUE(second.key_store->load().value());
  EXPECT_EQ(first.srv->file(kEngineToken, kPath), uploaded);
  ASSERT_TRUE(ensure_sync_encryption(*second.engine));
  EXPECT_EQ(second.held_kid(), crypto::vault_key_id(*key));
  EXPECT_EQ(second.kv("enc"), "on");

  // A device whose keychain had no key drops the one it drew.
  EncryptionDevice third(first.srv, "icloud", keychain(std::make_shared<MemorySecretStore>()));
  // This device's own keychain is empty, so it draws a key, and the upload then meets the first
  // device's file. The drawn key must leave both the store and the engine, or it would stay behind
  // as a key that opens nothing on the server.
  EXPECT_EQ(setup_sync_encryption(*third.engine).error().kind, SyncError::Kind::Local);
  EXPECT_FALSE(third.key_store->load().value());
  EXPECT_FALSE(current_vault_key(*third.engine));
  // One successful upload by the first device and one refused upload each by the second and third;
  // the second device's check adds none.
  EXPECT_EQ(first.puts(), 3);
}

TEST(SyncEncryption, AFailingRandomSourceEndsTheCycleAsALocalErrorBeforeAnyUpload) {
  EncryptionDevice d(nullptr, "icloud", keychain(std::make_shared<MemorySecretStore>()));
  // Replaces the random source for the whole process, so it is put back right after the cycle and
  // before any ASSERT could leave the test.
  crypto::set_random_source_for_testing([](std::span<uint8_t>) { return false; });
  auto cycle = run_sync_cycle(*d.engine, false, false);
  crypto::set_random_source_for_testing({});
  ASSERT_FALSE(cycle);
  EXPECT_EQ(cycle.error().kind, SyncError::Kind::Local);
  EXPECT_FALSE(cycle.error().text.empty());
  EXPECT_EQ(d.puts(), 0);
  // The failure must not leave a half-made key in the store, where the next cycle would take it
  // for a real one.
  EXPECT_FALSE(d.key_store->load().value());
}

}  // namespace
}  // namespace orvik
