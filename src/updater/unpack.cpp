/*
 * Unpacks a gzip-compressed tar archive into an existing folder by passing entries from a
 * libarchive reader to a libarchive disk writer. The reader pulls its bytes through GzipSource,
 * which inflates them with zlib and keeps its own error text, preferred over the library's when
 * set. Each entry's type, path and hard-link target are checked and rewritten to lie under the
 * folder before the writer gets it. After the last entry the writer is closed and the rest of the
 * gzip stream is read, since success also depends on its trailer. Entries written before a failure
 * stay on disk.
 */
#include "updater/unpack.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include <fmt/format.h>

namespace orvik::updater {
namespace {

constexpr std::string_view kBadHeader = "invalid gzip header";
constexpr std::string_view kBadChecksum = "corrupt gzip stream does not have a matching checksum";
constexpr std::string_view kBadDeflate = "corrupt deflate stream";

// Inflates the gzip member piece by piece for the tar reader, checking the trailer at its end.
struct GzipSource {
  // Zeroed, which makes zlib use its default allocator.
  z_stream zs{};
  // A view: the caller's bytes must outlive this object. It has to be set before start().
  std::string_view input;
  // Reused by each read, so a returned block holds its data only until the next call.
  std::array<unsigned char, 1 << 16> out{};
  // Set only when zlib reports the end of the stream, by which time it has compared the trailer's
  // CRC and length.
  bool ended = false;
  // Guards the destructor: inflateEnd runs only after inflateInit2 has succeeded.
  bool started = false;
  std::string error;

  ~GzipSource() {
    if (started) inflateEnd(&zs);
  }

  bool start() {
    // The size is tested first, so empty or one-byte input is refused without reading past its
    // end.
    if (input.size() < 2 || static_cast<unsigned char>(input[0]) != 0x1f || static_cast<unsigned char>(input[1]) != 0x8b) {
      error = kBadHeader;
      return false;
    }
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    zs.avail_in = static_cast<uInt>(std::min<size_t>(input.size(), UINT32_MAX));
    // Adding 16 to the window bits makes zlib accept the gzip format only and check its header and
    // trailer itself.
    if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) {
      error = kBadHeader;
      return false;
    }
    started = true;
    return true;
  }

  static la_ssize_t read(struct archive* a, void* self, const void** buffer) {
    auto* s = static_cast<GzipSource*>(self);
    // Zero tells libarchive that the data has ended. Later calls stop here as well and do not
    // touch the finished stream.
    if (s->ended) return 0;
    s->zs.next_out = s->out.data();
    s->zs.avail_out = static_cast<uInt>(s->out.size());
    for (;;) {
      const size_t consumed = s->input.size() - s->zs.avail_in;  // offset of next_in into input (for refills)
      (void)consumed;
      const int rc = inflate(&s->zs, Z_NO_FLUSH);
      const size_t produced = s->out.size() - s->zs.avail_out;
      if (rc == Z_STREAM_END) {
        s->ended = true;
        *buffer = s->out.data();
        return static_cast<la_ssize_t>(produced);
      }
      // Z_BUF_ERROR only means that no progress was possible. Bytes already produced are handed
      // over first, so a truncated stream is reported by the next call, the one that produces
      // nothing.
      if (rc == Z_OK || rc == Z_BUF_ERROR) {
        if (produced > 0) {
          *buffer = s->out.data();
          return static_cast<la_ssize_t>(produced);
        }
        // No progress and no more input: the stream was cut short.
        s->error = s->zs.msg && std::string_view(s->zs.msg).find("header") != std::string_view::npos
                       ? std::string(kBadHeader)
                       : "unexpected end of file";
        archive_set_error(a, EIO, "%s", s->error.c_str());
        return -1;
      }
      const std::string_view msg = s->zs.msg ? s->zs.msg : "";
      // zlib words trailer failures as "incorrect data check" and "incorrect length check". Its
      // "incorrect header check" does not reach this test, because start() has already verified
      // the two magic bytes.
      if (msg.find("check") != std::string_view::npos) s->error = kBadChecksum;
      else if (msg.find("header") != std::string_view::npos) s->error = kBadHeader;
      else s->error = kBadDeflate;
      archive_set_error(a, EIO, "%s", s->error.c_str());
      return -1;
    }
  }
};

// The entry's path with its first component dropped, as checked relative components; nothing
// for a path that is absolute or holds "..". `top` is set when nothing remains.
std::optional<std::vector<std::string>> inner_components(std::string_view path, bool& top) {
  // Refused outright, because splitting at the slashes would otherwise lose the leading one and
  // make the path look relative.
  if (path.starts_with('/')) return std::nullopt;
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(start, slash - start);
    // Empty and "." components vanish before the first one is dropped: "./App//Contents/x" becomes
    // "Contents", "x".
    if (!part.empty() && part != ".") parts.emplace_back(part);
    start = slash + 1;
  }
  if (!parts.empty()) parts.erase(parts.begin());
  // Runs after the drop, so "App/../x" is refused, while a ".." in first place has merely been
  // discarded.
  for (const auto& p : parts) {
    if (p == "..") return std::nullopt;
  }
  top = parts.empty();
  return parts;
}

// The parts hold no slash, so no append can count as absolute and replace the folder.
std::filesystem::path joined(const std::filesystem::path& folder, const std::vector<std::string>& parts) {
  std::filesystem::path out = folder;
  for (const auto& p : parts) out /= p;
  return out;
}

}  // namespace

std::expected<void, std::string> unpack_update_archive(std::string_view gzip_bytes, const std::filesystem::path& folder) {
  std::error_code ec;
  // Fails when the folder does not exist. Resolving links here matters because the writer refuses
  // paths that pass through a symbolic link, and one in the folder's own path would make it reject
  // the entries.
  const std::filesystem::path root = std::filesystem::canonical(folder, ec);
  if (ec) return std::unexpected(ec.message());
  GzipSource source;
  source.input = gzip_bytes;
  if (!source.start()) return std::unexpected(source.error);

  struct archive* reader = archive_read_new();
  archive_read_support_format_tar(reader);
  struct archive* writer = archive_write_disk_new();
  // Permissions and times, never owners, ACLs, attributes or flags; no path through a symbolic
  // link and no ".." (checked here as well, before the writer sees the entry).
  archive_write_disk_set_options(writer, ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                             ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  // Frees both handles, so each return from here on must go through it exactly once. It also runs
  // while `source`, which the reader reads from, is still alive.
  auto finish = [&](std::expected<void, std::string> result) {
    archive_read_free(reader);
    archive_write_free(writer);
    return result;
  };
  // Opening can already pull data through the callback, so an inflate error may show up here.
  if (archive_read_open(reader, &source, nullptr, GzipSource::read, nullptr) != ARCHIVE_OK) {
    return finish(std::unexpected(!source.error.empty() ? source.error : std::string(archive_error_string(reader))));
  }
  for (;;) {
    struct archive_entry* entry = nullptr;
    const int r = archive_read_next_header(reader, &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
      if (!source.error.empty()) return finish(std::unexpected(source.error));
      const char* why = archive_error_string(reader);
      return finish(std::unexpected(why ? std::string(why) : std::string("the archive cannot be read")));
    }
    // Copied now because the entry's path is overwritten below, while error messages should show
    // the name from the archive.
    const std::string name = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
    // The message is built before finish frees the handles, as `reason` may point into a handle's
    // own error text.
    auto refuse = [&](std::string_view reason) {
      return finish(std::unexpected(fmt::format("failed to unpack `{}` into `{}`: {}", name, root.string(), reason)));
    };
    const char* hardlink = archive_entry_hardlink(entry);
    // A hard link's entry may carry no type of its own.
    const mode_t type = hardlink ? AE_IFREG : archive_entry_filetype(entry);
    if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) return refuse("only files, folders and links are unpacked");
    bool top = false;
    auto parts = inner_components(name, top);
    if (!parts) return refuse("the path leaves the folder");
    // With the first component gone, a file or link would have the target folder's own path.
    if (top && type != AE_IFDIR) return refuse("the archive's top entry is not a folder");
    // The target names another entry of the archive, so it loses its first component too: "App/a"
    // becomes "a" under the root. Without this the link would not find the file already written.
    if (hardlink) {
      bool link_top = false;
      auto target = inner_components(hardlink, link_top);
      if (!target || link_top) return refuse("the link's target leaves the folder");
      archive_entry_set_hardlink(entry, joined(root, *target).c_str());
    }
    // For the top folder no parts remain and the path is the root itself.
    archive_entry_set_pathname(entry, joined(root, *parts).c_str());
    // Keeps only the nine permission bits: 04755 becomes 0755.
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
    // Missing parent folders are made by the writer, which refuses to pass through a link; making
    // them here would follow a link the archive planted.
    if (archive_write_header(writer, entry) < ARCHIVE_WARN) {
      const char* why = archive_error_string(writer);
      return refuse(why ? why : "cannot be written");
    }
    // A hard link shares the data of its target and an empty file has none, so neither has blocks
    // to copy.
    if (type == AE_IFREG && archive_entry_size(entry) > 0 && !hardlink) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      for (;;) {
        const int rr = archive_read_data_block(reader, &block, &size, &offset);
        if (rr == ARCHIVE_EOF) break;
        if (rr < ARCHIVE_WARN) {
          if (!source.error.empty()) return finish(std::unexpected(source.error));
          const char* why = archive_error_string(reader);
          return refuse(why ? why : "cannot be read");
        }
        // The offset is passed along so that gaps in a sparse file keep their place.
        if (archive_write_data_block(writer, block, size, offset) < ARCHIVE_WARN) {
          const char* why = archive_error_string(writer);
          return refuse(why ? why : "cannot be written");
        }
      }
    }
    if (archive_write_finish_entry(writer) < ARCHIVE_WARN) {
      const char* why = archive_error_string(writer);
      return refuse(why ? why : "cannot be written");
    }
  }
  // The writer puts off folder permissions and times until it closes, since writing files inside
  // would change the times again. Its result must therefore be checked before success is reported.
  if (archive_write_close(writer) < ARCHIVE_WARN) {
    const char* why = archive_error_string(writer);
    return finish(std::unexpected(why ? std::string(why) : std::string("the folder times cannot be set")));
  }
  // The whole gzip member must have been read, trailer included: a tar reader may stop at its end
  // markers before the checksum is seen.
  while (!source.ended) {
    const void* ignored = nullptr;
    // Each call yields more bytes, sets `ended` or fails, so the loop cannot spin on a truncated
    // stream.
    if (GzipSource::read(reader, &source, &ignored) < 0) return finish(std::unexpected(source.error));
  }
  return finish({});
}

}  // namespace orvik::updater
