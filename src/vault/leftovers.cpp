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
Listed sweep_and_list(const Path& folder, int64_t now_ms) {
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
    } else if (S_ISREG(st.st_mode) && is_temp_file_name(name) && now_ms - mtime_ms(st) >= kLeftoverAgeMs) {
      if (::unlinkat(fd, e->d_name, 0) == 0) ++out.removed;
    }
  }
  ::closedir(dir);
  return out;
}

// No folder the program writes lies this deep; a deeper tree (a loop of bind mounts, a hostile
// vault) is not walked further.
constexpr size_t kMaxSweepDepth = 32;

// Sweeps `root` and every real folder below it, depth first with an explicit stack.
size_t sweep_tree(const Path& root, int64_t now_ms) {
  size_t removed = 0;
  std::vector<std::pair<Path, size_t>> stack{{root, 0}};
  while (!stack.empty()) {
    auto [folder, depth] = std::move(stack.back());
    stack.pop_back();
    Listed listed = sweep_and_list(folder, now_ms);
    removed += listed.removed;
    if (depth + 1 >= kMaxSweepDepth) continue;
    for (auto& sub : listed.folders) stack.emplace_back(folder / sub, depth + 1);
  }
  return removed;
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

void sweep_write_leftovers(const Path& vault, const Path& data_dir) {
  const int64_t now = now_ms();
  sweep_vault_leftovers(vault, now);
  if (!data_dir.empty()) sweep_tree(data_dir, now);
}

size_t sweep_vault_leftovers(const Path& vault, int64_t now_ms) { return sweep_tree(vault, now_ms); }

}  // namespace orvik
