/*
 * Writes the start notebook, tags and sample notes into a blank vault, with a mark in vault.json
 * as the record of progress. seed_start checks and decodes its whole input first, then claim_vault
 * sets an incomplete mark while holding the vault.json lock. After that each step writes its
 * records and then updates the mark, and mark_complete comes last. The mark has to precede the
 * records, because its presence is what turns a second seeding away.
 */
#include "seed/seeding.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "notes/note_save.hpp"
#include "seed/seed_images.hpp"
#include "seed/seed_mark.hpp"
#include "util/clock.hpp"
#include "util/fs.hpp"
#include "vault/atomic_write.hpp"
#include "vault/create.hpp"
#include "vault/key_entries.hpp"
#include "vault/meta_records.hpp"
#include "vault/note_record.hpp"

namespace orvik {
namespace {

namespace fs = std::filesystem;

// A new vault's `vault.json` holds these keys and nothing else.
constexpr std::string_view kNewVaultKeys[] = {"backupId", "version", "created", "format"};
// The folders a new vault starts with, which must still be empty.
constexpr std::string_view kVaultFolders[] = {"notes", "blobs", "notebooks", "tags", "searches"};

// Built on first use and empty until a hook is set. The setter and run_seed_save_hook share this
// one object.
SeedSaveHook& save_hook() {
  static SeedSaveHook hook;
  return hook;
}

std::string reading_error(const Path& path, const std::error_code& ec) {
  return fmt::format("reading {}: {}", path.string(), io_error_text(ec));
}

// The names of a folder's entries; nothing when the folder does not exist (when `missing_ok`).
std::expected<std::optional<std::vector<std::string>>, std::string> list_names(const Path& folder, bool missing_ok) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) {
    if (missing_ok && ec == std::errc::no_such_file_or_directory) return std::optional<std::vector<std::string>>();
    return std::unexpected(reading_error(folder, ec));
  }
  std::vector<std::string> names;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    names.push_back(it->path().filename().string());
  }
  // A listing cut short by an error must not pass for a complete one, since is_blank_vault_folder
  // could then take a filled folder for an empty one.
  if (ec) return std::unexpected(reading_error(folder, ec));
  return std::optional<std::vector<std::string>>(std::move(names));
}

// Paths are compared part by part as they are written and links are not resolved, so the vault has
// to be spelled as it was when recorded.
bool in_created_vaults(const Path& vault) {
  for (const std::string& path : created_vaults().snapshot()) {
    if (Path(path) == vault) return true;
  }
  return false;
}

// Steps under the vault.json lock: answers the mark written, or why the vault is left alone
// (nothing), or a failure.
std::expected<bool, std::string> claim_vault(const Path& vault, const SeedText& text, int64_t at) {
  const Path path = vault_json_path(vault);
  // Held until the function returns, so the readings, the blank check and the writing of the mark
  // form one step for everyone who takes this lock.
  std::lock_guard lock(vault_json_lock());
  auto file = read_json_file(path);
  if (!file) return std::unexpected(file.error());
  // An incomplete mark counts as well: the key alone decides, before any folder is listed.
  if (file->is_object() && file->contains("seeded")) return false;
  if (!in_created_vaults(vault)) return false;

  auto blank = is_blank_vault_folder(vault);
  if (!blank) return std::unexpected(blank.error());
  if (!*blank) return false;

  auto again = read_json_file(path);
  if (!again) return std::unexpected(again.error());
  if (!again->is_object()) return std::unexpected(std::string("vault.json is not an object"));
  // One key outside the list leaves the vault alone without an error. A listed key that is absent
  // is not noticed.
  for (const auto& [key, value] : again->items()) {
    if (std::find(std::begin(kNewVaultKeys), std::end(kNewVaultKeys), key) == std::end(kNewVaultKeys)) return false;
  }

  // Every note id starts out as null, meaning not yet written. The ids are dereferenced unchecked
  // because seed_start has validated the text before coming here.
  Json notes = Json::object();
  for (const SeedNote& note : text.notes) notes[*seed_note_id(note.key)] = nullptr;
  (*file)["seeded"] = Json{{"at", at},
                           {"notebook", std::string(kStartNotebookId)},
                           {"notes", std::move(notes)},
                           {"tags", Json::array()},
                           {"complete", false},
                           {"lang", text.lang}};
  // When this write fails, no notebook, tag or note has been saved yet.
  if (auto written = write_json_file(path, *file); !written) return std::unexpected(written.error());
  return true;
}

}  // namespace

void set_seed_save_hook_for_testing(SeedSaveHook hook) { save_hook() = std::move(hook); }

std::expected<void, std::string> run_seed_save_hook(std::string_view note_id) {
  if (save_hook()) return save_hook()(note_id);
  return {};
}

// Without a previous time it returns at once, as for the first note saved. With previous 1000 and
// the clock at 1000 it sleeps until the clock reads 1001; after 50 sleeps it gives up, so equal
// times remain possible.
void wait_past(std::optional<int64_t> previous) {
  if (!previous) return;
  for (int i = 0; i < 50 && now_ms() <= *previous; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

std::expected<bool, std::string> is_blank_vault_folder(const Path& vault) {
  auto entries = list_names(vault, false);
  if (!entries) return std::unexpected(entries.error());
  for (const std::string& name : **entries) {
    if (name.starts_with(".") || name == "vault.json") continue;
    // An unknown name, be it a file or a folder, makes the vault not blank.
    if (std::find(std::begin(kVaultFolders), std::end(kVaultFolders), name) == std::end(kVaultFolders)) return false;
    auto inside = list_names(vault / name, true);
    if (!inside) return std::unexpected(inside.error());
    // The outer star opens the expected, the inner one the optional that is unset for a missing
    // folder. Hidden entries count here, unlike at the top level: "notes/.x" makes the vault not
    // blank.
    if (*inside && !(*inside)->empty()) return false;
  }
  return true;
}

std::expected<bool, std::string> seed_start(VaultSession& vault, const SeedText& text) {
  // Validation and decoding come before the claim, so a bad text or picture leaves the vault
  // unmarked and a corrected text can still be used.
  if (auto valid = validate_seed_text(text); !valid) return std::unexpected(valid.error());
  auto pictures = decode_seed_images(text.notes);
  if (!pictures) return std::unexpected(pictures.error());
  const Path& root = vault.vault_root;

  auto claimed = claim_vault(root, text, now_ms());
  // Passes on both a failure and the false of a vault left alone.
  if (!claimed || !*claimed) return claimed;

  auto notebook = save_notebook_record(
      vault, Json{{"id", std::string(kStartNotebookId)}, {"name", seed_trimmed(text.notebook)}, {"stack", nullptr}});
  if (!notebook) return std::unexpected(notebook.error());
  const Json* notebook_updated = json_member(*notebook, "updated");
  if (auto marked = mark_notebook(root, notebook_updated ? *notebook_updated : Json(nullptr)); !marked) {
    return std::unexpected(marked.error());
  }

  // Tags, in the order the notes list them; the positions keep a null for a blank name.
  std::vector<std::string> created_tags;
  Json tag_updated = Json::object();
  Json note_tags = Json::object();
  // Runs parallel to text.notes and holds the ids without gaps, while note_tags keeps the
  // positions. Tags "Sea", " ", "Boat" give [id, null, id] in the mark and [id, id] in the note.
  std::vector<std::vector<std::string>> tag_lists;
  for (const SeedNote& note : text.notes) {
    Json positions = Json::array();
    std::vector<std::string> list;
    for (const std::string& raw : note.tags) {
      const std::string name = seed_trimmed(raw);
      if (name.empty()) {
        positions.push_back(nullptr);
        continue;
      }
      auto tag = seed_tag(vault, name);
      if (!tag) return std::unexpected(tag.error());
      // Only tags made by this run enter the mark, each once; one that existed before is used by
      // the note but not listed. The mark is rewritten after every new tag, so a failure at a
      // later one leaves the earlier ones on record.
      if (tag->created && std::find(created_tags.begin(), created_tags.end(), tag->id) == created_tags.end()) {
        created_tags.push_back(tag->id);
        tag_updated[tag->id] = tag->updated ? Json(*tag->updated) : Json(nullptr);
        if (auto marked = mark_tags(root, created_tags, tag_updated); !marked) return std::unexpected(marked.error());
      }
      positions.push_back(tag->id);
      list.push_back(tag->id);
    }
    note_tags[*seed_note_id(note.key)] = std::move(positions);
    tag_lists.push_back(std::move(list));
  }
  if (auto marked = mark_note_tags(root, note_tags); !marked) return std::unexpected(marked.error());

  // Last to first, so that the first note is the newest and opens at the top of the list.
  std::optional<int64_t> previous;
  // The test comes before the decrement takes effect in the body, so three notes are visited as 2,
  // 1, 0 and the unsigned index is never used below zero.
  for (size_t i = text.notes.size(); i-- > 0;) {
    const SeedNote& note = text.notes[i];
    const std::string id = *seed_note_id(note.key);
    wait_past(previous);
    // The pictures are stored before the note is saved, because the record takes its document and
    // resources from the result. The decoded pictures are indexed like the notes.
    auto images = store_seed_images(root, note, (*pictures)[i]);
    if (!images) return std::unexpected(images.error());
    Json record = new_note_record(kStartNotebookId);
    // The fixed id replaces the one in the new record, so that the note matches its entry in the
    // mark.
    record["id"] = id;
    record["title"] = seed_trimmed(note.title);
    record["tags"] = tag_lists[i];
    record["doc"] = std::move(images->doc);
    record["resources"] = std::move(images->resources);
    if (note.source_url) {
      // Setting "url" needs an object, whatever the new record carries as its source.
      if (!record["source"].is_object()) record["source"] = Json::object();
      record["source"]["url"] = *note.source_url;
    }
    if (auto hook = run_seed_save_hook(id); !hook) return std::unexpected(hook.error());
    auto saved = save_note(vault, std::move(record));
    if (!saved) return std::unexpected(saved.error());
    // The time comes from the saved record, not from the clock, and serves both the mark and the
    // wait before the next note.
    previous = seed_time(json_member(*saved, "updated"));
    if (auto marked = mark_note_written(root, id, previous); !marked) return std::unexpected(marked.error());
  }

  if (auto marked = mark_complete(root); !marked) return std::unexpected(marked.error());
  return true;
}

}  // namespace orvik
