#include "notelock/notebook_key.hpp"

namespace orvik {

std::optional<NoteLockKind> lock_kind(const Json& record) {
  if (!record.is_object()) return std::nullopt;
  auto locked = record.find("locked");
  if (locked == record.end() || !locked->is_object()) return std::nullopt;
  if (auto v = locked->find("v"); v != locked->end() && v->is_number() && v->get<double>() == 1.0)
    return NoteLockKind::Legacy;
  const std::string* kind = json_string_member(*locked, "kind");
  if (!kind) return std::nullopt;
  if (*kind == "own") return NoteLockKind::Own;
  if (*kind == "universal") return NoteLockKind::Universal;
  if (*kind == "notebook") return NoteLockKind::Notebook;
  return std::nullopt;
}

// No universal key pair can be unlocked before the note-lock component lands, so no notebook key
// unwraps.
std::optional<SecureBytes> unlock_notebook_key(VaultSession&, std::string_view, std::string_view) {
  return std::nullopt;
}

}  // namespace orvik
