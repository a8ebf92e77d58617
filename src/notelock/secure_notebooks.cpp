#include "notelock/secure_notebooks.hpp"

namespace orvik {

// No encrypted notebook can be opened yet, so none holds a note.
std::optional<std::string> secure_note_lookup(const Path&, std::string_view) { return std::nullopt; }

std::expected<Json, std::string> save_secure_note(VaultSession&, std::string_view notebook_id, const Json&) {
  return std::unexpected("the encrypted notebook " + std::string(notebook_id) + " is not open");
}

std::expected<std::string, std::string> put_secure_blob(const Path& vault, std::string_view notebook_id,
                                                        std::string_view bytes) {
  if (!is_secure_notebook(vault, notebook_id)) return std::unexpected(std::string("encrypted notebook not found"));
  // SEALING SEAM: with the encrypted-notebook session, this takes the session's mutex, closes a
  // session that lapsed or belongs to another vault, and for an open notebook seals the bytes into
  // secure/<id>/blobs/ (store_secure_blob), registers them with register_memory_blob and records
  // the notebook as their owner before answering the name. Until then no notebook is ever open.
  (void)bytes;
  return std::unexpected("SECURE_LOCKED:" + std::string(notebook_id));
}

}  // namespace orvik
