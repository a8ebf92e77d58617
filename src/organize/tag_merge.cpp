/*
 * Folds several tags into one by editing the note and tag record files first and the index last.
 * merge_tags drives the order: it reads the target record, catches the index up, asks it which
 * notes carry a merged tag, and passes into_target's edit to rewrite_note_tags for each of them.
 * Then absorb_tag_names extends the target in memory, the target is saved,
 * reparent_merged_children moves the children, and the merged records are removed. The ids of
 * notes really written go to mirror_and_reindex and give the returned count. tag_redirect_map
 * stands apart and just reads a table.
 */
#include "organize/tag_merge.hpp"

#include <algorithm>
#include <mutex>

#include "organize/index_steps.hpp"
#include "organize/tags.hpp"
#include "query/words.hpp"
#include "util/clock.hpp"
#include "vault/atomic_write.hpp"
#include "vault/meta_records.hpp"
#include "vault/records.hpp"

namespace orvik {
namespace {

// The note's tags with every merged id replaced by the target, each value kept once; nothing when
// no merged id was there (repeats alone do not make a note worth writing).
TagListEdit into_target(const std::vector<std::string>& merged, const std::string& into) {
  // Both arguments are captured by reference, so they must outlive the returned edit; merge_tags
  // keeps them as locals for its whole run.
  return [&merged, &into](const Json& tags) -> std::optional<Json> {
    if (tags.empty()) return std::nullopt;
    Json out = Json::array();
    bool changed = false;
    for (const Json& tag : tags) {
      Json value = tag;
      if (tag.is_string() &&
          std::find(merged.begin(), merged.end(), tag.get_ref<const std::string&>()) != merged.end()) {
        value = into;
        changed = true;
      }
      // With b and c merged into a, [b, x, c] becomes [a, x]: b turns into a, x is kept, and c
      // turns into an a that `out` already holds. The first occurrence fixes the position.
      if (std::find(out.begin(), out.end(), value) == out.end()) out.push_back(std::move(value));
    }
    if (!changed) return std::nullopt;
    return out;
  };
}

}  // namespace

std::expected<void, std::string> absorb_tag_names(const Path& vault, const std::vector<std::string>& merged,
                                                  Json& target) {
  const std::string* target_name = json_string_member(target, "name");
  const std::string name_key = lowercase_full(target_name ? *target_name : std::string());

  // `keys` holds the lower-case form of each entry of `synonyms`, index for index, and serves for
  // comparison alone; the spelling that is saved comes from `synonyms`.
  std::vector<std::string> synonyms;
  std::vector<std::string> keys;
  if (auto it = target.find("synonyms"); it != target.end() && it->is_array())
    for (const Json& s : *it)
      if (s.is_string()) {
        synonyms.push_back(s.get<std::string>());
        keys.push_back(lowercase_full(synonyms.back()));
      }

  auto consider = [&](const std::string& candidate) {
    std::string key = lowercase_full(candidate);
    // Accepted names join `keys` at once, so merged tags named Work and work add one synonym,
    // spelled as first met.
    if (key.empty() || key == name_key || std::find(keys.begin(), keys.end(), key) != keys.end()) return;
    synonyms.push_back(candidate);
    keys.push_back(std::move(key));
  };
  for (const auto& id : merged) {
    auto path = meta_record_path(vault, RecordKind::Tags, id);
    if (!path) return std::unexpected(path.error());
    auto record = read_json_file(*path);
    if (!record || !record->is_object()) continue;
    if (const std::string* name = json_string_member(*record, "name")) consider(*name);
    if (auto it = record->find("synonyms"); it != record->end() && it->is_array())
      for (const Json& s : *it)
        if (s.is_string()) consider(s.get_ref<const std::string&>());
  }
  target["synonyms"] = synonyms;
  target["updated"] = now_ms();
  return {};
}

std::expected<void, std::string> reparent_merged_children(const Path& vault, const std::vector<std::string>& merged,
                                                          std::string_view into) {
  TagLinks links = tag_links(read_meta_records(vault, RecordKind::Tags));
  for (auto& [child, parent] : links) {
    if (!parent || std::find(merged.begin(), merged.end(), *parent) == merged.end()) continue;
    std::optional<std::string> new_parent;
    // The target must not end up below itself. If the target a sits under x, and x under the
    // merged tag b, then walking up from a meets x, so x goes to the top and a stays under it. Had
    // a been directly under b, the first test would send a itself to the top.
    if (child != into && !redirect_chain_reaches(links, into, child)) new_parent = std::string(into);
    // Later children's cycle checks must see this move.
    parent = new_parent;

    auto path = meta_record_path(vault, RecordKind::Tags, child);
    if (!path) return std::unexpected(path.error());
    auto record = read_json_file(*path);
    if (!record) return std::unexpected(record.error());
    if (!record->is_object()) continue;  // no longer a tag record
    (*record)["parent"] = new_parent ? Json(*new_parent) : Json(nullptr);
    if (auto written = create_meta_record(vault, RecordKind::Tags, std::move(*record)); !written)
      return std::unexpected(written.error());
  }
  return {};
}

std::expected<int64_t, std::string> merge_tags(VaultSession& session, const std::vector<std::string>& from,
                                               std::string_view into_view) {
  const std::string into(into_view);
  const Path& vault = session.vault_root;
  auto target_path = meta_record_path(vault, RecordKind::Tags, into);
  if (!target_path) return std::unexpected(target_path.error());
  auto target = read_json_file(*target_path);
  if (!target) return std::unexpected("tag " + into + " not found: " + target.error());
  // Checked before any note is touched: a target that is no tag record would leave the notes
  // pointing at a tag that cannot take synonyms or children.
  if (!target->is_object()) return std::unexpected("tag " + into + " is not an object");

  std::vector<std::string> merged;
  // The target's own id must go from the list, or the removal loop at the end would delete the
  // record that was just extended.
  for (const auto& id : from)
    if (id != into && is_record_id(id)) merged.push_back(id);
  if (merged.empty()) return 0;

  if (auto r = catch_up_index(session); !r) return std::unexpected(r.error());
  auto notes = session.with_writer(
      [&merged](SqliteConnection& writer) { return notes_with_tags(writer, "tag_merge", merged); });
  if (!notes) return std::unexpected(notes.error());
  std::vector<std::string> written;
  const TagListEdit edit = into_target(merged, into);
  for (const auto& id : *notes) {
    auto r = rewrite_note_tags(vault, id, edit);
    if (!r) return std::unexpected(r.error());
    if (*r) written.push_back(id);
  }

  // The merged records are still needed here, as their names are read from disk. They are removed
  // only after the target is saved and the children moved, so a failure before that leaves them
  // for a repeated run.
  if (auto r = absorb_tag_names(vault, merged, *target); !r) return std::unexpected(r.error());
  if (auto r = write_json_file(*target_path, *target); !r) return std::unexpected(r.error());
  if (auto r = reparent_merged_children(vault, merged, into); !r) return std::unexpected(r.error());
  for (const auto& id : merged)
    if (auto r = remove_meta_record(vault, RecordKind::Tags, id); !r) return std::unexpected(r.error());
  if (auto r = mirror_and_reindex(session, written); !r) return std::unexpected(r.error());
  return static_cast<int64_t>(written.size());
}

std::expected<std::map<std::string, std::string>, std::string> tag_redirect_map(VaultSession& session) {
  return session.with_reader([](SqliteConnection& reader) -> std::expected<std::map<std::string, std::string>, std::string> {
    auto stmt = reader.prepare("SELECT from_id, into_id FROM tag_redirects");
    if (!stmt) return std::unexpected(sql_error_text("tag_redirects", stmt.error()));
    std::map<std::string, std::string> redirects;
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::unexpected(sql_error_text("tag_redirects", row.error()));
      if (!*row) break;
      auto from = stmt->column_text(0);
      auto into = stmt->column_text(1);
      // A row with NULL in either column is skipped, and if an id occurs twice the later row wins.
      if (from && into) redirects.insert_or_assign(std::move(*from), std::move(*into));
    }
    return redirects;
  });
}

}  // namespace orvik
