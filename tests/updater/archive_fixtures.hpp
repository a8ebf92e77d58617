// Update archives built in the test: gzip-compressed tar archives with any entries, hostile ones
// included.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <string>
#include <vector>

namespace orvik::testing {

// Builds gzip-compressed tar archives in memory from a list of entries, in the order given. The
// small makers fill an ArchiveEntry for each kind, make_tar_gz passes the list through libarchive
// into a string, and bundle_archive combines them into a sample application. Paths and link
// targets go to libarchive as given, without a check here, so a test can describe entries an
// extractor ought to refuse.
struct ArchiveEntry {
  enum class Kind { File, Dir, Symlink, Hardlink, Fifo };
  std::string path;
  Kind kind = Kind::File;
  std::string data;  // file contents, or the link's target
  int mode = 0644;
};

inline ArchiveEntry file_entry(std::string path, std::string data, int mode = 0644) {
  return {std::move(path), ArchiveEntry::Kind::File, std::move(data), mode};
}
inline ArchiveEntry dir_entry(std::string path, int mode = 0755) {
  return {std::move(path), ArchiveEntry::Kind::Dir, "", mode};
}
inline ArchiveEntry link_entry(std::string path, std::string target) {
  return {std::move(path), ArchiveEntry::Kind::Symlink, std::move(target), 0777};
}
inline ArchiveEntry hardlink_entry(std::string path, std::string target) {
  return {std::move(path), ArchiveEntry::Kind::Hardlink, std::move(target), 0644};
}
inline ArchiveEntry fifo_entry(std::string path) { return {std::move(path), ArchiveEntry::Kind::Fifo, "", 0644}; }

inline std::string make_tar_gz(const std::vector<ArchiveEntry>& entries) {
  std::string out;
  struct archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  // Asks for no padding of the last block, so the string ends where the compressed data ends.
  archive_write_set_bytes_in_last_block(a, 1);
  // The callback gets the address of out and appends each piece; returning the full length tells
  // libarchive that everything was taken. out must therefore live until the archive is closed.
  archive_write_open(
      a, &out, nullptr,
      [](struct archive*, void* self, const void* buffer, size_t length) -> la_ssize_t {
        static_cast<std::string*>(self)->append(static_cast<const char*>(buffer), length);
        return static_cast<la_ssize_t>(length);
      },
      nullptr);
  for (const auto& e : entries) {
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_perm(entry, e.mode);
    // A fixed time keeps the entries independent of the clock.
    archive_entry_set_mtime(entry, 1700000000, 0);
    switch (e.kind) {
      case ArchiveEntry::Kind::File:
        archive_entry_set_filetype(entry, AE_IFREG);
        // Tar stores the size in the header, ahead of the contents, so it has to be set before the
        // header is written.
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
        break;
      case ArchiveEntry::Kind::Dir: archive_entry_set_filetype(entry, AE_IFDIR); break;
      case ArchiveEntry::Kind::Symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.data.c_str());
        break;
      case ArchiveEntry::Kind::Hardlink:
        archive_entry_set_filetype(entry, AE_IFREG);
        // Tar marks a hard link by its target, not by a file type of its own. The target is the
        // name of another entry, counted from the archive root.
        archive_entry_set_hardlink(entry, e.data.c_str());
        break;
      case ArchiveEntry::Kind::Fifo: archive_entry_set_filetype(entry, AE_IFIFO); break;
    }
    archive_write_header(a, entry);
    // For links, data holds the target and has already gone into the header, so only files with
    // contents write a body.
    if (e.kind == ArchiveEntry::Kind::File && !e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  // Closing flushes what the compressor still holds into out; before this the string is
  // incomplete.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// A bundle archive: top folder, Contents/Info.plist, the program, and a link inside it.
inline std::string bundle_archive(const std::string& top, const std::string& marker) {
  // The marker lets a test tell two bundles apart. The symbolic link is relative to its own
  // folder, so ../Info.plist leads from Contents/MacOS to Contents/Info.plist, while the hard link
  // gives the full entry name and comes after its target.
  return make_tar_gz({dir_entry(top + "/", 0755), dir_entry(top + "/Contents/"),
                      file_entry(top + "/Contents/Info.plist", "plist " + marker),
                      dir_entry(top + "/Contents/MacOS/"),
                      file_entry(top + "/Contents/MacOS/orvik-archive", "program " + marker, 0755),
                      link_entry(top + "/Contents/MacOS/plist-link", "../Info.plist"),
                      hardlink_entry(top + "/Contents/MacOS/program-copy", top + "/Contents/MacOS/orvik-archive")});
}

}  // namespace orvik::testing
