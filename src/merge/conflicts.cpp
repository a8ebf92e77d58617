/*
 * Compares note copies with their notes, either to describe both sides as JSON or to settle the
 * copies that hold nothing new. The listing covers every copy the scan finds, while the details
 * and the tidy take the note copies alone and read both files of each pair afresh. A pair that
 * cannot be read is passed over, so one damaged file does not hold up the rest.
 */
#include "merge/conflicts.hpp"

#include "index/note_text.hpp"
#include "merge/conflict_copies.hpp"

namespace orvik {
namespace {

bool is_locked(const Json& record) {
  const Json* lock = json_member(record, "locked");
  return lock && lock->is_object();
}

}  // namespace

// Works on a duplicate, leaving the caller's record as it was. Only top-level members are erased;
// an "id" deeper in the document still counts as a difference.
Json comparable_note(const Json& record) {
  Json out = record;
  if (out.is_object()) {
    for (const char* key : {"created", "updated", "v", "id"}) out.erase(key);
  }
  return out;
}

OrderedJson conflict_side_json(const Json& record) {
  OrderedJson side = OrderedJson::object();
  side["locked"] = is_locked(record);
  side["text"] = normalize_whitespace(doc_to_text(record).text);
  const std::string* title = json_string_member(record, "title");
  side["title"] = title ? *title : std::string();
  const Json* updated = json_member(record, "updated");
  // A value of another type is passed on unchanged, so null stands for a missing member or a
  // stored null.
  side["updated"] = updated ? OrderedJson(*updated) : OrderedJson(nullptr);
  return side;
}

OrderedJson list_conflicts(const Path& vault) {
  OrderedJson out = OrderedJson::array();
  for (const auto& copy : scan_conflict_copies(vault)) {
    OrderedJson item = OrderedJson::object();
    item["noteId"] = copy.note_id ? OrderedJson(*copy.note_id) : OrderedJson(nullptr);
    item["path"] = copy.path;
    out.push_back(std::move(item));
  }
  return out;
}

OrderedJson conflict_details(const Path& vault) {
  OrderedJson out = OrderedJson::array();
  for (const auto& copy : note_conflict_copies(vault)) {
    auto other = read_json_file(copy.file);
    if (!other) continue;
    // The id can be dereferenced unchecked because note_conflict_copies drops copies without one.
    auto mine = read_note_json(vault, *copy.note_id);
    if (!mine) continue;
    const ConflictOrigin origin = conflict_copy_origin(copy.path);
    OrderedJson item = OrderedJson::object();
    item["at"] = origin.at;
    item["device"] = origin.device;
    item["mine"] = conflict_side_json(*mine);
    item["noteId"] = *copy.note_id;
    item["other"] = conflict_side_json(*other);
    item["path"] = copy.path;
    out.push_back(std::move(item));
  }
  return out;
}

std::expected<int64_t, std::string> tidy_conflicts(const Path& vault) {
  int64_t settled = 0;
  for (const auto& copy : note_conflict_copies(vault)) {
    auto other = read_json_file(copy.file);
    if (!other) continue;
    auto mine = read_note_json(vault, *copy.note_id);
    if (!mine) continue;
    // A copy with "updated" 5 and a note with 9 that otherwise match go on to be settled; any
    // other difference leaves the copy where it is.
    if (!json_equal_strict(comparable_note(*other), comparable_note(*mine))) continue;
    // A lock on either side keeps the copy's bytes out of the history folder.
    auto done = is_locked(*other) || is_locked(*mine)
                    ? discard_conflict_copy(vault, *copy.note_id, copy.file, *other, *mine)
                    : retire_conflict_copy(vault, *copy.note_id, copy.file);
    // The count reached so far is not part of the error.
    if (!done) return std::unexpected(done.error());
    ++settled;
  }
  return settled;
}

}  // namespace orvik
