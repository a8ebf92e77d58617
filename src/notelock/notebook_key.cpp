/*
 * Opens, checks, signs and caches the secret keys of notebooks, and wraps note keys for a
 * notebook's public key. Reading goes from a fingerprint to a lock entry, through a signature or
 * password to the unwrapped secret, and ends in the session cache. Locking needs the public key
 * alone, so it leans on the universal signature and on this device's pin to notice a replaced key.
 * Session, pins and notebook records are the shared state; an opened secret is compared with its
 * entry's public key before it is cached.
 */
#include "notelock/notebook_key.hpp"

#include <sodium.h>

#include "crypto/key_file.hpp"
#include "crypto/labels.hpp"
#include "crypto/note_key.hpp"
#include "crypto/random.hpp"
#include "notelock/key_archive.hpp"
#include "notelock/key_pins.hpp"
#include "notelock/lock_entries.hpp"
#include "notelock/lock_record.hpp"
#include "notelock/note_lock.hpp"
#include "notelock/notebook_lock.hpp"
#include "notelock/universal_key.hpp"
#include "notelock/unlock_session.hpp"
#include "util/base64.hpp"
#include "util/diag.hpp"
#include "util/digest.hpp"
#include "util/sodium_init.hpp"

namespace orvik {
namespace {

constexpr const char* kNotebookKeyNotEncryptedText = "this notebook is not encrypted";
constexpr const char* kNotebookKeyDamagedText = "the notebook key is damaged";
constexpr const char* kNotSignedText =
    "the key of this notebook is not signed by the universal password of this vault; it is not used";
constexpr const char* kNotebookKeyPinMismatchText =
    "the key of this notebook differs from the one this device knows; enter the notebook password once to confirm "
    "it";

// The fingerprint in the name lets the current and the earlier keys of one notebook stay open side
// by side.
std::string session_name(std::string_view notebook_id, std::string_view fingerprint) {
  return std::string(notebook_id) + "#" + std::string(fingerprint);
}

std::string pin_name(std::string_view notebook_id) { return "nb/" + std::string(notebook_id); }

// This device's pin of the notebook's public key, when the pins place is set and holds a text pin.
std::optional<std::string> notebook_pin(const Path& vault, std::string_view notebook_id) {
  // Without a pins place the answer is the same as for a notebook not pinned yet;
  // notebook_note_lock_entry, which must tell the two apart, asks note_key_pins_path itself.
  if (!note_key_pins_path()) return std::nullopt;
  const Json pins = read_key_pins();
  auto it = pins.find(vault_key_text(vault) + "#" + pin_name(notebook_id));
  if (it == pins.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The 32 public-key bytes of an entry; nothing when "public" is not base64 of exactly 32 bytes.
std::optional<std::string> entry_public_key(const Json& entry) {
  const std::string* text = json_string_member(entry, "public");
  if (!text) return std::nullopt;
  auto bytes = base64_decode(*text);
  // A 44-character text can decode to 31, 32 or 33 bytes depending on its padding, so the length
  // is checked on the decoded bytes.
  if (!bytes || bytes->size() != 32) return std::nullopt;
  return bytes;
}

// A missing or non-text kind counts as not universal, so open_notebook_entry treats such an entry
// as a key file under the notebook's own password.
bool is_universal_entry(const Json& entry) {
  const std::string* kind = json_string_member(entry, "kind");
  return kind && *kind == "universal";
}

// The notebook secret of a universal entry under universal key U, when U signed the entry and
// unwraps its secret.
std::optional<SecureBytes> open_with_universal(const SecureBytes& universal, std::string_view notebook_id,
                                               const Json& entry) {
  // The signature covers the notebook id and the public text, not the secret. Whether the
  // unwrapped secret belongs to that public key is settled afterwards by check_notebook_key in the
  // callers.
  if (!notebook_lock_mac(universal, notebook_id, entry)) return std::nullopt;
  const Json* secret = json_member(entry, "secret");
  if (!secret) return std::nullopt;
  auto opened = crypto::unwrap_note_key(universal, *secret, notebook_wrap_id(notebook_id));
  if (!opened) return std::nullopt;
  return std::move(*opened);
}

std::optional<SecureBytes> first_opening_universal(const Path& vault, std::string_view notebook_id,
                                                   const Json& entry) {
  for (const auto& universal : session_universal_keys(vault)) {
    if (auto secret = open_with_universal(universal, notebook_id, entry)) return secret;
  }
  return std::nullopt;
}

}  // namespace

std::string notebook_wrap_id(std::string_view notebook_id) {
  return std::string(crypto::labels::kNotebookWrapId) + "/" + std::string(notebook_id);
}

std::string notebook_signature(const SecureBytes& universal_secret, std::string_view notebook_id,
                               std::string_view public_text) {
  // The HMAC key is the SHA-256 of a label followed by the universal secret, which keeps this use
  // of the secret apart from its use for unwrapping.
  SecureBytes key_input(crypto::labels::kNotebookSignature);
  key_input.append(universal_secret.view());
  Sha256Digest mac_key = sha256(key_input.view());
  std::string message(notebook_id);
  // The zero byte marks where the id ends. Without it, id "ab" with text "c" and id "a" with text
  // "bc" would give the same message and so the same signature.
  message.push_back('\0');
  message.append(public_text);
  Sha256Digest mac = hmac_sha256(std::string_view(reinterpret_cast<const char*>(mac_key.data()), mac_key.size()), message);
  // The derived key is enough to make signatures, just like the secret it came from, so it must
  // not stay behind on the stack.
  secure_wipe(mac_key.data(), mac_key.size());
  return std::string(reinterpret_cast<const char*>(mac.data()), mac.size());
}

bool notebook_lock_mac(const SecureBytes& universal_secret, std::string_view notebook_id, const Json& entry) {
  const std::string* public_text = json_string_member(entry, "public");
  const std::string* mac_text = json_string_member(entry, "mac");
  if (!public_text || !mac_text) return false;
  auto mac = base64_decode(*mac_text);
  // The comparison below reads 32 bytes from both sides, so a mac of another length has to be
  // turned away first.
  if (!mac || mac->size() != 32) return false;
  // The public text is signed as written, not as decoded bytes: the same key in a different base64
  // spelling would no longer match.
  const std::string expected = notebook_signature(universal_secret, notebook_id, *public_text);
  ensure_sodium();
  return sodium_memcmp(mac->data(), expected.data(), 32) == 0;
}

std::expected<SecureBytes, std::string> check_notebook_key(SecureBytes secret, const Json& entry) {
  auto public_key = entry_public_key(entry);
  // Recomputing the public key catches a secret that unwraps well but belongs to another key pair.
  if (!public_key || crypto::x25519_public_key(secret) != *public_key) return std::unexpected(kNotebookKeyDamagedText);
  return secret;
}

void cache_notebook_key(const Path& vault, std::string_view notebook_id, SecureBytes& secret) {
  // Hashes the raw 32 bytes, not the base64 text. Look-ups in unlock_notebook_key use a
  // fingerprint taken from an entry, so both ways of computing it must agree or the cached key is
  // not found.
  const std::string fingerprint = sha256_hex(crypto::x25519_public_key(secret));
  store_notebook_key(vault, session_name(notebook_id, fingerprint), secret);
  secret.clear();
}

std::optional<SecureBytes> unlock_notebook_key(const Path& vault, std::string_view notebook_id,
                                               std::string_view fingerprint) {
  // A hit ends here: no record is read, and neither signature nor pin is looked at again.
  if (auto cached = cached_notebook_key(vault, session_name(notebook_id, fingerprint))) return cached;

  NotebookLockState state = load_notebook_record(vault, notebook_id);
  const Json* entry = nullptr;
  // A lock without a fingerprint compares unequal, since an empty optional does not equal a text.
  const bool current = state.lock && public_key_fingerprint(*state.lock) == fingerprint;
  if (current) {
    // Points into state, which therefore has to outlive entry.
    entry = &*state.lock;
  } else {
    for (const auto& other : state.retired) {
      if (public_key_fingerprint(other) == fingerprint) {
        entry = &other;
        break;
      }
    }
  }
  if (!entry || !is_universal_entry(*entry)) return std::nullopt;
  // Just the current key is held against the pin. An earlier key can rightly differ from it after
  // a key change and must still open older notes.
  if (current) {
    if (auto pin = notebook_pin(vault, notebook_id); pin && *pin != fingerprint) return std::nullopt;
  }

  auto universal_keys = session_universal_keys(vault);
  for (const auto& universal : universal_keys) {
    if (!notebook_lock_mac(universal, notebook_id, *entry)) continue;
    // The first key that signed the entry decides: a secret it does not unwrap is damaged.
    auto opened = open_with_universal(universal, notebook_id, *entry);
    if (!opened) return std::nullopt;
    auto checked = check_notebook_key(std::move(*opened), *entry);
    if (!checked) return std::nullopt;
    // The copy is taken first because cache_notebook_key clears the secret it is given.
    SecureBytes answer = checked->clone();
    cache_notebook_key(vault, notebook_id, *checked);
    return answer;
  }
  // With no universal key unlocked there was nothing to judge the signature with, so the line is
  // left out then.
  if (!universal_keys.empty()) {
    diag_line("[notebook-lock] " + std::string(notebook_id) + ": a universal key without a valid signature is ignored");
  }
  return std::nullopt;
}

std::optional<SecureBytes> unwrap_notebook_note_key(const Path& vault, const Json& entry, std::string_view note_id) {
  const std::string* notebook_id = json_string_member(entry, "nb");
  if (!notebook_id) return std::nullopt;
  std::vector<std::string> fingerprints;
  // With "fp" there is one candidate. Without it, a notebook with a current key A and earlier keys
  // B and C is tried as A, B, C.
  if (const std::string* fp = json_string_member(entry, "fp")) {
    fingerprints.push_back(*fp);
  } else {
    NotebookLockState state = load_notebook_record(vault, *notebook_id);
    if (state.lock) {
      if (auto fp = public_key_fingerprint(*state.lock)) fingerprints.push_back(std::move(*fp));
    }
    for (const auto& other : state.retired) {
      if (auto fp = public_key_fingerprint(other)) fingerprints.push_back(std::move(*fp));
    }
  }
  for (const auto& fp : fingerprints) {
    auto secret = unlock_notebook_key(vault, *notebook_id, fp);
    // A candidate that is not at hand or does not unwrap the note key just gives way to the next
    // one.
    if (!secret) continue;
    auto key = crypto::unwrap_note_key(*secret, entry, note_id);
    if (key) return std::move(*key);
  }
  return std::nullopt;
}

std::expected<Json, std::string> notebook_note_lock_entry(const Path& vault, const SecureBytes& note_key,
                                                          std::string_view note_id, std::string_view notebook_id) {
  NotebookLockState state = load_notebook_record(vault, notebook_id);
  if (!state.lock) return std::unexpected(kNotebookKeyNotEncryptedText);
  const Json& lock = *state.lock;
  auto public_key = entry_public_key(lock);
  if (!public_key) return std::unexpected(kNotebookKeyDamagedText);
  const std::string fp = sha256_hex(*public_key);

  if (is_universal_entry(lock)) {
    auto universal_keys = session_universal_keys(vault);
    // While no universal key is unlocked the signature cannot be checked, and the entry is judged
    // by the pin below instead.
    if (!universal_keys.empty()) {
      bool signed_by_session = false;
      for (const auto& universal : universal_keys) {
        if (notebook_lock_mac(universal, notebook_id, lock)) {
          signed_by_session = true;
          break;
        }
      }
      if (!signed_by_session) return std::unexpected(kNotSignedText);
      // The signature vouches for this key, so it is pinned before the comparison below reads the
      // pin.
      pin_key(vault, pin_name(notebook_id), *public_key);
    }
  }

  // A key open in the session was proven by its password or the universal key: no pin check then.
  if (!cached_notebook_key(vault, session_name(notebook_id, fp)) && note_key_pins_path()) {
    // Three outcomes: a pin equal to the fingerprint passes, a different one stops the locking,
    // and a missing one means the key is accepted at first sight and pinned.
    auto pin = notebook_pin(vault, notebook_id);
    if (pin && *pin != fp) return std::unexpected(kNotebookKeyPinMismatchText);
    if (!pin) pin_key(vault, pin_name(notebook_id), *public_key);
  }

  // X25519 refuses a low-order public key; wrapping for it would expose the note key.
  auto wrapped = crypto::wrap_note_key(*public_key, note_key, note_id);
  if (!wrapped) return std::unexpected(kNotebookKeyDamagedText);
  (*wrapped)["nb"] = std::string(notebook_id);
  (*wrapped)["fp"] = fp;
  return std::move(*wrapped);
}

std::expected<NewNoteKey, std::string> new_notebook_note_key(const Path& vault, std::string_view note_id,
                                                             std::string_view notebook_id) {
  SecureBytes key = crypto::random_bytes(32);
  auto entry = notebook_note_lock_entry(vault, key, note_id, notebook_id);
  if (!entry) return std::unexpected(entry.error());
  // Cached after the entry was made, so a refused notebook key leaves no note key in the session,
  // and before the key is moved into the answer.
  cache_note_key(vault, note_id, key);
  return NewNoteKey{std::move(key), NoteLockKeyEntry{NoteLockKind::Notebook, std::move(*entry)}};
}

std::expected<SecureBytes, std::string> open_notebook_entry(const Path& vault, std::string_view notebook_id,
                                                            const Json& entry, std::string_view password) {
  const Json* secret = json_member(entry, "secret");
  if (!entry.is_object() || !secret) return std::unexpected(kNotebookKeyDamagedText);
  if (!is_universal_entry(entry)) {
    auto opened = crypto::open_key_file(*secret, password);
    if (!opened) return std::unexpected(opened.error());
    return check_notebook_key(std::move(*opened), entry);
  }

  const bool has_pair = has_universal_key_pair(vault);
  bool wrong_password = false;
  if (has_pair) {
    // Called for what it leaves in the session, which first_opening_universal reads next. A wrong
    // password is noted but not returned yet, because a key already in the session or a restored
    // earlier one may still open the entry.
    auto unlocked = unlock_universal_secret(vault, password);
    wrong_password = !unlocked && unlocked.error() == crypto::wrong_password_error();
  }
  auto found = first_opening_universal(vault, notebook_id, entry);
  if (!found) {
    // Tests a universal key against this very entry, so that restoring can look for the key that
    // signed and wrapped it.
    auto opens = [&](const SecureBytes& universal) {
      return open_with_universal(universal, notebook_id, entry).has_value();
    };
    auto restored = restore_universal_key(vault, password, opens);
    // Looks again after a restore and also after an error; only a plain false skips the second
    // look.
    if (!restored || *restored) found = first_opening_universal(vault, notebook_id, entry);
  }
  if (!found) {
    // A refused password explains the failure best. If the vault has a pair and the password was
    // not refused, the entry counts as damaged; with no pair, the entry belongs to an earlier
    // universal key.
    if (wrong_password) return std::unexpected(crypto::wrong_password_error());
    if (has_pair) return std::unexpected(kNotebookKeyDamagedText);
    return std::unexpected(std::string(kEarlierUniversalKeyText));
  }
  return check_notebook_key(std::move(*found), entry);
}

std::expected<bool, std::string> notebook_key_with_password(const Path& vault, std::string_view notebook_id,
                                                            std::string_view password) {
  NotebookLockState state = load_notebook_record(vault, notebook_id);
  bool current_opened = false;
  bool any_opened = false;
  std::string current_error = kNotebookKeyNotEncryptedText;
  if (state.lock) {
    auto opened = open_notebook_entry(vault, notebook_id, *state.lock, password);
    if (opened) {
      // The pin must come before caching: cache_notebook_key clears the secret, and the public key
      // could not be derived from it any more. Pinning here is what confirms a changed key after a
      // mismatch.
      pin_key(vault, pin_name(notebook_id), crypto::x25519_public_key(*opened));
      cache_notebook_key(vault, notebook_id, *opened);
      current_opened = any_opened = true;
    } else {
      current_error = opened.error();
    }
  }
  for (const auto& other : state.retired) {
    auto opened = open_notebook_entry(vault, notebook_id, other, password);
    // Earlier keys may have been kept under other passwords, so one that does not open is no
    // error.
    if (!opened) continue;
    cache_notebook_key(vault, notebook_id, *opened);
    any_opened = true;
  }
  // If the current key fails but an earlier one opens, the answer is false and current_error is
  // dropped. With no current lock and one earlier key opened, it is true.
  if (any_opened) return state.lock ? current_opened : true;
  return std::unexpected(current_error);
}

}  // namespace orvik
