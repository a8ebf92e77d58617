/*
 * Rewrites a vault's sample content in another language, choosing items by comparing each record's
 * `updated` time with the time held in the seed mark. The order is fixed: notes with their new
 * tags first, then deletion of old tags, then the start notebook, and the new language last. After
 * a record is changed, its new time or id goes to the mark in `vault.json`, so a repeated run
 * still recognises what an earlier run wrote. The mark is read once at the start, and the sample
 * tag list is carried along as a working copy that the tag steps update.
 */
#include "seed/relocalize.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <set>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "notes/note_save.hpp"
#include "organize/tags.hpp"
#include "seed/seed_images.hpp"
#include "seed/seed_mark.hpp"
#include "seed/seeding.hpp"
#include "util/diag.hpp"
#include "util/fs.hpp"
#include "vault/key_entries.hpp"
#include "vault/meta_records.hpp"
#include "vault/paths.hpp"
#include "vault/records.hpp"

namespace orvik {
namespace {

namespace fs = std::filesystem;

bool supported_language(std::string_view lang) { return lang == "ru" || lang == "en" || lang == "ro"; }

// Whether the file exists; a failure to find out is "reading <path>: <error>".
std::expected<bool, std::string> file_exists(const Path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) return true;
  // ENOTDIR arises when a parent of the path is not a directory, so the file cannot exist either.
  // Any other error, such as a refused permission, is passed on, because taking an unreadable
  // record for an absent one could lead to a wrong deletion.
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return std::unexpected(fmt::format("reading {}: {}", path.string(), io_error_text(errno)));
}

// A notebook or tag record as stored; nothing when there is no such file.
std::expected<std::optional<Json>, std::string> read_record_if_present(const Path& root, RecordKind kind,
                                                                      std::string_view id) {
  auto path = meta_record_path(root, kind, id);
  if (!path) return std::unexpected(path.error());
  auto exists = file_exists(*path);
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) return std::optional<Json>();
  auto record = read_json_file(*path);
  if (!record) return std::unexpected(record.error());
  return std::optional<Json>(std::move(*record));
}

bool contains(const std::vector<std::string>& list, std::string_view id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

// A null pointer or a non-array gives an empty list, and items that are not text are dropped, so
// indexes may shift: ["a", null, "b"] gives "a", "b". Code that depends on positions has to read
// the array itself, as retag_note does.
std::vector<std::string> texts_of(const Json* array) {
  std::vector<std::string> out;
  if (!array || !array->is_array()) return out;
  for (const Json& item : *array) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

// Answers a copy, and an empty object for a missing member or one of another type, so callers can
// look up and add entries by key without checking the type again.
Json relocalize_object_member(const Json& obj, const char* key) {
  const Json* member = json_member(obj, key);
  return member && member->is_object() ? *member : Json::object();
}

// What could keep a tag alive: the tag ids notes use, the ids that are parents of tags, and
// whether any encrypted notebook could hold notes that use a tag unseen.
struct TagUses {
  std::set<std::string> on_notes;
  std::set<std::string> parents;
  bool secure_notebook = false;
};

// Walks two directory levels below `notes`, then the tag and notebook records. A note that cannot
// be read fails the whole call instead of being skipped, since an overlooked note would make a tag
// in use look removable.
std::expected<TagUses, std::string> tag_uses(const Path& vault) {
  TagUses uses;
  const Path notes = vault / "notes";
  std::error_code ec;
  fs::directory_iterator shards(notes, ec);
  // A vault with no `notes` directory simply has no notes; that one error passes here and the walk
  // below is skipped, while tags and notebooks are still read.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return std::unexpected(fmt::format("reading {}: {}", notes.string(), io_error_text(ec)));
  }
  if (!ec) {
    // A directory iterator that reports an error becomes equal to the end iterator, so a failed
    // advance can end the loop without entering its body. The test of `ec` after the loop turns
    // that into an error; the inner loop works the same way.
    for (fs::directory_iterator end; shards != end; shards.increment(ec)) {
      if (ec) break;
      std::error_code type_ec;
      if (!shards->is_directory(type_ec)) continue;
      const Path shard = shards->path();
      std::error_code inner_ec;
      fs::directory_iterator folders(shard, inner_ec);
      if (inner_ec) return std::unexpected(fmt::format("reading {}: {}", shard.string(), io_error_text(inner_ec)));
      for (fs::directory_iterator inner_end; folders != inner_end; folders.increment(inner_ec)) {
        if (inner_ec) break;
        std::error_code folder_ec;
        if (!folders->is_directory(folder_ec)) continue;
        const Path file = folders->path() / "note.json";
        auto exists = file_exists(file);
        if (!exists) return std::unexpected(exists.error());
        if (!*exists) continue;
        auto note = read_json_file(file);
        if (!note) return std::unexpected(note.error());
        // `deletedAt` is not looked at, so a tag used only by a deleted note still counts as used.
        for (std::string& id : texts_of(json_member(*note, "tags"))) uses.on_notes.insert(std::move(id));
      }
      if (inner_ec) return std::unexpected(fmt::format("reading {}: {}", shard.string(), io_error_text(inner_ec)));
    }
    if (ec) return std::unexpected(fmt::format("reading {}: {}", notes.string(), io_error_text(ec)));
  }
  for (const Json& tag : read_meta_records(vault, RecordKind::Tags)) {
    if (const std::string* parent = json_string_member(tag, "parent")) uses.parents.insert(*parent);
  }
  for (const Json& notebook : read_meta_records(vault, RecordKind::Notebooks)) {
    const std::string* id = json_string_member(notebook, "id");
    if (id && is_secure_notebook(vault, *id)) uses.secure_notebook = true;
  }
  return uses;
}

// One secure notebook blocks the removal of every tag, whatever the two sets say. The id is copied
// because a std::set<std::string> with the default comparator cannot be searched by string_view.
bool removable(const TagUses& uses, std::string_view tag_id) {
  const std::string id(tag_id);
  return !uses.secure_notebook && !uses.on_notes.contains(id) && !uses.parents.contains(id);
}

// A sample note the user has not touched, as read.
struct KeptNote {
  size_t index = 0;  // in the seed text's notes
  std::string id;
  // The time on which record and mark agreed when the note was read; save_note_over later gets it
  // as the version that may be replaced.
  int64_t updated = 0;
  Json record;
};

// The untouched sample notes, last seed note first.
std::expected<std::vector<KeptNote>, std::string> untouched_notes(const Path& vault, const SeedText& text,
                                                                   const Json& mark) {
  std::vector<KeptNote> kept;
  // Counts down without wrapping below zero: three notes give 2, 1, 0, and an empty list never
  // enters the body. The first seed note is therefore rewritten last.
  for (size_t i = text.notes.size(); i-- > 0;) {
    auto id = seed_note_id(text.notes[i].key);
    if (!id) return std::unexpected(id.error());
    auto recorded = seed_note_updated(mark, *id);
    if (!recorded) continue;
    auto dir = note_dir(vault, *id);
    if (!dir) return std::unexpected(dir.error());
    auto exists = file_exists(*dir / "note.json");
    if (!exists) return std::unexpected(exists.error());
    if (!*exists) continue;
    auto record = read_json_file(*dir / "note.json");
    if (!record) return std::unexpected(record.error());
    const Json* deleted = json_member(*record, "deletedAt");
    const Json* locked = json_member(*record, "locked");
    // `recorded` holds a value here, so a record whose `updated` is missing or no integer compares
    // unequal and is skipped. With 1000 in the mark, a record at 1000 is kept and one at 1001 is
    // not.
    if (seed_time(json_member(*record, "updated")) != recorded) continue;
    // A null `deletedAt` means not deleted; any other value leaves the note out.
    if (deleted && !deleted->is_null()) continue;
    if (locked && locked->is_object()) continue;
    kept.push_back(KeptNote{i, *id, *recorded, std::move(*record)});
  }
  return kept;
}

// The sample tags as the mark lists them, kept up to date as this run changes them.
struct SampleTags {
  std::vector<std::string> ids;
  // Maps tag id to the recorded time, or to null when the tag had none.
  Json updated = Json::object();
};

// New tag positions and tag list of one kept note, creating the tags of the new names.
struct Retagged {
  // One entry for each tag name of the seed note, an id or null, so that the next language can
  // match its names to these tags by position.
  Json positions = Json::array();
  std::vector<std::string> list;
};

// Goes through the names by position: name j takes the place of the tag id stored at position j
// for this note. The replaced tag only leaves the note's list here; its record stays until
// tidy_sample_tags runs.
std::expected<Retagged, std::string> retag_note(VaultSession& vault, const KeptNote& kept, const SeedNote& note,
                                                const Json& note_tags, SampleTags& sample) {
  const Path& root = vault.vault_root;
  Retagged out;
  out.list = texts_of(json_member(kept.record, "tags"));
  const Json* old = json_member(note_tags, kept.id.c_str());
  for (size_t j = 0; j < note.tags.size(); ++j) {
    const std::string name = seed_trimmed(note.tags[j]);
    std::optional<std::string> old_id;
    // The stored positions may be fewer than the names, or null at this place; then there is no
    // old tag to replace and the new one is appended.
    if (old && old->is_array() && j < old->size() && (*old)[j].is_string()) {
      std::string candidate = (*old)[j].get<std::string>();
      // An id the note no longer carries is not an old tag. This also guarantees that the
      // std::find in the replacement step below meets an element. If both positions held "a", the
      // first would replace it and the second would append its tag instead.
      if (contains(out.list, candidate)) old_id = std::move(candidate);
    }
    if (name.empty()) {
      // A position is stored even for an empty name, to keep the later entries aligned with the
      // names.
      out.positions.push_back(old_id ? Json(*old_id) : Json(nullptr));
      continue;
    }
    if (old_id) {
      auto untouched = seed_tag_untouched(root, sample.updated, *old_id);
      if (!untouched) return std::unexpected(untouched.error());
      // A tag that was changed, has no recorded time or has lost its record stays on the note
      // under its old id, and no tag is created for the new name.
      if (!*untouched) {
        out.positions.push_back(*old_id);
        continue;
      }
    }
    auto tag = seed_tag(vault, name);
    if (!tag) return std::unexpected(tag.error());
    // A tag that already existed under this name is not added to the sample tags, so tidying never
    // deletes it on their account. New ones go into the mark at once, before the note is saved, so
    // that a later failure does not leave a tag the mark knows nothing of.
    if (tag->created && !contains(sample.ids, tag->id)) {
      sample.ids.push_back(tag->id);
      sample.updated[tag->id] = tag->updated ? Json(*tag->updated) : Json(nullptr);
      if (auto marked = mark_tags(root, sample.ids, sample.updated); !marked) return std::unexpected(marked.error());
    }
    if (!old_id) {
      if (!contains(out.list, tag->id)) out.list.push_back(tag->id);
    } else if (*old_id != tag->id) {
      // The new tag takes the old one's place unless the list already has it, which would make a
      // duplicate. With the list "a", "b", replacing "a" by "c" gives "c", "b", and replacing "a"
      // by "b" gives just "b". Equal ids need no change.
      if (contains(out.list, tag->id)) {
        std::erase(out.list, *old_id);
      } else {
        *std::find(out.list.begin(), out.list.end(), *old_id) = tag->id;
      }
    }
    out.positions.push_back(tag->id);
  }
  return out;
}

// Deletes the sample tags that are untouched and that nothing uses; true when one went.
std::expected<bool, std::string> tidy_sample_tags(VaultSession& vault, SampleTags& sample) {
  const Path& root = vault.vault_root;
  bool deleted_any = false;
  std::optional<TagUses> uses;  // read once, when the first untouched tag needs it
  // Built aside and swapped in at the end. If a step fails midway, the mark still lists tags
  // already deleted, and the next run drops them because their files are gone.
  SampleTags kept;
  kept.updated = sample.updated;
  for (const std::string& id : sample.ids) {
    auto path = meta_record_path(root, RecordKind::Tags, id);
    if (!path) return std::unexpected(path.error());
    auto exists = file_exists(*path);
    if (!exists) return std::unexpected(exists.error());
    if (!*exists) {
      kept.updated.erase(id);
      continue;
    }
    auto untouched = seed_tag_untouched(root, sample.updated, id);
    if (!untouched) return std::unexpected(untouched.error());
    if (*untouched) {
      // The uses are not read again after a deletion, so a tag that was the parent of one deleted
      // in this pass still counts as a parent and stays.
      if (!uses) {
        auto found = tag_uses(root);
        if (!found) return std::unexpected(found.error());
        uses = std::move(*found);
      }
      if (removable(*uses, id)) {
        auto gone = delete_tag(vault, id);
        if (!gone) return std::unexpected(gone.error());
        deleted_any = true;
        kept.updated.erase(id);
        continue;
      }
    }
    // Tags that were changed or are still in use remain listed, so a later change of language
    // considers them again.
    kept.ids.push_back(id);
  }
  sample = std::move(kept);
  if (auto marked = mark_tags(root, sample.ids, sample.updated); !marked) return std::unexpected(marked.error());
  return deleted_any;
}

// Gives the start notebook the new name when the user has not changed it; true when it got it.
std::expected<bool, std::string> rename_start_notebook(VaultSession& vault, const Json& mark, const std::string& name) {
  const Path& root = vault.vault_root;
  auto stored_record = read_record_if_present(root, RecordKind::Notebooks, kStartNotebookId);
  if (!stored_record) return std::unexpected(stored_record.error());
  if (!*stored_record) return false;
  const Json* record = &**stored_record;
  if (!record->is_object() || record->contains("lock")) return false;
  auto stored = seed_time(json_member(*record, "updated"));
  auto recorded = seed_time(json_member(mark, "notebookUpdated"));
  // Two empty optionals compare equal, so without the test of `stored` a notebook with no time in
  // either place would pass as untouched.
  if (!stored || stored != recorded) return false;
  if (is_secure_notebook(root, kStartNotebookId)) return false;
  const std::string* current = json_string_member(*record, "name");
  if (current && *current == name) return false;

  Json renamed = *record;
  renamed["name"] = name;
  auto saved = save_notebook_record(vault, std::move(renamed));
  if (!saved) {
    // A taken name is recognised only by this wording in the error text. If save_notebook_record
    // worded it differently, a name clash would fail the whole run instead of keeping the old
    // name.
    if (saved.error().find("already exists") != std::string::npos) {
      diag_line(fmt::format("[seed] notebook name {} is taken, kept as is", name));
      return false;
    }
    return std::unexpected(saved.error());
  }
  const Json* updated = json_member(*saved, "updated");
  // Saving may give the record a new time; the mark has to follow it, or the next run would take
  // the notebook for one the user changed.
  if (auto marked = mark_notebook(root, updated ? *updated : Json(nullptr)); !marked) return std::unexpected(marked.error());
  return true;
}

}  // namespace

std::expected<std::optional<std::string>, std::string> seed_lang(const Path& vault) {
  auto file = read_json_file(vault_json_path(vault));
  if (!file) return std::unexpected(file.error());
  const Json* mark = json_member(*file, "seeded");
  if (!mark || !mark->is_object()) return std::optional<std::string>();
  const Json* complete = json_member(*mark, "complete");
  const std::string* lang = json_string_member(*mark, "lang");
  // The comparison is between JSON values, so the text "true" or the number 1 does not count as
  // complete.
  if (!complete || *complete != true || !lang) return std::optional<std::string>();
  return std::optional<std::string>(*lang);
}

std::optional<int64_t> seed_note_updated(const Json& mark, std::string_view note_id) {
  const Json* notes = json_member(mark, "notes");
  if (!notes || !notes->is_object()) return std::nullopt;
  // json_member takes a C string, and a string_view need not end in a null character, hence the
  // copy.
  return seed_time(json_member(*notes, std::string(note_id).c_str()));
}

std::expected<bool, std::string> seed_tag_untouched(const Path& vault, const Json& tag_updated, std::string_view tag_id) {
  auto recorded = seed_time(json_member(tag_updated, std::string(tag_id).c_str()));
  // With no recorded time the answer is false before any file is read, so a null entry in the mark
  // protects the tag from being replaced or deleted.
  if (!recorded) return false;
  auto record = read_record_if_present(vault, RecordKind::Tags, tag_id);
  if (!record) return std::unexpected(record.error());
  if (!*record) return false;
  return seed_time(json_member(**record, "updated")) == recorded;
}

// Scans the whole vault on each call; to judge several tags, read tag_uses once and ask removable
// for each, as tidy_sample_tags does.
std::expected<bool, std::string> seed_tag_removable(const Path& vault, std::string_view tag_id) {
  auto uses = tag_uses(vault);
  if (!uses) return std::unexpected(uses.error());
  return removable(*uses, tag_id);
}

std::expected<bool, std::string> seed_relocalize(VaultSession& vault, const SeedText& text) {
  if (auto valid = validate_seed_text(text); !valid) return std::unexpected(valid.error());
  if (!supported_language(text.lang)) {
    return std::unexpected(fmt::format("seed language {} is not supported", text.lang));
  }
  // The result runs parallel to `text.notes`, so KeptNote::index serves for both.
  auto pictures = decode_seed_images(text.notes);
  if (!pictures) return std::unexpected(pictures.error());
  const Path& root = vault.vault_root;

  Json mark;
  {
    // Held only while the mark is copied, because the mark writers called later take the same
    // lock. From here on `mark` is a snapshot and does not show what this run writes.
    std::lock_guard lock(vault_json_lock());
    auto file = read_json_file(vault_json_path(root));
    if (!file) return std::unexpected(file.error());
    const Json* seeded = json_member(*file, "seeded");
    if (!seeded || !seeded->is_object()) return false;
    const Json* complete = json_member(*seeded, "complete");
    if (!complete || *complete != true) return false;
    mark = *seeded;
  }
  const std::string* old_lang = json_string_member(mark, "lang");
  if (!old_lang || old_lang->empty() || *old_lang == text.lang) return false;

  auto kept = untouched_notes(root, text, mark);
  if (!kept) return std::unexpected(kept.error());

  SampleTags sample;
  sample.ids = texts_of(json_member(mark, "tags"));
  sample.updated = relocalize_object_member(mark, "tagUpdated");
  const Json note_tags = relocalize_object_member(mark, "noteTags");
  bool changed = false;

  // The saved time of the note rewritten last, handed to wait_past before the next one; a note
  // that is skipped leaves it as it was.
  std::optional<int64_t> previous;
  for (const KeptNote& note : *kept) {
    const SeedNote& seed = text.notes[note.index];
    auto retagged = retag_note(vault, note, seed, note_tags, sample);
    if (!retagged) return std::unexpected(retagged.error());
    wait_past(previous);
    // Attachments are stored before the note, so a saved note does not name one that has yet to be
    // written.
    auto images = store_seed_images(root, seed, (*pictures)[note.index]);
    if (!images) return std::unexpected(images.error());
    // Starts from the stored record, so members not set below keep their values.
    Json record = note.record;
    record["title"] = seed_trimmed(seed.title);
    record["tags"] = retagged->list;
    record["doc"] = std::move(images->doc);
    record["resources"] = std::move(images->resources);
    if (seed.source_url) {
      // Indexing a missing `source` creates a null, which this test then turns into an object.
      if (!record["source"].is_object()) record["source"] = Json::object();
      record["source"]["url"] = *seed.source_url;
    }
    if (auto hook = run_seed_save_hook(note.id); !hook) return std::unexpected(hook.error());
    // Written only over the version read above: an edit that came in since (the page, a sync
    // pull) is the user's and stays; the note then counts as touched.
    auto saved = save_note_over(vault, std::move(record), note.updated);
    if (!saved) return std::unexpected(saved.error());
    // The mark keeps the old time, so the note counts as touched from now on. Tags created for it
    // are already among the sample tags, and tidying can remove those that nothing uses.
    if (!*saved) continue;
    previous = seed_time(json_member(**saved, "updated"));
    // Must follow the save, which determines the time. If marking fails, the saved note no longer
    // matches the mark and later runs leave it alone.
    if (auto marked = mark_note_rewritten(root, note.id, previous, retagged->positions); !marked) {
      return std::unexpected(marked.error());
    }
    changed = true;
  }

  // Has to come after the notes: only when they carry the new ids do the old tags become unused.
  auto tidied = tidy_sample_tags(vault, sample);
  if (!tidied) return std::unexpected(tidied.error());
  if (*tidied) changed = true;

  auto renamed = rename_start_notebook(vault, mark, seed_trimmed(text.notebook));
  if (!renamed) return std::unexpected(renamed.error());
  if (*renamed) changed = true;

  // Comes last because a mark naming the new language makes the check near the top return early,
  // and unfinished work would not be taken up again.
  if (auto marked = mark_language(root, text.lang); !marked) return std::unexpected(marked.error());
  return changed;
}

}  // namespace orvik
