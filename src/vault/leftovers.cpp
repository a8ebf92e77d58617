#include "vault/leftovers.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "util/clock.hpp"

namespace orvik {
namespace {

constexpr std::string_view kTempMark = ".tmp-";
constexpr size_t kTempDigits = 12;

struct Listed {
  std::vector<std::string> folders;  // real folders, not links to them
  size_t removed = 0;
};

int64_t mtime_ms(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

// Removes the old temporary files of `folder` and lists its real sub-folders.
// Only names that begin with `prefix` are removed.
Listed sweep_and_list(const Path& folder, int64_t now_ms, std::string_view prefix = {}) {
  Listed out;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return out;
  const int fd = ::dirfd(dir);
  while (dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st{};
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      out.folders.emplace_back(name);
    } else if (S_ISREG(st.st_mode) && is_temp_file_name(name) && name.starts_with(prefix) &&
               now_ms - mtime_ms(st) >= kLeftoverAgeMs) {
      if (::unlinkat(fd, e->d_name, 0) == 0) ++out.removed;
    }
  }
  ::closedir(dir);
  return out;
}

}  // namespace

bool is_temp_file_name(std::string_view name) {
  if (name.size() <= kTempMark.size() + kTempDigits) return false;
  std::string_view digits = name.substr(name.size() - kTempDigits);
  if (name.substr(name.size() - kTempDigits - kTempMark.size(), kTempMark.size()) != kTempMark) return false;
  for (char c : digits)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

size_t sweep_temp_files(const Path& folder, int64_t now_ms) { return sweep_and_list(folder, now_ms).removed; }

void sweep_write_leftovers(const Path& vault, const Path& purge_journal) {
  const int64_t now = now_ms();
  sweep_vault_leftovers(vault, now);
  if (purge_journal.has_parent_path())
    sweep_and_list(purge_journal.parent_path(), now, purge_journal.filename().string() + std::string(kTempMark));
}

size_t sweep_vault_leftovers(const Path& vault, int64_t now_ms) {
  size_t removed = 0;
  const Path notes = vault / "notes";
  for (const auto& shard : sweep_and_list(notes, now_ms).folders) {
    for (const auto& note : sweep_and_list(notes / shard, now_ms).folders) {
      Listed in_note = sweep_and_list(notes / shard / note, now_ms);
      removed += in_note.removed;
      for (const auto& sub : in_note.folders)
        if (sub == "history") removed += sweep_temp_files(notes / shard / note / sub, now_ms);
    }
  }
  return removed;
}

}  // namespace orvik
