/*
 * Checks a password against whatever wraps the note's key and leaves the opened key in the session
 * cache; success carries no key back. Control starts in `note_unlock`, which reads the note,
 * settles its id, kind and version, and then branches by kind. The universal and notebook branches
 * first open a secret for the session and then let `unlock_note_key` unwrap and cache the note
 * key, while the own and legacy branches open a key file and cache its key themselves. Only the
 * legacy branch goes on to rewrite the note.
 */
#include "notelock/note_unlock.hpp"

#include "crypto/key_file.hpp"
#include "crypto/note_key.hpp"
#include "crypto/random.hpp"
#include "notelock/lock_entries.hpp"
#include "notelock/lock_record.hpp"
#include "notelock/note_access.hpp"
#include "notelock/notebook_key.hpp"
#include "notelock/universal_key.hpp"
#include "notelock/universal_password.hpp"
#include "notelock/unlock_session.hpp"
#include "util/json.hpp"
#include "vault/session.hpp"

namespace orvik {
namespace {

constexpr const char* kKeyMissingText = "the key of this note is missing";

// The pointer reaches into `note`, so it is valid only while that note lives unchanged; null when
// the lock or its key entry is absent.
const Json* lock_key_entry(const Json& note) {
  const Json* locked = json_member(note, "locked");
  return locked ? json_member(*locked, "key") : nullptr;
}

// A failed password check does not end the attempt, because the password may belong to an earlier
// key pair. It is remembered and matters only if no key turns up.
std::expected<void, std::string> unlock_universal(const Path& vault, const Json& note, const std::string& id,
                                                  std::string_view password) {
  const Json* entry = lock_key_entry(note);
  if (!entry) return std::unexpected(kKeyMissingText);
  bool wrong_password = false;
  if (has_universal_key_pair(vault)) {
    auto opened = unlock_universal_secret(vault, password);
    wrong_password = !opened && opened.error() == crypto::wrong_password_error();
  }
  if (unlock_note_key(vault, note)) return {};
  // Proves a candidate secret on this very note: it counts only if it unwraps the note's own entry
  // under its id.
  auto opens_this_note = [&](const SecureBytes& secret) {
    return crypto::unwrap_note_key(secret, *entry, id).has_value();
  };
  auto restored = restore_universal_key(vault, password, opens_this_note);
  // Only a plain false skips the second try. An error from the restore is not answered itself; the
  // note key is looked for once more first.
  if (!restored || *restored) {
    if (unlock_note_key(vault, note)) return {};
  }
  // With a current key pair that rejects the password, the answer is "wrong password". If the pair
  // accepted it, or there is no pair, the note hangs on an earlier key and the other text is
  // given.
  if (wrong_password) return std::unexpected(crypto::wrong_password_error());
  return std::unexpected(std::string(kEarlierUniversalKeyText));
}

// The legacy note, opened with the "noteLock" key, written again as kind own under a fresh key
// wrapped by the same password. Its updated time stays.
std::expected<void, std::string> relock_legacy(VaultSession& vault, const Json& note, const SecureBytes& key,
                                               const std::string& id, std::string_view password,
                                               const NotesChanged& notes_changed) {
  auto opened = open_locked_note(vault.vault_root, key, note);
  if (!opened) return std::unexpected(opened.error());
  // The attachment names in the opened content go to `lock_note` as extra names for its scrub.
  std::vector<std::string> plaintext;
  if (const Json* resources = json_member(*opened, "resources"); resources && resources->is_array()) {
    for (const auto& entry : *resources) {
      if (const std::string* sha = json_string_member(entry, "sha256")) plaintext.push_back(*sha);
    }
  }
  // Tested before a key is made: a 7-character password that opened the old key file stops here,
  // with the note on disk untouched.
  if (auto length = check_new_password_length(password); !length) return length;
  SecureBytes fresh = crypto::random_bytes(32);
  auto key_file = crypto::create_vault_key_file(password, fresh);
  if (!key_file) return std::unexpected(key_file.error());
  cache_note_key(vault.vault_root, id, fresh);
  const NoteLockKeyEntry entry{NoteLockKind::Own, std::move(*key_file)};
  // The fresh key cannot open the stored note, so `lock_note` does not take its shortcut for
  // unchanged content and seals everything anew.
  auto locked = lock_note(vault, fresh, entry, *opened, &note, false, plaintext, {}, notes_changed);
  if (!locked) return std::unexpected(locked.error());
  return {};
}

}  // namespace

std::expected<void, std::string> note_unlock(VaultSession& vault, std::string_view id, std::string_view password,
                                             const NotesChanged& notes_changed) {
  const Path& root = vault.vault_root;
  auto note = read_note_json(root, id);
  if (!note) return std::unexpected(note.error());
  auto own_id = note_id(*note);
  if (!own_id) return std::unexpected(own_id.error());

  auto kind = lock_kind(*note);
  if (!kind) return std::unexpected("this note is not encrypted");
  if (auto known = check_lock_version(*note); !known) return std::unexpected(known.error());
  switch (*kind) {
    case NoteLockKind::Universal:
      return unlock_universal(root, *note, *own_id, password);
    case NoteLockKind::Own: {
      const Json* entry = lock_key_entry(*note);
      if (!entry) return std::unexpected(kKeyMissingText);
      auto key = crypto::open_key_file(*entry, password);
      if (!key) return std::unexpected(key.error());
      // `unlock_note_key` finds a key of kind own only in the cache, so later readers depend on
      // this step.
      cache_note_key(root, *own_id, *key);
      return {};
    }
    case NoteLockKind::Legacy: {
      auto vault_json = read_vault_json(root);
      if (!vault_json) return std::unexpected(vault_json.error());
      const Json* old_lock = json_member(*vault_json, "noteLock");
      if (!old_lock) return std::unexpected("the old password data is missing in vault.json");
      auto key = crypto::open_key_file(*old_lock, password);
      if (!key) return std::unexpected(key.error());
      cache_note_key(root, *own_id, *key);
      return relock_legacy(vault, *note, *key, *own_id, password, notes_changed);
    }
    case NoteLockKind::Notebook: {
      const Json* entry = lock_key_entry(*note);
      const std::string* notebook = entry ? json_string_member(*entry, "nb") : nullptr;
      if (!notebook) return std::unexpected("the key of this note is damaged");
      auto opened = notebook_key_with_password(root, *notebook, password);
      if (!opened) return std::unexpected(opened.error());
      // The notebook opened, yet its keys must also unwrap this note's entry; if they do not, the
      // answer is the same as for a wrong password.
      if (!unlock_note_key(root, *note)) return std::unexpected(crypto::wrong_password_error());
      return {};
    }
  }
  // Reached only by a kind outside the four cases, since each of them returns.
  return std::unexpected("this note is not encrypted");
}

}  // namespace orvik
