#include "sync/download.hpp"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <set>
#include <vector>

#include "sync/catalog_feed.hpp"
#include "sync/db.hpp"
#include "sync/encryption.hpp"
#include "sync/engine.hpp"
#include "sync/finish.hpp"
#include "sync/modes.hpp"
#include "sync/paths.hpp"
#include "sync/upload.hpp"
#include "util/fs.hpp"
#include "util/sha_refs.hpp"
#include "vault/blobs.hpp"
#include "vault/paths.hpp"
#include "vault/session.hpp"

namespace orvik {
namespace {

namespace fs = std::filesystem;

// A regular file of a note folder: where it is, and its vault-relative path with "/" separators.
struct NoteFolderFile {
  fs::path path;
  std::string rel;
  bool conflict_copy = false;  // some name below the note folder is a cloud folder's conflict copy
};

// Every regular file below the folder, at any depth; links are not followed and entries that
// cannot be read are skipped.
std::vector<NoteFolderFile> list_note_folder(const fs::path& folder, const std::string& rel_folder) {
  std::vector<NoteFolderFile> files;
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code status_ec;
    if (!fs::is_regular_file(it->symlink_status(status_ec)) || status_ec) continue;
    NoteFolderFile file;
    file.path = it->path();
    const fs::path below = file.path.lexically_relative(folder);
    file.rel = rel_folder + "/" + below.generic_string();
    for (const auto& segment : below) file.conflict_copy = file.conflict_copy || is_conflict_copy_name(segment.string());
    files.push_back(std::move(file));
  }
  return files;
}

// Whether the file is as it was when it was last exchanged with the server. The caller holds the
// engine's database mutex.
bool unchanged_since_sync(SqliteConnection& db, const NoteFolderFile& file) {
  auto known = known_entry(db, file.rel);
  if (!known) return false;
  auto stamp = file_stamp(file.path);
  if (!stamp) return false;
  if (stamp->mtime == known->mtime && stamp->size == known->size) return true;
  auto digest = hash_file(file.path);
  if (!digest) return false;
  return *digest == (known->enc ? known->plain.value_or("") : known->sha256);
}

// Whether every file sync carries is unchanged and no cloud conflict copy lies in the folder. The
// caller holds the engine's database mutex.
bool holds_nothing_unsent(SqliteConnection& db, const std::vector<NoteFolderFile>& files) {
  for (const auto& file : files) {
    if (is_syncable_path(file.rel)) {
      if (!unchanged_since_sync(db, file)) return false;
    } else if (file.conflict_copy) {
      return false;
    }
  }
  return true;
}

// The attachment names that some file under notes/ names: note files, history slots and whatever
// else lies in the note folders. Files that cannot be read name nothing.
std::set<std::string> attachments_in_use(const fs::path& root) {
  std::set<std::string> names;
  std::error_code ec;
  fs::recursive_directory_iterator it(root / "notes", fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code status_ec;
    if (!fs::is_regular_file(it->symlink_status(status_ec)) || status_ec) continue;
    if (auto bytes = read_file_bytes(it->path())) scan_sha256_refs(*bytes, names);
  }
  return names;
}

bool some_notebook_in_catalog_mode(SyncEngine& engine) {
  std::lock_guard lock(engine.db_mutex);
  const NotebookModes modes = load_notebook_modes(engine.db);
  return modes.default_catalog ||
         std::any_of(modes.catalog.begin(), modes.catalog.end(), [](const auto& entry) { return entry.second; });
}

// Deletes the candidates that the server has and no note file names any longer, each with its
// `known` row. An attachment without a `known` row may exist nowhere else, so it stays.
std::expected<void, std::string> remove_unused_attachments(SyncEngine& engine, const std::set<std::string>& candidates) {
  const fs::path& root = engine.vault->vault_root;
  const std::set<std::string> in_use = attachments_in_use(root);
  std::lock_guard lock(engine.db_mutex);
  for (const auto& name : candidates) {
    if (!is_blob_name(name) || in_use.contains(name)) continue;
    const std::string rel = attachment_server_path(name);
    if (!known_entry(engine.db, rel)) continue;
    if (auto deleted = known_delete(engine.db, rel); !deleted) return std::unexpected(sync_error_text(deleted.error()));
    std::error_code ec;
    fs::remove(root / rel, ec);
  }
  return {};
}

// The index drops the rows of the removed notes, takes back those with a catalog row as remote
// notes, and the pages hear of it.
std::expected<void, std::string> reindex_removed(SyncEngine& engine, const std::vector<std::string>& removed) {
  if (engine.integration && engine.integration->reindex) {
    if (auto done = engine.integration->reindex(*engine.vault, removed); !done) return done;
  }
  if (auto rows = index_catalog_rows(engine, removed); !rows) return rows;
  emit_sync_changed(engine, removed.size(), false);
  return {};
}

}  // namespace

std::expected<void, std::string> sync_download_note(SyncEngine& engine, std::string_view id) {
  if (!is_record_id(id)) return std::unexpected("invalid id: " + std::string(id));
  if (auto checked = ensure_sync_encryption(engine); !checked) return std::unexpected(sync_error_text(checked.error()));
  std::lock_guard cycle(engine.cycle_mutex);
  std::lock_guard transfer(engine.transfer_mutex);
  if (auto fetched = engine.steps.download_notes(engine, {std::string(id)}); !fetched)
    return std::unexpected(sync_error_text(fetched.error()));
  if (!note_file_exists(engine.vault->vault_root, id))
    return std::unexpected(std::string("the server has no note.json for this note"));
  return {};
}

std::expected<LocalRemoval, std::string> remove_local_notes(SyncEngine& engine, const std::vector<std::string>& ids) {
  std::lock_guard cycle(engine.cycle_mutex);
  const fs::path& root = engine.vault->vault_root;
  LocalRemoval counts;
  std::vector<std::string> removed;
  std::set<std::string> candidates;
  for (const auto& id : ids) {
    auto folder = note_dir(root, id);
    if (!folder) return std::unexpected(folder.error());
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(*folder, ec))) continue;
    const std::string rel_folder = "notes/" + id.substr(0, 2) + "/" + id;
    const std::vector<NoteFolderFile> files = list_note_folder(*folder, rel_folder);
    {
      std::lock_guard lock(engine.db_mutex);
      if (!holds_nothing_unsent(engine.db, files)) {
        ++counts.kept;
        continue;
      }
      if (auto note = read_note_json(root, id)) {
        for (auto& name : note_blob_refs(*note)) candidates.insert(std::move(name));
      }
      for (const auto& file : files) {
        if (auto deleted = known_delete(engine.db, file.rel); !deleted)
          return std::unexpected(sync_error_text(deleted.error()));
      }
    }
    fs::remove_all(*folder, ec);
    if (ec) return std::unexpected("deleting " + folder->string() + ": " + io_error_text(ec));
    removed.push_back(id);
  }
  counts.removed = removed.size();

  // With every notebook in full mode the attachments stay: notes of full notebooks keep theirs here.
  if (!candidates.empty() && some_notebook_in_catalog_mode(engine)) {
    if (auto done = remove_unused_attachments(engine, candidates); !done) return std::unexpected(done.error());
  }
  if (!removed.empty()) {
    if (auto done = reindex_removed(engine, removed); !done) return std::unexpected(done.error());
  }
  return counts;
}

}  // namespace orvik
