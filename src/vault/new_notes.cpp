#include "vault/new_notes.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "util/fs.hpp"
#include "util/parallel.hpp"
#include "vault/atomic_write.hpp"
#include "vault/blobs.hpp"
#include "vault/journal.hpp"
#include "vault/new_folders.hpp"
#include "vault/writers.hpp"

namespace orvik {
namespace {

struct Staged {
  Path target;
  Path temp;
  std::string bytes;
  std::vector<Path> made;  // folders made for it
  std::string error;       // the failure of its write, or empty
};

// The temporary file of `file`, written and flushed; its error is the text write_file_atomic gives.
void write_temp(Staged& file) {
  int fd = -1;
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    file.temp = file.target.parent_path() / temp_file_name(file.target.filename());
    fd = ::open(file.temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    file.error = "writing " + file.target.string() + ": " + io_error_text(errno);
    file.temp.clear();
    return;
  }
  if (int err = write_flush_close(fd, file.bytes)) {
    ::unlink(file.temp.c_str());
    file.temp.clear();
    file.error = "writing " + file.target.string() + ": " + io_error_text(err);
  }
}

}  // namespace

NewNotesWritten write_new_note_files(const Path& vault, const std::vector<const Json*>& records) {
  NewNotesWritten out;
  std::vector<Staged> files;
  files.reserve(records.size());
  // What the note writer checks of each record, and its folders, in the group's order.
  for (const Json* record : records) {
    auto target = writer_note_path(vault, *record);
    if (!target) {
      out.error = target.error();
      break;
    }
    auto text = render_pretty_json(*record);
    if (!text) {
      out.error = "json: " + text.error();
      break;
    }
    const Path dir = target->parent_path();
    auto made = create_folders_noting_new(dir);
    if (!made) {
      out.error = "mkdir " + dir.string() + ": " + io_error_text(made.error());
      break;
    }
    files.push_back(Staged{std::move(*target), {}, std::move(*text), std::move(*made), {}});
  }

  // The files' bytes reach the device side by side; the first failure in the group's order cuts it.
  parallel_for(files.size(), [&](size_t i) { write_temp(files[i]); });
  size_t cut = files.size();
  for (size_t i = 0; i < files.size(); ++i) {
    if (!files[i].error.empty()) {
      cut = i;
      out.error = files[i].error;
      break;
    }
  }
  // Installed in order: a rename that fails cuts the group as a failed write would.
  for (size_t i = 0; i < cut; ++i) {
    if (::rename(files[i].temp.c_str(), files[i].target.c_str()) != 0) {
      out.error = "writing " + files[i].target.string() + ": " + io_error_text(errno);
      cut = i;
      break;
    }
    files[i].temp.clear();
    journal_changed_path(files[i].target);
  }
  for (auto& file : files) {
    if (!file.temp.empty()) ::unlink(file.temp.c_str());
  }

  // Each folder once: the file's own, and the one above each folder made for it.
  struct FolderFlush {
    Path folder;
    size_t first_file;
  };
  std::vector<FolderFlush> folders;
  std::set<Path> seen;
  for (size_t i = 0; i < cut; ++i) {
    std::vector<Path> wanted{files[i].target.parent_path()};
    for (const Path& made : files[i].made)
      if (made.has_parent_path() && made.parent_path() != made) wanted.push_back(made.parent_path());
    for (Path& folder : wanted)
      if (seen.insert(folder).second) folders.push_back({std::move(folder), i});
  }
  std::vector<std::string> failures(folders.size());
  parallel_for(folders.size(), [&](size_t k) {
    if (auto flushed = fsync_dir(folders[k].folder); !flushed) failures[k] = flushed.error();
  });
  size_t blamed = cut;
  for (size_t k = 0; k < folders.size(); ++k) {
    if (!failures[k].empty() && folders[k].first_file < blamed) {
      blamed = folders[k].first_file;
      out.error = "writing " + files[blamed].target.string() + ": " + failures[k];
    }
  }

  out.written = cut;
  for (size_t i = 0; i < cut; ++i) release_blob_holds(vault, *records[i], nullptr);
  return out;
}

}  // namespace orvik
