/*
 * Decides which vault files may get a conflict copy and moves the local version to that name
 * without replacing anything. `keep_conflict_copy` asks `conflict_copy_path` for a name, tries the
 * move, and on a taken name repeats both with a later time.
 */
#include "sync/conflict_copy.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "util/fs.hpp"

namespace orvik {
namespace {

constexpr int kCopyNameTries = 1000;

// rename(2) that fails with EEXIST instead of replacing `to`. Where the file system cannot do that
// in one step, a hard link followed by removing the old name gives the same guarantee.
int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // These two mean that the flag or the call is not supported; other errors, EEXIST among them, go
  // to the caller, which retries on EEXIST.
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // link(2) fails with EEXIST when `to` exists, which keeps the no-replace rule.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  if (::unlink(from.c_str()) != 0) {
    // Saved first, because removing the new name again may overwrite `errno`.
    const int err = errno;
    ::unlink(to.c_str());
    return err;
  }
  return 0;
}

}  // namespace

bool is_history_path(std::string_view path) {
  size_t start = 0;
  // Skips three segments: in notes/ab/<id>/history/3.json `start` ends up at "history".
  for (int segment = 0; segment < 3; ++segment) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
  size_t end = path.find('/', start);
  return path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start) == "history";
}

std::optional<std::string> conflict_copy_path(std::string_view path, std::string_view device_label, int64_t time_ms) {
  if (path == "vault.json" || path.starts_with("blobs/") || is_history_path(path)) return std::nullopt;
  // ".conflict-" also matches sync's own copies, so a copy never gets a copy of itself.
  for (std::string_view cloud_copy : {".Conflict", ".conflicted", ".conflict-", ".sync-conflict-"})
    if (path.find(cloud_copy) != std::string_view::npos) return std::nullopt;
  if (path.size() < 5 || !path.ends_with(".json")) return std::nullopt;
  return fmt::format("{}.conflict-{}-{}.json", path.substr(0, path.size() - 5), device_label, time_ms);
}

std::expected<std::string, std::string> keep_conflict_copy(const std::filesystem::path& local, std::string_view path,
                                                           std::string_view device_label, int64_t time_ms) {
  // Starts as "taken" so that the loop is entered; any other error ends it at once.
  int err = EEXIST;
  for (int attempt = 0; attempt < kCopyNameTries && err == EEXIST; ++attempt) {
    auto copy = conflict_copy_path(path, device_label, time_ms + attempt);
    if (!copy) return std::unexpected(fmt::format("{} has no conflict-copy name", path));
    const std::filesystem::path target = local.parent_path() / std::filesystem::path(*copy).filename();
    err = rename_no_replace(local, target);
    if (err == 0) return *copy;
  }
  return std::unexpected(io_error_text(err));
}

}  // namespace orvik
