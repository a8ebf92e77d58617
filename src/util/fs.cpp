#include "util/fs.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvik {
namespace {

// Failures of the whole-file readers that are no system error, passed where an errno goes (the
// callers tell ENOENT from everything else): the path names something other than a regular file
// (a pipe, a device, a socket), or a file larger than kMaxFileReadBytes. A vault is a folder
// anyone can put a pipe or a link to a device into; the readers open it without blocking and
// refuse it at once.
constexpr int kNotRegularFile = -1;
constexpr int kFileTooLarge = -2;
constexpr uint64_t kMaxFileReadBytes = uint64_t{1} << 30;

}  // namespace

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

}  // namespace orvik
