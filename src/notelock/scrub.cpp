#include "notelock/scrub.hpp"

#include <filesystem>
#include <system_error>

#include "util/fs.hpp"

namespace orvik {
namespace {

namespace fs = std::filesystem;

class MentionSearch {
 public:
  explicit MentionSearch(const std::vector<std::string>& names) : wanted_(names.begin(), names.end()) {}

  bool done() const { return wanted_.empty(); }
  const std::set<std::string>& found() const { return found_; }

  void search_file(const Path& path) {
    if (done()) return;
    auto bytes = read_file_bytes(path);
    if (!bytes) return;
    for (auto it = wanted_.begin(); it != wanted_.end();) {
      if (bytes->find(*it) != std::string::npos) {
        found_.insert(*it);
        it = wanted_.erase(it);
      } else {
        ++it;
      }
    }
  }

 private:
  std::set<std::string> wanted_;
  std::set<std::string> found_;
};

// The entries of a folder; none when it cannot be listed. Entries that fail part-way are dropped.
std::vector<fs::directory_entry> list_entries(const Path& folder) {
  std::vector<fs::directory_entry> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    out.push_back(*it);
  }
  return out;
}

bool is_folder(const fs::directory_entry& entry) {
  std::error_code ec;
  return entry.is_directory(ec);
}

}  // namespace

std::set<std::string> list_note_folder_files(const Path& vault, const std::vector<std::string>& names,
                                             std::string_view excluded_note_id) {
  MentionSearch search(names);
  for (const auto& shard : list_entries(vault / "notes")) {
    for (const auto& note : list_entries(shard.path())) {
      const bool excluded = !excluded_note_id.empty() && note.path().filename() == excluded_note_id;
      for (const auto& entry : list_entries(note.path())) {
        if (search.done()) return search.found();
        if (!is_folder(entry)) {
          if (!(excluded && entry.path().filename() == "note.json")) search.search_file(entry.path());
        } else if (entry.path().filename() == "history" && !excluded) {
          for (const auto& slot : list_entries(entry.path())) search.search_file(slot.path());
        }
      }
    }
  }
  return search.found();
}

}  // namespace orvik
