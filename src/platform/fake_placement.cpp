/*
 * Stands in for the copy tool and the download mark in tests. Marks and failures are keyed by bare
 * file name, while removals are remembered by whole normalised path, so clearing one copy leaves
 * its namesakes elsewhere marked.
 */
#include "platform/fake_placement.hpp"

namespace orvik {

CopyToolOutcome FakeCopyTool::copy(const Path& from, const Path& to) {
  ++copies;
  if (scripted) return *scripted;
  return system_copy_tool().copy(copy_from ? *copy_from : from, to);
}

void FakeDownloadMark::mark(const std::string& name) {
  std::lock_guard lock(mutex_);
  marked_.insert(name);
}

void FakeDownloadMark::fail(const std::string& name, int err) {
  std::lock_guard lock(mutex_);
  failing_[name] = err;
}

bool FakeDownloadMark::present(const Path& path) {
  std::lock_guard lock(mutex_);
  const Path key = path.lexically_normal();
  return marked_.contains(key.filename().string()) && !cleared_.contains(key);
}

std::expected<bool, int> FakeDownloadMark::remove(const Path& path) {
  std::lock_guard lock(mutex_);
  const Path key = path.lexically_normal();
  const std::string name = key.filename().string();
  // The scripted failure is looked up first, so it is answered even for a name that was never
  // marked.
  if (auto failure = failing_.find(name); failure != failing_.end()) return std::unexpected(failure->second);
  if (!marked_.contains(name) || cleared_.contains(key)) return false;
  cleared_.insert(key);
  return true;
}

}  // namespace orvik
