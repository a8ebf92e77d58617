/*
 * Collects importable file paths from a mix of given files and folders. folder_scan sorts the
 * given paths by kind and hands folders to walk_folder, which lists one folder, filters by
 * extension, sorts by compare_file_names and then calls itself for the subfolders. One FolderScan
 * is passed through the whole recursion, so its counts and the path limit span all given paths.
 * File system errors are not reported; the entry or folder concerned is passed over.
 */
#include "import/folder_scan.hpp"

#include <algorithm>
#include <array>

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

namespace orvik {
namespace {

namespace fs = std::filesystem;

// Entries must be lower case and without the dot, because the lookup is an exact comparison with a
// lower-cased extension.
constexpr auto kSupportedExtensions = std::to_array<std::string_view>({
    "md",   "markdown", "mdown", "mkd",  "txt",  "text", "docx", "doc",  "rtf",  "odt",   "pdf",
    "png",  "jpg",      "jpeg",  "gif",  "webp", "bmp",  "svg",  "heic", "heif", "tif",   "tiff",
    "xlsx", "xls",      "ods",   "csv",  "pptx", "ppt",  "odp",  "pages", "numbers", "key", "epub",
});

// The code points of `text` (invalid UTF-8 as U+FFFD), each mapped to lower case on its own with
// the full mapping, which may give several code points ("İ" becomes "i" and U+0307).
std::u32string lower_code_points(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  int32_t i = 0;
  const int32_t length = static_cast<int32_t>(text.size());
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  while (i < length) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) c = 0xFFFD;
    if (c < 0x80) {
      out.push_back(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      continue;
    }
    // One code point takes at most two UTF-16 units. Lowering it alone, with the root locale "",
    // keeps the result independent of its neighbours and of the system's language: a capital sigma
    // gives the same letter at the end of a word as inside it.
    UChar source[2];
    int32_t source_length = 0;
    U16_APPEND_UNSAFE(source, source_length, c);
    UChar lowered[8];
    UErrorCode status = U_ZERO_ERROR;
    int32_t lowered_length = u_strToLower(lowered, 8, source, source_length, "", &status);
    // If the mapping fails, the code point is kept unchanged, so no character drops out of the
    // comparison.
    if (U_FAILURE(status)) {
      out.push_back(static_cast<char32_t>(c));
      continue;
    }
    for (int32_t j = 0; j < lowered_length;) {
      UChar32 l;
      U16_NEXT(lowered, j, lowered_length, l);
      out.push_back(static_cast<char32_t>(l));
    }
  }
  return out;
}

bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }

std::string lossy_lower(std::string_view text) {
  std::u32string lowered = lower_code_points(text);
  std::string out;
  for (char32_t c : lowered) {
    char buf[4];
    int32_t n = 0;
    U8_APPEND_UNSAFE(buf, n, c);
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// The extension of a file name: the text after its last ".", unless that "." begins the name.
std::string_view extension_of(std::string_view name) {
  // "a.tar.gz" gives "gz"; ".png" and "README" give an empty text, which matches no supported
  // extension.
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

struct Named {
  std::string name;  // the entry's name
  fs::path path;
};

// Names that compare equal, such as "a7.md" and "A007.md", keep the order in which the system
// listed them.
void sort_by_name(std::vector<Named>& entries) {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Named& a, const Named& b) { return compare_file_names(a.name, b.name) < 0; });
}

}  // namespace

bool is_supported_extension(std::string_view lower_extension) {
  return std::find(kSupportedExtensions.begin(), kSupportedExtensions.end(), lower_extension) !=
         kSupportedExtensions.end();
}

int compare_file_names(std::string_view a, std::string_view b) {
  const std::u32string x = lower_code_points(a);
  const std::u32string y = lower_code_points(b);
  size_t i = 0, j = 0;
  while (i < x.size() && j < y.size()) {
    if (is_ascii_digit(x[i]) && is_ascii_digit(y[j])) {
      size_t i_end = i, j_end = j;
      while (i_end < x.size() && is_ascii_digit(x[i_end])) ++i_end;
      while (j_end < y.size() && is_ascii_digit(y[j_end])) ++j_end;
      while (i < i_end && x[i] == '0') ++i;
      while (j < j_end && y[j] == '0') ++j;
      // With leading zeros gone, the longer run is the larger number, so "note10" follows "note9"
      // (2 digits against 1). Nothing is converted to an integer, so long runs cannot overflow.
      // Runs of zeros alone shrink to length 0 and are equal.
      if (i_end - i != j_end - j) return i_end - i < j_end - j ? -1 : 1;
      for (; i < i_end; ++i, ++j) {
        if (x[i] != y[j]) return x[i] < y[j] ? -1 : 1;
      }
      j = j_end;
      continue;
    }
    if (x[i] != y[j]) return x[i] < y[j] ? -1 : 1;
    ++i, ++j;
  }
  if (i < x.size()) return 1;
  if (j < y.size()) return -1;
  return 0;
}

void walk_folder(const fs::path& folder, bool deep, FolderScan& scan) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  std::vector<Named> files;
  std::vector<Named> subfolders;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path& path = it->path();
    std::string name = path.filename().string();
    bool hidden = name.starts_with(".");
    std::error_code kind_ec;
    // The entry's own kind is read without following links, so that a link to a folder is not
    // taken for a subfolder, which could lead the recursion into a cycle.
    fs::file_status status = it->symlink_status(kind_ec);
    if (kind_ec) continue;
    if (fs::is_directory(status)) {
      if (!hidden) subfolders.push_back({std::move(name), path});
      continue;
    }
    if (fs::is_symlink(status)) {
      // A link counts as the file it points to; links to folders are never followed.
      if (!fs::is_regular_file(fs::status(path, kind_ec)) || kind_ec) continue;
    } else if (!fs::is_regular_file(status)) {
      continue;
    }
    // Names beginning with "~$" are refused whatever their extension, but unlike hidden files they
    // count as skipped.
    bool taken = !hidden && !name.starts_with("~$") && is_supported_extension(lossy_lower(extension_of(name)));
    if (taken) {
      files.push_back({std::move(name), path});
    } else if (!hidden) {
      ++scan.skipped;
    }
  }
  sort_by_name(files);
  sort_by_name(subfolders);

  for (auto& file : files) {
    // Checked before adding, so exactly 2000 files leave `capped` false and the next one sets it.
    // The return also leaves this folder's subfolders uncounted and unvisited, while the walk of
    // its siblings goes on.
    if (scan.files.size() >= kFolderScanLimit) {
      scan.capped = true;
      return;
    }
    scan.files.push_back(file.path.string());
  }
  scan.subdirs += subfolders.size();
  if (!deep) return;
  for (const auto& subfolder : subfolders) walk_folder(subfolder.path, true, scan);
}

// "/home/docs/" gives "docs", since empty and "." parts are passed over. A path ending in "..",
// such as "a/..", is answered whole because its last part names no folder.
std::string folder_display_name(const std::string& path) {
  std::string_view last;
  std::string_view rest = path;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    if (!part.empty() && part != ".") last = part;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (last.empty() || last == "..") return path;
  return std::string(last);
}

// Paths are not compared with each other: a file given twice, or given along with its folder, is
// listed twice. A folder is named in the result even if it cannot be listed.
FolderScanResult folder_scan(const std::vector<std::string>& paths, bool deep) {
  FolderScanResult result;
  for (const auto& path : paths) {
    std::error_code ec;
    fs::file_status status = fs::status(path, ec);
    if (ec) continue;
    if (fs::is_directory(status)) {
      result.folders.push_back(folder_display_name(path));
      walk_folder(path, deep, result.scan);
    } else if (fs::is_regular_file(status)) {
      if (result.scan.files.size() >= kFolderScanLimit) {
        result.scan.capped = true;
      } else {
        result.scan.files.push_back(path);
      }
    }
  }
  return result;
}

}  // namespace orvik
