#include "notelock/secure_notebooks.hpp"

namespace orvik {

// No encrypted notebook can be opened yet, so none holds a note.
std::optional<std::string> secure_note_lookup(const Path&, std::string_view) { return std::nullopt; }

std::expected<Json, std::string> save_secure_note(VaultSession&, std::string_view notebook_id, const Json&) {
  return std::unexpected("the encrypted notebook " + std::string(notebook_id) + " is not open");
}

}  // namespace orvik
