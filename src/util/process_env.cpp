/*
 * Keeps one list of "NAME=value" strings behind a mutex and serves lookups, changes and listings
 * from it. Every public function takes the lock and then calls take_locked, so whichever runs
 * first fills the list, and later changes to `environ` are not seen.
 */
#include "util/process_env.hpp"

#include <unistd.h>  // environ

#include <mutex>

namespace orvik {
namespace {

struct EnvCopy {
  std::mutex mutex;
  bool taken = false;
  std::vector<std::string> entries;
};

EnvCopy& env_copy() {
  static auto* copy = new EnvCopy;  // lives as long as the process, like its readers
  return *copy;
}

void take_locked(EnvCopy& copy) {
  if (copy.taken) return;
  copy.taken = true;
  // `environ` may itself be null, as after clearenv(); the copy is then empty but still counts as
  // taken.
  for (char** e = environ; e && *e; ++e) copy.entries.emplace_back(*e);
}

// The '=' test keeps a mere prefix from matching: for the name "PATH", "PATH=/bin" matches and
// "PATHS=x" does not. The size test comes first so that the index is in range.
bool has_name(const std::string& entry, std::string_view name) {
  return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=';
}

}  // namespace

void capture_process_env() {
  auto& copy = env_copy();
  std::lock_guard lock(copy.mutex);
  take_locked(copy);
}

std::optional<std::string> process_env_get(std::string_view name) {
  auto& copy = env_copy();
  std::lock_guard lock(copy.mutex);
  take_locked(copy);
  for (const auto& entry : copy.entries) {
    if (has_name(entry, name)) return entry.substr(name.size() + 1);
  }
  return std::nullopt;
}

void process_env_set(std::string_view name, std::string_view value) {
  auto& copy = env_copy();
  std::lock_guard lock(copy.mutex);
  take_locked(copy);
  std::string entry = std::string(name) + "=" + std::string(value);
  // Only the first match is replaced, which is also the one process_env_get finds if the
  // environment held the name twice.
  for (auto& existing : copy.entries) {
    if (has_name(existing, name)) {
      existing = std::move(entry);
      return;
    }
  }
  copy.entries.push_back(std::move(entry));
}

void process_env_unset(std::string_view name) {
  auto& copy = env_copy();
  std::lock_guard lock(copy.mutex);
  take_locked(copy);
  std::erase_if(copy.entries, [&](const std::string& e) { return has_name(e, name); });
}

std::vector<std::string> process_env_entries(const std::vector<std::string_view>& without) {
  auto& copy = env_copy();
  std::lock_guard lock(copy.mutex);
  take_locked(copy);
  std::vector<std::string> out;
  for (const auto& entry : copy.entries) {
    bool skip = false;
    for (auto name : without) skip = skip || has_name(entry, name);
    if (!skip) out.push_back(entry);
  }
  return out;
}

}  // namespace orvik
