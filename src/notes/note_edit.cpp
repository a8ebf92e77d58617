/*
 * Reads a note's record and passes it on only when it is an object that names no other note.
 */
#include "notes/note_edit.hpp"

namespace orvik {

std::expected<Json, std::string> read_note_for_edit(const Path& vault, std::string_view id) {
  auto record = read_note_json(vault, id);
  if (!record) return record;
  if (!record->is_object()) return std::unexpected("note must be an object");
  const std::string* stored_id = json_string_member(*record, "id");
  // A record without a text `id` passes this test.
  if (stored_id && *stored_id != id) {
    return std::unexpected("note " + std::string(id) + " holds the record of note " + *stored_id);
  }
  return record;
}

}  // namespace orvik
