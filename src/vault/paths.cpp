#include "vault/paths.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "util/fs.hpp"
#include "util/parallel.hpp"
#include "vault/folder_checks.hpp"
#include "util/utf8.hpp"
#include "util/unicode_text.hpp"

namespace orvik {
namespace {

constexpr size_t kMaxFoldedChars = 300;

bool paths_is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

struct PathsDirEntry {
  std::string name;
  bool is_dir = false;  // a real folder; a symbolic link to one does not count
};

// The entries of a folder without following symbolic links; an unreadable folder lists nothing,
// an entry whose type cannot be learned is skipped.
std::vector<PathsDirEntry> list_dir(const Path& folder) {
  std::vector<PathsDirEntry> out;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return out;
  while (dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir;
    if (e->d_type != DT_UNKNOWN) {
      is_dir = e->d_type == DT_DIR;
    } else {
      struct stat st{};
      if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      is_dir = S_ISDIR(st.st_mode);
    }
    out.push_back(PathsDirEntry{std::string(name), is_dir});
  }
  ::closedir(dir);
  return out;
}

NoteFileScan scan_shard(const Path& shard) {
  NoteFileScan scan;
  for (const auto& note : list_dir(shard)) {
    if (is_conflict_copy_name(note.name)) {
      ++scan.conflict_copies;
      continue;
    }
    if (!note.is_dir) continue;
    Path note_folder = shard / note.name;
    for (const auto& file : list_dir(note_folder)) {
      if (is_conflict_copy_name(file.name)) {
        ++scan.conflict_copies;
        continue;
      }
      // Folders inside a note folder (its history) are never entered.
      if (file.is_dir || file.name != "note.json" || !is_record_id(note.name)) continue;
      if (auto entry = note_file_entry(note_folder / file.name, note.name)) scan.entries.push_back(std::move(*entry));
    }
  }
  return scan;
}

// Whole milliseconds of a file time, truncated toward zero on either side of the epoch.
int64_t timespec_ms(const struct timespec& t) {
  int64_t ms = static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1'000'000;
  // tv_nsec counts forward from a whole second below the time; before the epoch that rounds the
  // milliseconds down, away from zero.
  if (t.tv_sec < 0 && t.tv_nsec % 1'000'000 != 0) ms += 1;
  return ms;
}

}  // namespace

bool is_record_id(std::string_view id) {
  if (id.size() < 3 || id.size() > 64) return false;
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

bool is_blob_name(std::string_view name) {
  if (name.size() != 64) return false;
  for (char c : name)
    if (!paths_is_lower_hex(c)) return false;
  return true;
}

bool is_conflict_copy_name(std::string_view name) {
  for (std::string_view mark : {".Conflict", ".conflicted", ".conflict-", ".sync-conflict-"})
    if (name.find(mark) != std::string_view::npos) return true;
  return false;
}

std::expected<Path, std::string> note_dir_path(const Path& vault, std::string_view id) {
  if (!is_record_id(id)) return std::unexpected("invalid note id: " + std::string(id));
  return vault / "notes" / std::string(id.substr(0, 2)) / std::string(id);
}

std::expected<Path, std::string> note_dir(const Path& vault, std::string_view id) {
  auto folder = note_dir_path(vault, id);
  if (!folder) return folder;
  Path shard = folder->parent_path();
  // A link in the place of either folder could lead readers and writers outside the vault; the
  // listings never follow one either.
  for (const Path* p : {&shard, &*folder})
    if (auto real = check_real_folder(*p); !real) return std::unexpected(real.error());
  return folder;
}

std::expected<void, std::string> check_real_folder(const Path& folder) {
  struct stat st{};
  // A status that cannot be read (a file where a parent folder goes) leaves the refusal to the
  // caller's own read or write, with its own text.
  if (::lstat(folder.c_str(), &st) != 0) return {};
  if (!S_ISDIR(st.st_mode)) return std::unexpected(folder.string() + " is not a folder inside the vault");
  return {};
}

std::expected<Path, std::string> blob_file_path(const Path& vault, std::string_view name) {
  if (!is_blob_name(name)) return std::unexpected("invalid sha256: " + std::string(name));
  return vault / "blobs" / std::string(name.substr(0, 2)) / std::string(name);
}

std::expected<void, std::string> check_vault_marker(const Path& vault) {
  Path marker = vault / "vault.json";
  struct stat st{};
  if (::stat(marker.c_str(), &st) == 0 || errno != ENOENT) return {};
  return std::unexpected(marker.string() + " is missing: the vault was moved or removed");
}

std::expected<Json, std::string> read_note_json(const Path& vault, std::string_view id) {
  auto dir = note_dir(vault, id);
  if (!dir) return std::unexpected(dir.error());
  return read_json_file(*dir / "note.json");
}

std::expected<std::string, std::string> json_note_id(const Json& value) {
  if (value.is_object()) {
    auto it = value.find("id");
    if (it != value.end() && it->is_string()) return it->get<std::string>();
  }
  return std::unexpected(std::string("no id"));
}

std::optional<NoteFileEntry> note_file_entry(const Path& path, std::string_view id) {
  // The id forms rel_path, which later names files; an id that breaks the rule names nothing.
  if (!is_record_id(id)) return std::nullopt;
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  NoteFileEntry entry;
  entry.id = std::string(id);
  entry.rel_path = "notes/" + entry.id.substr(0, 2) + "/" + entry.id + "/note.json";
  entry.mtime = timespec_ms(st.st_mtim);
  entry.size = static_cast<uint64_t>(st.st_size);
  return entry;
}

NoteFileScan scan_note_files(const Path& vault) {
  Path notes = vault / "notes";
  std::vector<Path> shards;
  for (const auto& e : list_dir(notes))
    if (e.is_dir && e.name.size() == 2) shards.push_back(notes / e.name);

  std::vector<NoteFileScan> per_shard = parallel_map(shards, scan_shard);
  NoteFileScan all;
  for (auto& s : per_shard) {
    all.conflict_copies += s.conflict_copies;
    for (auto& e : s.entries) all.entries.push_back(std::move(e));
  }
  return all;
}

std::vector<std::string> vault_note_entries(const Path& vault) {
  auto scan = scan_note_files(vault);
  std::vector<std::string> ids;
  ids.reserve(scan.entries.size());
  for (auto& e : scan.entries) ids.push_back(std::move(e.id));
  return ids;
}

std::string normalize_whitespace(std::string_view input) {
  std::string valid = utf8_lossy(input);
  std::string_view text = valid;
  std::string out;
  size_t chars = 0;
  bool space_pending = false;
  for (size_t i = 0; i < text.size();) {
    char32_t cp;
    size_t len = decode_utf8_at(text, i, cp);
    if (is_unicode_white_space(cp)) {
      space_pending = chars > 0;
    } else {
      size_t needed = space_pending ? 2 : 1;
      // Stopping here also keeps a space from being left at the end by the cut.
      if (chars + needed > kMaxFoldedChars) break;
      if (space_pending) out.push_back(' ');
      out.append(text.substr(i, len));
      chars += needed;
      space_pending = false;
    }
    i += len;
  }
  return out;
}

bool is_secure_notebook(const Path& vault, std::string_view notebook_id) {
  if (!is_record_id(notebook_id)) return false;
  Path marker = vault / "secure" / std::string(notebook_id) / "notebook.json";
  struct stat st{};
  return ::stat(marker.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace orvik
