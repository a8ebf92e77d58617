/*
 * Each running rebuild owns one entry in a shared list, from registration until its token is
 * unregistered. Writers add note ids to the entries whose file name equals their own, and the
 * rebuild drains its entry by token. A separate atomic count mirrors the list's length, so writers
 * can test for work without the mutex.
 */
#include "index/rebuild_registry.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>

namespace orvik {
namespace {

struct RunningRebuild {
  std::string index_file;
  uint64_t token = 0;
  // A note changed three times between two takes is handed over once.
  std::set<std::string, std::less<>> changed_ids;
};

struct Registry {
  std::mutex mutex;
  std::vector<RunningRebuild> entries;
  std::atomic<uint64_t> running{0};
  // Starts at 1, so a default token of 0 matches no registered entry.
  std::atomic<uint64_t> next_token{1};
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

void record_rebuild_change(const SqliteConnection& conn, std::string_view note_id) {
  Registry& r = registry();
  if (r.running.load() == 0) return;
  std::string file = conn.main_file_name();
  if (file.empty()) return;
  std::lock_guard lock(r.mutex);
  for (auto& entry : r.entries)
    if (entry.index_file == file) entry.changed_ids.emplace(note_id);
}

uint64_t register_rebuild(const std::string& index_file) {
  Registry& r = registry();
  uint64_t token = r.next_token.fetch_add(1);
  std::lock_guard lock(r.mutex);
  r.entries.push_back(RunningRebuild{index_file, token, {}});
  r.running.fetch_add(1);
  return token;
}

std::vector<std::string> take_rebuild_changes(uint64_t token) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  for (auto& entry : r.entries) {
    if (entry.token != token) continue;
    std::vector<std::string> ids(std::make_move_iterator(entry.changed_ids.begin()),
                                 std::make_move_iterator(entry.changed_ids.end()));
    // The entry stays registered, so changes recorded after this point go to the next take.
    entry.changed_ids.clear();
    return ids;  // a std::set keeps byte order already
  }
  return {};
}

void unregister_rebuild(uint64_t token) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto gone = std::erase_if(r.entries, [&](const RunningRebuild& e) { return e.token == token; });
  // Unregistering the same token twice must not lower the unsigned count again, or it would wrap
  // past zero.
  if (gone > 0) r.running.fetch_sub(1);
}

}  // namespace orvik
