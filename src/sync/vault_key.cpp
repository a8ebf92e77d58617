/*
 * Keeps a vault's 32-byte key either as hex text in a file or as raw bytes in a secret store item,
 * and moves a key found in an earlier place into the current one. Both stores tell three load
 * outcomes apart: a key, no key, and an error. Migration relies on that: it writes a key just
 * where the load reported none, and stops at an error instead of storing over something it could
 * not read. A moved key is stored in its new place before the earlier item is removed, so a failed
 * write still leaves the earlier copy.
 */
#include "sync/vault_key.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "util/diag.hpp"
#include "util/digest.hpp"
#include "util/fs.hpp"
#include "vault/atomic_write.hpp"
#include "vault/unicode_text.hpp"

namespace orvik {
namespace {

constexpr size_t kKeyBytes = 32;

// The value 0 to 15 of one hex digit of either case, or -1, which the decoder tests by sign before
// it combines two digits.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The 32 bytes of 64 hex digits (either case); nothing for anything else.
std::optional<SecureBytes> decode_key_hex(std::string_view text) {
  // The length is settled first, so the loop below can index two digits per byte without running
  // past the text.
  if (text.size() != 2 * kKeyBytes) return std::nullopt;
  SecureBytes key(kKeyBytes);
  for (size_t i = 0; i < kKeyBytes; ++i) {
    int hi = hex_digit(text[2 * i]);
    int lo = hex_digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The high digit comes first: "a3" gives 10 * 16 + 3 = 163.
    key.data()[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return key;
}

// 64 lower-case hex digits and a line feed, in a wiping buffer.
SecureBytes render_key_hex(const SecureBytes& key) {
  static constexpr char kDigits[] = "0123456789abcdef";
  SecureBytes text(key.size() * 2 + 1);
  for (size_t i = 0; i < key.size(); ++i) {
    // The reverse of the decoder: 163 is 0xa3, its upper four bits pick "a" and its lower four
    // pick "3".
    text.data()[2 * i] = static_cast<uint8_t>(kDigits[key.data()[i] >> 4]);
    text.data()[2 * i + 1] = static_cast<uint8_t>(kDigits[key.data()[i] & 0x0f]);
  }
  text.data()[key.size() * 2] = '\n';
  return text;
}

std::string keychain_error(const std::string& error) { return "Keychain: " + error; }

// The account is the fixed text "icloud" rather than one derived from the vault, so vaults in
// iCloud mode share one item; the last field marks it as synchronised.
SecretItem icloud_key_item() { return {kVaultKeyService, "icloud", true}; }

}  // namespace

// ---- Key file ----

std::expected<std::optional<SecureBytes>, std::string> VaultKeyFile::load() {
  // A missing file is the one read failure that means "no key". Other errors stay errors, because
  // migration takes "no key" as leave to write a new file.
  auto raw = read_file_raw(path_);
  if (!raw) {
    if (raw.error() == ENOENT) return std::optional<SecureBytes>();
    return std::unexpected("key: " + io_error_text(raw.error()));
  }
  // The key text is copied into a wiping buffer first and the plain read buffer is wiped right
  // after, before decoding can return early with an error.
  SecureBytes text(*raw);
  secure_wipe(raw->data(), raw->size());
  // Trimming drops the line feed that `store` appends, which brings 65 characters back to the 64
  // the decoder demands.
  auto key = decode_key_hex(trim_unicode_space(text.view()));
  if (!key) return std::unexpected(path_.string() + ": not 32 bytes of hex");
  return std::optional<SecureBytes>(std::move(*key));
}

// Builds the new file beside the key file and puts it in place with one rename, so a reader finds
// either the earlier key or the whole new one.
std::expected<void, std::string> VaultKeyFile::store(const SecureBytes& key) {
  auto fail = [](int err) { return std::unexpected("key: " + io_error_text(err)); };
  std::error_code ec;
  if (path_.has_parent_path()) std::filesystem::create_directories(path_.parent_path(), ec);
  if (ec) return std::unexpected("key: " + io_error_text(ec));
  SecureBytes text = render_key_hex(key);
  Path tmp = path_;
  tmp.replace_extension("tmp");
  // A leftover of a failed write may carry looser bits or be a link someone planted: it goes, and
  // the new file is created exclusively, owner-only from its first byte.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return fail(errno);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(errno);
  (void)::fchmod(fd, 0600);
  // The data is flushed before the rename; the other way round, a crash could leave the key file's
  // name on content that had not reached the disk. The call answers 0 or an error number.
  if (int err = write_flush_close(fd, text.view())) return fail(err);
  if (::rename(tmp.c_str(), path_.c_str()) != 0) return fail(errno);
  return {};
}

std::expected<void, std::string> VaultKeyFile::remove() {
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) return std::unexpected("key: " + io_error_text(errno));
  return {};
}

// ---- Secret store item ----

std::expected<std::optional<SecureBytes>, std::string> read_keychain_vault_key(const SecretStore& secrets,
                                                                               const SecretItem& item) {
  // The outer result carries a store error, the inner optional a missing item. An item of another
  // length is an error and not "no key", so migration does not write over it.
  auto got = secrets.get(item);
  if (!got) return std::unexpected(keychain_error(got.error()));
  if (!*got) return std::optional<SecureBytes>();
  if ((*got)->size() != kKeyBytes) return std::unexpected(std::string("vault key: expected 32 bytes"));
  return std::move(*got);
}

std::expected<std::optional<SecureBytes>, std::string> KeychainVaultKey::load() {
  return read_keychain_vault_key(*secrets_, item_);
}

std::expected<void, std::string> KeychainVaultKey::store(const SecureBytes& key) {
  if (auto set = secrets_->set(item_, key.view()); !set) return std::unexpected(keychain_error(set.error()));
  return {};
}

std::expected<void, std::string> KeychainVaultKey::remove() {
  if (auto removed = secrets_->remove(item_); !removed) return std::unexpected(keychain_error(removed.error()));
  return {};
}

// ---- Names ----

std::string device_key_account(const SyncConfig& settings, const std::string& vault_root) {
  return sync_server_identity(settings) + "|" + vault_root;
}

std::string device_key_id(const SyncConfig& settings, const std::string& vault_root) {
  // Twelve hex digits are the first 48 bits of the hash: enough to keep the names of a device's
  // few vaults apart, while the folder path itself stays out of the file name.
  return sha256_hex(device_key_account(settings, vault_root)).substr(0, 12);
}

Path vault_key_file_path(const Path& data_dir, const SyncConfig& settings, const std::string& vault_root) {
  return data_dir / ("vault-key-" + device_key_id(settings, vault_root) + ".txt");
}

Path vault_keyfile_copy_path(const Path& data_dir, const SyncConfig& settings, const std::string& vault_root) {
  return data_dir / ("vault-keyfile-" + device_key_id(settings, vault_root) + ".json");
}

// ---- Migration ----

namespace {

// Moves a key from the per-vault synchronised item into the shared one, unless the shared one
// already holds a key, which then wins and leaves the earlier item as it is.
std::expected<std::shared_ptr<VaultKeyStore>, std::string> migrate_icloud_key(const SyncConfig& settings,
                                                                            const std::string& vault_root,
                                                                            std::shared_ptr<SecretStore> secrets) {
  auto shared = std::make_shared<KeychainVaultKey>(secrets, icloud_key_item());
  auto present = shared->load();
  if (!present) return std::unexpected(present.error());
  if (*present) return shared;
  KeychainVaultKey earlier(secrets, {kVaultKeyService, device_key_account(settings, vault_root), true});
  auto found = earlier.load();
  // An earlier item that cannot be read is treated like an absent one: the shared store is
  // returned empty and the earlier item is not removed.
  if (!found || !*found) return shared;
  // The earlier item may be removed only after this write succeeds. A failed removal is ignored,
  // since the next run finds the shared key and returns before looking at the earlier item.
  if (auto stored = shared->store(**found); !stored) return std::unexpected(stored.error());
  (void)earlier.remove();
  return shared;
}

}  // namespace

std::expected<std::shared_ptr<VaultKeyStore>, std::string> migrate_vault_key(const Path& data_dir,
                                                                           const SyncConfig& settings,
                                                                           const std::string& vault_root,
                                                                           std::shared_ptr<SecretStore> secrets) {
  if (settings.mode == "icloud") return migrate_icloud_key(settings, vault_root, std::move(secrets));

  auto file = std::make_shared<VaultKeyFile>(vault_key_file_path(data_dir, settings, vault_root));
  auto present = file->load();
  if (!present) return std::unexpected(present.error());
  // An existing key file ends the migration here, so a key still in the secret store can never
  // replace it.
  if (*present) return file;

  const SecretItem legacy{kVaultKeyService, device_key_account(settings, vault_root), false};
  auto found = read_keychain_vault_key(*secrets, legacy);
  // Here too a failed read counts as nothing to move. The caller gets a store without a key, and
  // the secret store item stays for a later run to try again.
  if (!found || !*found) return file;
  if (auto stored = file->store(**found); !stored) return std::unexpected(stored.error());
  (void)secrets->remove(legacy);
  diag_line(fmt::format("[crypto] ключ перенесён из связки ключей в {}", file->path().string()));
  return file;
}

}  // namespace orvik
