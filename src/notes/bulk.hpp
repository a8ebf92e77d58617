// Changing many notes at once, and taking such changes back where nobody touched the notes since.
//
// - `bulk_update` moves notes to a notebook, adds and removes tags, and moves notes into or out of
//   the trash; it answers counts and one receipt per written note, and reports its progress.
// - `untrash_if` undoes a move to the trash with the trash receipts; `restore_if` undoes a bulk
//   move with the bulk receipts. Each restores a note only while it is exactly as that change left
//   it, and names a reason for every note it skips.
//
// Locks: each takes the note write lock for one group of up to 64 distinct notes at a time, from
// their reads to their writes (the group's notes are written side by side on the shared pool);
// the session's index lock only after the last note, for one reindex. Progress events are sent
// with no lock held. Blocking; thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/events.hpp"
#include "util/clock.hpp"
#include "util/json.hpp"

namespace orvik {

struct VaultSession;

// The changes of one bulk update; an absent change is nothing.
struct BulkSet {
  std::optional<std::string> notebook;
  std::optional<std::vector<std::string>> add_tags;
  std::optional<std::vector<std::string>> remove_tags;
  std::optional<bool> trash;
};

struct BulkReceipt {
  std::string id;
  std::string prev_notebook;  // "" when the note had none
  int64_t new_updated = 0;    // `updated` as written
};

struct BulkResult {
  uint64_t updated = 0;
  uint64_t unchanged = 0;
  uint64_t errors = 0;
  std::vector<BulkReceipt> receipts;
  uint64_t locked = 0;
};

// {updated, unchanged, errors, receipts: [{id, prevNotebook, newUpdated}], locked}, in that order.
OrderedJson bulk_result_json(const BulkResult& result);

// Receives each progress report of a bulk update.
using ProgressReport = std::function<void(const Progress&)>;

// Whether the notebook record carries a notebook lock of an earlier version.
bool notebook_carries_lock(VaultSession& session, std::string_view notebook_id);

// Applies the set to each distinct id in order. Reports {0, total} first, then at most one report
// per 200 ms of `clock` while it works, then {total, total}. Errors, all before any note or report:
// "notes_bulk_update with no changes: needs notebook, addTags, removeTags or trash", "invalid id:
// <id>", "notebook <id> not found", "notes cannot be moved into a notebook encrypted by an earlier
// version", "tag <id> not found"; afterwards only the reindex's error (the notes stay written).
std::expected<BulkResult, std::string> bulk_update(VaultSession& session, const std::vector<std::string>& ids,
                                                   const BulkSet& set, const ProgressReport& report,
                                                   const Clock& clock);

struct UntrashItem {
  std::string id;
  int64_t expect_deleted_at = 0;
  std::string expect_trash_id;
};

struct RestoreItem {
  std::string id;
  std::string expect_notebook;
  int64_t expect_updated = 0;
  std::string restore_notebook;
};

struct SkippedNote {
  std::string id;
  std::string reason;  // "missing", "changed", "deleted", "legacy", "locked", "error"
};

struct UndoOutcome {
  std::vector<std::string> restored;
  std::vector<SkippedNote> skipped;
};

// {restored, skipped: [{id, reason}]}, in that order.
OrderedJson undo_outcome_json(const UndoOutcome& outcome);

// Takes notes out of the trash while their `deletedAt` and `trashId` still match the receipt.
// Errors: only the reindex's (the notes stay written).
std::expected<UndoOutcome, std::string> untrash_if(VaultSession& session, const std::vector<UntrashItem>& items);

// Moves notes back to the notebook they came from while their notebook and `updated` are still
// what the bulk move left. Errors: only the reindex's (the notes stay written).
std::expected<UndoOutcome, std::string> restore_if(VaultSession& session, const std::vector<RestoreItem>& items);

}  // namespace orvik
