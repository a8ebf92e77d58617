// A note's standing beside its content: pinned, in the trash, restored. These changes rewrite the
// note record without a history slot and leave `updated` as it was; notes inside an encrypted
// notebook are changed there, and only while that notebook is open.
//
// A plain note carries `deletedAt` (epoch ms) while it is in the trash and a `trashId` minted for
// each move there, so that an undo can tell that the note was not trashed again since.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace orvik {

struct VaultSession;

// What a move to the trash reports.
struct TrashReceipt {
  std::string id;
  int64_t deleted_at = 0;  // the new trash time, or the stored one when already trashed; 0 if none
  std::string trash_id;    // the trash event's id; empty when the note has none
  bool already = false;    // the note was in the trash already and nothing was written
};

// {id, deletedAt, trashId, already}, in that order.
OrderedJson trash_receipt_json(const TrashReceipt& receipt);

// The plain-note half of trashing (`trashed`) and restoring. Under the note write lock: reads the
// note; trashing a trashed note writes nothing and answers its stored values with `already`;
// otherwise sets `deletedAt` to now and a fresh `trashId`, or on restore `deletedAt` null and no
// `trashId`, and writes. Then reindexes. A restore answers the values the note had before (0 and
// empty when none). Errors: those of reading and writing the note, "note <id> holds the record of
// note <other>", and the reindex's (the file is then written). Blocking.
std::expected<TrashReceipt, std::string> trash_note(VaultSession& vault, std::string_view id, bool trashed);

// Trashes or restores the note wherever it lives: inside an open encrypted notebook (only
// `deletedAt` changes there), else as a plain note. Errors: those of trash_note,
// "SECURE_LOCKED:<notebook id>", "note not found: <id>". Blocking.
std::expected<void, std::string> set_note_trashed(VaultSession& vault, std::string_view id, bool trashed);

// Moves the note to the trash and answers the receipt. A note of an encrypted notebook answers
// the fixed receipt {id, 0, "", true}: that move is not one an undo can check. Blocking.
std::expected<TrashReceipt, std::string> trash_note_with_receipt(VaultSession& vault, std::string_view id);

// Pins the note, or removes its `pinned` member. Errors as for set_note_trashed. Blocking.
std::expected<void, std::string> pin_note(VaultSession& vault, std::string_view id, bool pinned);

}  // namespace orvik
