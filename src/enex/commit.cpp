#include "enex/commit.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "attach_queue/queue.hpp"
#include "index/note_text.hpp"
#include "notelock/notebook_lock.hpp"
#include "notes/note_create.hpp"
#include "notes/note_save.hpp"
#include "util/diag.hpp"
#include "util/random.hpp"
#include "vault/new_notes.hpp"
#include "vault/paths.hpp"
#include "vault/session.hpp"
#include "vault/writers.hpp"

namespace orvik {
namespace {

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// The checks that keep a whole batch out when one record fails them.
std::expected<void, std::string> check_before_writing(const Path& vault, const Json& record) {
  if (json_nesting_depth(record, kEnexNoteMaxDepth) > kEnexNoteMaxDepth) {
    const std::string* title = json_string_member(record, "title");
    return std::unexpected(fmt::format("note too deeply nested: {}", title ? *title : std::string()));
  }
  const std::string* notebook = json_string_member(record, "notebook");
  if (!notebook) return {};
  if (is_secure_notebook(vault, *notebook)) return std::unexpected("encrypted notebooks take notes only with Move to notebook");
  if (load_notebook_record(vault, *notebook).lock) {
    return std::unexpected("notes cannot be moved into a notebook encrypted by an earlier version");
  }
  return {};
}

// Makes one record ready to be written as a new note and answers its id: the checks and fixed
// members of a new note. `taken` holds the ids earlier records of the batch will write. The caller
// holds the note write lock, so the test and the write cannot be split by another commit.
std::expected<std::string, std::string> prepare_new_note(VaultSession& vault, Json& record,
                                                         const std::set<std::string>& taken) {
  if (!record.is_object()) return std::unexpected("note must be an object");
  const std::string* given = json_string_member(record, "id");
  std::string id = given ? *given : new_uuid_v4();
  if (!is_lower_case_uuid(id)) return std::unexpected(fmt::format("invalid note id: {}", id));
  auto dir = note_dir(vault.vault_root, id);
  if (!dir) return std::unexpected(dir.error());

  const Path file = *dir / "note.json";
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(file, ec);
  if (status.type() != std::filesystem::file_type::not_found) {
    if (ec) return std::unexpected(fmt::format("reading {}: {}", file.string(), ec.message()));
    return std::unexpected(fmt::format("note {} already exists", id));
  }
  if (taken.contains(id)) return std::unexpected(fmt::format("note {} already exists", id));
  record["id"] = id;
  record["format"] = "t4vlen-note";
  record["v"] = 1;
  if (!record.contains("deletedAt")) record["deletedAt"] = nullptr;
  if (auto checked = check_note_target_notebook(vault, record); !checked) return std::unexpected(checked.error());
  return id;
}

// Imported notes keep their old dates, so the queue's time bound would pass them all over. The
// records are those just written, so the files are not read back.
void queue_attachments(VaultSession& vault, const std::vector<const Json*>& records) {
  auto queue = find_attach_queue(vault.vault_root);
  if (!queue) return;
  std::optional<int64_t> since;
  {
    std::lock_guard lock(queue->mutex);
    since = queue->catch_up_since;
  }
  // Unset until an opening of the vault resumed the queue: nothing would run the work yet.
  if (!since) return;
  std::vector<AttachItem> items;
  for (const Json* record : records) {
    const NoteIndexFields fields = doc_to_text(*record);
    vault.with_reader([&](SqliteConnection& reader) {
      enqueue_note_attachments(reader, vault.vault_root, fields, *since, true, items);
    });
  }
  if (items.empty()) return;
  submit_to_attach_queue(*queue, std::move(items), true);
  vault.with_writer([&queue](SqliteConnection& writer) { save_attach_pending(*queue, writer); });
}

std::atomic<int64_t> g_files_us{0}, g_index_us{0}, g_queue_us{0};

// Adds the time since `start` to `total` and answers now.
std::chrono::steady_clock::time_point count_since(std::chrono::steady_clock::time_point start,
                                                  std::atomic<int64_t>& total) {
  const auto now = std::chrono::steady_clock::now();
  total.fetch_add(std::chrono::duration_cast<std::chrono::microseconds>(now - start).count(),
                  std::memory_order_relaxed);
  return now;
}

std::expected<void, std::string> index_and_queue(VaultSession& vault, const std::vector<std::string>& ids,
                                                 const std::vector<const Json*>& records) {
  if (ids.empty()) return {};
  auto at = std::chrono::steady_clock::now();
  auto indexed = on_notes_changed(vault, ids, records);
  at = count_since(at, g_index_us);
  if (!indexed) return std::unexpected(indexed.error());
  queue_attachments(vault, records);
  count_since(at, g_queue_us);
  return {};
}

}  // namespace

size_t json_nesting_depth(const Json& value, size_t limit) {
  if (!value.is_structured()) return 0;
  size_t deepest = 1;
  // Each entry: a container and its depth; its children are pushed when it is popped.
  std::vector<std::pair<const Json*, size_t>> pending{{&value, 1}};
  while (!pending.empty()) {
    auto [node, depth] = pending.back();
    pending.pop_back();
    if (depth > deepest) deepest = depth;
    if (deepest > limit) return deepest;
    for (const auto& child : *node) {
      if (child.is_structured()) pending.emplace_back(&child, depth + 1);
    }
  }
  return deepest;
}

bool is_lower_case_uuid(std::string_view id) {
  if (id.size() == 32) {
    for (char c : id) {
      if (!is_lower_hex(c)) return false;
    }
    return true;
  }
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place ? id[i] != '-' : !is_lower_hex(id[i])) return false;
  }
  return true;
}

EnexCommitStages enex_commit_stages() {
  return {g_files_us.load(std::memory_order_relaxed), g_index_us.load(std::memory_order_relaxed),
          g_queue_us.load(std::memory_order_relaxed)};
}

std::expected<std::vector<std::string>, std::string> commit_enex_notes(VaultSession& vault, std::vector<Json> notes) {
  const auto started = std::chrono::steady_clock::now();
  for (const auto& record : notes) {
    if (auto checked = check_before_writing(vault.vault_root, record); !checked) {
      return std::unexpected(checked.error());
    }
  }

  // The records up to the first that cannot be written are written as one group, their flushes
  // shared; that record's failure is the answer once the notes before it are indexed.
  std::vector<std::string> ids;
  std::vector<const Json*> records;
  std::optional<std::string> failure;
  {
    std::lock_guard lock(note_write_lock());
    std::set<std::string> taken;
    for (auto& record : notes) {
      auto id = prepare_new_note(vault, record, taken);
      if (!id) {
        failure = id.error();
        break;
      }
      taken.insert(*id);
      ids.push_back(std::move(*id));
      records.push_back(&record);
    }
    NewNotesWritten written = write_new_note_files(vault.vault_root, records);
    if (written.error) failure = std::move(written.error);
    ids.resize(written.written);
    records.resize(written.written);
  }
  count_since(started, g_files_us);
  if (failure) {
    // The notes already written stay; indexing them keeps them in the list and in search. This
    // failure is the answer whatever the indexing says.
    if (auto indexed = index_and_queue(vault, ids, records); !indexed) {
      diag("[enex]", "indexing the notes written before a failure: " + indexed.error());
    }
    return std::unexpected(*failure);
  }
  if (auto done = index_and_queue(vault, ids, records); !done) return std::unexpected(done.error());
  return ids;
}

}  // namespace orvik
