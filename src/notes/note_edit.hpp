// Reading a stored note to change it in place.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "util/json.hpp"
#include "vault/paths.hpp"

namespace orvik {

// The stored record of note `id`, to be changed and written back. The writers place a record by
// its own `id`, so a file whose record names another note is refused rather than written over
// that other note. Errors: those of read_note_json, "note must be an object", "note <id> holds
// the record of note <other>". Takes no lock; writers call it under the note write lock.
std::expected<Json, std::string> read_note_for_edit(const Path& vault, std::string_view id);

}  // namespace orvik
