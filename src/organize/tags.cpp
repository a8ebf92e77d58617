/*
 * Lists tags from the index and deletes them from the files, and supplies the note and parent-link
 * helpers that merging uses too. A deletion reads the tag records first, to learn their parents,
 * then catches the index up and looks up the notes carrying the tags. It rewrites those notes
 * through a TagListEdit, moves the children, removes the records, and passes the ids of the
 * written notes to mirror_and_reindex. Parent links are read from the record files rather than the
 * index, and walks along them are capped because stored links can form a cycle.
 */
#include "organize/tags.hpp"

#include <algorithm>
#include <set>
#include <unordered_map>

#include "organize/index_steps.hpp"
#include "util/json.hpp"
#include "vault/meta_records.hpp"
#include "vault/records.hpp"
#include "vault/writers.hpp"

namespace orvik {
namespace {

// Bounds both upward walks, which settle a cut-off in ways that lead to the same place:
// surviving_parent answers none, and redirect_chain_reaches answers true, on which its callers
// drop the parent.
constexpr int kChainStepCap = 1000;

// A tag's live notes: its rows in `note_tag_rids` (one per note of the list table carrying it), less
// those of notes in the trash. Looking each tagged note up to test it for the trash costs a second
// on a large vault; a tag's rows are one range of the table, and the trash is the few rows of one
// pass over the narrow list table.
constexpr std::string_view kTagsListSql =
    "SELECT t.id, t.name, t.parent, t.synonyms,\n"
    "               (SELECT count(*) FROM note_tag_rids r WHERE r.tag_id = t.id) - coalesce(trashed.n, 0)\n"
    "             FROM tags t LEFT JOIN (SELECT r.tag_id, count(*) AS n FROM note_list l\n"
    "                                      CROSS JOIN note_tag_rids r ON r.rid = l.rid\n"
    "                                     WHERE l.deleted_at IS NOT NULL GROUP BY r.tag_id) trashed\n"
    "               ON trashed.tag_id = t.id\n"
    "             ORDER BY t.name COLLATE UNICASE";

std::optional<std::string> parent_of(const Json& record) {
  if (const std::string* parent = json_string_member(record, "parent")) return *parent;
  return std::nullopt;
}

Json text_or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// The note's tags without any text element equal to one of `ids`; nothing when none was there.
TagListEdit without_tags(const std::set<std::string, std::less<>>& ids) {
  // The set is captured by reference and must outlive the edit; the deleting functions keep it as
  // a local named `gone`.
  return [&ids](const Json& tags) -> std::optional<Json> {
    Json kept = Json::array();
    bool dropped = false;
    for (const Json& tag : tags) {
      if (tag.is_string() && ids.contains(tag.get_ref<const std::string&>())) {
        dropped = true;
        continue;
      }
      kept.push_back(tag);
    }
    // Answering nothing, rather than an equal array, is what keeps rewrite_note_tags from writing
    // an unchanged note. This happens when the index lists a note whose file no longer has the
    // tag.
    if (!dropped) return std::nullopt;
    return kept;
  };
}

// Rewrites the notes in order; answers the ids of those written.
std::expected<std::vector<std::string>, std::string> rewrite_notes(const Path& vault,
                                                                   const std::vector<std::string>& note_ids,
                                                                   const TagListEdit& edit) {
  // Holds just the notes that changed, so it can be shorter than `note_ids`; its size becomes the
  // reported count.
  std::vector<std::string> written;
  for (const auto& id : note_ids) {
    auto r = rewrite_note_tags(vault, id, edit);
    if (!r) return std::unexpected(r.error());
    if (*r) written.push_back(id);
  }
  return written;
}

// The record of `id` again, its parent set (null for none), written back keeping its id and
// creation time. A record that is no longer an object is not a tag any more and is left alone.
std::expected<void, std::string> set_tag_parent(const Path& vault, const std::string& id,
                                                const std::optional<std::string>& parent) {
  auto path = meta_record_path(vault, RecordKind::Tags, id);
  if (!path) return std::unexpected(path.error());
  auto record = read_json_file(*path);
  if (!record) return std::unexpected(record.error());
  if (!record->is_object()) return {};
  (*record)["parent"] = text_or_null(parent);
  if (auto written = create_meta_record(vault, RecordKind::Tags, std::move(*record)); !written)
    return std::unexpected(written.error());
  return {};
}

// The parent a child of `deleted` takes when every tag of `deleted_parents` goes: the nearest
// ancestor of `deleted` that is not itself deleted, by the parents recorded before any removal.
std::optional<std::string> surviving_parent(const std::unordered_map<std::string, std::optional<std::string>>& deleted_parents,
                                            const std::string& deleted) {
  // `deleted` must be a key of the map, as at() throws otherwise; delete_tags passes only ids it
  // has entered there. With b under c, c under r, and both b and c deleted, the walk from b finds
  // c in the map, steps to r, does not find r, and answers r.
  std::optional<std::string> parent = deleted_parents.at(deleted);
  for (int step = 0; parent && step < kChainStepCap; ++step) {
    auto it = deleted_parents.find(*parent);
    if (it == deleted_parents.end()) return parent;
    parent = it->second;
  }
  // Only deleted tags above, or a cycle among them: the child goes to the top.
  return std::nullopt;
}

}  // namespace

TagLinks tag_links(const std::vector<Json>& records) {
  TagLinks links;
  for (const Json& record : records) {
    const std::string* id = json_string_member(record, "id");
    if (!id) continue;
    // If two records share an id, the later one's parent stands.
    links.insert_or_assign(*id, parent_of(record));
  }
  return links;
}

// The start itself counts, so equal ids answer true without a step. A parent id that has no entry
// in `links` ends the walk with false, just as a top-level tag does.
bool redirect_chain_reaches(const TagLinks& links, std::string_view start, std::string_view target) {
  std::string current(start);
  for (int steps = 0;;) {
    if (current == target) return true;
    auto it = links.find(current);
    if (it == links.end() || !it->second) return false;
    current = *it->second;
    if (++steps >= kChainStepCap) return true;
  }
}

std::expected<std::vector<Json>, std::string> list_tags(VaultSession& session) {
  return session.with_reader([](SqliteConnection& reader) -> std::expected<std::vector<Json>, std::string> {
    auto stmt = reader.prepare(kTagsListSql);
    if (!stmt) return std::unexpected("tags: " + stmt.error().message);
    std::vector<Json> tags;
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::unexpected("tags: " + row.error().message);
      if (!*row) break;
      auto id = stmt->column_text(0);
      // One row without an id fails the whole listing instead of being left out.
      if (!id) return std::unexpected(std::string("tags: NULL id in tags"));
      // The column holds JSON text. A NULL or unparsable value leaves this empty array, so one bad
      // row does not fail the listing.
      Json synonyms = Json::array();
      if (auto text = stmt->column_text(3))
        if (auto parsed = parse_json_text(*text)) synonyms = std::move(*parsed);
      Json tag = Json::object();
      // Column 4 is the query's subtraction: a tag with 5 rows, 2 of them for notes in the trash,
      // counts 3. A tag with nothing in the trash has no joined row, and coalesce turns that NULL
      // into 0.
      tag["count"] = stmt->column_int64(4);
      tag["id"] = std::move(*id);
      tag["name"] = text_or_null(stmt->column_text(1));
      tag["parent"] = text_or_null(stmt->column_text(2));
      tag["synonyms"] = std::move(synonyms);
      tags.push_back(std::move(tag));
    }
    return tags;
  });
}

std::expected<void, std::string> reparent_tag_children(const Path& vault, std::string_view deleted_id,
                                                       const std::optional<std::string>& new_parent) {
  // The links are read afresh on each call, so when delete_tags calls this once per tag, a later
  // call sees the children that earlier calls moved.
  const TagLinks links = tag_links(read_meta_records(vault, RecordKind::Tags));
  for (const auto& [child, parent] : links) {
    // A tag without a parent compares unequal to any id, so top-level tags are passed over here.
    if (parent != deleted_id) continue;
    std::optional<std::string> candidate = new_parent;
    // If a is under b and b is under a, deleting b offers a the parent a, which the first test
    // rejects. The second stops a child from being put back under the tag that is going; the third
    // catches longer loops, where the candidate lies somewhere below the child.
    if (candidate && (*candidate == child || *candidate == deleted_id || redirect_chain_reaches(links, *candidate, child)))
      candidate.reset();
    if (auto r = set_tag_parent(vault, child, candidate); !r) return r;
  }
  return {};
}

std::expected<bool, std::string> rewrite_note_tags(const Path& vault, const std::string& note_id,
                                                   const TagListEdit& edit) {
  // Held from the read to the write, so that another writer taking this lock cannot save the note
  // in between and have its change overwritten by the older copy.
  std::lock_guard lock(note_write_lock());
  auto note = read_note_json(vault, note_id);
  if (!note) return std::unexpected(note.error());
  if (!note->is_object()) return false;
  auto tags = note->find("tags");
  if (tags == note->end() || !tags->is_array()) return false;
  // The edit runs with the note lock held, so it must not take that lock itself. It sees the tags
  // as they are in the file now, which may differ from what the index said.
  std::optional<Json> edited = edit(*tags);
  if (!edited) return false;
  *tags = std::move(*edited);
  if (auto written = write_note(vault, *note); !written) return std::unexpected(written.error());
  return true;
}

std::expected<std::vector<std::string>, std::string> notes_with_tags(SqliteConnection& conn, std::string_view label,
                                                                     const std::vector<std::string>& tag_ids) {
  // DISTINCT matters when a note carries two of the tags: it is listed once and so rewritten once,
  // with both tags handled by the same edit.
  std::string sql = "SELECT DISTINCT note_id FROM note_tags WHERE tag_id IN (";
  // Three ids give "?,?,?". The ids are bound as values below and do not become part of the SQL
  // text. The callers here pass at least one id.
  for (size_t i = 0; i < tag_ids.size(); ++i) sql += i == 0 ? "?" : ",?";
  sql += ")";
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(sql_error_text(label, stmt.error()));
  // SQL parameters are numbered from 1, the vector from 0.
  for (size_t i = 0; i < tag_ids.size(); ++i) stmt->bind_text(static_cast<int>(i + 1), tag_ids[i]);
  std::vector<std::string> notes;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(sql_error_text(label, row.error()));
    if (!*row) return notes;
    if (auto id = stmt->column_text(0)) notes.push_back(std::move(*id));
  }
}

std::expected<int64_t, std::string> delete_tag(VaultSession& session, std::string_view id_view) {
  const std::string id(id_view);
  auto path = meta_record_path(session.vault_root, RecordKind::Tags, id);
  if (!path) return std::unexpected(path.error());
  auto record = read_json_file(*path);
  if (!record) return std::unexpected("tag " + id + " not found: " + record.error());
  // Kept now because the record is gone by the end, and the children need this parent.
  std::optional<std::string> parent = parent_of(*record);

  if (auto r = catch_up_index(session); !r) return std::unexpected(r.error());
  auto notes =
      session.with_reader([&id](SqliteConnection& reader) { return notes_with_tags(reader, "tag_delete", {id}); });
  if (!notes) return std::unexpected(notes.error());
  const std::set<std::string, std::less<>> gone{id};
  auto written = rewrite_notes(session.vault_root, *notes, without_tags(gone));
  if (!written) return std::unexpected(written.error());

  // The children move while the record still exists. Were it removed first, a failure in this step
  // would leave them naming a missing parent, and a repeated delete would stop at the record
  // lookup.
  if (auto r = reparent_tag_children(session.vault_root, id, parent); !r) return std::unexpected(r.error());
  if (auto r = remove_meta_record(session.vault_root, RecordKind::Tags, id); !r) return std::unexpected(r.error());
  if (auto r = mirror_and_reindex(session, *written); !r) return std::unexpected(r.error());
  return static_cast<int64_t>(written->size());
}

std::expected<TagDeleteCounts, std::string> delete_tags(VaultSession& session, const std::vector<std::string>& ids) {
  if (ids.empty()) return TagDeleteCounts{};
  // Filled completely before anything is changed, because the loop below rewrites and removes the
  // very records these parents come from.
  std::unordered_map<std::string, std::optional<std::string>> parents;
  std::vector<std::string> found;
  for (const auto& id : ids) {
    auto path = meta_record_path(session.vault_root, RecordKind::Tags, id);
    if (!path) continue;
    auto record = read_json_file(*path);
    if (!record) continue;
    parents.insert_or_assign(id, parent_of(*record));
    found.push_back(id);
  }
  if (found.empty()) return std::unexpected(std::string("none of these tags are in the vault"));

  if (auto r = catch_up_index(session); !r) return std::unexpected(r.error());
  auto notes =
      session.with_reader([&found](SqliteConnection& reader) { return notes_with_tags(reader, "tags_delete", found); });
  if (!notes) return std::unexpected(notes.error());
  const std::set<std::string, std::less<>> gone(found.begin(), found.end());
  auto written = rewrite_notes(session.vault_root, *notes, without_tags(gone));
  if (!written) return std::unexpected(written.error());

  // The order of the ids does not change where children land. With x under b, b under c and c
  // under r, deleting c first rewrites b's record to sit under r; when b's turn comes, the map
  // still says b, c, r, so x goes to r.
  for (const auto& id : found) {
    if (auto r = reparent_tag_children(session.vault_root, id, surviving_parent(parents, id)); !r)
      return std::unexpected(r.error());
    if (auto r = remove_meta_record(session.vault_root, RecordKind::Tags, id); !r) return std::unexpected(r.error());
  }
  if (auto r = mirror_and_reindex(session, *written); !r) return std::unexpected(r.error());
  return TagDeleteCounts{static_cast<int64_t>(written->size()), static_cast<int64_t>(found.size())};
}

}  // namespace orvik
