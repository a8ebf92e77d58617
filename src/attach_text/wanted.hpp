// Whether a note still wants the text of one of its attachments: asked again right before extracted
// text is recorded, because the note may have been locked, trashed, edited or purged meanwhile.
#pragma once

#include <filesystem>
#include <string_view>

namespace orvik {

// True when the note's `note.json` can be read, carries no top-level "locked" object, is not in the
// trash, and still lists `sha` among its image or PDF attachments. Reads the note file; takes no
// lock. Thread-safe.
bool note_wants_attachment(const std::filesystem::path& vault_root, std::string_view note_id, std::string_view sha);

}  // namespace orvik
