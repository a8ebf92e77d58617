/*
 * Reads, checks, merges and writes the sealed tag list of an encrypted notebook. Reading goes from
 * envelope to opened JSON to a validated list whose merge loops are broken, so later lookups can
 * follow merge targets. Folding conflict copies sets damaged ones aside, merges the rest into the
 * main list in name order, repairs loops once more, writes the result and only then deletes the
 * copies. Temporary decrypted values are wiped at several points along the way, so new early
 * returns need the same care.
 */
#include "secure/tags.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>

#include "crypto/sealed.hpp"
#include "secure/folders.hpp"
#include "secure/refresh.hpp"
#include "util/base64.hpp"
#include "util/diag.hpp"
#include "util/fs.hpp"
#include "util/utf8.hpp"
#include "vault/atomic_write.hpp"
#include "vault/journal.hpp"

namespace orvik {
namespace {

constexpr std::string_view kUnknownFormat = "tags.json: unknown format";
// Bounds the search for a free name, so a folder where every candidate fails its check ends in an
// error instead of an endless loop.
constexpr int kDamagedNameTries = 1000;

// An absent, null or non-boolean "deleted" counts as live.
bool is_deleted(const Json& tag) {
  const Json* deleted = json_member(tag, "deleted");
  return deleted && deleted->is_boolean() && deleted->get<bool>();
}

// The record of the id (the first one, should the list hold two), or nullptr.
const Json* find_tag(const SecureTagList& list, std::string_view id) {
  for (const auto& tag : list) {
    const std::string* tag_id = json_string_member(tag, "id");
    if (tag_id && *tag_id == id) return &tag;
  }
  return nullptr;
}

Json* find_tag(SecureTagList& list, std::string_view id) {
  // The cast is sound because the list passed in is itself not const; both overloads thus share
  // one search.
  return const_cast<Json*>(find_tag(static_cast<const SecureTagList&>(list), id));
}

// Checks the shape of a single record only. Whether "mergedInto" names a record that exists is not
// tested here, so lookups must cope with a dangling target.
bool valid_tag(const Json& tag) {
  if (!tag.is_object()) return false;
  const std::string* id = json_string_member(tag, "id");
  if (!id || !is_record_id(*id) || !json_string_member(tag, "name")) return false;
  if (const Json* deleted = json_member(tag, "deleted"); deleted && !deleted->is_null() && !deleted->is_boolean())
    return false;
  if (const Json* color = json_member(tag, "color"); color && !color->is_null() && !color->is_string()) return false;
  if (const Json* merged = json_member(tag, "mergedInto"); merged && !merged->is_null()) {
    if (!merged->is_string() || !is_record_id(merged->get_ref<const std::string&>())) return false;
  }
  return true;
}

// One pass: finds the first loop and breaks it. Answers whether it found one.
bool break_first_cycle(SecureTagList& list) {
  for (const auto& start : list) {
    const std::string* start_id = json_string_member(start, "id");
    if (!start_id) continue;
    // The ids visited from this start, in order. The walk ends without a loop at a live record, a
    // missing record or a deleted one without a target.
    std::vector<std::string> chain{*start_id};
    for (;;) {
      const Json* current = find_tag(list, chain.back());
      if (!current || !is_deleted(*current)) break;
      const std::string* next = json_string_member(*current, "mergedInto");
      if (!next) break;
      auto seen = std::find(chain.begin(), chain.end(), *next);
      if (seen == chain.end()) {
        chain.push_back(*next);
        continue;
      }
      // Only the part from the repeated id onward is the loop. For a -> b -> c -> b the chain is
      // a, b, c and the loop is b, c; b becomes live, c points to b, and a keeps pointing to b.
      std::vector<std::string> cycle(seen, chain.end());
      // Taking the smallest id makes the choice independent of where the walk entered the loop, so
      // devices holding the same loop pick the same survivor.
      const std::string survivor = *std::min_element(cycle.begin(), cycle.end());
      for (const auto& id : cycle) {
        Json* tag = find_tag(list, id);
        if (!tag) continue;
        if (id == survivor) {
          tag->erase("deleted");
          tag->erase("mergedInto");
        } else {
          (*tag)["mergedInto"] = survivor;
        }
      }
      return true;
    }
  }
  return false;
}

std::string damaged_copy_name(int64_t n) { return "tags.json.damaged-" + std::to_string(n); }

// Moves a damaged copy to the first free "tags.json.damaged-<n>" beside it and answers that name.
std::expected<std::string, std::string> set_damaged_copy_aside(const Path& copy, const Clock& clock) {
  const Path folder = copy.parent_path();
  if (folder.empty()) return std::unexpected(std::string("the copy has no folder"));
  const int64_t first = clock.now_ms();
  for (int i = 0; i < kDamagedNameTries; ++i) {
    const std::string name = damaged_copy_name(first + i);
    const Path target = folder / name;
    struct stat st{};
    // rename would silently replace an existing target, so a name is used only when lstat says
    // nothing is there. lstat also sees a dangling symbolic link as taken, and any other stat
    // error skips the name. Starting at 5000, a taken tags.json.damaged-5000 leads to
    // tags.json.damaged-5001.
    if (::lstat(target.c_str(), &st) == 0 || errno != ENOENT) continue;
    if (::rename(copy.c_str(), target.c_str()) != 0) {
      return std::unexpected("the damaged copy could not be set aside: " + io_error_kind(errno));
    }
    journal_changed_path(target);
    return name;
  }
  return std::unexpected(std::string("the damaged copy could not be set aside: no free name"));
}

// When both lists hold an id, the main record stays, including its name and color, unless the copy
// alone has it deleted; then the copy's whole record replaces it, bringing its "mergedInto" along.
void merge_copy_into(SecureTagList& main, const SecureTagList& copy) {
  for (const auto& tag : copy) {
    const std::string* id = json_string_member(tag, "id");
    if (!id) continue;
    Json* existing = find_tag(main, *id);
    if (!existing) {
      main.push_back(tag);
    } else if (is_deleted(tag) && !is_deleted(*existing)) {
      // A deletion on any device wins.
      *existing = tag;
    }
  }
}

}  // namespace

std::expected<SecureTagList, std::string> read_secure_tags(const Path& vault, std::string_view notebook_id,
                                                          const SecureBytes& key) {
  auto dir = secure_notebook_dir(vault, notebook_id);
  if (!dir) return std::unexpected(dir.error());
  return read_tags_file_at(*dir / "tags.json", notebook_id, key);
}

std::expected<SecureTagList, std::string> read_tags_file_at(const Path& path, std::string_view notebook_id,
                                                           const SecureBytes& key) {
  const std::string nb(notebook_id);
  auto envelope = read_json_file(path);
  if (!envelope) return std::unexpected(nb + ": tags file does not read");
  const Json* v = json_member(*envelope, "v");
  if (!v || !v->is_number_integer() || *v != 1) return std::unexpected(nb + ": tags file has an unknown format");
  const std::string* data = json_string_member(*envelope, "data");
  if (!data) return std::unexpected(nb + ": tags file has no data");
  auto value = open_sealed_json(key, *data, tags_file_context(notebook_id));
  if (!value) return std::unexpected(value.error());
  auto list = parse_tag_list(*value);
  // The list holds its own copies of the tags, so the opened value is wiped whether or not parsing
  // succeeded.
  wipe_json_strings(*value);
  return list;
}

std::expected<SecureTagList, std::string> parse_tag_list(const Json& value) {
  const Json* tags = json_member(value, "tags");
  if (!tags || !tags->is_array()) return std::unexpected(std::string(kUnknownFormat));
  SecureTagList list;
  for (const auto& tag : *tags) {
    if (!valid_tag(tag)) {
      // One bad tag rejects the whole list, and the tags already copied are wiped before the
      // partial list is dropped.
      for (auto& kept : list) wipe_json_strings(kept);
      return std::unexpected(std::string(kUnknownFormat));
    }
    list.push_back(tag);
  }
  repair_merge_cycles(list);
  return list;
}

void repair_merge_cycles(SecureTagList& list) {
  // Each pass that finds a loop makes one of its deleted records live, and a live record ends
  // every walk that reaches it. There can be no more such passes than records, so the bound leaves
  // room for a last pass that finds nothing.
  for (size_t pass = 0; pass <= list.size(); ++pass) {
    if (!break_first_cycle(list)) return;
  }
}

std::expected<void, std::string> write_secure_tags(const Path& vault, std::string_view notebook_id,
                                                   const SecureBytes& key, const SecureTagList& list) {
  auto dir = secure_notebook_dir(vault, notebook_id);
  if (!dir) return std::unexpected(dir.error());
  Json value{{"tags", Json(list)}};
  Json envelope{{"data", seal_json_value(key, value, tags_file_context(notebook_id))}, {"v", 1}};
  // The value is a plaintext copy of the tags, needed only for sealing, so it is wiped before the
  // file write, whatever that write returns.
  wipe_json_strings(value);
  return write_file_atomic(*dir / "tags.json", compact_json(envelope));
}

bool tags_copy_is_damaged(std::string_view bytes) {
  auto value = parse_json_text(bytes);
  if (!value || !value->is_object()) return true;
  const Json* v = json_member(*value, "v");
  // Another envelope version returns before "data" is looked at, since the checks below hold only
  // for version 1.
  if (!v || !v->is_number_integer() || *v != 1) return false;
  const std::string* data = json_string_member(*value, "data");
  if (!data) return true;
  auto sealed = base64_decode(*data);
  // At least five bytes are required here so that reading index 4, the version byte, stays in
  // bounds.
  if (!sealed || sealed->size() <= 4) return true;
  if (!sealed->starts_with(crypto::kSealedMagic)) return true;
  const bool current_version = static_cast<unsigned char>((*sealed)[4]) == crypto::kSealedVersion;
  // The minimum length applies to the current sealed version only; a short file of another version
  // is not judged.
  return current_version && sealed->size() < crypto::kSealedOverhead;
}

std::expected<void, std::string> remove_copy_file(const Path& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return std::unexpected("the copy could not be removed: " + io_error_kind(errno));
}

// A deleted tag without a merge target still counts as known here, because its record exists,
// while resolve_live_tag answers nothing for it. A non-text entry makes the answer false.
bool tags_all_known(const SecureTagList& list, const Json& note_tags) {
  if (!note_tags.is_array() || note_tags.empty()) return true;
  if (list.empty()) return false;
  for (const auto& tag : note_tags) {
    if (!tag.is_string()) return false;
    std::string current = tag.get<std::string>();
    for (size_t steps = 0;; ++steps) {
      const Json* record = find_tag(list, current);
      if (!record) return false;
      const std::string* next = json_string_member(*record, "mergedInto");
      // A chain longer than the list counts as resolved.
      if (!is_deleted(*record) || !next || steps >= list.size()) break;
      current = *next;
    }
  }
  return true;
}

std::optional<std::string> resolve_live_tag(const SecureTagList& list, std::string_view id) {
  std::string current(id);
  for (size_t steps = 0;; ++steps) {
    const Json* record = find_tag(list, current);
    if (!record) return std::nullopt;
    if (!is_deleted(*record)) return current;
    const std::string* next = json_string_member(*record, "mergedInto");
    // The step limit ends the walk even if a list with an unrepaired loop is passed in. With a
    // deleted and merged into live b, step 0 reads a and step 1 returns b.
    if (!next || steps >= list.size()) return std::nullopt;
    current = *next;
  }
}

bool is_tags_conflict_copy(std::string_view name) {
  // The ".json" ending keeps files already set aside, such as tags.json.damaged-5000, from being
  // picked up again.
  return name != "tags.json" && name.starts_with("tags.") && name.ends_with(".json") && is_conflict_copy_name(name);
}

std::expected<std::optional<SecureTagList>, std::string> fold_tags_conflict_copies(
    const Path& vault, std::string_view notebook_id, const SecureBytes& key, const Clock& clock) {
  auto dir = secure_notebook_dir(vault, notebook_id);
  if (!dir) return std::unexpected(dir.error());

  std::vector<Path> copies;
  std::error_code ec;
  std::filesystem::directory_iterator it(*dir, ec);
  if (ec) return std::unexpected("the notebook folder does not read: " + io_error_kind(ec.value()));
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const Path path = it->path();
    const std::string name = utf8_lossy(path.filename().native());
    if (!is_tags_conflict_copy(name)) continue;
    auto bytes = read_file_raw(path);
    // A copy whose bytes cannot be read is not treated as damaged. It joins the list, and if it
    // still does not read below, the fold fails and it stays in place.
    if (bytes && tags_copy_is_damaged(*bytes)) {
      auto aside = set_damaged_copy_aside(path, clock);
      if (!aside) return std::unexpected(aside.error());
      diagf("[secure]", "{}: tags conflict copy {} is damaged, set aside as {}", notebook_id, name, *aside);
      continue;
    }
    copies.push_back(path);
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops as if finished;
  // only this check tells a broken listing from a complete one.
  if (ec) return std::unexpected("the notebook folder does not read: " + io_error_kind(ec.value()));
  if (copies.empty()) return std::optional<SecureTagList>();
  // Directory order is unspecified, and when two copies bring the same unknown tag the first one
  // merged supplies the record. Sorting makes the result repeatable.
  std::sort(copies.begin(), copies.end(), [](const Path& a, const Path& b) { return a.native() < b.native(); });

  auto merged = read_secure_tags(vault, notebook_id, key);
  if (!merged) return std::unexpected(merged.error());
  for (const auto& copy : copies) {
    auto list = read_tags_file_at(copy, notebook_id, key);
    if (!list) return std::unexpected(list.error());
    merge_copy_into(*merged, *list);
    for (auto& tag : *list) wipe_json_strings(tag);
  }
  // Lists without loops can form one together: if the main list merged a into b and a copy merged
  // b into a, both end up deleted and pointing at each other. The repair makes a live again.
  repair_merge_cycles(*merged);
  if (auto written = write_secure_tags(vault, notebook_id, key, *merged); !written) {
    return std::unexpected(written.error());
  }
  // Copies go only after the merged list is written, so a failure before this point loses no tag.
  // One that cannot be removed is just logged, and folding it again adds no second record, since
  // its ids are already in the list.
  for (const auto& copy : copies) {
    if (auto removed = remove_copy_file(copy); !removed) {
      diagf("[secure]", "{}: tags conflict copy stays: {}", notebook_id, removed.error());
    }
  }
  return std::optional<SecureTagList>(std::move(*merged));
}

}  // namespace orvik
