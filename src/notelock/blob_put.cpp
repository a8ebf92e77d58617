#include "notelock/blob_put.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "vault/memory_blobs.hpp"
#include "notelock/secure_notebooks.hpp"
#include "util/digest.hpp"
#include "util/fs.hpp"
#include "util/hex.hpp"
#include "util/secure_buffer.hpp"
#include "util/utf8.hpp"
#include "vault/atomic_write.hpp"
#include "vault/blobs.hpp"
#include "vault/journal.hpp"
#include "vault/new_folders.hpp"
#include "vault/paths.hpp"
#include "util/unicode_text.hpp"

namespace orvik {
namespace {

constexpr size_t kBlobPutReadChunk = 262144;
constexpr std::string_view kWrongTarget = "the attachment does not belong where the note is stored; nothing was written";
constexpr std::string_view kChangedWhileCopying = "file changed while copying";

std::string blob_put_path_text(const Path& path) { return utf8_lossy(path.native()); }

std::optional<Path> blob_put_canonical_of(const Path& path) {
  std::error_code ec;
  Path canonical = std::filesystem::canonical(path, ec);
  if (ec) return std::nullopt;
  return canonical;
}

// A temporary source handed in by the page is removed only when it really lies inside the caches
// folder: both paths canonical, compared by whole components, so neither "<caches>/../x" nor a
// sibling "<caches>-x/f" nor a link leading out qualifies. The caches folder itself is never
// removed. Failures are ignored: the file is the page's scratch copy.
void remove_temp_source(const Path& source, const Path& caches, bool with_empty_folder) {
  auto file = blob_put_canonical_of(source);
  auto root = blob_put_canonical_of(caches);
  if (!file || !root || *file == *root || !path_is_within(*file, *root)) return;
  if (::unlink(file->c_str()) != 0) return;
  Path folder = file->parent_path();
  if (with_empty_folder && folder != *root) ::rmdir(folder.c_str());
}

bool note_is_locked(const Path& vault, std::string_view note) {
  auto record = read_note_json(vault, note);
  if (!record || !record->is_object()) return false;
  auto locked = record->find("locked");
  return locked != record->end() && locked->is_object();
}

enum class TargetKind { SecureNotebook, Memory, BlobStore };

TargetKind target_kind(const BlobTarget& target) {
  if (target.secure_nb) return TargetKind::SecureNotebook;
  if (target.locked) return TargetKind::Memory;
  return TargetKind::BlobStore;
}

// Stores bytes in an encrypted notebook or in memory and answers the name.
std::expected<std::string, std::string> keep_outside_blob_store(const Path& vault, const BlobTarget& target,
                                                                std::string_view bytes) {
  if (target_kind(target) == TargetKind::SecureNotebook) return put_secure_blob(vault, *target.secure_nb, bytes);
  return register_memory_blob(bytes);
}

std::string_view head_of(std::string_view bytes) { return bytes.substr(0, std::min(bytes.size(), SNIFF_HEAD_BYTES)); }

// What the store of a file yields before the common end names and types it.
struct StoredFile {
  std::string sha256;
  std::string md5;
  uint64_t size = 0;
  std::string head;  // the first SNIFF_HEAD_BYTES of the stored bytes
};

// Encrypted-notebook and memory targets: the bytes are sealed or held, so they are read whole.
std::expected<StoredFile, std::string> store_file_outside_blob_store(const Path& vault, const BlobFileRequest& request) {
  auto file_error = [](int err) { return std::unexpected("file: " + io_error_text(err)); };
  struct stat st{};
  if (::stat(request.path.c_str(), &st) != 0) return file_error(errno);
  if (static_cast<uint64_t>(st.st_size) > MAX_ATTACHMENT_BYTES) {
    return std::unexpected(attachment_size_text(static_cast<uint64_t>(st.st_size)));
  }
  auto read = read_file_raw(request.path);
  if (!read) return file_error(read.error());
  // The bytes may be a locked note's attachment: they stay in this process only as long as needed.
  SecureBytes bytes(*read);
  secure_wipe(read->data(), read->size());
  // A file that grew since its size was read is measured by what was read.
  if (bytes.size() > MAX_ATTACHMENT_BYTES) return std::unexpected(attachment_size_text(bytes.size()));

  auto name = keep_outside_blob_store(vault, request.target, bytes.view());
  if (!name) return std::unexpected(name.error());
  return StoredFile{std::move(*name), md5_hex(bytes.view()), bytes.size(), std::string(head_of(bytes.view()))};
}

// The blob store: the file is streamed once through both digests, so a large file is never held.
std::expected<StoredFile, std::string> store_file_in_blob_store(const Path& vault, const BlobFileRequest& request) {
  const std::string shown = blob_put_path_text(request.path);
  struct stat st{};
  if (::stat(request.path.c_str(), &st) != 0) {
    return std::unexpected(fmt::format("file {}: {}", shown, io_error_text(errno)));
  }
  if (!S_ISREG(st.st_mode)) return std::unexpected(fmt::format("{} is not a file", shown));
  if (static_cast<uint64_t>(st.st_size) > MAX_ATTACHMENT_BYTES) {
    return std::unexpected(attachment_size_text(static_cast<uint64_t>(st.st_size)));
  }

  int fd = ::open(request.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(fmt::format("file {}: {}", shown, io_error_text(errno)));
  Sha256Stream sha;
  Md5Stream md5;
  uint64_t total = 0;
  int err = read_chunks(fd, kBlobPutReadChunk, [&](std::string_view chunk) {
    total += chunk.size();
    if (total > MAX_ATTACHMENT_BYTES) return false;
    sha.update(chunk);
    md5.update(chunk);
    return true;
  });
  ::close(fd);
  if (err != 0) return std::unexpected(fmt::format("reading {}: {}", shown, io_error_text(err)));
  if (total > MAX_ATTACHMENT_BYTES) return std::unexpected(attachment_size_text(total));

  StoredFile stored{to_hex(sha.finish()), to_hex(md5.finish()), total, {}};
  auto final_path = blob_file_path(vault, stored.sha256);
  if (!final_path) return std::unexpected(final_path.error());

  bool present;
  {
    auto lock = blob_store().lock_writes();
    hold_new_blob(vault, stored.sha256);
    struct stat existing{};
    present = ::stat(final_path->c_str(), &existing) == 0 && S_ISREG(existing.st_mode) &&
              static_cast<uint64_t>(existing.st_size) == stored.size;
  }
  if (!present) {
    Path folder = final_path->parent_path();
    if (folder.empty()) return std::unexpected(std::string("path has no parent folder"));
    auto made = create_folders_noting_new(folder);
    if (!made) return std::unexpected(fmt::format("mkdir {}: {}", blob_put_path_text(folder), io_error_text(made.error())));
    if (request.before_copy) request.before_copy();
    Path temp = folder / temp_file_name(final_path->filename());
    if (auto copied = copy_into_blob_store(request.path, temp, stored.size, stored.sha256, *final_path); !copied) {
      return std::unexpected(fmt::format("writing {}: {}", blob_put_path_text(*final_path), copied.error()));
    }
    // A shard folder made for it is named in blobs/ only once blobs/ is flushed; as for the file's
    // own folder, the file is in place either way.
    (void)flush_new_folders(*made);
  }

  int stored_fd = ::open(final_path->c_str(), O_RDONLY | O_CLOEXEC);
  if (stored_fd < 0) return std::unexpected("blob: " + io_error_text(errno));
  int head_err = read_chunks(stored_fd, SNIFF_HEAD_BYTES, [&](std::string_view chunk) {
    stored.head.assign(chunk);
    return false;
  });
  ::close(stored_fd);
  if (head_err != 0) return std::unexpected("blob: " + io_error_text(head_err));
  return stored;
}

// The name of a stored file: the page's own unless blank, else the path's last component.
std::string attachment_name(const BlobFileRequest& request) {
  if (request.name && !trim_unicode_space(*request.name).empty()) return *request.name;
  Path last = request.path.filename();
  if (last.empty() || last == "." || last == "..") return "file";
  return utf8_lossy(last.native());
}

}  // namespace

std::string attachment_size_text(uint64_t size) {
  double mib = static_cast<double>(size) / 1048576.0;
  double rounded = std::round(mib * 10.0) / 10.0;  // std::round goes half away from zero
  return fmt::format("File is {} MB, the limit for one attachment is {} MB", rounded, 200);
}

std::string mime_from_extension(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"png", "image/png"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"heic", "image/heic"},
      {"heif", "image/heif"},
      {"tif", "image/tiff"},
      {"tiff", "image/tiff"},
      {"bmp", "image/bmp"},
      {"svg", "image/svg+xml"},
      {"pdf", "application/pdf"},
      {"md", "text/plain"},
      {"txt", "text/plain"},
      {"htm", "text/html"},
      {"html", "text/html"},
      {"csv", "text/csv"},
      {"json", "application/json"},
      {"zip", "application/zip"},
      {"epub", "application/epub+zip"},
      {"doc", "application/msword"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"xls", "application/vnd.ms-excel"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"ppt", "application/vnd.ms-powerpoint"},
      {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {"mp3", "audio/mpeg"},
      {"m4a", "audio/mp4"},
      {"aac", "audio/aac"},
      {"wav", "audio/wav"},
      {"ogg", "audio/ogg"},
      {"oga", "audio/ogg"},
      {"opus", "audio/ogg"},
      {"flac", "audio/flac"},
      {"amr", "audio/amr"},
      {"mp4", "video/mp4"},
      {"m4v", "video/mp4"},
      {"mov", "video/quicktime"},
      {"webm", "video/webm"},
      {"mkv", "video/x-matroska"},
      {"3gp", "video/3gpp"},
      {"3gpp", "video/3gpp"},
  };
  constexpr std::string_view kUnknown = "application/octet-stream";
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == name.size()) return std::string(kUnknown);
  std::string ext(name.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; });
  for (const auto& [known, type] : kTypes) {
    if (known == ext) return std::string(type);
  }
  return std::string(kUnknown);
}

std::expected<void, std::string> check_blob_target(const Path& vault, const BlobTarget& target) {
  auto refuse = [] { return std::unexpected(std::string(kWrongTarget)); };
  const bool memory = target_kind(target) == TargetKind::Memory;
  if (!target.note || target.note->empty()) {
    if (memory) return refuse();
    return {};
  }
  if (auto notebook = secure_note_lookup(vault, *target.note)) {
    if (target.secure_nb == *notebook) return {};
    return refuse();
  }
  if (target_kind(target) == TargetKind::BlobStore) {
    if (note_is_locked(vault, *target.note)) return refuse();
    return {};
  }
  if (memory && !note_is_locked(vault, *target.note)) return refuse();
  return {};
}

std::expected<StoredAttachment, std::string> put_blob_bytes(const Path& vault, std::string_view bytes,
                                                            const std::optional<std::string>& mime,
                                                            const BlobTarget& target) {
  if (bytes.size() > MAX_ATTACHMENT_BYTES) return std::unexpected(attachment_size_text(bytes.size()));
  if (auto checked = check_blob_target(vault, target); !checked) return std::unexpected(checked.error());

  StoredAttachment out;
  if (target_kind(target) == TargetKind::BlobStore) {
    auto stored = put_blob(vault, bytes);
    if (!stored) return std::unexpected(stored.error());
    out.sha256 = std::move(stored->name);
  } else {
    auto name = keep_outside_blob_store(vault, target, bytes);
    if (!name) return std::unexpected(name.error());
    out.sha256 = std::move(*name);
  }
  out.md5 = md5_hex(bytes);
  out.size = bytes.size();
  out.dimensions = image_dimensions(bytes);
  if (mime && !mime->empty()) {
    out.mime = *mime;
  } else if (auto sniffed = sniff_image_mime(bytes)) {
    out.mime = std::string(*sniffed);
  }
  return out;
}

std::expected<StoredAttachment, std::string> put_blob_file(const Path& vault, const Path& caches,
                                                           const BlobFileRequest& request) {
  if (auto checked = check_blob_target(vault, request.target); !checked) {
    if (request.temp) remove_temp_source(request.path, caches, false);
    return std::unexpected(checked.error());
  }
  auto stored = target_kind(request.target) == TargetKind::BlobStore ? store_file_in_blob_store(vault, request)
                                                                      : store_file_outside_blob_store(vault, request);
  if (request.temp) remove_temp_source(request.path, caches, true);
  if (!stored) return std::unexpected(stored.error());

  StoredAttachment out;
  out.name = attachment_name(request);
  if (request.mime && !request.mime->empty() && *request.mime != "application/octet-stream") {
    out.mime = *request.mime;
  } else if (auto sniffed = sniff_image_mime(stored->head)) {
    out.mime = std::string(*sniffed);
  } else {
    out.mime = mime_from_extension(*out.name);
  }
  out.dimensions = image_dimensions(stored->head);
  out.sha256 = std::move(stored->sha256);
  out.md5 = std::move(stored->md5);
  out.size = stored->size;
  return out;
}

std::expected<void, std::string> copy_into_blob_store(const Path& source, const Path& temp_path, uint64_t expected_size,
                                                      std::string_view expected_sha256, const Path& final_path) {
  auto fail = [&](std::string error) {
    ::unlink(temp_path.c_str());
    return std::unexpected(std::move(error));
  };
  // The bytes are hashed as they are copied: a source rewritten since it was named (even with the
  // same length) must not end up under a name that is not its content's.
  Sha256Stream sha;
  uint64_t seen = 0;
  CopyFileOptions options;
  options.flush = true;
  options.chunk_size = kBlobPutReadChunk;
  options.each_chunk = [&](std::string_view chunk) -> std::expected<void, std::string> {
    seen += chunk.size();
    if (seen > expected_size) return std::unexpected(std::string(kChangedWhileCopying));
    sha.update(chunk);
    return {};
  };
  auto copied = copy_file_data(source, temp_path, options);
  if (!copied) return fail(copied.error());
  if (*copied != expected_size || to_hex(sha.finish()) != expected_sha256) {
    return fail(std::string(kChangedWhileCopying));
  }
  if (::rename(temp_path.c_str(), final_path.c_str()) != 0) return fail(io_error_text(errno));
  journal_changed_path(final_path);
  // The rename is durable only once the folder is flushed; the file is in place either way, so a
  // failing flush does not undo the store.
  (void)fsync_dir(final_path.parent_path());
  return {};
}

}  // namespace orvik
