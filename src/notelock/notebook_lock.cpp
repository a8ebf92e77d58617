/*
 * Collects a notebook's lock keys from its record, from conflict copies beside the record and from
 * vault.json, and writes the record back when that brought something new. Keys from the other
 * sources are first gathered in one list, then stripped of the current key and of entries without
 * a fingerprint, and merged into the retired ones. A small process-wide cache spares listing the
 * folder again while its modification time stays the same.
 */
#include "notelock/notebook_lock.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>

#include "notelock/lock_entries.hpp"
#include "util/diag.hpp"
#include "vault/atomic_write.hpp"
#include "vault/records.hpp"

namespace orvik {
namespace {

// The conflict-copy names of the last folder listed, valid while its modification time stays.
struct ConflictNameCache {
  std::mutex mutex;
  Path folder;                    // under mutex
  struct timespec mtime{};        // under mutex
  std::vector<std::string> names; // under mutex
  bool filled = false;            // under mutex
};

ConflictNameCache& conflict_cache() {
  static ConflictNameCache cache;
  return cache;
}

// The time is taken before the folder is listed. A file added during the listing changes the
// folder's time, so the next call finds the stored one outdated and lists again. One folder is
// remembered, so calls that switch between vaults list each time.
std::vector<std::string> conflict_copy_names(const Path& folder) {
  struct stat st{};
  if (::stat(folder.c_str(), &st) != 0) return {};
  ConflictNameCache& cache = conflict_cache();
  std::lock_guard lock(cache.mutex);
  if (cache.filled && cache.folder == folder && cache.mtime.tv_sec == st.st_mtim.tv_sec &&
      cache.mtime.tv_nsec == st.st_mtim.tv_nsec)
    return cache.names;
  std::vector<std::string> names;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (!ec) {
    for (std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      std::string name = it->path().filename().string();
      if (is_conflict_copy_name(name)) names.push_back(std::move(name));
    }
  }
  cache.folder = folder;
  cache.mtime = st.st_mtim;
  cache.names = names;
  cache.filled = true;
  return names;
}

void append_entries(std::vector<Json>& into, const Json& value) {
  auto [lock, retired] = notebook_lock_entries(value);
  if (lock) into.push_back(std::move(*lock));
  for (auto& e : retired) into.push_back(std::move(e));
}

}  // namespace

NotebookLockState load_notebook_record(const Path& vault, std::string_view notebook_id) {
  NotebookLockState state;
  auto path = meta_record_path(vault, RecordKind::Notebooks, notebook_id);
  if (!path) return state;

  std::optional<Json> vault_entry;
  if (auto vj = read_vault_json(vault); vj && vj->is_object()) {
    auto locks = vj->find("notebookLocks");
    if (locks != vj->end() && locks->is_object())
      if (auto it = locks->find(std::string(notebook_id)); it != locks->end()) vault_entry = *it;
  }

  auto record = read_json_file(*path);
  if (!record) {
    // Without a readable record nothing is written and no lock is set. Even the current key in
    // vault.json is handed out as retired, so it can still open notes but is not used to lock new
    // ones.
    std::vector<Json> from_vault;
    if (vault_entry) append_entries(from_vault, *vault_entry);
    merge_notebook_lock_entries(state.retired, from_vault);
    return state;
  }

  auto [lock, retired] = notebook_lock_entries(*record);
  const bool had_lock = lock.has_value();
  const size_t retired_before = retired.size();
  std::vector<Json> gathered;

  const Path folder = path->parent_path();
  // The dot keeps ids apart: for a record n1.json the prefix "n1." takes "n1.x.json" but not
  // "n12.x.json".
  const std::string prefix = path->stem().string() + ".";
  for (const auto& name : conflict_copy_names(folder)) {
    if (!name.starts_with(prefix)) continue;
    // A copy's current lock is gathered like its retired keys; it does not become the record's
    // lock.
    if (auto copy = read_json_file(folder / name)) append_entries(gathered, *copy);
  }

  if (vault_entry) {
    auto [vault_lock, vault_retired] = notebook_lock_entries(*vault_entry);
    if (!lock && vault_lock) {
      // A key the record retired on purpose is not brought back as its lock. Two entries without
      // a fingerprint count as the same key here.
      auto vfp = public_key_fingerprint(*vault_lock);
      bool retired_already = std::any_of(retired.begin(), retired.end(), [&](const Json& r) {
        auto rfp = public_key_fingerprint(r);
        return rfp == vfp;
      });
      if (!retired_already) lock = *vault_lock;
    }
    // Moved away only now, since lock may just have been copied from it.
    if (vault_lock) gathered.push_back(std::move(*vault_lock));
    for (auto& e : vault_retired) gathered.push_back(std::move(e));
  }

  const std::optional<std::string> lock_fp = lock ? public_key_fingerprint(*lock) : std::nullopt;
  // Drops the current key, which would otherwise be listed as retired too, and entries no look-up
  // by fingerprint could find.
  std::erase_if(gathered, [&](const Json& e) {
    auto fp = public_key_fingerprint(e);
    return !fp || (lock_fp && *fp == *lock_fp);
  });
  merge_notebook_lock_entries(retired, gathered);

  // Going from one retired key to two, or from no lock to one, causes a write. A load that finds
  // nothing new leaves the file untouched.
  bool gained = (!had_lock && lock) || retired.size() > retired_before;
  if (gained && record->is_object()) {
    Json updated = *record;
    if (lock) updated["lock"] = *lock;
    if (!retired.empty()) updated["lockRetired"] = retired;
    if (write_json_file(*path, updated))
      diag_line("[notebook-lock] keys of " + std::string(notebook_id) + " restored from vault.json");
  }
  state.lock = std::move(lock);
  state.retired = std::move(retired);
  return state;
}

}  // namespace orvik
