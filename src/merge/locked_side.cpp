// Keeping the losing version of a locked conflict in Trash.
#include "merge/locked_side.hpp"

#include <algorithm>
#include <map>
#include <system_error>

#include "crypto/fault.hpp"
#include "crypto/key_file.hpp"
#include "crypto/labels.hpp"
#include "crypto/note_key.hpp"
#include "crypto/sealed.hpp"
#include "notelock/key_pins.hpp"
#include "notelock/lock_entries.hpp"
#include "notelock/lock_record.hpp"
#include "notelock/note_access.hpp"
#include "notelock/notebook_key.hpp"
#include "notelock/unlock_session.hpp"
#include "notes/note_save.hpp"
#include "util/base64.hpp"
#include "util/clock.hpp"
#include "util/digest.hpp"
#include "util/fs.hpp"
#include "util/unicode_text.hpp"
#include "vault/blobs.hpp"
#include "vault/journal.hpp"
#include "vault/note_record.hpp"
#include "vault/session.hpp"
#include "vault/writers.hpp"

namespace orvik {
namespace {

namespace fs = std::filesystem;

// A "locked" member that is not an object counts as absent, so such a version is treated as plain
// by conflict_source and locked_conflict_side.
const Json* locked_object(const Json& record) {
  const Json* locked = json_member(record, "locked");
  return locked && locked->is_object() ? locked : nullptr;
}

// The "/locked/key" value of a record, or null.
Json key_entry_of(const Json& record) {
  const Json* locked = locked_object(record);
  const Json* entry = locked ? json_member(*locked, "key") : nullptr;
  return entry ? *entry : Json(nullptr);
}

// Whether the key opens the version's locked data.
bool opens(const SecureBytes& key, const Json& version) { return open_locked_data(key, version).has_value(); }

// The password as the openers take it; the view lives as long as the buffer.
std::string_view password_text(const SecureBytes& password) { return password.view(); }

// The key entry of the Trash copy under `new_id`, by the lock kind of the version whose key is
// used. `version_locked` tells whether that version is the losing one (which may lack an entry).
std::expected<Json, std::string> trash_key_entry(const Path& vault, std::optional<NoteLockKind> kind,
                                                 const Json& version, const SecureBytes& key,
                                                 std::string_view new_id, bool losing_locked) {
  // Universal and notebook entries are built anew, because both builders take the new id. An
  // own-password or old-scheme entry is reused as it stands: its key is opened with the password
  // alone, without the note's id. The last parameter is true when the losing version supplies the
  // key; such a version may lack an entry. When the winning version supplies it, a missing
  // own-password entry or the old scheme is refused.
  if (!kind) return std::unexpected("this note is not encrypted");
  const Json entry = key_entry_of(version);
  switch (*kind) {
    case NoteLockKind::Universal:
      return confirmed_universal_public_key(vault, key, new_id);
    case NoteLockKind::Notebook: {
      const std::string* nb = json_string_member(entry, "nb");
      if (!nb) return std::unexpected("the notebook of this note is unknown");
      return notebook_note_lock_entry(vault, key, new_id, *nb);
    }
    case NoteLockKind::Own:
      if (entry.is_null() && !losing_locked) return std::unexpected("the key of this note is missing");
      return entry;
    case NoteLockKind::Legacy:
      if (!losing_locked) {
        return std::unexpected("this note uses the old encryption scheme: open and save it once, then try again");
      }
      return entry;
  }
  return std::unexpected("this note is not encrypted");
}

// Removes the new note's folder after a failed write, reporting what went to the journal.
void remove_note_folder(const Path& vault, std::string_view id) {
  auto dir = note_dir(vault, id);
  if (!dir) return;
  std::error_code ec;
  if (!fs::exists(*dir, ec)) return;
  std::vector<Path> files;
  for (auto it = fs::recursive_directory_iterator(*dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file(ec)) files.push_back(it->path());
  }
  fs::remove_all(*dir, ec);
  for (const auto& file : files) journal_changed_path(file);
  journal_changed_path(*dir);
}

// Whether some note of the vault already holds this fingerprint.
bool trash_copy_exists(const Path& vault, std::string_view fingerprint) {
  for (const auto& id : vault_note_entries(vault)) {
    auto note = read_note_json(vault, id);
    if (!note) continue;
    const std::string* source = json_string_member(*note, "conflictSource");
    if (source && *source == fingerprint) return true;
  }
  return false;
}

// Where a copied attachment went: the name and size of its newly sealed file. The map that holds
// these is keyed by the old sealed name, which is how the outer resources refer to it.
struct Renamed {
  std::string name;
  uint64_t size = 0;
};

// The Trash copy of a locked losing version: its sealed attachments copied under fresh nonces, its
// content sealed again for the new id, its key entry made for the new id.
std::expected<int64_t, std::string> keep_locked_version(VaultSession& vault, std::string_view note_id,
                                                        const Json& losing, const SecureBytes* password,
                                                        bool allow_lost, const Json& fresh,
                                                        const std::string& new_id, const std::string& fingerprint) {
  const Path& root = vault.vault_root;
  Json version = losing;
  // Set on a working copy; the record written at the end starts again from the losing version and
  // gets the new id.
  version["id"] = std::string(note_id);  // its sealed data was made for the note's id
  auto key = note_key_with_password(root, version, password);
  if (!key) return std::unexpected(key.error());
  auto inner = open_locked_data(*key, version);
  if (!inner) return std::unexpected(inner.error());
  // Made before any attachment is written, so a refusal over the key entry has nothing to undo.
  auto entry = trash_key_entry(root, lock_kind(version), version, *key, new_id, true);
  if (!entry) return std::unexpected(entry.error());

  std::vector<std::string> written;
  std::vector<LostAttachment> lost;
  std::map<std::string, Renamed> renamed;
  int64_t missing = 0;
  int64_t damaged = 0;
  // For failures from here until the note itself is written: gives up the attachment files stored
  // so far, then passes the error on.
  auto fail = [&](std::string error) -> std::expected<int64_t, std::string> {
    remove_written_blobs(root, written);
    return std::unexpected(std::move(error));
  };

  auto blobs = inner->is_object() ? inner->find("blobs") : inner->end();
  if (inner->is_object() && blobs != inner->end() && blobs->is_object()) {
    // Each member maps a plaintext name to the sealed file's name and size. The file is opened
    // with the note key and sealed again under a random nonce, which gives other bytes although
    // the content and key are the same. The member is rewritten in place to point at the new file,
    // so the inner object is ready for sealing after the loop.
    for (auto& [plain, value] : blobs->items()) {
      const std::string* sha = json_string_member(value, "sha");
      if (!sha) continue;
      auto file = blob_file_path(root, *sha);
      if (!file) return fail(file.error());
      auto bytes = read_file_bytes(*file);
      if (!bytes) {
        // A file that cannot be read counts as missing, one that is read but does not open counts
        // as damaged. Only the missing ones can refuse the copy below; both end up in the lost
        // list and in the final count.
        ++missing;
        lost.push_back({plain, *sha});
        continue;
      }
      auto opened = crypto::open_sealed(*key, *bytes, crypto::labels::kNoteLockBlob);
      if (!opened) {
        ++damaged;
        lost.push_back({plain, *sha});
        continue;
      }
      std::string sealed;
      try {
        sealed = crypto::seal_with_random_nonce(*key, opened->view(), crypto::labels::kNoteLockBlob);
      } catch (const crypto::CryptoFault& fault) {
        return fail(fault.what());
      }
      // The decrypted attachment is dropped before the store, so it does not stay in memory during
      // the file write or into the next round.
      opened->clear();
      auto stored = put_blob(root, sealed);
      if (!stored) return fail(stored.error());
      written.push_back(stored->name);
      // This must come before the assignment to "sha" below: the pointer leads into that very
      // member, and afterwards it would give the new name as the map's key.
      renamed[*sha] = Renamed{stored->name, stored->size};
      value["sha"] = stored->name;
      value["size"] = stored->size;
    }
  }
  // Checked after the loop, so that the refusal carries the full count. With five attachments, two
  // missing and one damaged, the text ends in ": 2"; with allow_lost the copy keeps two and the
  // function answers 3.
  if (missing > 0 && !allow_lost) {
    return fail(std::string(kLostAttachmentsText) + ": " + std::to_string(missing));
  }

  // The inner data names attachments by plaintext name, so lost ones are matched by their plain
  // name here. Their "blobs" members go, while their resource entries stay and are flagged as
  // missing. The outer record below is matched by sealed name and loses the entries altogether.
  if (inner->is_object()) {
    if (auto blobs = inner->find("blobs"); blobs != inner->end() && blobs->is_object()) {
      for (const auto& item : lost) blobs->erase(item.plain);
    }
    if (auto resources = inner->find("resources"); resources != inner->end() && resources->is_array()) {
      for (auto& resource : *resources) {
        const std::string* sha = json_string_member(resource, "sha256");
        if (!sha) continue;
        bool was_lost = std::any_of(lost.begin(), lost.end(), [&](const LostAttachment& l) { return l.plain == *sha; });
        if (was_lost) resource["missing"] = true;
      }
    }
  }

  std::string data;
  try {
    std::string plaintext = inner->dump();
    // The new id goes into the sealing context, which ties the content to the copy; sealed for the
    // old id, it would not open under the new one.
    data = base64_encode(crypto::seal_with_random_nonce(*key, plaintext, note_content_context(new_id)));
    secure_wipe(plaintext.data(), plaintext.size());
  } catch (const crypto::CryptoFault& fault) {
    return fail(fault.what());
  }
  inner->clear();

  // Starts from the losing version as it came, then replaces its id, key entry, sealed data and
  // attachment names. The key itself stays the same, so whatever password opened this version
  // still fits its copy.
  Json outer = losing;
  outer["id"] = new_id;
  outer["locked"]["key"] = *entry;
  outer["locked"]["data"] = data;
  if (Json* resources = outer.contains("resources") ? &outer["resources"] : nullptr; resources) {
    drop_lost_resources(*resources, lost);
    if (resources->is_array()) {
      for (auto& resource : *resources) {
        const std::string* sha = json_string_member(resource, "sha256");
        if (!sha) continue;
        auto it = renamed.find(*sha);
        // An entry whose attachment was not sealed again, such as one the inner data does not
        // list, keeps its old name.
        if (it == renamed.end()) continue;
        resource["sha256"] = it->second.name;
        resource["md5"] = it->second.name.substr(0, 32);
        resource["size"] = it->second.size;
      }
    }
  }
  outer.erase("lockedView");
  outer.erase("lockKind");

  cache_note_key(root, new_id, *key);
  mark_trash_copy(new_id, fresh, fingerprint, outer, now_ms());
  auto wrote = write_note_locked(root, outer);
  std::expected<void, std::string> indexed;
  // Reindexing runs only after a successful write. A failed write leaves the index result at its
  // default of success, so the test below looks at both, and either failure takes back the
  // attachments and the note folder.
  if (wrote) indexed = on_notes_changed(vault, {new_id});
  if (!wrote || !indexed) {
    remove_written_blobs(root, written);
    remove_note_folder(root, new_id);
    return std::unexpected(!wrote ? wrote.error() : indexed.error());
  }
  return missing + damaged;
}

// The Trash copy of a plain losing version, locked with the winning version's key and kind.
std::expected<int64_t, std::string> keep_plain_version(VaultSession& vault, std::string_view note_id,
                                                       const Json& losing, const Json& winning,
                                                       const SecureBytes* password, const Json& fresh,
                                                       const std::string& new_id, const std::string& fingerprint) {
  const Path& root = vault.vault_root;
  // The key comes from the winning version, whose sealed data belongs to the conflicting note's
  // id, so that id is set on a copy before its key is looked up. The password, if one is given, is
  // therefore the winning version's.
  Json version = winning;
  version["id"] = std::string(note_id);
  auto key = note_key_with_password(root, version, password);
  if (!key) return std::unexpected(key.error());
  cache_note_key(root, new_id, *key);
  const auto kind = lock_kind(version);
  // A winning version without a lock kind is refused here at the latest, so the kind can be
  // dereferenced further down.
  auto entry = trash_key_entry(root, kind, version, *key, new_id, false);
  if (!entry) return std::unexpected(entry.error());

  // Lock members are left out, so lock_note receives a plain record and puts the winning version's
  // kind and the new entry on it.
  Json record = note_fields_except(losing, {"locked", "lockedView", "lockKind"});
  mark_trash_copy(new_id, fresh, fingerprint, record, now_ms());
  const NotesChanged reindex = [](VaultSession& v, const std::vector<std::string>& ids) {
    return on_notes_changed(v, ids);
  };
  // The record is marked as a Trash copy before this call, so the id, title and "conflictSource"
  // are already in place when it is locked. No plain version is written by this function first.
  auto locked = lock_note(vault, *key, NoteLockKeyEntry{*kind, *entry}, record, nullptr, false, {}, {}, reindex);
  if (!locked) return std::unexpected(locked.error());
  return 0;
}

}  // namespace

std::string conflict_source(std::string_view note_id, const Json& losing) {
  std::string x;
  // A locked version is identified by its sealed text, so no key is needed to recognise it. For id
  // "n1" and data "abc" the hashed text is "n1|abc"; a change elsewhere in a locked record does
  // not alter it.
  if (const Json* locked = locked_object(losing)) {
    if (const std::string* data = json_string_member(*locked, "data")) x = *data;
  } else {
    // Texts read from files are valid UTF-8, for which this is exactly dump(); replacing keeps a
    // record built in memory from throwing.
    x = losing.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  std::string text(note_id);
  text += '|';
  text += x;
  return sha256_hex(text);
}

std::optional<SecureBytes> cached_key_unwrap(NoteLockKind kind, const Path& vault, const Json& key_entry,
                                             std::string_view note_id) {
  if (kind == NoteLockKind::Universal) {
    // Reading the session's secrets ends a session that lapsed or belongs to another vault.
    for (const auto& secret : session_universal_keys(vault)) {
      auto key = crypto::unwrap_note_key(secret, key_entry, note_id);
      if (key) return std::move(*key);
    }
    return std::nullopt;
  }
  if (kind == NoteLockKind::Notebook) return unwrap_notebook_note_key(vault, key_entry, note_id);
  return std::nullopt;
}

std::expected<SecureBytes, std::string> note_key_with_password(const Path& vault, const Json& version,
                                                               const SecureBytes* password) {
  auto id = note_id(version);
  if (!id) return std::unexpected(id.error());
  const auto kind = lock_kind(version);
  if (!kind) return std::unexpected("this note is not encrypted");
  const Json entry = key_entry_of(version);

  // Both shortcuts are tested against the version's data. The two sides of a conflict share one
  // note id, so the key cached under that id may belong to the other side; it then fails the test
  // and the search goes on to the password.
  if (auto key = cached_key_unwrap(*kind, vault, entry, *id); key && opens(*key, version)) return std::move(*key);
  if (auto key = cached_note_key(vault, *id); key && opens(*key, version)) return std::move(*key);
  // An empty password is treated like none, so the caller is asked for one instead of being told
  // it was wrong.
  if (!password || password->empty()) return std::unexpected(std::string(kOtherVersionPasswordText));

  std::optional<SecureBytes> key;
  switch (*kind) {
    case NoteLockKind::Universal: {
      auto unlocked = unlock_universal_secret(vault, password_text(*password));
      if (!unlocked) return std::unexpected(unlocked.error());
      // The password only has to unlock the session's secret; the note key then comes from a
      // second try of the same unwrapping that found nothing usable above. The notebook case works
      // the same way.
      key = cached_key_unwrap(*kind, vault, entry, *id);
      break;
    }
    case NoteLockKind::Own: {
      auto opened = crypto::open_key_file(entry, password_text(*password));
      if (!opened) return std::unexpected(opened.error());
      key = std::move(*opened);
      break;
    }
    // The old scheme keeps one key file for the vault, under "noteLock" in vault.json, so the
    // version's own key entry is not consulted.
    case NoteLockKind::Legacy: {
      auto vault_json = read_vault_json(vault);
      if (!vault_json) return std::unexpected(vault_json.error());
      const Json* legacy = json_member(*vault_json, "noteLock");
      if (!legacy) return std::unexpected("the old password data is missing in vault.json");
      auto opened = crypto::open_key_file(*legacy, password_text(*password));
      if (!opened) return std::unexpected(opened.error());
      key = std::move(*opened);
      break;
    }
    case NoteLockKind::Notebook: {
      const std::string* nb = json_string_member(entry, "nb");
      if (!nb) return std::unexpected("the key of this note is damaged");
      auto opened = notebook_key_with_password(vault, *nb, password_text(*password));
      if (!opened) return std::unexpected(opened.error());
      key = cached_key_unwrap(*kind, vault, entry, *id);
      break;
    }
  }
  // An unwrapping that still gives nothing and a key that does not open this version both end as a
  // wrong password, even when the password did unlock the universal or notebook key.
  if (!key || !opens(*key, version)) return std::unexpected(crypto::wrong_password_error());
  return std::move(*key);
}

void mark_trash_copy(std::string_view new_id, const Json& fresh, std::string_view fingerprint, Json& record,
                     int64_t now) {
  record["id"] = std::string(new_id);
  const std::string* title = json_string_member(record, "title");
  // Copied before "title" is overwritten, because the pointer leads into the record. A title of "
  // Plan " becomes "Plan (conflict copy)", and one of blanks alone becomes "(conflict copy)".
  const std::string trimmed = title ? std::string(trim_unicode_space(*title)) : std::string();
  record["title"] = trimmed.empty() ? std::string("(conflict copy)") : trimmed + " (conflict copy)";
  record["deletedAt"] = now;
  record["updated"] = now;
  const Json* created = json_member(fresh, "created");
  record["created"] = created ? *created : Json(now);
  record["conflictSource"] = std::string(fingerprint);
}

void drop_lost_resources(Json& resources, const std::vector<LostAttachment>& lost) {
  if (!resources.is_array()) return;
  Json kept = Json::array();
  // Kept entries are moved into a new array in their old order. An entry without a text "sha256"
  // cannot match a lost attachment and stays.
  for (auto& resource : resources) {
    const std::string* sha = json_string_member(resource, "sha256");
    bool was_lost =
        sha && std::any_of(lost.begin(), lost.end(), [&](const LostAttachment& l) { return l.sealed == *sha; });
    if (!was_lost) kept.push_back(std::move(resource));
  }
  resources = std::move(kept);
}

void remove_written_blobs(const Path& vault, const std::vector<std::string>& names) {
  for (const auto& name : names) {
    // The hold goes first, since the removal spares a file that is still held and our own hold
    // would keep it.
    release_blob_hold(vault, name);
    (void)remove_blob_unless_held(vault, name);
  }
}

std::expected<int64_t, std::string> locked_conflict_side(VaultSession& vault, std::string_view note_id,
                                                         const Json& losing, const Json& winning,
                                                         const SecureBytes* password, bool allow_lost) {
  const Path& root = vault.vault_root;
  const std::string fingerprint = conflict_source(note_id, losing);
  // Asked before any key is needed, so repeating a resolution whose copy exists succeeds without a
  // password.
  if (trash_copy_exists(root, fingerprint)) return 0;

  const std::string* notebook = json_string_member(losing, "notebook");
  // The fresh record only lends its id and creation time; the copy's content comes from the losing
  // version.
  const Json fresh = new_note_record(notebook ? *notebook : std::string());
  const std::string new_id = fresh["id"].get<std::string>();
  if (locked_object(losing)) {
    return keep_locked_version(vault, note_id, losing, password, allow_lost, fresh, new_id, fingerprint);
  }
  return keep_plain_version(vault, note_id, losing, winning, password, fresh, new_id, fingerprint);
}

}  // namespace orvik
