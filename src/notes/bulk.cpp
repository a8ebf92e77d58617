#include "notes/bulk.hpp"

#include <deque>
#include <limits>
#include <mutex>
#include <unordered_set>

#include <fmt/format.h>

#include "util/events.hpp"
#include "index/reindex.hpp"
#include "notelock/secure_notebooks.hpp"
#include "util/diag.hpp"
#include "util/parallel.hpp"
#include "util/random.hpp"
#include "notelock/notebook_lock.hpp"
#include "vault/paths.hpp"
#include "vault/records.hpp"
#include "vault/session.hpp"
#include "notes/note_save.hpp"
#include "vault/writers.hpp"

namespace orvik {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kProgressIntervalMs = 200;
// Notes written side by side under one hold of the note write lock: enough to overlap the device's
// flushes, few enough that a save from the editor waits for one group at most.
constexpr size_t kWriteGroup = 64;

bool record_file_exists(const Path& vault, RecordKind kind, std::string_view id, std::string& error) {
  auto path = meta_record_path(vault, kind, id);
  if (!path) {
    error = path.error();
    return false;
  }
  std::error_code ec;
  return fs::exists(*path, ec);
}

bool has_number(const Json& record, const char* key) {
  if (!record.is_object()) return false;
  auto it = record.find(key);
  return it != record.end() && it->is_number();
}

// The text member, or "" when it is missing or not a text.
std::string text_or_empty(const Json& record, const char* key) {
  const std::string* s = json_string_member(record, key);
  return s ? *s : std::string();
}

// `updated` when it is an integer that fits 64 signed bits, else 0.
int64_t updated_or_zero(const Json& record) {
  const Json* updated = json_member(record, "updated");
  return updated ? json_int64(*updated).value_or(0) : 0;
}

// A note sealed under its notebook's lock: such a note cannot leave the notebook without its key.
bool locked_by_notebook(const Json& note) {
  if (!note.is_object()) return false;
  auto locked = note.find("locked");
  if (locked == note.end() || !locked->is_object()) return false;
  if (auto v = locked->find("v"); v != locked->end() && v->is_number() && v->get<double>() == 1) return false;
  if (text_or_empty(*locked, "kind") != "notebook") return false;
  auto key = locked->find("key");
  if (key == locked->end() || !key->is_object()) return false;
  auto nb = key->find("nb");
  return nb != key->end() && nb->is_string();
}

bool same_field(const Json& a, const Json& b, const char* key) {
  auto ia = a.find(key);
  auto ib = b.find(key);
  if ((ia == a.end()) != (ib == b.end())) return false;
  return ia == a.end() || *ia == *ib;
}

enum class Outcome { Updated, Unchanged, Locked, Error };

struct NoteChange {
  Outcome outcome = Outcome::Error;
  BulkReceipt receipt;
  std::string error;
  Json after;          // the record to write, while the outcome is Updated and not yet written
  Json written;        // the record as written
};

// Decides one note's change without writing it: Updated then means "to be written" with `after`
// and the receipt's previous notebook filled in. The caller holds the note write lock.
NoteChange prepare_change(VaultSession& session, const std::string& id, const BulkSet& set) {
  NoteChange out;
  const Path& vault = session.vault_root;

  auto before = read_note_json(vault, id);
  if (!before) {
    out.error = before.error();
    return out;
  }
  if (!before->is_object()) {
    out.error = "note must be an object";
    return out;
  }
  const std::string prev_notebook = text_or_empty(*before, "notebook");
  Json after = *before;

  if (set.notebook) after["notebook"] = *set.notebook;
  if (set.add_tags || set.remove_tags) {
    std::vector<std::string> tags;
    if (auto it = before->find("tags"); it != before->end() && it->is_array()) {
      for (const auto& t : *it) {
        if (t.is_string()) tags.push_back(t.get<std::string>());
      }
    }
    if (set.remove_tags) {
      for (const auto& r : *set.remove_tags) std::erase(tags, r);
    }
    if (set.add_tags) {
      for (const auto& a : *set.add_tags) {
        if (std::find(tags.begin(), tags.end(), a) == tags.end()) tags.push_back(a);
      }
    }
    after["tags"] = tags;
  }
  if (set.trash) {
    const bool trashed = has_number(*before, "deletedAt");
    if (*set.trash && !trashed) {
      after["deletedAt"] = now_ms();
      after["trashId"] = new_uuid_v4();
    } else if (!*set.trash && trashed) {
      after["deletedAt"] = nullptr;
      after.erase("trashId");
    }
  }

  if (same_field(*before, after, "notebook") && same_field(*before, after, "tags") &&
      same_field(*before, after, "deletedAt")) {
    out.outcome = Outcome::Unchanged;
    return out;
  }

  const std::string new_notebook = text_or_empty(after, "notebook");
  if (new_notebook != prev_notebook) {
    if (load_notebook_record(vault, new_notebook).lock || locked_by_notebook(*before)) {
      out.outcome = Outcome::Locked;
      return out;
    }
  }

  out.outcome = Outcome::Updated;
  out.receipt = BulkReceipt{id, prev_notebook, 0};
  out.after = std::move(after);
  return out;
}

// Stores the prepared records of one group side by side: each note is written exactly as
// store_note writes it alone (history slot, atomic write, flushes), but the device's waits of
// different notes overlap instead of following one another. The caller holds the note write lock
// for the whole group, so no other writer comes between a note's read and its write; the group's
// notes are distinct, so no two stores touch the same folder.
void store_group(const Path& vault, std::vector<NoteChange>& changes) {
  std::vector<NoteChange*> pending;
  for (auto& change : changes) {
    if (change.outcome == Outcome::Updated) pending.push_back(&change);
  }
  parallel_for(pending.size(), [&](size_t k) {
    NoteChange& change = *pending[k];
    auto written = store_note(vault, std::move(change.after));
    if (!written) {
      change.outcome = Outcome::Error;
      change.error = written.error();
      return;
    }
    change.receipt.new_updated = updated_or_zero(*written);
    change.written = std::move(*written);
  });
}

// The reindex after the last note, then sealing of notes that joined a locked notebook.
std::expected<void, std::string> reindex_written(VaultSession& session, const std::vector<std::string>& ids,
                                                 const std::vector<const Json*>& records = {}) {
  if (ids.empty()) return {};
  return on_notes_changed(session, ids, records);
}

}  // namespace

OrderedJson bulk_result_json(const BulkResult& result) {
  OrderedJson receipts = OrderedJson::array();
  for (const auto& r : result.receipts) {
    OrderedJson item;
    item["id"] = r.id;
    item["prevNotebook"] = r.prev_notebook;
    item["newUpdated"] = r.new_updated;
    receipts.push_back(std::move(item));
  }
  OrderedJson out;
  out["updated"] = result.updated;
  out["unchanged"] = result.unchanged;
  out["errors"] = result.errors;
  out["receipts"] = std::move(receipts);
  out["locked"] = result.locked;
  return out;
}

bool notebook_carries_lock(VaultSession& session, std::string_view notebook_id) {
  return load_notebook_record(session.vault_root, notebook_id).lock.has_value();
}

std::expected<BulkResult, std::string> bulk_update(VaultSession& session, const std::vector<std::string>& ids,
                                                   const BulkSet& set, const ProgressReport& report,
                                                   const Clock& clock) {
  const Path& vault = session.vault_root;
  const bool adds = set.add_tags && !set.add_tags->empty();
  const bool removes = set.remove_tags && !set.remove_tags->empty();
  if (!set.notebook && !set.trash && !adds && !removes) {
    return std::unexpected("notes_bulk_update with no changes: needs notebook, addTags, removeTags or trash");
  }
  if (set.notebook) {
    std::string error;
    if (!record_file_exists(vault, RecordKind::Notebooks, *set.notebook, error)) {
      if (!error.empty()) return std::unexpected(error);
      return std::unexpected("notebook " + *set.notebook + " not found");
    }
    if (notebook_carries_lock(session, *set.notebook)) {
      return std::unexpected("notes cannot be moved into a notebook encrypted by an earlier version");
    }
  }
  if (set.add_tags) {
    for (const auto& tag : *set.add_tags) {
      std::string error;
      if (!record_file_exists(vault, RecordKind::Tags, tag, error)) {
        if (!error.empty()) return std::unexpected(error);
        return std::unexpected("tag " + tag + " not found");
      }
    }
  }

  std::vector<std::string> kept;
  {
    std::unordered_set<std::string> seen;
    for (const auto& id : ids) {
      if (seen.insert(id).second) kept.push_back(id);
    }
  }
  const uint64_t total = kept.size();
  auto send = [&](uint64_t done) {
    if (report) report(Progress{done, total, false});
  };

  send(0);
  int64_t last_event = clock.now_ms();
  BulkResult result;
  std::vector<std::string> written;
  // Kept for the reindex, which then indexes what was written instead of reading it back.
  std::deque<Json> written_records;
  uint64_t done = 0;
  for (size_t at = 0; at < kept.size(); at += kWriteGroup) {
    const size_t end = std::min(kept.size(), at + kWriteGroup);
    std::vector<NoteChange> changes;
    changes.reserve(end - at);
    {
      std::lock_guard write_lock(note_write_lock());
      for (size_t i = at; i < end; ++i) changes.push_back(prepare_change(session, kept[i], set));
      store_group(vault, changes);
    }
    for (size_t i = at; i < end; ++i) {
      NoteChange& change = changes[i - at];
      switch (change.outcome) {
        case Outcome::Updated:
          ++result.updated;
          written.push_back(kept[i]);
          written_records.push_back(std::move(change.written));
          result.receipts.push_back(std::move(change.receipt));
          break;
        case Outcome::Unchanged:
          ++result.unchanged;
          break;
        case Outcome::Locked:
          ++result.locked;
          break;
        case Outcome::Error:
          ++result.errors;
          diag_line(fmt::format("[bulk] {}: {}", kept[i], change.error));
          break;
      }
      ++done;
      const int64_t now = clock.now_ms();
      if (now >= last_event && now - last_event >= kProgressIntervalMs) {
        last_event = clock.now_ms();
        send(done);
      }
    }
  }
  send(total);

  std::vector<const Json*> records;
  records.reserve(written_records.size());
  for (const Json& record : written_records) records.push_back(&record);
  if (auto r = reindex_written(session, written, records); !r) return std::unexpected(r.error());
  if (!written.empty() && set.notebook && notebook_carries_lock(session, *set.notebook)) index_optimize(session);
  return result;
}

OrderedJson undo_outcome_json(const UndoOutcome& outcome) {
  OrderedJson skipped = OrderedJson::array();
  for (const auto& s : outcome.skipped) {
    OrderedJson item;
    item["id"] = s.id;
    item["reason"] = s.reason;
    skipped.push_back(std::move(item));
  }
  OrderedJson out;
  out["restored"] = outcome.restored;
  out["skipped"] = std::move(skipped);
  return out;
}

namespace {

// What an undo decided for one item: the reason to skip it, or none with the record to write.
struct UndoStep {
  const char* reason = "";
  Json record;
  std::string error;  // the write's failure
};

// Runs an undo's items in groups of up to kWriteGroup distinct notes, as the bulk update writes:
// under the note write lock each item of the group is decided in order (`decide` fills the step),
// then the records to write are written side by side (`write` answers the failure's text or "");
// then, without the lock, the outcome of each item is added in order and the written notes are
// reindexed once, from the records written. An item that names a note of its own group again
// starts the next group, so that it is decided on what the first one wrote.
template <typename Item, typename Decide, typename Write>
std::expected<UndoOutcome, std::string> undo_in_groups(VaultSession& session, const std::vector<Item>& items,
                                                        const Decide& decide, const Write& write,
                                                        const char* log_prefix) {
  UndoOutcome out;
  std::deque<Json> written_records;
  for (size_t at = 0, end = 0; at < items.size(); at = end) {
    std::unordered_set<std::string_view> in_group;
    while (end < items.size() && end - at < kWriteGroup && in_group.insert(items[end].id).second) ++end;
    std::vector<UndoStep> steps(end - at);
    {
      std::lock_guard write_lock(note_write_lock());
      std::vector<UndoStep*> pending;
      for (size_t i = at; i < end; ++i) {
        decide(items[i], steps[i - at]);
        if (*steps[i - at].reason == '\0') pending.push_back(&steps[i - at]);
      }
      parallel_for(pending.size(), [&](size_t k) {
        UndoStep& step = *pending[k];
        step.error = write(step.record);
        if (!step.error.empty()) step.reason = "error";
      });
    }
    for (size_t i = at; i < end; ++i) {
      UndoStep& step = steps[i - at];
      if (!step.error.empty()) diag_line(fmt::format("{} {}: {}", log_prefix, items[i].id, step.error));
      if (*step.reason != '\0') {
        out.skipped.push_back(SkippedNote{items[i].id, step.reason});
        continue;
      }
      out.restored.push_back(items[i].id);
      written_records.push_back(std::move(step.record));
    }
  }
  std::vector<const Json*> records;
  records.reserve(written_records.size());
  for (const Json& record : written_records) records.push_back(&record);
  if (auto r = reindex_written(session, out.restored, records); !r) return std::unexpected(r.error());
  return out;
}

}  // namespace

std::expected<UndoOutcome, std::string> untrash_if(VaultSession& session, const std::vector<UntrashItem>& items) {
  const Path& vault = session.vault_root;
  auto decide = [&](const UntrashItem& item, UndoStep& step) {
    auto note = read_note_json(vault, item.id);
    if (!note) {
      step.reason = "missing";
      return;
    }
    if (!has_number(*note, "deletedAt") || json_saturating_int64((*note)["deletedAt"]).value_or(0) != item.expect_deleted_at ||
        text_or_empty(*note, "trashId") != item.expect_trash_id) {
      step.reason = "changed";
      return;
    }
    (*note)["deletedAt"] = nullptr;
    note->erase("trashId");
    step.record = std::move(*note);
  };
  auto write = [&](Json& record) -> std::string {
    auto w = write_note(vault, record);
    return w ? std::string() : w.error();
  };
  return undo_in_groups(session, items, decide, write, "[trash] untrash");
}

std::expected<UndoOutcome, std::string> restore_if(VaultSession& session, const std::vector<RestoreItem>& items) {
  const Path& vault = session.vault_root;
  auto decide = [&](const RestoreItem& item, UndoStep& step) {
    auto skip = [&](const char* reason) { step.reason = reason; };
    std::string error;
    if (item.restore_notebook.empty() ||
        !record_file_exists(vault, RecordKind::Notebooks, item.restore_notebook, error)) {
      return skip("missing");
    }
    if (notebook_carries_lock(session, item.restore_notebook) || is_secure_notebook(vault, item.restore_notebook)) {
      return skip("legacy");
    }
    auto note = read_note_json(vault, item.id);
    if (!note) return skip("missing");
    if (has_number(*note, "deletedAt")) return skip("deleted");
    if (text_or_empty(*note, "notebook") != item.expect_notebook || updated_or_zero(*note) != item.expect_updated) {
      return skip("changed");
    }
    if (notebook_carries_lock(session, item.restore_notebook)) return skip("locked");
    if (!note->is_object()) return skip("error");
    auto locked = note->find("locked");
    auto view = note->find("lockedView");
    if ((locked != note->end() && locked->is_object()) ||
        (view != note->end() && view->is_boolean() && view->get<bool>())) {
      return skip("locked");
    }
    step.record = std::move(*note);
    step.record["notebook"] = item.restore_notebook;
  };
  auto write = [&](Json& record) -> std::string {
    auto w = store_note(vault, std::move(record));
    if (!w) return w.error();
    record = std::move(*w);
    return {};
  };
  return undo_in_groups(session, items, decide, write, "[bulk] restore");
}

}  // namespace orvik
