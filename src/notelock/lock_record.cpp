/*
 * Turns a plain note into its locked form and opens the sealed content again. encrypt_note first
 * looks up what the stored note's earlier lock already sealed, seals the remaining attachments,
 * then seals the document, resources, source and blob map as one JSON text and builds the visible
 * record around it. open_locked_data reverses the content step alone and also serves the lookup of
 * the earlier lock, so both directions must use the context built by note_content_context. The
 * note file is not written here: the caller receives the locked JSON with the plaintext and sealed
 * file names the new lock leaves behind.
 */
#include "notelock/lock_record.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <set>

#include "crypto/labels.hpp"
#include "crypto/sealed.hpp"
#include "notelock/lock_entries.hpp"
#include "util/base64.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"
#include "vault/blobs.hpp"
#include "vault/memory_blobs.hpp"

namespace orvik {
namespace {

constexpr const char* kMissingAttachmentsText =
    "Some attachments of this note are not on this device. Encryption becomes possible once they are.";

// Describes the sealed file, not the plaintext: the maps holding this type use the plaintext's
// hash as their key, and sha and size belong to the encrypted bytes.
struct SealedBlob {
  std::string sha;
  uint64_t size = 0;
};

// Any stat failure counts as absent, and a symbolic link to a regular file counts as existing
// because stat follows links.
bool is_existing_file(const Path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Json empty_doc() { return Json{{"type", "doc"}, {"content", Json::array()}}; }

// The sealed files of the stored note's lock, when the key opens it; empty on any failure.
std::map<std::string, SealedBlob> previous_blobs(const Path& vault, const SecureBytes& key, std::string_view id) {
  std::map<std::string, SealedBlob> out;
  auto stored = read_note_json(vault, id);
  if (!stored) return out;
  const Json* locked = json_member(*stored, "locked");
  if (!locked || !locked->is_object()) return out;
  // A different key or an unknown record version ends here with an empty map. encrypt_note then
  // seals every attachment afresh and reports no stale names.
  auto content = open_locked_data(key, *stored);
  if (!content) return out;
  const Json* blobs = json_member(*content, "blobs");
  if (!blobs || !blobs->is_object()) return out;
  for (const auto& [name, entry] : blobs->items()) {
    const std::string* sha = json_string_member(entry, "sha");
    const Json* size = json_member(entry, "size");
    // Skips just the malformed entry, for example one with a negative or fractional size; the
    // other entries are still reused.
    if (!sha || !size || !size->is_number_unsigned()) continue;
    out[name] = SealedBlob{*sha, size->get<uint64_t>()};
  }
  return out;
}

// Every well-formed "sha256" of the resources' object elements, missing ones included, in order.
std::vector<std::string> all_resource_names(const Json& resources) {
  std::vector<std::string> names;
  if (!resources.is_array()) return names;
  for (const auto& entry : resources) {
    // The "missing" flag is deliberately not looked at, unlike in present_resource_names, so an
    // attachment absent from this device can still be matched with its earlier sealed file.
    const std::string* sha = json_string_member(entry, "sha256");
    if (sha && is_blob_name(*sha)) names.push_back(*sha);
  }
  return names;
}

// The plaintext of an attachment from memory, the pending map or its file; nothing when it is in
// none of them.
std::optional<SecureBytes> plaintext_bytes(const Path& file, std::string_view name) {
  // Memory comes first because open_locked_note puts decrypted attachments there without writing a
  // plaintext file.
  if (auto bytes = get_memory_blob(name)) return bytes;
  if (auto bytes = get_pending_blob(name)) return bytes;
  auto read = read_file_raw(file);
  if (!read) return std::nullopt;
  SecureBytes bytes(*read);
  // The read buffer is a second copy of the plaintext outside SecureBytes, so it is wiped by hand.
  secure_wipe(read->data(), read->size());
  return bytes;
}

Json placeholder_resource(const SealedBlob& blob) {
  // This is the first half of the sealed file's SHA-256 name, not an MD5 digest of anything.
  return Json{{"md5", blob.sha.substr(0, 32)},
              {"mime", "application/octet-stream"},
              {"missing", false},
              {"name", "encrypted"},
              {"ocr", nullptr},
              {"sha256", blob.sha},
              {"size", blob.size}};
}

}  // namespace

std::string_view lock_kind_name(NoteLockKind kind) {
  switch (kind) {
    case NoteLockKind::Own: return "own";
    case NoteLockKind::Universal: return "universal";
    case NoteLockKind::Legacy: return "legacy";
    case NoteLockKind::Notebook: return "notebook";
  }
  // Reached only by a value outside the enumerators, which is then named like an own lock.
  return "own";
}

std::expected<std::string, std::string> note_id(const Json& note) {
  const std::string* id = json_string_member(note, "id");
  if (!id) return std::unexpected("note has no id");
  return *id;
}

// Sealing and opening both derive the context from the id, so a locked note must keep the id its
// data was sealed under. For id "n1" the context ends in "/n1".
std::string note_content_context(std::string_view id) {
  std::string context(crypto::labels::kNoteBody);
  context += '/';
  context += id;
  return context;
}

std::expected<EncryptedNote, std::string> encrypt_note(const Path& vault, const SecureBytes& key, NoteLockKind kind,
                                                       const Json& key_entry, const Json& note) {
  auto id = note_id(note);
  if (!id) return std::unexpected(id.error());

  // Reads the note on disk, not the `note` argument, because the argument is plain content and
  // carries no usable list of sealed files.
  const std::map<std::string, SealedBlob> previous = previous_blobs(vault, key, *id);

  const Json* resources_member = json_member(note, "resources");
  const Json resources = resources_member ? *resources_member : Json::array();
  // Two lists are needed: all names decide what is looked for, while the present ones decide
  // whether failing to find an attachment is an error.
  const std::vector<std::string> all_names = all_resource_names(resources);
  const std::vector<std::string> present = present_resource_names(resources);
  const std::set<std::string> present_set(present.begin(), present.end());

  std::map<std::string, SealedBlob> sealed;
  for (const std::string& name : all_names) {
    // A resource list may name one attachment twice; it is sealed once and both elements share the
    // entry.
    if (sealed.contains(name)) continue;
    auto earlier = previous.find(name);
    if (earlier != previous.end()) {
      auto sealed_path = blob_file_path(vault, earlier->second.sha);
      // Reuse depends on the earlier record having opened with this same key, since one key has to
      // open every sealed file of a lock.
      if (sealed_path && is_existing_file(*sealed_path)) {
        sealed[name] = earlier->second;
        continue;
      }
    }
    auto file = blob_file_path(vault, name);
    if (!file) return std::unexpected(file.error());
    std::optional<SecureBytes> bytes = plaintext_bytes(*file, name);
    if (!bytes) {
      if (earlier != previous.end()) {
        // Not on this device, but the earlier lock sealed it: its sealed file may still arrive.
        sealed[name] = earlier->second;
      } else if (present_set.contains(name)) {
        // Only a resource not marked missing stops the lock. One already marked missing and never
        // sealed gets no blob entry and no placeholder, but stays in the sealed resource list.
        return std::unexpected(kMissingAttachmentsText);
      }
      continue;
    }
    // The random nonce gives different bytes for the same plaintext each time, so without the
    // reuse above every new lock would write another sealed file.
    std::string sealed_bytes = crypto::seal_with_random_nonce(key, bytes->view(), crypto::labels::kNoteLockBlob);
    // The plaintext is dropped before the disk write so that it does not stay in memory during it.
    bytes->clear();
    auto stored = put_blob(vault, sealed_bytes);
    if (!stored) return std::unexpected(stored.error());
    sealed[name] = SealedBlob{stored->name, stored->size};
  }

  Json blobs = Json::object();
  for (const auto& [name, blob] : sealed) blobs[name] = Json{{"sha", blob.sha}, {"size", blob.size}};

  const Json* doc = json_member(note, "doc");
  const Json* source = json_member(note, "source");
  Json content{{"blobs", blobs},
               {"doc", doc ? *doc : empty_doc()},
               {"resources", resources},
               {"source", source ? *source : Json(nullptr)}};
  // With the replace handler, invalid UTF-8 becomes the replacement character instead of making
  // dump throw; the sealed text then differs from the input at those bytes.
  std::string serialised = content.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::string data =
      base64_encode(crypto::seal_with_random_nonce(key, serialised, note_content_context(*id)));
  secure_wipe(serialised.data(), serialised.size());
  // The copy inside `content` holds the same plaintext; nlohmann's strings cannot be wiped in
  // place, so the tree is at least dropped at once.
  content = nullptr;

  if (!note.is_object()) return std::unexpected("note must be an object");

  // Starts from a full copy, so every member not overwritten or erased below stays readable. A new
  // member with private content must be sealed above and replaced here.
  Json locked_note = note;
  locked_note["doc"] = Json{{"type", "doc"}, {"content", Json::array({Json{{"type", "paragraph"}}})}};
  Json placeholders = Json::array();
  // Placeholders follow the sorted order of the plaintext names, not the resource order, and there
  // is one per distinct name.
  for (const auto& [name, blob] : sealed) placeholders.push_back(placeholder_resource(blob));
  locked_note["resources"] = std::move(placeholders);
  const Json* kind_value = source ? json_member(*source, "kind") : nullptr;
  // Only the source's kind stays visible; its application and address are nulled here and survive
  // in the sealed copy.
  locked_note["source"] = Json{{"application", nullptr}, {"kind", kind_value ? *kind_value : Json("note")}, {"url", nullptr}};
  Json record{{"data", std::move(data)}, {"kind", std::string(lock_kind_name(kind))}, {"v", 2}};
  if (kind == NoteLockKind::Legacy) {
    // The older scheme's record stays one: its key is the vault's "noteLock" key, not an entry.
    record["v"] = 1;
    if (!key_entry.is_null()) record["key"] = key_entry;
  } else {
    // Unlike the legacy branch, a null entry is still written, so these records always have a
    // "key" member.
    record["key"] = key_entry;
  }
  locked_note["locked"] = std::move(record);
  // These two members belong to the view built by open_locked_note and must not reach the stored
  // record when such a view is locked again.
  locked_note.erase("lockedView");
  locked_note.erase("lockKind");

  EncryptedNote out;
  out.note = std::move(locked_note);
  // Lists files on disk only; a plaintext that came from memory and has no file is not reported.
  for (const std::string& name : all_names) {
    auto file = blob_file_path(vault, name);
    if (file && is_existing_file(*file)) out.plaintext_names.push_back(name);
  }
  // Staleness is judged by sealed name. If the earlier lock had a as S1 and b as S2, and now a is
  // reused while b is resealed as S3, only S2 is stale.
  std::set<std::string> kept;
  for (const auto& [name, blob] : sealed) kept.insert(blob.sha);
  for (const auto& [name, blob] : previous) {
    if (!kept.contains(blob.sha)) out.stale_names.push_back(blob.sha);
  }
  return out;
}

std::expected<void, std::string> check_lock_version(const Json& note) {
  const Json* locked = json_member(note, "locked");
  if (!locked || !locked->is_object()) return {};
  const Json* v = json_member(*locked, "v");
  if (!v) return {};
  // A later format may seal differently; reading it as this one would answer a wrong error or
  // worse, so it is refused by name.
  if (v->is_number() && (*v == 1 || *v == 2)) return {};
  return std::unexpected(kNewerLockVersionText);
}

std::expected<Json, std::string> open_locked_data(const SecureBytes& key, const Json& note) {
  auto id = note_id(note);
  if (!id) return std::unexpected(id.error());
  if (auto known = check_lock_version(note); !known) return std::unexpected(known.error());
  const Json* locked = json_member(note, "locked");
  const std::string* data = locked ? json_string_member(*locked, "data") : nullptr;
  if (!data) return std::unexpected("encrypted note has no data");
  auto sealed = base64_decode(*data);
  if (!sealed) return std::unexpected("encrypted note is damaged");
  auto plain = crypto::open_sealed(key, *sealed, note_content_context(*id));
  // A wrong key and altered data fail in the same way, so one message has to cover both.
  if (!plain) return std::unexpected("wrong password or damaged note");
  return parse_json_text(plain->view());
}

bool has_universal_key_pair(const Path& vault) {
  auto value = read_vault_json(vault);
  if (!value) return false;
  const Json* pair = json_member(*value, "notePassword");
  return pair && pair->is_object();
}

std::vector<std::string> present_resource_names(const Json& resources) {
  std::vector<std::string> names;
  if (!resources.is_array()) return names;
  for (const auto& entry : resources) {
    if (!entry.is_object()) continue;
    const Json* missing = json_member(entry, "missing");
    // Only the boolean true excludes an element; an absent flag, false or a text such as "true"
    // leaves it counted as present.
    if (missing && *missing == true) continue;
    const std::string* sha = json_string_member(entry, "sha256");
    if (sha && is_blob_name(*sha)) names.push_back(*sha);
  }
  return names;
}

Json note_fields_except(const Json& value, const std::vector<std::string>& keys) {
  Json out = Json::object();
  if (!value.is_object()) return out;
  for (const auto& [k, v] : value.items()) {
    if (std::find(keys.begin(), keys.end(), k) == keys.end()) out[k] = v;
  }
  return out;
}

}  // namespace orvik
