// The lock kind is read from the record alone. The rest stands in until the encrypted-notebook
// session exists: without a session no encrypted notebook is open, and without an unlock state no
// note key exists, so every call answers as for a closed notebook or a missing key.
#include "notelock/note_access.hpp"

namespace orvik {

namespace {
constexpr const char* kNoKeyText = "this note is encrypted; enter the password to open it";

std::string secure_locked_text(std::string_view notebook_id) {
  return "SECURE_LOCKED:" + std::string(notebook_id);
}
}  // namespace

std::optional<NoteLockKind> lock_kind(const Json& record) {
  if (!record.is_object()) return std::nullopt;
  auto locked = record.find("locked");
  if (locked == record.end() || !locked->is_object()) return std::nullopt;
  auto v = locked->find("v");
  if (v != locked->end() && v->is_number() && *v == 1) return NoteLockKind::Legacy;
  const std::string* kind = json_string_member(*locked, "kind");
  if (!kind) return std::nullopt;
  if (*kind == "own") return NoteLockKind::Own;
  if (*kind == "universal") return NoteLockKind::Universal;
  if (*kind == "notebook") return NoteLockKind::Notebook;
  return std::nullopt;
}

std::expected<Json, std::string> open_locked_note(const Path&, const SecureBytes&, const Json&) {
  return std::unexpected(kNoKeyText);
}

std::expected<Json, std::string> secure_note_view(VaultSession&, std::string_view notebook_id, std::string_view) {
  return std::unexpected(secure_locked_text(notebook_id));
}

std::expected<Json, std::string> create_secure_note(VaultSession&, std::string_view notebook_id, Json) {
  return std::unexpected(secure_locked_text(notebook_id));
}

std::expected<void, std::string> edit_secure_note(VaultSession&, std::string_view notebook_id, std::string_view,
                                                  const std::function<void(Json&)>&) {
  return std::unexpected(secure_locked_text(notebook_id));
}

}  // namespace orvik
