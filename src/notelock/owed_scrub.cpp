/*
 * Keeps every owed scrub as its own JSON file in a folder named after the index file, so the disk
 * is the only state that writing, listing and removing share. The writer gets back the path of its
 * record and hands it to the removal later; a listing returns that path in `file`, so a record
 * found by a later run is finished the same way. Reading is strict: a file with a part missing or
 * of the wrong type yields no record at all.
 */
#include "notelock/owed_scrub.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "util/diag.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"
#include "util/random.hpp"
#include "vault/atomic_write.hpp"
#include "vault/leftovers.hpp"

namespace orvik {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kExtension = ".json";

Json name_list(const std::vector<std::string>& names) {
  Json out = Json::array();
  for (const auto& name : names) out.push_back(name);
  return out;
}

// A missing key fails just like a wrong type, while an empty array is accepted. On failure `out`
// may already hold the names before the bad element, so the caller has to drop it, as
// `parse_record` does.
bool read_names(const Json& record, const char* key, std::vector<std::string>& out) {
  const Json* list = json_member(record, key);
  if (!list || !list->is_array()) return false;
  for (const auto& name : *list) {
    if (!name.is_string()) return false;
    out.push_back(name.get<std::string>());
  }
  return true;
}

std::expected<OwedScrub, std::string> parse_record(const Path& file) {
  auto value = read_json_file(file);
  if (!value) return std::unexpected(value.error());
  OwedScrub out;
  out.file = file;
  const std::string* id = json_string_member(*value, "id");
  const Json* first = json_member(*value, "first");
  if (!id || id->empty() || !first || !first->is_boolean() || !read_names(*value, "plaintext", out.plaintext) ||
      !read_names(*value, "stale", out.stale) || !read_names(*value, "copies", out.copies)) {
    return std::unexpected(std::string("not a scrub record"));
  }
  out.note_id = *id;
  out.first_lock = first->get<bool>();
  return out;
}

}  // namespace

Path owed_scrub_folder(const Path& index_path) {
  Path out = index_path;
  out += ".scrub";
  return out;
}

std::expected<Path, std::string> record_owed_scrub(const Path& index_path, std::string_view note_id,
                                                   const std::vector<std::string>& plaintext,
                                                   const std::vector<std::string>& stale,
                                                   const std::vector<std::string>& copies, bool first_lock) {
  const Path folder = owed_scrub_folder(index_path);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected("mkdir " + folder.string() + ": " + io_error_text(ec));
  // A fresh random name per record lets two locks of the same note keep separate files instead of
  // overwriting one another.
  const Path file = folder / (uuid_simple(uuid_v4_bytes()) + std::string(kExtension));
  const Json record{{"copies", name_list(copies)},
                    {"first", first_lock},
                    {"id", std::string(note_id)},
                    {"plaintext", name_list(plaintext)},
                    {"stale", name_list(stale)}};
  if (auto written = write_file_atomic(file, record.dump(), AtomicWriteOptions{.mode = 0600}); !written) {
    return std::unexpected(written.error());
  }
  return file;
}

void remove_owed_scrub(const Path& record) {
  std::error_code ec;
  // `remove` answers false without an error when the file is already gone, so a repeated removal
  // is no failure and goes on to flush the folder.
  if (!fs::remove(record, ec) && ec) {
    diag_line("[note-lock] scrub record " + record.string() + ": " + io_error_text(ec));
    return;
  }
  if (auto flushed = fsync_dir(record.parent_path()); !flushed) {
    diag_line("[note-lock] scrub record " + record.string() + ": " + flushed.error());
  }
}

std::vector<OwedScrub> list_owed_scrubs(const Path& index_path) {
  std::vector<OwedScrub> out;
  const Path folder = owed_scrub_folder(index_path);
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return out;
  // Paths are gathered first because the loop below deletes unreadable records, which should not
  // happen under a running directory iterator.
  std::vector<Path> files;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec)) continue;
    const std::string name = it->path().filename().string();
    // Temporary files of an interrupted record write belong to a lock that never wrote its note;
    // the sweep of leftovers takes them.
    if (is_temp_file_name(name)) continue;
    if (name.ends_with(kExtension)) files.push_back(it->path());
  }
  // Directory order is unspecified; since the names are random, sorting gives a repeatable order,
  // not the order of writing.
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    auto record = parse_record(file);
    if (!record) {
      diag_line("[note-lock] scrub record " + file.string() + " unreadable: " + record.error());
      remove_owed_scrub(file);
      continue;
    }
    out.push_back(std::move(*record));
  }
  return out;
}

}  // namespace orvik
