/*
 * Records changed vault paths in two independent places: the list of each running sweep whose
 * folder holds the path, and one pending list for sync. journal_changed_path feeds both, the
 * second only while a wake callable is set; the take functions move a list out and leave it empty.
 * A sweep must be begun before the writes it is to notice.
 */
#include "vault/journal.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>

#include "util/fs.hpp"

namespace orvik {
namespace {

struct Sweep {
  Path folder;
  uint64_t id;
  std::vector<Path> written;
};

struct Registries {
  std::mutex sweep_mutex;
  std::vector<Sweep> sweeps;
  std::atomic<uint64_t> next_sweep_id{1};

  std::mutex wake_mutex;
  std::shared_ptr<SyncWake> wake;

  std::mutex pending_mutex;
  std::vector<Path> pending;
};

Registries& reg() {
  // Never deleted, so threads still running at process exit can use it.
  static Registries* r = new Registries;
  return *r;
}

}  // namespace

void record_sweep_write(const Path& path) {
  auto& r = reg();
  std::lock_guard lock(r.sweep_mutex);
  for (auto& s : r.sweeps)
    if (path_is_within(path, s.folder)) s.written.push_back(path);
}

void journal_changed_path(const Path& path) {
  record_sweep_write(path);
  auto& r = reg();
  std::shared_ptr<SyncWake> wake;
  {
    std::lock_guard lock(r.wake_mutex);
    // The copied pointer keeps the callable alive if set_sync_wake replaces it before the call
    // below.
    wake = r.wake;
  }
  if (!wake) return;
  {
    std::lock_guard lock(r.pending_mutex);
    r.pending.push_back(path);
  }
  // Called after the path is stored, so a woken worker can find it. The slot may hold an empty
  // function; then the path just waits.
  if (*wake) (*wake)();
}

std::vector<Path> take_changed_paths() {
  auto& r = reg();
  std::lock_guard lock(r.pending_mutex);
  return std::exchange(r.pending, {});
}

void push_changed_path(const Path& path) {
  auto& r = reg();
  std::lock_guard lock(r.pending_mutex);
  r.pending.push_back(path);
}

size_t changed_path_count() {
  auto& r = reg();
  std::lock_guard lock(r.pending_mutex);
  return r.pending.size();
}

void set_sync_wake(std::shared_ptr<SyncWake> wake) {
  auto& r = reg();
  // Noted before the move, which leaves wake null.
  bool emptying = !wake;
  {
    std::lock_guard lock(r.wake_mutex);
    r.wake = std::move(wake);
  }
  if (emptying) take_changed_paths();
}

uint64_t begin_folder_sweep(const Path& folder) {
  auto& r = reg();
  uint64_t id = r.next_sweep_id.fetch_add(1);
  std::lock_guard lock(r.sweep_mutex);
  r.sweeps.push_back(Sweep{folder, id, {}});
  return id;
}

std::vector<Path> take_sweep_writes(uint64_t sweep_id) {
  auto& r = reg();
  std::lock_guard lock(r.sweep_mutex);
  // The sweep stays registered, so later writes are collected for the next take.
  for (auto& s : r.sweeps)
    if (s.id == sweep_id) return std::exchange(s.written, {});
  return {};
}

void end_folder_sweep(uint64_t sweep_id) {
  auto& r = reg();
  std::lock_guard lock(r.sweep_mutex);
  std::erase_if(r.sweeps, [&](const Sweep& s) { return s.id == sweep_id; });
}

}  // namespace orvik
