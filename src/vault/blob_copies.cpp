/*
 * Answers where an attachment can be read and makes the plaintext copies that live outside the
 * vault. Both entry points first turn to the in-memory blobs, then to the blob store's file, and
 * register the caches folder before they write into it, so that a later removal finds what they
 * made. Removal works from that process-wide list of folders and from attachment names alone; it
 * keeps no record of single copies. Export names pass through one cleaning chain: replace or drop
 * characters, trim, then cut to length.
 */
#include "vault/blob_copies.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include <fmt/format.h>

#include "vault/memory_blobs.hpp"
#include "platform/quarantine.hpp"
#include "util/fs.hpp"
#include "util/utf8.hpp"
#include "vault/image.hpp"
#include "vault/paths.hpp"
#include "util/unicode_text.hpp"

namespace orvik {
namespace {

constexpr size_t kSvgSniffBytes = 2048;
constexpr unsigned kCopyMode = 0600;

struct CopiesFolders {
  std::mutex mutex;
  std::vector<Path> folders;  // under mutex
};

// Allocated once and never deleted, so the mutex and the list stay usable for a thread that still
// runs while static objects are destroyed at exit.
CopiesFolders& copies_folders() {
  static auto* folders = new CopiesFolders;
  return *folders;
}
// Counted in bytes, not characters: a name of 100 three-byte characters has 300 bytes and has to
// be cut.
constexpr size_t kMaxFileNameBytes = 255;

std::string blob_copies_path_text(const Path& path) { return utf8_lossy(path.native()); }

// A file that cannot be opened or read counts as no SVG. blob_path then answers the blob's own
// path instead of an error, so a missing file shows up only when the path is used.
bool is_svg_file(const Path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string head;
  int err = read_chunks(fd, kSvgSniffBytes, [&](std::string_view chunk) {
    head.assign(chunk);
    return false;
  });
  ::close(fd);
  return err == 0 && sniff_svg(head);
}

// The direction marks, the embeddings and overrides, and the isolates. They are invisible but
// reorder what is displayed: with U+202E before "gpj.exe", the name appears to end in "exe.jpg".
bool is_bidi_control(char32_t c) {
  return c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// With "/" replaced, a name stays a single path component. The two ranges are the control
// characters, U+0000 to U+001F and U+007F to U+009F.
bool is_replaced(char32_t c) {
  return c == '/' || c == ':' || c == '\\' || c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

// The longest prefix of `text` of at most `limit` bytes that ends on a character boundary.
std::string_view cut_at_boundary(std::string_view text, size_t limit) {
  if (text.size() <= limit) return text;
  // text[cut] is the first byte left out. If it is a UTF-8 continuation byte, the cut would split
  // a character, so it moves back to that character's lead byte. For "aé" (61 C3 A9) and limit 2,
  // text[2] is A9, the cut moves to 1 and "a" remains.
  size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

std::string_view trim_trailing_dots_and_spaces(std::string_view text) {
  while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.remove_suffix(1);
  return text;
}

// Names longer than a file name may be (255 bytes here) could never be exported: the stem is cut
// so that the extension, which tells other applications what the file is, survives.
std::string fit_file_name(std::string_view name) {
  if (name.size() <= kMaxFileNameBytes) return std::string(name);
  size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && dot > 0) {
    std::string_view ext = name.substr(dot);
    // Leaves at least one byte for the stem. A 300-byte name ending in ".pdf" keeps the 4-byte
    // extension and at most 251 bytes of stem. With a longer extension, or a stem that trims to
    // nothing, the whole name is cut instead.
    if (ext.size() < kMaxFileNameBytes) {
      std::string_view stem = trim_trailing_dots_and_spaces(cut_at_boundary(name.substr(0, dot), kMaxFileNameBytes - ext.size()));
      if (!stem.empty()) return std::string(stem) + std::string(ext);
    }
  }
  return std::string(trim_trailing_dots_and_spaces(cut_at_boundary(name, kMaxFileNameBytes)));
}

}  // namespace

void add_blob_copies_folder(const Path& caches) {
  // An empty path would turn "svg" and "export" into folders relative to the working directory.
  if (caches.empty()) return;
  auto& known = copies_folders();
  std::lock_guard lock(known.mutex);
  if (std::find(known.folders.begin(), known.folders.end(), caches) == known.folders.end()) {
    known.folders.push_back(caches);
  }
}

void remove_blob_copies(const std::vector<std::string>& names) {
  std::vector<Path> folders;
  {
    auto& known = copies_folders();
    std::lock_guard lock(known.mutex);
    // The list is copied so that the mutex is not held during the deletions, which may be slow.
    folders = known.folders;
  }
  for (const auto& caches : folders) {
    for (const auto& name : names) {
      // The names become path components below. An empty one, for example, would make remove_all
      // take the whole export folder.
      if (!is_blob_name(name)) continue;
      std::error_code ec;
      std::filesystem::remove(caches / "svg" / (name + ".svg"), ec);
      std::filesystem::remove(caches / "svg" / (name + ".tmp"), ec);
      // An export folder belongs to the names sharing its first 16 characters; a copy of another
      // attachment there is made again on its next export.
      std::filesystem::remove_all(caches / "export" / name.substr(0, 16), ec);
    }
  }
}

std::string safe_export_name(const std::optional<std::string>& name, std::string_view sha256) {
  std::string cleaned;
  if (name) {
    const std::string& text = *name;
    for (size_t i = 0; i < text.size();) {
      char32_t c;
      size_t len = decode_utf8_at(text, i, c);
      if (is_bidi_control(c)) {
      } else if (is_replaced(c)) {
        cleaned += '_';
      } else {
        cleaned.append(text, i, len);
      }
      i += len;
    }
  }
  // `rest` is a view into `cleaned`, which must stay unchanged from here on; fit_file_name makes
  // the copy that is returned. For "../../a", `cleaned` is ".._.._a", and without its leading dots
  // the result is "_.._a".
  std::string_view rest = trim_unicode_space(cleaned);
  while (rest.starts_with('.')) rest.remove_prefix(1);
  rest = trim_trailing_dots_and_spaces(rest);
  if (rest.empty()) return std::string(sha256.substr(0, 16));
  return fit_file_name(rest);
}

std::expected<std::string, std::string> blob_path(const Path& vault, const Path& caches, std::string_view sha256) {
  if (has_memory_blob(sha256)) return "notelock:" + std::string(sha256);
  auto blob = blob_file_path(vault, sha256);
  if (!blob) return std::unexpected(blob.error());
  if (!is_svg_file(*blob)) return blob_copies_path_text(*blob);

  add_blob_copies_folder(caches);
  const Path folder = caches / "svg";
  const Path copy = folder / (std::string(sha256) + ".svg");
  struct stat st{};
  // Any entry of this name is answered without a look at its content. That holds because a copy
  // gets this name only through the rename below, after it was written in full.
  if (::lstat(copy.c_str(), &st) == 0) return blob_copies_path_text(copy);
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(io_error_text(ec));
  // Through a temporary name, so that the page never reads a half-written copy.
  const Path temp = folder / (std::string(sha256) + ".tmp");
  // Clears what an interrupted earlier attempt may have left. Its error is ignored; a real
  // obstacle shows in the copy or the rename.
  std::filesystem::remove(temp, ec);
  CopyFileOptions options;
  options.mode = kCopyMode;
  options.exact_mode = true;
  if (auto copied = copy_file_data(*blob, temp, options); !copied) return std::unexpected("svg copy: " + copied.error());
  if (::rename(temp.c_str(), copy.c_str()) != 0) return std::unexpected("svg copy: " + io_error_text(errno));
  return blob_copies_path_text(copy);
}

std::expected<std::string, std::string> blob_export(const Path& vault, const Path& caches, std::string_view sha256,
                                                    const std::optional<std::string>& name) {
  if (has_memory_blob(sha256)) {
    return std::unexpected(std::string(
        "files of an encrypted note open only inside ORVIK; remove encryption to open this file in another app"));
  }
  auto blob = blob_file_path(vault, sha256);
  if (!blob) return std::unexpected(blob.error());
  // The blob's size is needed to judge an existing copy; a missing blob ends the export here,
  // before any folder is made.
  struct stat blob_st{};
  if (::stat(blob->c_str(), &blob_st) != 0) {
    return std::unexpected(fmt::format("blob {}: {}", sha256, io_error_text(errno)));
  }

  add_blob_copies_folder(caches);
  const Path folder = caches / "export" / std::string(sha256.substr(0, 16));
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected("mkdir export: " + io_error_text(ec));
  const Path target = folder / safe_export_name(name, sha256);
  struct stat target_st{};
  // lstat, so that a symbolic link is not taken for the regular file it points to. Only type and
  // length are compared.
  if (::lstat(target.c_str(), &target_st) == 0 && S_ISREG(target_st.st_mode) && target_st.st_size == blob_st.st_size) {
    return blob_copies_path_text(target);
  }

  // Whatever stood there goes first: a link would otherwise make the copy land where it points.
  std::filesystem::remove(target, ec);
  CopyFileOptions options;
  options.mode = kCopyMode;
  options.exact_mode = true;
  if (auto copied = copy_file_data(*blob, target, options); !copied) {
    return std::unexpected(fmt::format("copying {}: {}", blob_copies_path_text(target), copied.error()));
  }
  // Reached only after a fresh copy; an existing copy answered above is not marked again.
  mark_quarantined(target);
  return blob_copies_path_text(target);
}

}  // namespace orvik
