/*
 * Keeps the `seeded` entry of `vault.json` up to date and finds or creates sample tags by name.
 * The mark writers pass a small change to one shared function, which does the locking, reading,
 * checking and writing. Times that are missing or no integer are stored as null and read back as
 * no time, so such an item is not taken for untouched.
 */
#include "seed/seed_mark.hpp"

#include <mutex>

#include "util/diag.hpp"
#include "vault/atomic_write.hpp"
#include "vault/key_entries.hpp"
#include "vault/tags.hpp"

namespace orvik {
namespace {

// Reads the file afresh under the lock, lets `change` edit the mark inside that tree and writes
// the whole tree back, so members it does not touch survive. `change` must not call another mark
// writer: the lock is held, and this copy would overwrite the other's result.
template <typename Change>
std::expected<void, std::string> update_seed_mark(const Path& vault, Change change) {
  const Path path = vault_json_path(vault);
  std::lock_guard lock(vault_json_lock());
  auto file = read_json_file(path);
  if (!file) return std::unexpected(file.error());
  auto mark = file->is_object() ? file->find("seeded") : file->end();
  if (!file->is_object() || mark == file->end() || !mark->is_object()) {
    return std::unexpected(std::string("vault.json lost the seed mark"));
  }
  change(*mark);
  return write_json_file(path, *file);
}

// Sets `<member>`.<key> when the member is an object.
void set_entry(Json& mark, const char* member, std::string_view key, Json value) {
  auto it = mark.find(member);
  // A missing member is not created, so a caller that needs one has to add it first.
  if (it != mark.end() && it->is_object()) (*it)[std::string(key)] = std::move(value);
}

Json time_or_null(std::optional<int64_t> time) { return time ? Json(*time) : Json(nullptr); }

}  // namespace

Path vault_json_path(const Path& vault) { return vault / "vault.json"; }

std::optional<int64_t> seed_time(const Json* value) {
  if (!value) return std::nullopt;
  return json_int64(*value);
}

std::expected<void, std::string> mark_note_written(const Path& vault, std::string_view note_id,
                                                   std::optional<int64_t> updated) {
  return update_seed_mark(vault, [&](Json& mark) { set_entry(mark, "notes", note_id, time_or_null(updated)); });
}

std::expected<void, std::string> mark_note_rewritten(const Path& vault, std::string_view note_id,
                                                     std::optional<int64_t> updated, const Json& positions) {
  return update_seed_mark(vault, [&](Json& mark) {
    set_entry(mark, "notes", note_id, time_or_null(updated));
    // Without this, set_entry would silently drop the positions when the mark has no `noteTags`
    // yet.
    if (!mark.contains("noteTags")) mark["noteTags"] = Json::object();
    set_entry(mark, "noteTags", note_id, positions);
  });
}

std::expected<void, std::string> mark_note_tags(const Path& vault, const Json& note_tags) {
  return update_seed_mark(vault, [&](Json& mark) { mark["noteTags"] = note_tags; });
}

std::expected<void, std::string> mark_tags(const Path& vault, const std::vector<std::string>& tags,
                                           const Json& tag_updated) {
  return update_seed_mark(vault, [&](Json& mark) {
    // Both members change in one write, so a reader does not see new ids beside old times.
    mark["tags"] = tags;
    mark["tagUpdated"] = tag_updated;
  });
}

std::expected<void, std::string> mark_notebook(const Path& vault, const Json& notebook_updated) {
  return update_seed_mark(vault, [&](Json& mark) { mark["notebookUpdated"] = notebook_updated; });
}

std::expected<void, std::string> mark_language(const Path& vault, std::string_view lang) {
  return update_seed_mark(vault, [&](Json& mark) { mark["lang"] = std::string(lang); });
}

std::expected<void, std::string> mark_complete(const Path& vault) {
  return update_seed_mark(vault, [&](Json& mark) { mark["complete"] = true; });
}

std::expected<SeedTag, std::string> seed_tag(VaultSession& vault, std::string_view name) {
  SeedTag tag;
  // The lookup has to come before create_tag, because afterwards the tag exists either way and
  // `created` could not be told.
  auto found = tag_id_by_name(vault, name);
  if (!found) {
    diag("[tags]", found.error());
    tag.created = true;
  } else {
    tag.created = !found->has_value();
  }
  // Called even when the lookup found the tag, since the record it returns also supplies the
  // `updated` time.
  auto record = create_tag(vault, Json{{"id", ""}, {"name", std::string(name)}, {"parent", nullptr}});
  if (!record) return std::unexpected(record.error());
  const std::string* id = json_string_member(*record, "id");
  if (!id) return std::unexpected(std::string("seed tag without id"));
  tag.id = *id;
  tag.updated = seed_time(json_member(*record, "updated"));
  return tag;
}

}  // namespace orvik
