// Deleting a trashed note of an encrypted notebook for good: its sealed file goes, and attachments
// no other note of the notebook (conflict copies included) names move to `blobs-trash/`, where a
// later deletion in the same notebook removes them once they are more than 30 days old. Nothing
// here uses the vault's purge journal or purge pass.
//
// Deletions run one at a time under `secure_purge_lock`, taken before the encrypted-notebook
// session's lock; both are held across the whole deletion.
#pragma once

#include <cstdint>
#include <expected>
#include <mutex>
#include <string>
#include <string_view>

#include "secure/session.hpp"
#include "util/clock.hpp"
#include "util/json.hpp"
#include "vault/paths.hpp"

namespace orvik {

// How long a set-aside attachment stays in `blobs-trash/` at least.
inline constexpr int64_t kSecureBlobTrashMs = 2'592'000'000;

// The process-wide lock of these deletions.
std::mutex& secure_purge_lock();

// Deletes the note `note_id` of notebook `notebook_id`, which must be in the trash ("deletedAt"
// present and not null). Answers {"purged": true}. Errors: "SECURE_LOCKED:<notebook id>", "note not
// found: <id>", the note file's read errors, "note <id> is not in the trash: only notes in the trash
// can be deleted permanently", "removing the note <id>: <kind>". `clock` (wall time) stamps and ages
// the set-aside attachments.
std::expected<Json, std::string> purge_secure_note(const Path& vault, std::string_view notebook_id,
                                                   std::string_view note_id,
                                                   const Clock& clock = SystemClock::instance());

// Removes the note's file and memory picture, then sets aside its attachments that nothing else
// uses and cleans old set-aside ones. After the file is gone nothing fails: problems of the
// attachment steps are logged ("[secure] <nb>: attachments are kept: ...") or ignored. The caller
// holds the session's lock and has checked the trash mark.
std::expected<void, std::string> remove_note_files(const Path& vault, std::string_view notebook_id,
                                                   OpenedNotebook& notebook, std::string_view note_id,
                                                   const Clock& clock = SystemClock::instance());

}  // namespace orvik
