#include "util/fs.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>
#include <memory>

namespace orvik {
namespace {

// The components that name a place: a "." after the first component and the empty component of a
// trailing separator change nothing and are left out, so "/v/./notes/" compares as "/v/notes".
std::vector<std::filesystem::path> significant_components(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> out;
  for (const auto& c : path) {
    if (c.empty() || (c == "." && !out.empty())) continue;
    out.push_back(c);
  }
  return out;
}

// Failures of the whole-file readers that are no system error, passed where an errno goes (the
// callers tell ENOENT from everything else): the path names something other than a regular file
// (a pipe, a device, a socket), or a file larger than kMaxFileReadBytes. A vault is a folder
// anyone can put a pipe or a link to a device into; the readers open it without blocking and
// refuse it at once.
constexpr int kNotRegularFile = -1;
constexpr int kFileTooLarge = -2;
constexpr uint64_t kMaxFileReadBytes = uint64_t{1} << 30;

}  // namespace

bool path_is_within(const std::filesystem::path& path, const std::filesystem::path& folder) {
  auto p = significant_components(path);
  auto f = significant_components(folder);
  return f.size() <= p.size() && std::equal(f.begin(), f.end(), p.begin());
}

std::string io_error_text(int err) {
  if (err == kNotRegularFile) return "not a regular file";
  if (err == kFileTooLarge) return "file larger than " + std::to_string(kMaxFileReadBytes) + " bytes";
  char buf[256];
  // GNU strerror_r returns the text, which may or may not be in buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(err) + ")";
}

std::string io_error_text(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return io_error_text(ec.value());
  return ec.message();
}

std::expected<std::string, int> read_file_raw(const std::filesystem::path& path) {
  // Without O_NONBLOCK the open of a pipe with no writer would wait forever.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(errno);
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected(err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(S_ISDIR(st.st_mode) ? EISDIR : kNotRegularFile);
  }
  if (static_cast<uint64_t>(st.st_size) > kMaxFileReadBytes) {
    ::close(fd);
    return std::unexpected(kFileTooLarge);
  }
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return std::unexpected(err);
    }
    if (n == 0) break;
    // A file that grows while it is read is still held to the bound.
    if (out.size() + static_cast<size_t>(n) > kMaxFileReadBytes) {
      ::close(fd);
      return std::unexpected(kFileTooLarge);
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

std::expected<std::string, std::string> read_file_bytes(const std::filesystem::path& path) {
  auto bytes = read_file_raw(path);
  if (!bytes) return std::unexpected(io_error_text(bytes.error()));
  return std::move(*bytes);
}

int read_chunks(int fd, size_t chunk_size, const std::function<bool(std::string_view)>& each) {
  auto buf = std::make_unique<char[]>(chunk_size);
  for (;;) {
    // Fill the chunk, so that callers see whole chunks whatever the kernel hands back at a time.
    size_t filled = 0;
    while (filled < chunk_size) {
      ssize_t n = ::read(fd, buf.get() + filled, chunk_size - filled);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      if (n == 0) break;
      filled += static_cast<size_t>(n);
    }
    if (filled == 0) return 0;
    if (!each(std::string_view(buf.get(), filled))) return 0;
    if (filled < chunk_size) return 0;
  }
}

int write_all_fd(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

int full_flush(int fd) {
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

void start_writeback(int fd) {
#ifdef __linux__
  (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
#else
  (void)fd;
#endif
}

std::expected<uint64_t, std::string> copy_file_data(const std::filesystem::path& from, const std::filesystem::path& to,
                                                    const CopyFileOptions& options) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return std::unexpected(io_error_text(errno));
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, options.mode);
  if (out < 0) {
    int err = errno;
    ::close(in);
    return std::unexpected(io_error_text(err));
  }
  std::string failure;
  uint64_t copied = 0;
  if (options.exact_mode && ::fchmod(out, options.mode) != 0) failure = io_error_text(errno);
  if (failure.empty()) {
    int err = read_chunks(in, options.chunk_size, [&](std::string_view chunk) {
      if (options.each_chunk) {
        if (auto seen = options.each_chunk(chunk); !seen) {
          failure = seen.error();
          return false;
        }
      }
      if (int werr = write_all_fd(out, chunk); werr != 0) {
        failure = io_error_text(werr);
        return false;
      }
      copied += chunk.size();
      return true;
    });
    if (err != 0 && failure.empty()) failure = io_error_text(err);
  }
  if (failure.empty() && options.flush && full_flush(out) != 0) failure = io_error_text(errno);
  ::close(in);
  if (::close(out) != 0 && failure.empty()) failure = io_error_text(errno);
  if (!failure.empty()) return std::unexpected(failure);
  return copied;
}

}  // namespace orvik
