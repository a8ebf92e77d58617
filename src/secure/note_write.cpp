/*
 * Saves and shows notes of encrypted notebooks. save_secure_note compares the revision the editor
 * started from with the stored one: if they agree, the edit is merged into the stored note,
 * otherwise it becomes a new note beside it. Both ways go through write_secure_note, which seals
 * the attachments first, then writes the note file, then updates the opened notebook in memory.
 * update_secure_note then builds the editor's view from that memory, so it must run after the
 * write. Fields that belong to the view are removed again before a note is stored.
 */
#include "secure/note_write.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <vector>

#include "secure/blobs.hpp"
#include "secure/folders.hpp"
#include "secure/refresh.hpp"
#include "secure/tags.hpp"
#include "util/clock.hpp"
#include "util/diag.hpp"
#include "util/digest.hpp"
#include "util/fs.hpp"
#include "util/random.hpp"
#include "vault/blobs.hpp"
#include "vault/memory_blobs.hpp"
#include "vault/note_record.hpp"
#include "vault/writers.hpp"

namespace orvik {
namespace {

// Fields of the exchange with the editor, removed by prepare_secure_note so that they never reach
// the note file. `tagsChanged` is an input, so save_secure_note reads it before the removal.
constexpr const char* kViewKeys[] = {"lockedView", "lockKind", "locked", "secure", "conflictCopy", "tagsChanged"};
constexpr std::string_view kNotOnThisDevice =
    "Some attachments of this note are not on this device yet. Wait until they download, then try again.";

// An absent value, or one that is not a 64-bit integer, counts as 0.
int64_t int_or_zero(const Json* value) { return value ? json_int64(*value).value_or(0) : 0; }

// The bytes of an attachment the note brings along: held in memory for the page, kept pending for
// a clip or import, or in the vault's plain blob tree.
std::optional<SecureBytes> find_attachment_bytes(const Path& vault, std::string_view name) {
  // Bytes from the two memory sources are returned without a hash check here; store_secure_blob
  // compares them with the name before it seals them.
  if (auto held = get_memory_blob(name)) return held;
  if (auto pending = get_pending_blob(name)) return pending;
  auto plain = blob_file_path(vault, name);
  if (!plain) return std::nullopt;
  auto bytes = read_file_raw(*plain);
  if (!bytes) return std::nullopt;
  SecureBytes out(*bytes);
  // `out` holds its own copy by now, so the ordinary buffer is cleared before it is released.
  secure_wipe(bytes->data(), bytes->size());
  if (sha256_hex(out.view()) != name) return std::nullopt;
  return out;
}

// Makes sure every attachment the note needs is sealed in the notebook.
std::expected<void, std::string> seal_note_attachments(const Path& vault, std::string_view notebook_id,
                                                       const SecureBytes& key, const Json& note,
                                                       const Json* stored) {
  // The names the stored version used. They get easier terms below than names this edit brings in.
  std::set<std::string> old;
  if (stored) {
    for (auto& name : note_blob_refs_secure(*stored)) old.insert(std::move(name));
  }
  for (const auto& name : note_blob_refs_present(note)) {
    auto path = secure_blob_path(vault, notebook_id, key, name);
    if (!path) return std::unexpected(path.error());
    struct stat st{};
    if (::stat(path->c_str(), &st) == 0) {
      // For a name the stored version had, the file's existence is enough. For a new name the file
      // must also open; if it does not, the search for the bytes below goes on and the damaged
      // file is replaced.
      if (old.contains(name) || open_secure_blob(*path, key, name)) continue;
    } else if (load_secure_blob(vault, notebook_id, key, name)) {
      // The loaded bytes are not needed here. The call matters because it moves a set-aside copy
      // back into place.
      continue;
    }
    if (auto bytes = find_attachment_bytes(vault, name)) {
      if (auto stored_blob = store_secure_blob(vault, notebook_id, key, name, bytes->view()); !stored_blob) {
        return std::unexpected(stored_blob.error());
      }
      continue;
    }
    // Attachments the stored version already named may still arrive through sync.
    if (old.contains(name)) continue;
    // A new attachment was found nowhere, so the save stops. write_secure_note calls this before
    // it writes, so the note file is still unchanged.
    return std::unexpected(std::string(kNotOnThisDevice));
  }
  return {};
}

// The note's tag ids resolved through the notebook's list: live records only, each once.
Json resolved_tags(const SecureTagList& list, const Json& note) {
  Json out = Json::array();
  const Json* tags = json_member(note, "tags");
  // With an empty tag list no id can be resolved, and the view shows no tags.
  if (!tags || !tags->is_array() || list.empty()) return out;
  std::set<std::string> seen;
  for (const auto& tag : *tags) {
    if (!tag.is_string()) continue;
    auto live = resolve_live_tag(list, tag.get_ref<const std::string&>());
    // Ids that resolve to nothing are left out. If two ids lead to the same live record, the first
    // adds it and the second is skipped.
    if (live && seen.insert(*live).second) out.push_back(*live);
  }
  return out;
}

// Keeps text elements only, so merge_edit can take a string reference from each one without a type
// error.
Json string_elements(const Json* tags) {
  Json out = Json::array();
  if (!tags || !tags->is_array()) return out;
  for (const auto& tag : *tags) {
    if (tag.is_string()) out.push_back(tag);
  }
  return out;
}

// Matches the id itself and does not resolve it. A record is live unless its `deleted` is the
// boolean true.
bool names_live_tag(const SecureTagList& list, const std::string& id) {
  return std::any_of(list.begin(), list.end(), [&](const Json& tag) {
    const std::string* tag_id = json_string_member(tag, "id");
    const Json* deleted = json_member(tag, "deleted");
    return tag_id && *tag_id == id && !(deleted && deleted->is_boolean() && deleted->get<bool>());
  });
}

// The stored note with the editor's content and, when asked, its tags.
std::expected<Json, std::string> merge_edit(const OpenedNotebook& notebook, const Json& stored, const Json& edit,
                                            bool tags_changed) {
  // Starts from the stored note, so fields the editor does not send, such as `pinned` or
  // `created`, survive the save.
  Json merged = stored;
  for (const char* key : {"title", "doc", "resources"}) {
    if (const Json* value = json_member(edit, key)) {
      merged[key] = *value;
    } else {
      // A field absent from the edit is removed, so leaving out the title deletes it rather than
      // keeping the old one.
      merged.erase(key);
    }
  }
  if (!tags_changed) {
    const Json* tags = json_member(stored, "tags");
    // The stored ids are kept, not those of the edit: the editor saw a resolved list without the
    // ids that could not be resolved, and storing that list would lose them.
    merged["tags"] = tags ? *tags : Json::array();
    return merged;
  }
  const Json* stored_tags = json_member(stored, "tags");
  // The new list replaces the old one entirely, so it is refused when the tag list is unreadable
  // or a stored tag is unknown. Such a tag could not have been shown, and would be dropped without
  // notice.
  if (notebook.tags_unreadable || !tags_all_known(notebook.tags, stored_tags ? *stored_tags : Json())) {
    return std::unexpected(std::string("tags unreadable"));
  }
  Json tags = string_elements(json_member(edit, "tags"));
  for (const auto& tag : tags) {
    if (!names_live_tag(notebook.tags, tag.get_ref<const std::string&>())) {
      return std::unexpected(std::string("tags unreadable"));
    }
  }
  merged["tags"] = std::move(tags);
  return merged;
}

}  // namespace

std::optional<std::string> secure_note_lookup(const Path& vault, std::string_view note_id) {
  // The id becomes part of a file name below, so anything else is answered as not found.
  if (!is_record_id(note_id)) return std::nullopt;
  std::optional<std::string> found;
  with_live_secure_session(vault, [&](SecureSession* session) {
    if (!session) return;
    for (const auto& [id, notebook] : session->notebooks) {
      if (notebook.notes.contains(note_id)) {
        found = id;
        return;
      }
    }
  });
  if (found) return found;
  auto notebooks = list_secure_notebooks(vault);
  // Sorted because directory order is arbitrary: if two notebooks hold a file for the same id, the
  // answer is then the lower notebook id each time.
  std::sort(notebooks.begin(), notebooks.end());
  for (const auto& notebook : notebooks) {
    auto path = secure_note_path(vault, notebook, note_id);
    // Needs only the file name and no key, so a note is also found in a notebook that is not open.
    if (path && is_regular_note_file(*path)) return notebook;
  }
  return std::nullopt;
}

std::expected<Json, std::string> prepare_secure_note(const Json& note, std::string_view notebook_id,
                                                     const Json* stored) {
  if (!note.is_object()) return std::unexpected(std::string("note must be an object"));
  Json out = note;
  for (const char* key : kViewKeys) out.erase(key);
  out["notebook"] = std::string(notebook_id);
  out["format"] = "t4vlen-note";
  if (!out.contains("v")) out["v"] = 1;
  // The creation time is taken from the stored version when the note does not bring one. If
  // neither has it, write_secure_note fills it in.
  if (!out.contains("created") && stored) {
    if (const Json* created = json_member(*stored, "created")) out["created"] = *created;
  }
  return out;
}

Json note_content_clone(const Json& note) {
  Json out = note;
  if (out.is_object()) {
    // These four are not content: two notes that differ only in them count as the same version, so
    // pinning a note does not change its revision.
    for (const char* key : {"rev", "pinned", "deletedAt", "updated"}) out.erase(key);
  }
  return out;
}

std::string secure_note_revision(const Json& note) {
  // A stored revision wins. The fingerprint is for notes without one: equal content gives an equal
  // fingerprint, so a save can still be compared with what the editor loaded.
  if (const std::string* rev = json_string_member(note, "rev")) return *rev;
  // Objects keep their keys in byte order, so the text does not depend on how the note was built.
  Json content = note_content_clone(note);
  std::string text = compact_json(content);
  std::string digest = sha256_hex(text);
  // The text is the whole note in the clear, so it is wiped, and the cloned JSON after it.
  secure_wipe(text.data(), text.size());
  wipe_json_strings(content);
  return "fp:" + digest;
}

std::expected<Json, std::string> write_secure_note(const Path& vault, std::string_view notebook_id,
                                                   OpenedNotebook& notebook, Json note, bool bump) {
  const std::string* id_text = json_string_member(note, "id");
  if (!id_text) return std::unexpected(std::string("note has no id"));
  // Copied, because `id_text` points into `note`, whose strings are wiped a few lines below.
  const std::string id = *id_text;
  std::optional<Json> stored;
  // A copy as well, so `old` stays valid after put_note has replaced the entry in the notebook.
  if (auto it = notebook.notes.find(id); it != notebook.notes.end()) stored = it->second;
  const Json* old = stored ? &*stored : nullptr;

  auto prepared = prepare_secure_note(note, notebook_id, old);
  wipe_json_strings(note);
  if (!prepared) return prepared;
  Json& p = *prepared;
  // Nothing but the update time may differ, so no file is written and the stored note is returned
  // with its old time and revision.
  if (old && json_equal_except_updated(*old, p, true)) {
    wipe_json_strings(p);
    return std::move(*stored);
  }
  const int64_t now = now_ms();
  // Keeps the time strictly rising even if the clock went back: with 2000 stored and a clock at
  // 1500 the result is 2001, with a clock at 3000 it is 3000. Without `bump` the note's own value
  // stays.
  if (bump) p["updated"] = std::max(now, (old ? int_or_zero(json_member(*old, "updated")) : 0) + 1);
  // When only non-content fields changed, the revision is kept, so an editor that has the note
  // open can still save over it. Changed content, or a note new to the notebook, gets a fresh one.
  if (old && note_content_clone(*old) == note_content_clone(p)) {
    p["rev"] = secure_note_revision(*old);
  } else {
    p["rev"] = new_uuid_v4();
  }
  const Json* created = json_member(p, "created");
  if (!created || !json_int64(*created)) p["created"] = now;

  // Attachments come before the note, so a failure here leaves the old note file in place and no
  // new note names an attachment that could not be sealed.
  if (auto sealed = seal_note_attachments(vault, notebook_id, notebook.key, p, old); !sealed) {
    return std::unexpected(sealed.error());
  }
  if (auto written = write_sealed_note_file(vault, notebook_id, notebook.key, p); !written) {
    return std::unexpected(written.error());
  }
  // Taken after the write, so the notebook remembers the stamp of the new file and not of the one
  // it replaced.
  if (auto path = secure_note_path(vault, notebook_id, id)) {
    if (auto stamp = secure_file_stamp(*path)) notebook.stamps.insert_or_assign(id, *stamp);
  }
  // The file has just been written from a readable note, so an earlier mark against this id no
  // longer holds.
  notebook.unreadable.erase(id);
  notebook.put_note(id, p);
  const auto present = note_blob_refs_present(p);
  // Done only after the note is on disk; after a failed write the pending bytes are still there
  // for another try. Names marked missing are not in this list.
  forget_pending_blobs(std::vector<std::string>(present.begin(), present.end()));
  if (stored) wipe_json_strings(*stored);
  return std::move(p);
}

std::expected<Json, std::string> update_secure_note(const Path& vault, std::string_view notebook_id,
                                                    OpenedNotebook& notebook, std::string_view note_id) {
  auto it = notebook.notes.find(note_id);
  if (it == notebook.notes.end()) return std::unexpected("note not found: " + std::string(note_id));
  // A copy, so the view's extra fields and resolved tags do not get into the stored note.
  Json view = it->second;
  for (const auto& name : note_blob_refs_secure(view)) {
    // Bytes already in memory are not decrypted again; they are only registered as owned by this
    // notebook.
    if (has_memory_blob(name)) {
      register_blob_owner(name, notebook_id);
      continue;
    }
    auto bytes = load_secure_blob(vault, notebook_id, notebook.key, name);
    // One attachment that does not load is logged and skipped, and the note still opens without
    // it.
    if (!bytes) {
      diagf("[secure]", "{}/{}: {}", notebook_id, note_id, bytes.error());
      continue;
    }
    // Owned first, so the bytes are never served as anyone's between the two steps.
    register_blob_owner(name, notebook_id);
    register_memory_blob(bytes->view());
  }
  // The editor sends this value back as `rev`, and save_secure_note compares it with the stored
  // note. For a note without a stored revision it is the fingerprint.
  view["rev"] = secure_note_revision(it->second);
  view["tags"] = resolved_tags(notebook.tags, it->second);
  view["lockedView"] = true;
  view["lockKind"] = "secure";
  return view;
}

std::expected<Json, std::string> save_secure_note(const Path& vault, std::string_view notebook_id, const Json& note) {
  // A save cannot move a note: a different notebook id is refused, while a note that names no
  // notebook is accepted.
  if (const std::string* notebook = json_string_member(note, "notebook"); notebook && *notebook != notebook_id) {
    return std::unexpected(std::string("move notes of an encrypted notebook with Move to notebook"));
  }
  const std::string* id_text = json_string_member(note, "id");
  if (!id_text || !is_record_id(*id_text)) return std::unexpected(std::string("note has no id"));
  const std::string id = *id_text;
  const std::string* rev = json_string_member(note, "rev");
  const std::optional<std::string> expected_rev = rev ? std::optional<std::string>(*rev) : std::nullopt;
  const Json* tags_changed_flag = json_member(note, "tagsChanged");
  const bool tags_changed = tags_changed_flag && tags_changed_flag->is_boolean() && tags_changed_flag->get<bool>();

  return with_opened_notebook<Json>(vault, notebook_id, [&](OpenedNotebook& notebook) -> std::expected<Json, std::string> {
    std::optional<Json> stored;
    if (auto read = read_secure_note_file(vault, notebook_id, notebook, id); !read) {
      // A failed read does not end the save. `stored` stays empty, so the edit is kept as a
      // separate note and does not overwrite a file that could not be read.
      diag("[secure]", redact_hashes(read.error()));
    } else {
      stored = std::move(*read);
    }
    auto prepared = prepare_secure_note(note, notebook_id, stored ? &*stored : nullptr);
    if (!prepared) return prepared;

    // All three are needed. If the editor loaded revision A and the stored note is now B, or the
    // edit carries no revision, the stored note is left alone and the edit goes to the copy below.
    if (stored && expected_rev && *expected_rev == secure_note_revision(*stored)) {
      auto merged = merge_edit(notebook, *stored, *prepared, tags_changed);
      wipe_json_strings(*prepared);
      if (!merged) return merged;
      if (auto written = write_secure_note(vault, notebook_id, notebook, std::move(*merged), true); !written) {
        return std::unexpected(written.error());
      }
      // The view is built from the note just put in the notebook, so the editor receives the new
      // revision for its next save.
      return update_secure_note(vault, notebook_id, notebook, id);
    }

    // The editor started from another version (or none): its edit becomes a note of its own.
    const std::string copy_id = new_uuid_v4();
    Json copy = std::move(*prepared);
    // With a new id, write_secure_note finds no stored version: the copy gets its own revision,
    // and each attachment it needs must be openable or found now.
    copy["id"] = copy_id;
    copy["conflictOf"] = id;
    copy["deletedAt"] = nullptr;
    // These belong to the original: the copy starts unpinned, and the editor's old revision must
    // not be taken for its own.
    for (const char* key : {"pinned", "movedFrom", "rev"}) copy.erase(key);
    copy["title"] = conflict_copy_title(copy);
    if (auto written = write_secure_note(vault, notebook_id, notebook, std::move(copy), true); !written) {
      return std::unexpected(written.error());
    }
    diagf("[secure]", "{}/{}: the window saved over another version, the edit is kept as {}", notebook_id, id,
          copy_id);
    auto view = update_secure_note(vault, notebook_id, notebook, copy_id);
    // Set on the returned view after the write, so the editor learns that it now holds the copy,
    // under the new id, while the stored file has no such field.
    if (view) (*view)["conflictCopy"] = true;
    return view;
  });
}

}  // namespace orvik
