// Deleting notes for good: one note, a list of notes, and the whole trash.
//
// Only a note whose stored record carries the trash mark (`deletedAt` as a JSON number) is removed.
// `note_purge` and `notes_purge` write the note and the attachment names found in its folder into
// the purge journal before they remove the folder, and then run one purge pass (blob_purge.hpp),
// which removes the attachments nobody refers to any more. `trash_empty` removes the folders only:
// the attachments stay in blobs/.
//
// Locks: the note write lock per note, from reading the record to the end of the folder removal,
// with the purge journal lock inside it for the journal's read and write; the purge pass and the
// index work run with no note lock held; the read lock only while the trashed notes are listed.
// Blocking; thread-safe.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "blob_purge.hpp"
#include "util/json.hpp"

namespace orvik {

struct VaultSession;
struct SyncEngine;

// Removes the plain note's folder after journaling it and its attachment candidates; on success
// the batch holds the note. Errors: "invalid note id: <id>", "note folder is outside the vault:
// <folder>", "note <id> not found: <error>", "note <id> is not in the trash: only notes in the
// trash can be deleted permanently", the journal's write errors, "deleting <folder>: <error>".
std::expected<void, std::string> purge_note_folder(VaultSession& session, std::string_view id, PurgeBatch& batch);

// Deletes one note and runs a purge pass: {purged: true, blobsRemoved, blobsKept, blobsUnchecked,
// indexPending}. A note of an encrypted notebook is not handled here yet ("SECURE_LOCKED:<id>").
std::expected<OrderedJson, std::string> purge_note(VaultSession& session, std::string_view id);

// Before a deletion, when sync runs: downloads the given note, or (no id) every note the index
// lists as trashed, that has no local note.json. Failures are only logged
// ("[trash] <id>: не докачана перед удалением: <error>").
void download_before_purge(SyncEngine& engine, VaultSession& session, std::optional<std::string_view> id);

// The body of `note_purge`; `engine` is null while sync is off.
std::expected<OrderedJson, std::string> note_purge_body(SyncEngine* engine, VaultSession& session,
                                                       std::string_view id);

// The body of `notes_purge`: {blobsRemoved, blobsKept, blobsUnchecked, indexPending, purged,
// errors: [{id, error}], sent: 0}. Single notes never fail the whole call.
OrderedJson notes_purge_body(SyncEngine* engine, VaultSession& session, const std::vector<std::string>& ids);

// The body of `trash_empty`: {purged, errors, sent: 0, skipped: 0}. Errors: those of the index
// catch-up, "trash_empty: <database error>", and those of the final reindex.
std::expected<OrderedJson, std::string> trash_empty_body(SyncEngine* engine, VaultSession& session);

// Removes a note folder and everything in it; a folder that is a symbolic link is unlinked, never
// followed. A folder already gone counts as removed. Errors: the system's text.
std::expected<void, std::string> remove_note_folder(const Path& folder);

// Test hook: where purge_note_folder stops, to leave the state a crash would leave.
enum class PurgeStop {
  Never,
  AfterJournal,  // the journal is written, the folder stays; answers "stopped after the journal"
};
void set_purge_stop_for_testing(PurgeStop stop);

}  // namespace orvik
