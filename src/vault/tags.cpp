/*
 * Finds, creates and settles tags by normalised name, taking candidate ids from the index but
 * deciding by what the record files say. create_tag looks a root tag up through tag_id_by_name,
 * which runs tag_lookups and passes the winner to resolve_deferred_tag; when nothing is found it
 * saves through save_tag_record. A miss that hints at a stale index leads to
 * announce_records_changed and one more lookup. Each write here is followed by that same notice.
 */
#include "vault/tags.hpp"

#include <algorithm>
#include <cerrno>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "util/clock.hpp"
#include "util/fs.hpp"
#include "vault/atomic_write.hpp"
#include "vault/meta_records.hpp"

namespace orvik {
namespace {

// create_tag recognises this error by its text, so save_tag_record has to return exactly this
// constant.
constexpr std::string_view kTagNameTaken = "a tag with this name already exists";
constexpr int kMaxFurtherLinks = 16;

bool tags_is_true(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

bool has_parent(const Json& tag) {
  auto it = tag.find("parent");
  return it != tag.end() && !it->is_null();
}

// Runs a one-column text query on the read connection, appending each value not yet listed.
std::expected<void, std::string> tags_collect_ids(VaultSession& session, const char* sql, std::string_view label,
                                             const std::function<bool(SqliteStatement&)>& keep,
                                             std::vector<std::string>& ids) {
  return session.with_reader([&](SqliteConnection& reader) -> std::expected<void, std::string> {
    auto stmt = reader.prepare(sql);
    if (!stmt) return std::unexpected(sql_error_text(label, stmt.error()));
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::unexpected(sql_error_text(label, row.error()));
      if (!*row) return {};
      auto id = stmt->column_text(0);
      if (!id || !keep(*stmt)) continue;
      // The list carries over between calls, so an id found by name and again as a redirect is
      // listed, and its file read, once.
      if (std::find(ids.begin(), ids.end(), *id) == ids.end()) ids.push_back(std::move(*id));
    }
  });
}

// The final target of a merged tag: follows `mergedInto` links from `start` while they lead to
// other merged tags, answering the live tag reached, if any.
std::optional<std::string> merge_target(const std::vector<Json>& records, const std::string& start) {
  std::unordered_map<std::string, std::string> links;
  std::unordered_set<std::string> live;
  for (const Json& r : records) {
    const std::string* id = json_string_member(r, "id");
    if (!id) continue;
    // A record awaiting deletion is neither a link nor live, so a chain that runs into one has no
    // target.
    if (tags_is_true(r, "deletePending")) continue;
    const std::string* into = json_string_member(r, "mergedInto");
    // A merge into itself or into an empty id leads nowhere, so such a record counts as live.
    if (into && !into->empty() && *into != *id)
      links.insert_or_assign(*id, *into);
    else
      live.insert(*id);
  }
  auto first = links.find(start);
  if (first == links.end()) return std::nullopt;
  std::string reached = first->second;
  // With A merged into B and B into live C, `reached` starts at B, moves to C and stops there.
  // With A into B and B back into A, it stops at B, which is not live, so there is no target. A
  // loop that leaves out the start, such as A to B, B to C, C to B, is ended by the step limit,
  // again on a record that is not live.
  for (int step = 0; step < kMaxFurtherLinks; ++step) {
    auto next = links.find(reached);
    if (next == links.end() || next->second == start) break;
    reached = next->second;
  }
  if (!live.contains(reached)) return std::nullopt;
  return reached;
}

}  // namespace

std::expected<TagLookup, std::string> tag_lookups(VaultSession& session, std::string_view normalized_name) {
  TagLookup answer;
  std::vector<std::string> ids;
  auto named = [&](SqliteStatement& s) {
    return normalize_record_name(s.column_text(1).value_or(std::string())) == normalized_name;
  };
  if (auto r = tags_collect_ids(session, "SELECT id, name FROM tags", "tags by name", named, ids); !r)
    return std::unexpected(r.error());
  // Counted before the redirects and the computed id join the list, because tag_id_by_name reads
  // zero as "the index does not know this name".
  answer.index_rows = ids.size();
  if (auto r = tags_collect_ids(session, "SELECT from_id FROM tag_redirects", "hidden tags",
                           [](SqliteStatement&) { return true; }, ids);
      !r)
    return std::unexpected(r.error());
  // A tag stored at the id computed from its name is found this way even when the index has no row
  // for it yet.
  std::string named_id = named_record_id(RecordKind::Tags, normalized_name);
  if (std::find(ids.begin(), ids.end(), named_id) == ids.end()) ids.push_back(named_id);

  std::vector<Json> kept;
  for (const auto& id : ids) {
    // Ids in the index come from the records' contents: one that names no valid file is missing.
    auto path = meta_record_path(session.vault_root, RecordKind::Tags, id);
    if (!path) continue;
    auto bytes = read_file_raw(*path);
    if (!bytes) {
      // Only a missing file is passed over. Any other read error ends the lookup, so an unreadable
      // tag is not taken for an absent one and created again.
      if (bytes.error() == ENOENT) continue;
      return std::unexpected("reading " + path->string() + ": " + io_error_text(bytes.error()));
    }
    auto value = parse_json_text(*bytes);
    if (!value) return std::unexpected("reading " + path->string() + ": " + value.error());
    const std::string* rid = json_string_member(*value, "id");
    const std::string* name = json_string_member(*value, "name");
    // The name is checked again because the index row may be out of date and redirect ids were
    // listed without regard to name. Requiring the text id to equal the one asked for also lets
    // the sort below read `id` as a string without a check.
    if (!rid || *rid != id || !name || normalize_record_name(*name) != normalized_name) continue;
    if (auto d = value->find("deletedAt"); d != value->end() && !d->is_null()) continue;
    if (tags_is_true(*value, "deleted")) continue;
    kept.push_back(std::move(*value));
  }
  std::stable_sort(kept.begin(), kept.end(), [](const Json& a, const Json& b) {
    bool pa = has_parent(a), pb = has_parent(b);
    // Having no parent outweighs the id: root tag "b" comes before child tag "a".
    if (pa != pb) return !pa;
    return a["id"].get_ref<const std::string&>() < b["id"].get_ref<const std::string&>();
  });
  if (!kept.empty()) answer.record = std::move(kept.front());
  return answer;
}

std::expected<std::optional<Json>, std::string> tag_id_by_name(VaultSession& session, std::string_view name) {
  std::string norm = normalize_record_name(name);
  if (norm.empty()) return std::optional<Json>();
  auto found = tag_lookups(session, norm);
  if (!found) return std::unexpected(found.error());
  if (!found->record) {
    // No row for the name means no sign of a stale copy, so the search ends without the cost of a
    // mirror. Otherwise there is one mirror and one repeat, never a loop.
    if (found->index_rows == 0) return std::optional<Json>();
    // The index knows the name but no file matched: its copy is behind the record files.
    if (auto r = announce_records_changed(session); !r) return std::unexpected(r.error());
    found = tag_lookups(session, norm);
    if (!found) return std::unexpected(found.error());
    if (!found->record) return std::optional<Json>();
  }
  // The answer may bear another name than the one asked for, when the match was merged into a
  // different tag.
  auto resolved = resolve_deferred_tag(session, std::move(*found->record));
  if (!resolved) return std::unexpected(resolved.error());
  return std::optional<Json>(std::move(*resolved));
}

std::optional<std::string> tag_id_by_synonym(const std::vector<Json>& records, std::string_view normalized_name) {
  for (const Json& r : records) {
    if (!r.is_object()) continue;
    auto syn = r.find("synonyms");
    if (syn == r.end() || !syn->is_array()) continue;
    bool match = std::any_of(syn->begin(), syn->end(), [&](const Json& s) {
      return s.is_string() && normalize_record_name(s.get_ref<const std::string&>()) == normalized_name;
    });
    if (!match) continue;
    // A matching record without a text id is passed over and the search goes on.
    if (const std::string* id = json_string_member(r, "id")) return *id;
  }
  return std::nullopt;
}

std::expected<Json, std::string> resolve_deferred_tag(VaultSession& session, Json tag) {
  if (!tag.is_object()) return tag;
  const bool pending = tags_is_true(tag, "deletePending");
  const bool merged = tag.contains("mergedInto");
  if (!pending && !merged) return tag;
  const std::string* id_ptr = json_string_member(tag, "id");
  if (!id_ptr) return std::unexpected(std::string("tag without id"));
  const std::string id = *id_ptr;

  // A pending delete outranks a merge: a record carrying both is not followed to its target but
  // cancelled below. The same happens when the target's file cannot be read.
  if (merged && !pending) {
    auto target = merge_target(read_meta_records(session.vault_root, RecordKind::Tags), id);
    // The target id comes from a file's contents; one that breaks the id rule counts as missing.
    if (target)
      if (auto path = meta_record_path(session.vault_root, RecordKind::Tags, *target))
        if (auto record = read_json_file(*path)) return std::move(*record);
  }

  tag.erase("deletePending");
  tag.erase("mergedInto");
  tag["updated"] = now_ms();
  auto cancel_failed = [&](const std::string& error) {
    return std::unexpected("tag " + id + ": the deferred delete or merge cannot be cancelled: " + error);
  };
  auto path = meta_record_path(session.vault_root, RecordKind::Tags, id);
  if (!path) return cancel_failed(path.error());
  if (auto written = write_json_file(*path, tag); !written) return cancel_failed(written.error());
  // The record is already on disk here, so an error from the notice does not mean the cancellation
  // was undone.
  if (auto mirrored = announce_records_changed(session); !mirrored) return std::unexpected(mirrored.error());
  return tag;
}

std::expected<Json, std::string> save_tag_record(VaultSession& session, Json record) {
  if (auto found = find_named_record(session, RecordKind::Tags, record))
    return resolve_deferred_tag(session, std::move(*found));
  auto taken = name_taken(session, RecordKind::Tags, record);
  if (!taken) return std::unexpected(taken.error());
  if (*taken) return std::unexpected(std::string(kTagNameTaken));
  // This has to come before the defaults: indexing an array or a string by key throws, and a null
  // would quietly turn into an object.
  if (!record.is_object()) return std::unexpected(std::string("tag must be an object"));
  if (!record.contains("parent")) record["parent"] = nullptr;
  if (!record.contains("synonyms")) record["synonyms"] = Json::array();
  if (!record.contains("name")) record["name"] = "";
  auto written = create_meta_record(session.vault_root, RecordKind::Tags, std::move(record));
  if (!written) return std::unexpected(written.error());
  if (auto mirrored = announce_records_changed(session); !mirrored) return std::unexpected(mirrored.error());
  return written;
}

std::expected<Json, std::string> create_tag(VaultSession& session, Json record) {
  const std::string* id = json_string_member(record, "id");
  if ((id && !id->empty()) || (record.is_object() && has_parent(record)))
    return save_tag_record(session, std::move(record));

  const std::string* name_ptr = json_string_member(record, "name");
  // Copied, because `record` is moved away before the second lookup needs the name.
  const std::string name = name_ptr ? *name_ptr : std::string();
  auto existing = tag_id_by_name(session, name);
  if (!existing) return std::unexpected(existing.error());
  // The stored tag is answered as it is; other fields of the record passed in are dropped.
  if (*existing) return std::move(**existing);

  auto saved = save_tag_record(session, std::move(record));
  // Only the name conflict is worth a second lookup; other errors go straight to the caller. If
  // that lookup finds nothing either, the conflict itself is answered.
  if (saved || saved.error() != kTagNameTaken) return saved;
  // Another writer created the name meanwhile, or the index copy was behind the files.
  if (auto r = announce_records_changed(session); !r) return std::unexpected(r.error());
  existing = tag_id_by_name(session, name);
  if (!existing) return std::unexpected(existing.error());
  if (*existing) return std::move(**existing);
  return saved;
}

}  // namespace orvik
