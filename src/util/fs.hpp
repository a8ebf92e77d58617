// Small file-system primitives shared by every component: whole-file and chunked reads, file copies,
// the text of an operating-system failure, and whether one path lies within a folder.
#pragma once

#include <expected>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

namespace orvik {

// "<the system's description> (os error <n>)", the form every error text uses for a system failure.
std::string io_error_text(int err);
std::string io_error_text(const std::error_code& ec);

// The whole file as bytes; the error is the failure's errno, for callers that must tell a missing
// file (ENOENT) from every other failure.
std::expected<std::string, int> read_file_raw(const std::filesystem::path& path);

// The whole file as bytes; the error is io_error_text of the failure (a folder fails with EISDIR).
std::expected<std::string, std::string> read_file_bytes(const std::filesystem::path& path);

// True when `path` is `folder` or lies below it, by whole components (/v/notes2 is not under /v/notes).
// Purely textual: symbolic links and ".." components are not resolved.
bool path_is_within(const std::filesystem::path& path, const std::filesystem::path& folder);

// Writes all of `bytes` to `fd`, retrying short and interrupted writes. Answers 0 or the errno.
int write_all_fd(int fd, std::string_view bytes);
// The strongest flush Linux offers for one file: data and metadata to the device. Answers what
// fsync answers (0, or -1 with errno set), retrying when interrupted.
int full_flush(int fd);

// Hands the file's written data to the device without waiting, so that a later full_flush finds
// it there or on its way. Only a hint: nothing is answered, and where the system has no such call
// it does nothing.
void start_writeback(int fd);

// Reads `fd` from where it stands to its end in chunks of at most `chunk_size` bytes, handing each to
// `each`; stops early when `each` answers false. Answers 0, or the errno of a failed read.
int read_chunks(int fd, size_t chunk_size, const std::function<bool(std::string_view)>& each);

struct CopyFileOptions {
  unsigned mode = 0666;     // permission bits of a created file, before the creation mask
  bool exact_mode = false;  // give the copy exactly `mode`, whatever the mask or an earlier file
  bool flush = false;       // flush the copy to the device before closing it
  size_t chunk_size = 262144;
  // Sees every chunk before it is written; an error stops the copy and is answered as it is.
  std::function<std::expected<void, std::string>(std::string_view)> each_chunk;
};

// Copies the bytes of `from` (a link is followed) into `to`, which is created or emptied. Answers the
// number of bytes copied, or io_error_text of the failing call. A failed copy leaves what it wrote.
std::expected<uint64_t, std::string> copy_file_data(const std::filesystem::path& from, const std::filesystem::path& to,
                                                    const CopyFileOptions& options = {});

}  // namespace orvik
