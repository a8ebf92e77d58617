/*
 * Opens, checks and restores the X25519 key pair kept in a vault's vault.json. Opening takes the
 * wrapped secret through the password, then compares its derived public key with the stored one
 * before pinning it. Restoring gathers candidates from vault.json, its copies and the device's
 * archive, drops repeats, and tries the password on them in turn. A secret that matches its
 * entry's fingerprint joins the note-lock session, and universal_key_pair writes the entry back
 * once the caller's test accepts it. The fingerprint survives a change of password while the
 * digest does not, and each filter depends on which of the two it compares.
 */
#include "notelock/universal_key.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <system_error>

#include "crypto/key_file.hpp"
#include "crypto/note_key.hpp"
#include "notelock/key_archive.hpp"
#include "notelock/key_pins.hpp"
#include "notelock/lock_entries.hpp"
#include "notelock/unlock_session.hpp"
#include "util/base64.hpp"
#include "util/diag.hpp"
#include "util/digest.hpp"
#include "util/hex.hpp"
#include "util/utf8.hpp"
#include "vault/atomic_write.hpp"

namespace orvik {
namespace {

namespace fs = std::filesystem;

constexpr const char* kNotSetFirstText = "set the universal password in Settings → Encryption first";
constexpr const char* kUniversalKeyDamagedText = "the universal key in vault.json is damaged";
constexpr const char* kPasswordNotSetText = "the universal password is not set";

// The result points into `value`, so it must not outlive it. A value that is no object, a missing
// key and a member of another type all give nullptr, which spares callers separate type checks.
const Json* object_member(const Json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it != value.end() && it->is_object() ? &*it : nullptr;
}

// Later code relies on this test: add_candidates dereferences the fingerprint and
// restore_universal_key calls at("secret") without checking again.
bool usable_key_pair(const Json& entry) {
  return public_key_fingerprint(entry).has_value() && object_member(entry, "secret") != nullptr;
}

// Must keep the same form as public_key_fingerprint, because restore_universal_key compares the
// two as strings.
std::string public_fingerprint(const SecureBytes& secret) { return sha256_hex(crypto::x25519_public_key(secret)); }

// One wrapped pair that a restore may try. Two wrappings of the same pair under different
// passwords share the fingerprint and differ in the digest.
struct Candidate {
  Json pair;
  std::string fingerprint;
  std::string digest;
  // Exempts the entry from the filter in restore_candidates that drops pairs vault.json already
  // holds.
  bool from_vault_json = false;
};

void add_candidates(std::vector<Candidate>& out, const Json& vault_json, bool from_vault_json) {
  for (auto& pair : vault_key_pairs(vault_json)) {
    Candidate c;
    c.fingerprint = *public_key_fingerprint(pair);
    c.digest = json_sha256_hex(pair);
    c.from_vault_json = from_vault_json;
    // Moved last, since the fingerprint and the digest are computed from the pair.
    c.pair = std::move(pair);
    out.push_back(std::move(c));
  }
}

// A copy of `vault.json` left by a person or a file-synchronisation tool: "vault 2.json",
// "vault (copy).json", "vault~.json", but not "vault.json" itself.
bool is_vault_json_copy_name(const std::string& name) {
  return utf8_valid(name) && name.size() > 4 && name.starts_with("vault") && name.ends_with(".json") &&
         name != "vault.json";
}

// Copies in `folder`, in descending path order; none when the folder cannot be listed.
std::vector<Path> vault_json_copies(const Path& folder) {
  std::vector<Path> copies;
  std::error_code ec;
  // The error_code form keeps a missing folder, such as an absent ".stversions", from throwing.
  fs::directory_iterator it(folder, ec);
  if (ec) return copies;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (is_vault_json_copy_name(it->path().filename().string())) copies.push_back(it->path());
  }
  // Directory order is unspecified, so sorting makes the order of trial repeatable. It compares
  // text, not numbers: "vault 3.json" comes before "vault 2.json", and "vault 10.json" after both.
  std::sort(copies.begin(), copies.end(), [](const Path& a, const Path& b) { return a > b; });
  return copies;
}

// The candidates in the order they are tried (before the limit): `vault.json`, its copies in the
// vault folder and ".stversions", then the archive with this vault's blocks first, newest first.
std::vector<Candidate> restore_candidates(const Path& vault, const std::optional<Json>& vault_json) {
  std::vector<Candidate> all;
  if (vault_json) add_candidates(all, *vault_json, true);
  std::set<std::string> held;
  for (const auto& c : all) held.insert(c.fingerprint);

  for (const Path& folder : {vault, vault / ".stversions"}) {
    for (const auto& copy : vault_json_copies(folder)) {
      // A copy that cannot be read is skipped, so one broken file does not end the search.
      if (auto value = read_json_file(copy)) add_candidates(all, *value, false);
    }
  }

  std::vector<Json> blocks = key_archive_blocks();
  std::reverse(blocks.begin(), blocks.end());
  const std::string vault_text = vault_key_text(vault);
  // The partition must be stable to keep the reversed order within each group. With blocks A1, B1,
  // A2 and vault A, the reversal gives A2, B1, A1 and the partition A2, A1, B1.
  std::stable_partition(blocks.begin(), blocks.end(), [&](const Json& block) {
    const std::string* owner = json_string_member(block, "vault");
    return owner && *owner == vault_text;
  });
  for (const auto& block : blocks) {
    const Json* pair = object_member(block, "block");
    // Archive blocks have not passed through vault_key_pairs, so they need the same test here
    // before the fingerprint is dereferenced.
    if (!pair || !usable_key_pair(*pair)) continue;
    Candidate c;
    c.fingerprint = *public_key_fingerprint(*pair);
    c.digest = json_sha256_hex(*pair);
    c.pair = *pair;
    all.push_back(std::move(c));
  }

  std::vector<Candidate> kept;
  std::set<std::string> digests;
  for (auto& c : all) {
    // A pair that `vault.json` holds already is reached through `vault.json` itself.
    if (!c.from_vault_json && held.contains(c.fingerprint)) continue;
    // Only exact repeats go. Two wrappings of one pair both stay, since the password may open one
    // and not the other.
    if (!digests.insert(c.digest).second) continue;
    kept.push_back(std::move(c));
    // The limit counts kept entries, so skipped repeats do not use it up. When it is reached, the
    // entries latest in the order are left out.
    if (kept.size() == kRestoreCandidateLimit) break;
  }
  return kept;
}

}  // namespace

// Answers copies, so add_candidates may move out of them without changing the parsed file.
std::vector<Json> vault_key_pairs(const Json& vault_json) {
  std::vector<Json> pairs;
  if (!vault_json.is_object()) return pairs;
  if (auto it = vault_json.find("notePassword"); it != vault_json.end() && usable_key_pair(*it)) pairs.push_back(*it);
  if (auto it = vault_json.find("notePasswordRetired"); it != vault_json.end() && it->is_array()) {
    for (const auto& entry : *it) {
      if (usable_key_pair(entry)) pairs.push_back(entry);
    }
  }
  return pairs;
}

std::expected<std::string, std::string> universal_public_key(const Path& vault) {
  auto value = read_vault_json(vault);
  if (!value) return std::unexpected(value.error());
  const std::string* text = nullptr;
  if (const Json* pair = object_member(*value, "notePassword")) text = json_string_member(*pair, "public");
  if (!text) return std::unexpected(kNotSetFirstText);
  auto bytes = base64_decode(*text);
  // Valid base64 is not enough: text that decodes to 31 bytes is reported as damaged too.
  if (!bytes || bytes->size() != 32) return std::unexpected(kUniversalKeyDamagedText);
  return std::move(*bytes);
}

std::expected<SecureBytes, std::string> universal_secret_from_vault(const Path& vault, std::string_view password) {
  auto value = read_vault_json(vault);
  if (!value) return std::unexpected(value.error());
  const Json* secret_file = nullptr;
  if (value->is_object()) {
    auto pair = value->find("notePassword");
    if (pair != value->end() && pair->is_object()) {
      auto it = pair->find("secret");
      if (it != pair->end()) secret_file = &*it;
    }
  }
  // Only a missing "secret" counts as not set; a member of an unexpected type goes on to the
  // key-file reader.
  if (!secret_file) return std::unexpected(kPasswordNotSetText);
  auto secret = crypto::open_key_file(*secret_file, password);
  if (!secret) return std::unexpected(secret.error());
  const std::string derived = crypto::x25519_public_key(*secret);
  auto stored = universal_public_key(vault);
  if (!stored) return std::unexpected(stored.error());
  // A password that opens the wrapping does not prove that the secret belongs to the stored public
  // key. The comparison comes before the pin, so a mismatched pair is neither pinned nor returned.
  if (derived != *stored) return std::unexpected(kUniversalKeyDamagedText);
  pin_universal_key(vault, *stored);
  return std::move(*secret);
}

std::expected<bool, std::string> restore_universal_key(const Path& vault, std::string_view password,
                                                       const UniversalKeyTest& test) {
  // Pairs whose secret the session already holds are not opened or tested again here.
  std::set<std::string> tried;
  for (const auto& key : session_universal_keys(vault)) tried.insert(public_fingerprint(key));

  std::optional<Json> vault_json;
  // An unreadable vault.json does not stop the search; its copies and the archive are still tried.
  if (auto value = read_vault_json(vault)) vault_json = std::move(*value);
  std::optional<std::string> current_digest;
  if (vault_json) {
    if (const Json* pair = object_member(*vault_json, "notePassword")) current_digest = json_sha256_hex(*pair);
  }

  for (const auto& candidate : restore_candidates(vault, vault_json)) {
    // The current wrapping is skipped by digest, so a retired entry holding another wrapping of
    // the same pair is still tried. With no current pair the optional is empty and equals no
    // digest.
    if (candidate.digest == current_digest || tried.contains(candidate.fingerprint)) continue;
    auto secret = crypto::open_key_file(candidate.pair.at("secret"), password);
    // The fingerprint is not yet in `tried`, so a later wrapping of the same pair under another
    // password still gets its turn.
    if (!secret) continue;
    if (public_fingerprint(*secret) != candidate.fingerprint) continue;
    tried.insert(candidate.fingerprint);
    // Comes before the test and the write, so the opened key stays in the session even if the test
    // refuses it or the write fails.
    add_session_universal_key(vault, *secret);
    if (!test(*secret)) continue;
    auto restored = universal_key_pair(vault, candidate.pair, *secret);
    if (!restored) {
      diag_line("[note-lock] writing the restored key pair: " + restored.error());
      return std::unexpected(restored.error());
    }
    return true;
  }
  return false;
}

std::expected<void, std::string> universal_key_pair(const Path& vault, const Json& pair, const SecureBytes& secret) {
  // Held from the read to the end, so a change by another holder of this lock cannot be lost in
  // between. The session's mutex is taken inside it, so code that holds an UnlockSessionHandle
  // must not call this function.
  std::lock_guard lock(vault_json_lock());
  const Path file = vault / "vault.json";
  auto value = read_json_file(file);
  if (!value) return std::unexpected(value.error());
  if (!value->is_object()) *value = Json::object();
  const std::optional<std::string> fingerprint = public_key_fingerprint(pair);

  auto current = value->find("notePassword");
  if (current != value->end() && current->is_object()) {
    const std::optional<std::string> current_fingerprint = public_key_fingerprint(*current);
    // The same pair under another password counts as already present, and the wrapping in the file
    // stays.
    if (current_fingerprint && current_fingerprint == fingerprint) return {};
    if (!current_fingerprint && !fingerprint) return {};
    // operator[] inserts a null member when the key is absent; the else branch below turns it into
    // an array.
    Json& retired = (*value)["notePasswordRetired"];
    if (retired.is_array()) {
      for (const auto& entry : retired) {
        if (fingerprint && public_key_fingerprint(entry) == fingerprint) return {};
      }
    } else {
      retired = Json::array();
    }
    retired.push_back(pair);
    if (auto written = write_json_file(file, *value); !written) return std::unexpected(written.error());
    diag_line("[note-lock] an earlier universal key pair was added to vault.json");
    return {};
  }

  (*value)["notePassword"] = pair;
  // The pair is now the current one, so retired entries with its fingerprint are removed and the
  // others keep their order.
  if (auto retired = value->find("notePasswordRetired"); retired != value->end() && retired->is_array()) {
    Json kept = Json::array();
    for (auto& entry : *retired) {
      if (!(fingerprint && public_key_fingerprint(entry) == fingerprint)) kept.push_back(std::move(entry));
    }
    *retired = std::move(kept);
  }
  if (auto written = write_json_file(file, *value); !written) return std::unexpected(written.error());
  // The pin and the session's universal secret change only after the write succeeded.
  if (const std::string* text = json_string_member(pair, "public")) {
    if (auto bytes = base64_decode(*text)) pin_universal_key(vault, *bytes);
  }
  set_session_universal_secret(vault, secret);
  diag_line("[note-lock] the universal key pair was restored from an earlier copy");
  return {};
}

}  // namespace orvik
