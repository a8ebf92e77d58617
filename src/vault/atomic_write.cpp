#include "vault/atomic_write.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <vector>

#include "util/fs.hpp"
#include "util/parallel.hpp"
#include "util/random.hpp"
#include "util/utf8.hpp"
#include "vault/atomic_write_hooks.hpp"
#include "vault/journal.hpp"
#include "vault/new_folders.hpp"

namespace orvik {
namespace {
std::function<void(const Path&)>* folder_flush_observer = nullptr;
}

void set_folder_flush_observer_for_testing(std::function<void(const Path&)> observer) {
  static std::function<void(const Path&)> held;
  held = std::move(observer);
  folder_flush_observer = held ? &held : nullptr;
}

int write_flush_close(int fd, std::string_view bytes) {
  int err = write_all_fd(fd, bytes);
  if (err == 0 && full_flush(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  return err;
}

std::string temp_file_name(const Path& file_name) {
  return utf8_lossy(file_name.string()) + ".tmp-" + uuid_simple(uuid_v4_bytes()).substr(0, 12);
}

std::expected<void, std::string> fsync_dir(const Path& folder) {
  if (folder_flush_observer) (*folder_flush_observer)(folder);
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(io_error_text(errno));
  int rc = full_flush(fd);
  int err = rc == 0 ? 0 : errno;
  ::close(fd);
  if (rc != 0 && err != EINVAL && err != ENOSYS) return std::unexpected(io_error_text(err));
  return {};
}

std::expected<std::vector<Path>, std::error_code> create_folders_noting_new(const Path& folder) {
  std::vector<Path> missing;
  std::error_code ec;
  for (Path at = folder; !at.empty() && !std::filesystem::exists(at, ec); at = at.parent_path()) {
    missing.push_back(at);
    if (at.parent_path() == at) break;
  }
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(ec);
  return missing;
}

std::expected<void, std::string> flush_new_folders(const std::vector<Path>& made) {
  for (const Path& folder : made) {
    Path above = folder.has_parent_path() ? folder.parent_path() : Path(".");
    if (above == folder) continue;
    if (auto flushed = fsync_dir(above); !flushed) return flushed;
  }
  return {};
}

std::expected<void, std::string> write_file_atomic(const Path& path, std::string_view bytes,
                                                   AtomicWriteOptions options) {
  if (path.empty() || path == path.root_path()) return std::unexpected(std::string("path has no parent folder"));
  // A bare relative name lives in the current folder.
  Path parent = path.has_parent_path() ? path.parent_path() : Path(".");

  // The folders made here are flushed into the folders above them once the file is in place (a
  // new note's folder and, for the first note of a shard, the shard's). Rewriting a file in a
  // folder that was there costs no extra flush.
  std::vector<Path> made;
  if (options.create_folders) {
    auto created = create_folders_noting_new(parent);
    if (!created) return std::unexpected("mkdir " + parent.string() + ": " + io_error_text(created.error()));
    made = std::move(*created);
  }

  Path name = path.filename();
  if (name.empty() || name == "." || name == "..") return std::unexpected(std::string("path has no file name"));

  // The temporary file is always new (O_EXCL), so it carries the requested mode from its first
  // byte even if a leftover of the same random name existed; such a clash draws a new name.
  Path tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    tmp = parent / temp_file_name(name);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, options.mode);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return std::unexpected("writing " + path.string() + ": " + io_error_text(errno));
  auto failed = [&](int err) {
    ::unlink(tmp.c_str());
    return std::unexpected("writing " + path.string() + ": " + io_error_text(err));
  };
  int err = write_all_fd(fd, bytes);
  // The folders' flushes and the file's own reach the device together, not one after the other
  // (with no folder to flush, the file's flush runs here alone).
  const std::vector<Path>& folders = options.flush_before_rename;
  std::vector<std::string> folder_errors(folders.size());
  if (err == 0) {
    parallel_for(folders.size() + 1, [&](size_t k) {
      if (k == 0) {
        if (full_flush(fd) != 0) err = errno;
      } else if (auto flushed = fsync_dir(folders[k - 1]); !flushed) {
        folder_errors[k - 1] = flushed.error();
      }
    });
  }
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) return failed(err);
  for (size_t f = 0; f < folders.size(); ++f) {
    if (folder_errors[f].empty()) continue;
    ::unlink(tmp.c_str());
    return std::unexpected("syncing " + folders[f].string() + ": " + folder_errors[f]);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) return failed(errno);

  journal_changed_path(path);
  if (auto flushed = fsync_dir(parent); !flushed)
    return std::unexpected("writing " + path.string() + ": " + flushed.error());
  if (auto flushed = flush_new_folders(made); !flushed)
    return std::unexpected("writing " + path.string() + ": " + flushed.error());
  return {};
}

std::expected<void, std::string> write_json_file(const Path& path, const Json& value, AtomicWriteOptions options) {
  auto text = render_pretty_json(value);
  if (!text) return std::unexpected("json: " + text.error());
  return write_file_atomic(path, *text, options);
}

}  // namespace orvik
