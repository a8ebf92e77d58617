/*
 * Changes a note's trash and pin state in its stored record without going through save_note. Each
 * public operation first asks whether the note lives in an encrypted notebook and, if so, edits it
 * there; otherwise rewrite_plain_note reads, changes and writes it under one hold of the note
 * write lock. The index is updated after that lock is released, and only when something was
 * written.
 */
#include "notes/note_standing.hpp"

#include <cmath>
#include <limits>
#include <mutex>
#include <optional>

#include "notelock/note_access.hpp"
#include "notelock/secure_notebooks.hpp"
#include "notes/note_edit.hpp"
#include "util/clock.hpp"
#include "util/random.hpp"
#include "vault/session.hpp"
#include "notes/note_save.hpp"
#include "vault/writers.hpp"

namespace orvik {
namespace {

// Under the note write lock: reads the note, changes it and writes it back as changed. Nothing is
// written when `change` answers false.
template <typename Change>
std::expected<bool, std::string> rewrite_plain_note(VaultSession& vault, std::string_view id, Change&& change) {
  // `change` runs while this lock is held, so the values it sees are still current when the record
  // is written. Its false answer leaves the file untouched and is a success, not an error.
  std::lock_guard lock(note_write_lock());
  auto record = read_note_for_edit(vault.vault_root, id);
  if (!record) return std::unexpected(record.error());
  if (!change(*record)) return false;
  if (auto written = write_note(vault.vault_root, *record); !written) return std::unexpected(written.error());
  return true;
}

}  // namespace

OrderedJson trash_receipt_json(const TrashReceipt& receipt) {
  OrderedJson out = OrderedJson::object();
  out["id"] = receipt.id;
  out["deletedAt"] = receipt.deleted_at;
  out["trashId"] = receipt.trash_id;
  out["already"] = receipt.already;
  return out;
}

std::expected<TrashReceipt, std::string> trash_note(VaultSession& vault, std::string_view id, bool trashed) {
  TrashReceipt receipt;
  receipt.id = std::string(id);
  auto written = rewrite_plain_note(vault, id, [&](Json& note) {
    std::optional<int64_t> deleted_at;
    if (note.is_object()) {
      auto it = note.find("deletedAt");
      // A number that does not convert becomes 0 but still counts as a trash mark; null or text
      // does not.
      if (it != note.end() && it->is_number()) deleted_at = json_saturating_int64(*it).value_or(0);
      // Kept in the receipt for an already trashed note and for a restore; a new move to the trash
      // replaces it below.
      if (const std::string* tid = json_string_member(note, "trashId")) receipt.trash_id = *tid;
    }
    if (trashed) {
      if (deleted_at) {
        receipt.deleted_at = *deleted_at;
        receipt.already = true;
        return false;
      }
      // The receipt and the record take the same two values, so an undo can compare what it was
      // given with what is stored.
      receipt.deleted_at = now_ms();
      receipt.trash_id = new_uuid_v4();
      note["deletedAt"] = receipt.deleted_at;
      note["trashId"] = receipt.trash_id;
    } else {
      receipt.deleted_at = deleted_at.value_or(0);
      // A restore leaves `deletedAt` in the record as null, while `trashId` is removed altogether.
      note["deletedAt"] = nullptr;
      note.erase("trashId");
    }
    return true;
  });
  if (!written) return std::unexpected(written.error());
  // An already trashed note was not written, so its index row needs no update.
  if (*written) {
    if (auto indexed = on_notes_changed(vault, {receipt.id}); !indexed) return std::unexpected(indexed.error());
  }
  return receipt;
}

std::expected<void, std::string> set_note_trashed(VaultSession& vault, std::string_view id, bool trashed) {
  if (auto notebook = secure_note_lookup(vault.vault_root, id)) {
    // A note of an encrypted notebook takes a fresh trash time on every move.
    return edit_secure_note(vault, *notebook, id, [trashed](Json& note) {
      note["deletedAt"] = trashed ? Json(now_ms()) : Json(nullptr);
    });
  }
  auto receipt = trash_note(vault, id, trashed);
  if (!receipt) return std::unexpected(receipt.error());
  return {};
}

std::expected<TrashReceipt, std::string> trash_note_with_receipt(VaultSession& vault, std::string_view id) {
  if (auto notebook = secure_note_lookup(vault.vault_root, id)) {
    auto moved = set_note_trashed(vault, id, true);
    if (!moved) return std::unexpected(moved.error());
    // `already` is true here although the move was just made, so for these notes it does not mean
    // that nothing changed.
    return TrashReceipt{std::string(id), 0, std::string(), true};
  }
  return trash_note(vault, id, true);
}

std::expected<void, std::string> pin_note(VaultSession& vault, std::string_view id, bool pinned) {
  // Shared by both routes, so a pin means the same in an encrypted notebook and in a plain note.
  // Erasing by key throws on a JSON value that is not an object, hence the test before it.
  auto set_pin = [pinned](Json& note) {
    if (pinned) {
      note["pinned"] = true;
    } else if (note.is_object()) {
      note.erase("pinned");
    }
  };
  if (auto notebook = secure_note_lookup(vault.vault_root, id)) return edit_secure_note(vault, *notebook, id, set_pin);

  auto written = rewrite_plain_note(vault, id, [&](Json& note) {
    set_pin(note);
    // Answers true even when the pin already had the wanted state, so the plain route writes and
    // reindexes on each call.
    return true;
  });
  if (!written) return std::unexpected(written.error());
  if (auto indexed = on_notes_changed(vault, {std::string(id)}); !indexed) return std::unexpected(indexed.error());
  return {};
}

}  // namespace orvik
