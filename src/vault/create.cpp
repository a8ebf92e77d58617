/*
 * Opens a folder as a vault or makes a new one there, and inspects a chosen folder without
 * changing it. Both paths decide by the `format` text in vault.json, not by the subfolders. Making
 * a vault refuses a folder with other content, writes the marker and the subfolders, and finally
 * records the path in a process-wide, mutex-guarded set of vaults created in this run. The
 * inspection collects its findings in a probe, which is turned into the JSON answer, and counts
 * notes only once the marker has been accepted.
 */
#include "vault/create.hpp"

#include <atomic>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "util/clock.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"
#include "util/parallel.hpp"
#include "util/utf8.hpp"
#include "vault/atomic_write.hpp"
#include "vault/paths.hpp"

namespace orvik {
namespace {

namespace fs = std::filesystem;

constexpr const char* kCreateVaultFolders[] = {"notes", "blobs", "notebooks", "tags", "searches"};

struct DirEntry {
  std::string name;  // raw bytes of the name
  bool is_dir = false;  // the entry itself, symbolic links not followed
};

// Lists a folder's entries other than "." and "..". Entries whose type cannot be learnt are left
// out. The error is the system's text.
std::expected<std::vector<DirEntry>, std::string> list_folder(const Path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return std::unexpected(io_error_text(errno));
  std::vector<DirEntry> out;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(dir);
    if (!e) break;
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    // A symbolic link has its own type, so a link to a folder is not counted as a folder.
    bool is_dir = e->d_type == DT_DIR;
    // Some file systems do not report the type in the listing. The extra lookup does not follow
    // links, so it gives the same answer as d_type would.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st{};
      if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      is_dir = S_ISDIR(st.st_mode);
    }
    out.push_back({std::string(name), is_dir});
  }
  ::closedir(dir);
  return out;
}

// Entries that a file manager or a synchronising client leaves in a folder the user thinks empty.
bool ignored_when_checking_empty(const std::string& name) {
  // The comparison is exact and case-sensitive: ".DS_Store" and "Thumbs.db" are passed over, while
  // "thumbs.db" makes the folder count as not empty.
  return name.starts_with(".") || name == "desktop.ini" || name == "Thumbs.db";
}

// Checks only `format`; `version` and `created` are not looked at, so a marker with another
// version number is accepted too.
bool is_vault_marker(const Json& value) {
  if (!value.is_object()) return false;
  auto format = value.find("format");
  return format != value.end() && format->is_string() && format->get_ref<const std::string&>() == kVaultFormat;
}

}  // namespace

void CreatedVaults::insert(const std::string& path) {
  std::lock_guard lock(mutex_);
  paths_.insert(path);
}

bool CreatedVaults::contains(const std::string& path) const {
  std::lock_guard lock(mutex_);
  return paths_.contains(path);
}

std::set<std::string> CreatedVaults::snapshot() const {
  std::lock_guard lock(mutex_);
  // Returns a copy, so the caller can go through it without the mutex while other threads insert.
  return paths_;
}

CreatedVaults& created_vaults() {
  static CreatedVaults vaults;
  return vaults;
}

std::expected<std::string, std::string> ensure_vault_dir(const std::string& path) {
  Path root(path);
  Path marker = root / "vault.json";
  struct stat st{};

  // An existing marker settles the matter: the folder is accepted or refused by its content,
  // nothing is written, and the path is not added to created_vaults().
  if (::stat(marker.c_str(), &st) == 0) {
    auto value = read_json_file(marker);
    if (!value) return std::unexpected(value.error());
    if (!is_vault_marker(*value))
      return std::unexpected(marker.string() + ": this folder holds no ORVIK Archive vault");
    return path;
  }

  // A root that does not exist yet skips this check and is made below. If the path is a file,
  // list_folder fails and the error starts with "reading".
  if (::stat(root.c_str(), &st) == 0) {
    auto entries = list_folder(root);
    if (!entries) return std::unexpected("reading " + path + ": " + entries.error());
    for (const auto& entry : *entries) {
      if (!ignored_when_checking_empty(utf8_lossy(entry.name)))
        return std::unexpected(path + " is not empty and has no vault.json, so it is not a ORVIK Archive vault");
    }
  }

  std::error_code ec;
  // No error when the folder is already there, which is the case for an empty folder the user
  // chose.
  fs::create_directories(root, ec);
  if (ec) return std::unexpected("mkdir " + path + ": " + io_error_text(ec));

  Json marker_value = {{"created", now_ms()}, {"format", kVaultFormat}, {"version", 1}};
  if (auto written = write_json_file(marker, marker_value); !written) return std::unexpected(written.error());

  for (const char* folder : kCreateVaultFolders) {
    fs::create_directories(root / folder, ec);
    if (ec) return std::unexpected("mkdir: " + io_error_text(ec));
  }

  // Comes last, so a call that failed on the way is not recorded. The text is stored as given, and
  // contains() finds it only in the same spelling.
  created_vaults().insert(path);
  return path;
}

VaultProbe probe_vault_folder(const std::string& path) {
  VaultProbe probe;
  Path root(path);
  struct stat st{};
  if (::stat(root.c_str(), &st) != 0) {
    // A missing folder is an ordinary answer, `exists` false without an error; other failures,
    // such as a parent that may not be searched, are reported.
    if (errno != ENOENT) probe.error = path + ": " + io_error_text(errno);
    return probe;
  }
  probe.exists = true;
  if (!S_ISDIR(st.st_mode)) {
    probe.error = path + " is not a folder";
    return probe;
  }
  // Taken from the mode bits alone, where one write bit of owner, group or others is enough: 0755
  // gives true, 0555 gives false.
  probe.writable = (st.st_mode & 0222) != 0;

  Path marker = root / "vault.json";
  // Only a missing marker ends the probe quietly. After another stat failure the read below is
  // still tried, so that its error reaches the answer.
  if (::stat(marker.c_str(), &st) != 0 && errno == ENOENT) return probe;  // not made a vault yet
  auto bytes = read_file_bytes(marker);
  if (!bytes) {
    probe.error = "vault.json: " + bytes.error();
    return probe;
  }
  auto value = parse_json_text(*bytes);
  if (!value) {
    probe.error = "vault.json: " + value.error();
    return probe;
  }
  if (!is_vault_marker(*value)) {
    probe.error = "vault.json: this folder holds no ORVIK Archive vault";
    return probe;
  }
  probe.is_vault = true;
  // Set only here, so an empty `notes` means that nothing was counted, while 0 means a vault in
  // which no notes were found.
  probe.notes = count_vault_notes(root);
  return probe;
}

OrderedJson vault_probe_answer(const VaultProbe& probe) {
  OrderedJson answer = OrderedJson::object();
  answer["exists"] = probe.exists;
  answer["isVault"] = probe.is_vault;
  // An unset count becomes null rather than 0, which keeps the two cases apart for the reader of
  // the answer.
  answer["notes"] = probe.notes ? OrderedJson(*probe.notes) : OrderedJson(nullptr);
  answer["writable"] = probe.writable;
  answer["error"] = probe.error ? OrderedJson(*probe.error) : OrderedJson(nullptr);
  return answer;
}

uint64_t count_vault_notes(const Path& vault) {
  Path notes = vault / "notes";
  auto entries = list_folder(notes);
  // A vault whose notes folder is missing or unreadable counts as having no notes; the function
  // has no way to report an error.
  if (!entries) return 0;
  std::vector<Path> shards;
  for (const auto& entry : *entries)
    if (entry.name.size() == 2 && entry.is_dir) shards.push_back(notes / entry.name);

  // Notes lie two levels down, as notes/<two bytes>/<record id>/, and the calls for different
  // shards may run at the same time. Each counts its own shard and adds once, which keeps
  // contention low. Relaxed order is enough for a plain sum, as the total is read only after
  // parallel_for has returned.
  std::atomic<uint64_t> total{0};
  parallel_for(shards.size(), [&](size_t i) {
    auto inner = list_folder(shards[i]);
    // An unreadable shard adds nothing, and the others are still counted.
    if (!inner) return;
    uint64_t count = 0;
    for (const auto& entry : *inner)
      if (entry.is_dir && is_record_id(utf8_lossy(entry.name))) ++count;
    total.fetch_add(count, std::memory_order_relaxed);
  });
  return total.load();
}

}  // namespace orvik
