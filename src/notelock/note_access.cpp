// The lock kind is read from the record alone, and a locked note opens with its key. Notes of
// encrypted notebooks are read and written inside the notebook's access sequence (secure/).
#include "notelock/note_access.hpp"

#include "crypto/labels.hpp"
#include "crypto/sealed.hpp"
#include "notelock/lock_record.hpp"
#include "secure/note_write.hpp"
#include "secure/refresh.hpp"
#include "secure/session.hpp"
#include "vault/session.hpp"
#include "util/digest.hpp"
#include "util/fs.hpp"
#include "vault/memory_blobs.hpp"

namespace orvik {

namespace {

// Decrypts the note's sealed attachments into the memory-blob map, skipping names held there
// already. A sealed file that is absent, unreadable, sealed otherwise or not the named plaintext is
// passed over: the note opens without it. Only a malformed sealed name fails.
std::expected<void, std::string> register_sealed_blobs(const Path& vault, const SecureBytes& key, const Json& blobs) {
  for (const auto& [name, entry] : blobs.items()) {
    // A name is the hash of its plaintext, so an entry already held under it has the same bytes
    // and needs no second read or decryption.
    if (!is_blob_name(name) || has_memory_blob(name)) continue;
    const std::string* sha = json_string_member(entry, "sha");
    if (!sha) continue;
    auto path = blob_file_path(vault, *sha);
    if (!path) return std::unexpected(path.error());
    auto sealed = read_file_raw(*path);
    if (!sealed) continue;
    auto plain = crypto::open_sealed(key, *sealed, crypto::labels::kNoteLockBlob);
    if (!plain) continue;
    // The resource list refers to attachments by this hash, so other bytes would be served under a
    // name no resource of the note asks for.
    if (sha256_hex(plain->view()) != name) continue;
    register_memory_blob(plain->view());
  }
  return {};
}
}  // namespace

std::optional<NoteLockKind> lock_kind(const Json& record) {
  if (!record.is_object()) return std::nullopt;
  auto locked = record.find("locked");
  if (locked == record.end() || !locked->is_object()) return std::nullopt;
  auto v = locked->find("v");
  // The version is tested before the kind, so a record with "v" 1 is Legacy whatever its "kind"
  // says. A record with "v" 2 and kind "legacy" matches nothing below and gives no kind.
  if (v != locked->end() && v->is_number() && *v == 1) return NoteLockKind::Legacy;
  const std::string* kind = json_string_member(*locked, "kind");
  if (!kind) return std::nullopt;
  if (*kind == "own") return NoteLockKind::Own;
  if (*kind == "universal") return NoteLockKind::Universal;
  if (*kind == "notebook") return NoteLockKind::Notebook;
  return std::nullopt;
}

std::expected<Json, std::string> open_locked_note(const Path& vault, const SecureBytes& key, const Json& stored) {
  auto content = open_locked_data(key, stored);
  if (!content) return std::unexpected(content.error());
  // Sealed content that is valid JSON but not an object is no error here: no attachments are
  // registered and the view gets the fallback document, resources and source.
  if (content->is_object()) {
    auto blobs = content->find("blobs");
    if (blobs != content->end() && blobs->is_object()) {
      if (auto registered = register_sealed_blobs(vault, key, *blobs); !registered)
        return std::unexpected(registered.error());
    }
  }
  if (!stored.is_object()) return std::unexpected("note must be an object");

  // Moves the member out of the content to avoid copying a large document, so each name can be
  // taken only once.
  auto take = [&](const char* name, Json fallback) {
    if (content->is_object()) {
      auto it = content->find(name);
      if (it != content->end()) return std::move(*it);
    }
    return fallback;
  };
  // Title, tags and the other readable members come from the stored record; the three assignments
  // below replace its empty paragraph and placeholder resources.
  Json view = stored;
  view["doc"] = take("doc", Json{{"type", "doc"}, {"content", Json::array()}});
  view["resources"] = take("resources", Json::array());
  view["source"] = take("source", Json(nullptr));
  // The view must not carry the ciphertext and key entry next to the opened content. encrypt_note
  // writes a new "locked" member when the note is locked again.
  view.erase("locked");
  view["lockedView"] = true;
  // Asks the stored record, because the view has just lost its "locked" member.
  auto kind = lock_kind(stored);
  view["lockKind"] = std::string(lock_kind_name(kind ? *kind : NoteLockKind::Own));
  return view;
}

// The lookup runs wholly inside the callback, so the opened notebook is used only while
// with_opened_notebook provides it.
std::expected<Json, std::string> secure_note_view(VaultSession& vault, std::string_view notebook_id,
                                                  std::string_view note_id) {
  const Path& root = vault.vault_root;
  return with_opened_notebook<Json>(root, notebook_id, [&](OpenedNotebook& notebook) {
    return update_secure_note(root, notebook_id, notebook, note_id);
  });
}

std::expected<Json, std::string> create_secure_note(VaultSession& vault, std::string_view notebook_id,
                                                    Json record) {
  const Path& root = vault.vault_root;
  return with_opened_notebook<Json>(root, notebook_id, [&](OpenedNotebook& notebook) -> std::expected<Json, std::string> {
    auto written = write_secure_note(root, notebook_id, notebook, std::move(record), false);
    if (!written) return written;
    // The id comes from the written record, since the one passed in has been moved away.
    const std::string* id = json_string_member(*written, "id");
    // Reads the note back through the same call as secure_note_view, so a new note is answered in
    // the same shape as an existing one.
    return update_secure_note(root, notebook_id, notebook, id ? *id : std::string());
  });
}

std::expected<void, std::string> edit_secure_note(VaultSession& vault, std::string_view notebook_id,
                                                  std::string_view note_id, const std::function<void(Json&)>& edit) {
  const Path& root = vault.vault_root;
  // Reading, editing and writing share one callback, so the whole change happens within a single
  // access sequence.
  return with_opened_notebook<void>(root, notebook_id, [&](OpenedNotebook& notebook) -> std::expected<void, std::string> {
    auto stored = read_secure_note_file(root, notebook_id, notebook, note_id);
    if (!stored) return std::unexpected(stored.error());
    // The result has two layers: the outer one reports a failed read, and the inner one is empty
    // when the read worked but found no such note.
    if (!*stored) return std::unexpected("note not found: " + std::string(note_id));
    // The edit runs inside the access sequence, so it should only change the record and not call
    // the notebook functions of this file, which would enter the sequence again.
    edit(**stored);
    auto written = write_secure_note(root, notebook_id, notebook, std::move(**stored), false);
    if (!written) return std::unexpected(written.error());
    return {};
  });
}

}  // namespace orvik
