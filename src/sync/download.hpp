// Fetching one note from the sync server at once, for deletions of notes that exist on this device
// only as catalog entries (title and summary, no note.json).
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace orvik {

struct SyncEngine;

// Downloads the note's files from the server now: the encryption check, then the note and its
// missing attachments under the engine's transfer lock (sync/fetch.hpp). Errors: "invalid id:
// <id>" for an id outside the record-id rule, and the user text of the engine's failures.
// Blocking; thread-safe.
std::expected<void, std::string> sync_download_note(SyncEngine& engine, std::string_view id);

}  // namespace orvik
