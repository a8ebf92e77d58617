/*
 * Reads a bounded text file into UTF-8 and shortens front-end lines for the diagnostic log. The
 * file is checked through its open descriptor, read into a growing buffer and decoded once
 * complete; the log functions are separate and share no state with it.
 */
#include "import/text_files.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/charset.hpp"
#include "util/diag.hpp"
#include "util/fs.hpp"
#include "util/utf8.hpp"

namespace orvik {
namespace {

constexpr size_t kUiLineScalars = 2000;

// Closes the descriptor on every way out of the reading function; a failed open (-1) is left
// alone.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::expected<std::string, std::string> file_read_text(const std::string& path, size_t limit) {
  auto failed = [&](std::string_view what) { return std::unexpected(path + ": " + std::string(what)); };
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return failed(io_error_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return failed(io_error_text(errno));
  if (!S_ISREG(st.st_mode)) return failed("not a file");
  if (static_cast<unsigned long long>(st.st_size) > limit) return failed("larger than 4 MB");

  // At most one byte past the limit: a file that grew since fstat is refused like a large one.
  std::string bytes(static_cast<size_t>(st.st_size) + 1, '\0');
  size_t got = 0;
  for (;;) {
    // The spare byte lets an unchanged file finish without growing the buffer: 100 bytes fill 100
    // of 101, and the next read answers 0. A full buffer means the file is longer than fstat said,
    // so it doubles, up to limit + 1.
    if (got == bytes.size()) {
      if (bytes.size() > limit) break;
      bytes.resize(std::min(limit + 1, bytes.size() * 2));
    }
    ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed(io_error_text(errno));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > limit) return failed("larger than 4 MB");
  bytes.resize(got);
  return decode_page_bytes(bytes);
}

std::string ui_log_text(std::string_view line) {
  size_t scalars = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    // Each scalar value begins with a byte that is not a continuation byte.
    if ((static_cast<unsigned char>(line[i]) & 0xC0) != 0x80 && scalars++ == kUiLineScalars) {
      return std::string(line.substr(0, i));
    }
  }
  return std::string(line);
}

void log_ui_line(std::string_view line) { diag_line("[ui] " + ui_log_text(line)); }

}  // namespace orvik
