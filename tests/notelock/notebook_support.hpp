// Helpers of the notebook-lock tests: notebook lock entries of both kinds, notebook records and a
// fixture with a vault session on a fresh index beside the note-lock fixture's data folder.
#pragma once

#include <string>
#include <vector>

#include "crypto/note_key.hpp"
#include "notelock/lock_record.hpp"
#include "notelock/note_lock.hpp"
#include "notelock/notebook_key.hpp"
#include "notelock/notelock_support.hpp"
#include "index/reindex.hpp"
#include "support/vault_session.hpp"
#include "util/base64.hpp"
#include "util/digest.hpp"
#include "vault/paths.hpp"

namespace orvik::testing {

inline std::string public_text(const SecureBytes& secret) { return base64_encode(crypto::x25519_public_key(secret)); }

// A lock entry whose notebook secret is in a key file of the notebook's own password.
inline Json own_notebook_entry(const SecureBytes& secret, std::string_view password) {
  return Json{{"kind", "own"}, {"public", public_text(secret)}, {"secret", cheap_key_file(password, secret)}};
}

// A lock entry whose notebook secret is wrapped for the universal secret's public key and signed
// with it.
inline Json universal_notebook_entry(const SecureBytes& secret, const SecureBytes& universal,
                                     std::string_view notebook_id) {
  auto wrapped = crypto::wrap_note_key(crypto::x25519_public_key(universal), secret, notebook_wrap_id(notebook_id));
  EXPECT_TRUE(wrapped.has_value());
  const std::string pub = public_text(secret);
  return Json{{"kind", "universal"},
              {"public", pub},
              {"secret", wrapped.value_or(Json())},
              {"mac", base64_encode(notebook_signature(universal, notebook_id, pub))}};
}

// The index rows only, without the sealing pass that `on_notes_changed` runs after them.
inline std::expected<void, std::string> reindex_only(VaultSession& vault, const std::vector<std::string>& ids) {
  return reindex_session_notes(vault, ids, {});
}

inline Json text_doc(const std::string& text) {
  return Json{{"type", "doc"},
              {"content", Json::array({Json{{"type", "paragraph"},
                                            {"content", Json::array({Json{{"type", "text"}, {"text", text}}})}}})}};
}

// The note-lock fixture with an open vault session on a fresh index.
class NotebookLockTest : public NotelockTest {
 protected:
  const Path& root() const { return f.vault(); }
  Path note_file(const std::string& id) const { return *note_dir(root(), id) / "note.json"; }
  Path blob(const std::string& name) const { return *blob_file_path(root(), name); }
  Json stored(const std::string& id) const { return read_note_json(root(), id).value(); }

  std::string attach(const std::string& bytes) const {
    const std::string name = sha256_hex(bytes);
    write_bytes(blob(name), bytes);
    return name;
  }

  // A notebook record with the given lock and earlier entries (none: no "lock" member).
  void notebook(const std::string& id, const Json& lock, const std::vector<Json>& retired = {}) const {
    Json record{{"id", id}, {"name", "Notebook " + id}};
    if (!lock.is_null()) record["lock"] = lock;
    if (!retired.empty()) record["lockRetired"] = retired;
    f.write_record("notebooks", id, record);
  }

  Json plain_note(const std::string& id, const std::string& notebook_id, const std::vector<std::string>& blobs = {}) {
    Json resources = Json::array();
    for (const auto& name : blobs) resources.push_back(Json{{"sha256", name}, {"mime", "image/png"}});
    return Json{{"id", id},
                {"title", "Title of " + id},
                {"notebook", notebook_id},
                {"created", 1000},
                {"updated", 1000},
                {"doc", text_doc("words of " + id)},
                {"resources", resources}};
  }

  // Writes the plain note and locks it in place with the key and entry; answers the locked record.
  Json locked_note(const std::string& id, const std::string& notebook_id, const SecureBytes& key,
                   const NoteLockKeyEntry& entry, const std::vector<std::string>& blobs = {}) {
    const Json plain = plain_note(id, notebook_id, blobs);
    f.write_note(id, plain);
    auto view = lock_note(*f.session, key, entry, plain, &plain, false, {}, {}, reindex_only);
    EXPECT_TRUE(view) << view.error();
    return stored(id);
  }

  // A note-lock entry of the note key for the notebook secret's public key.
  static Json notebook_key_entry(const SecureBytes& note_key, const std::string& note_id, const SecureBytes& secret,
                                 const std::string& notebook_id, bool with_fp = true) {
    Json entry = crypto::wrap_note_key(crypto::x25519_public_key(secret), note_key, note_id).value();
    entry["nb"] = notebook_id;
    if (with_fp) entry["fp"] = key_fingerprint(secret);
    return entry;
  }

  VaultFixture f;
};

}  // namespace orvik::testing
