// Stand-ins that keep every locked note locked until the note-lock component lands: without an
// unlock state there is no key, so nothing can be decrypted, re-encrypted or sealed.
#include "notelock/note_lock.hpp"

namespace orvik {

namespace {
constexpr const char* kNoKeyText = "this note is encrypted; enter the password to open it";
}  // namespace

std::optional<SecureBytes> unlock_note_key(const Path&, const Json&) { return std::nullopt; }

std::optional<NoteLockKeyEntry> note_lock_key_entry(const Json&) { return std::nullopt; }

std::expected<NewNoteKey, std::string> new_notebook_note_key(const Path&, std::string_view,
                                                             std::string_view notebook_id) {
  return std::unexpected("the key of notebook " + std::string(notebook_id) + " is not unlocked");
}

std::expected<Json, std::string> lock_note(VaultSession&, const SecureBytes&, const NoteLockKeyEntry&, const Json&,
                                           const Json*, bool, const std::vector<std::string>&,
                                           const std::vector<std::string>&) {
  return std::unexpected(kNoKeyText);
}

void seal_locked_notebook_notes(VaultSession&, const std::vector<std::string>&) {}

}  // namespace orvik
