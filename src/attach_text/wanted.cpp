/*
 * Reads the note's file afresh, not the index, and answers no for a note that is unreadable,
 * locked or trashed, so that callers record nothing on its behalf.
 */
#include "attach_text/wanted.hpp"

#include <algorithm>

#include "index/note_text.hpp"
#include "vault/paths.hpp"

namespace orvik {

bool note_wants_attachment(const std::filesystem::path& vault_root, std::string_view note_id, std::string_view sha) {
  auto json = read_note_json(vault_root, note_id);
  if (!json) return false;
  const NoteIndexFields fields = doc_to_text(*json);
  if (fields.locked || fields.deleted_at) return false;
  auto lists = [&](const std::vector<std::string>& names) {
    return std::find(names.begin(), names.end(), sha) != names.end();
  };
  return lists(fields.pdf_shas) || lists(fields.image_shas);
}

}  // namespace orvik
