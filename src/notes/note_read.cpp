#include "notes/note_read.hpp"

#include <sys/stat.h>

#include <chrono>
#include <mutex>

#include <fmt/format.h>

#include "index/rebuild_registry.hpp"
#include "notelock/lock_record.hpp"
#include "notelock/note_access.hpp"
#include "notelock/secure_notebooks.hpp"
#include "util/diag.hpp"
#include "vault/note_record.hpp"
#include "vault/paths.hpp"
#include "vault/session.hpp"

namespace orvik {
namespace {

constexpr int64_t kSlowReadMs = 100;

bool note_read_path_exists(const Path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

// The index keeps listing the note (sync may still hold it as a catalog entry), but no longer
// points at a file. A failed update only leaves the row as it was, so it is not reported.
void mark_note_remote(VaultSession& vault, std::string_view id) {
  vault.with_writer([id](SqliteConnection& writer) {
    record_rebuild_change(writer, id);
    auto stmt = writer.cached("UPDATE notes SET rel_path = NULL WHERE id = ?");
    if (!stmt) return;
    (*stmt)->bind_text(1, id);
    (void)(*stmt)->run();
  });
}

// The plain note file, read and completed; a missing file becomes a remote note.
std::expected<Json, std::string> read_plain_note(VaultSession& vault, std::string_view id) {
  auto record = read_note_json(vault.vault_root, id);
  if (record) {
    fill_resource_meta(vault.vault_root, *record);
    return record;
  }
  auto dir = note_dir(vault.vault_root, id);
  // A note folder that is no real folder of the vault is refused, never taken for a missing note.
  if (!dir && is_record_id(id)) return std::unexpected(dir.error());
  if (dir && note_read_path_exists(*dir / "note.json")) return std::unexpected(record.error());
  mark_note_remote(vault, id);
  return std::unexpected("note is not on this device");
}

// A locked note opens with its key when one is at hand; otherwise it stays sealed and says how
// it is locked, so the pane can ask for the right password.
std::expected<Json, std::string> open_if_locked(VaultSession& vault, Json record) {
  if (!record.is_object()) return record;
  auto locked = record.find("locked");
  if (locked == record.end() || !locked->is_object()) return record;
  if (auto key = unlock_note_key(vault.vault_root, record)) return open_locked_note(vault.vault_root, *key, record);
  record["lockKind"] = lock_kind_text(record);
  return record;
}

}  // namespace

std::string lock_kind_text(const Json& record) {
  auto kind = lock_kind(record);
  return std::string(lock_kind_name(kind ? *kind : NoteLockKind::Own));
}

std::expected<Json, std::string> get_note(VaultSession& vault, std::string_view id) {
  const auto start = std::chrono::steady_clock::now();

  std::expected<Json, std::string> record;
  if (auto notebook = secure_note_lookup(vault.vault_root, id)) {
    record = secure_note_view(vault, *notebook, id);
  } else {
    record = read_plain_note(vault, id);
  }
  if (!record) return record;

  auto note = open_if_locked(vault, std::move(*record));
  if (!note) return note;

  const auto elapsed = std::chrono::steady_clock::now() - start;
  const int64_t ms = std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  if (ms >= kSlowReadMs) timing_line(fmt::format("note_get {} {} ms", id, ms));
  return note;
}

}  // namespace orvik
