// The atomic write rule by which every vault file and every JSON settings file of the application
// data folder is replaced, and the JSON file writer built on it.
//
// A write goes to a sibling "<name>.tmp-<12 hex digits>", is flushed to the device, renamed over
// the target, reported to the changed-path journal, and then the folder is flushed. A reader sees
// the old file or the new one, never a mix. No lock is taken: callers that need exclusion hold
// their own (note write lock, blob write lock, settings-file lock). Thread-safe.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace orvik {

using Path = std::filesystem::path;

struct AtomicWriteOptions {
  // Permission bits of the new file before the creation mask. Files that hold secrets pass 0600 so
  // that no other user can read them at any moment.
  unsigned mode = 0666;
  // Whether missing folders above the file are made first. A file the user chose goes exactly where
  // it was chosen: without its folder the write fails "writing <path>: <error>".
  bool create_folders = true;
  // Folders flushed side by side with the new file's own flush, before it is renamed into place
  // (the history folder of the version it replaces). A failure of one fails the write with
  // "syncing <folder>: <error>", the previous file still in place and no temporary file left.
  std::vector<Path> flush_before_rename;
};

// Errors: "path has no parent folder", "mkdir <parent>: <error>" (only with `create_folders`), "path has no file name",
// "writing <path>: <error>" (naming the target, not the temporary file; no temporary file is left).
// A failing folder flush after the rename reports "writing <path>: <error>" although the new
// content is in place and journaled.
std::expected<void, std::string> write_file_atomic(const Path& path, std::string_view bytes,
                                                   AtomicWriteOptions options = {});

// Flushes a folder's entries to the device. EINVAL and ENOSYS from the flush are ignored; other
// failures, and a failure to open the folder, are returned as the system's error text.
std::expected<void, std::string> fsync_dir(const Path& folder);

// Renders `value` in the pretty form and writes it atomically. Error "json: <error>" when the value
// cannot be rendered; otherwise the errors of write_file_atomic.
std::expected<void, std::string> write_json_file(const Path& path, const Json& value,
                                                 AtomicWriteOptions options = {});

// Writes all of `bytes` to `fd` (retrying short and interrupted writes), flushes the file to the
// device and closes `fd` in every case. Answers 0, or the errno of the first failure.
int write_flush_close(int fd, std::string_view bytes);

// The temporary name used for `file_name`: "<file name>.tmp-<12 random lower-case hex digits>".
std::string temp_file_name(const Path& file_name);

}  // namespace orvik
