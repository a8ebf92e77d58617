/*
 * Maps a record kind and an id to one JSON file in the vault and deletes such files. Path building
 * goes through the id check first, and removal goes through path building, so a malformed id is
 * refused before the disk or the journal is touched.
 */
#include "vault/records.hpp"

#include <cerrno>
#include <unistd.h>

#include "util/fs.hpp"
#include "vault/journal.hpp"
#include "vault/paths.hpp"

namespace orvik {

std::string_view record_kind_folder(RecordKind kind) {
  switch (kind) {
    case RecordKind::Notebooks: return "notebooks";
    case RecordKind::Tags: return "tags";
    case RecordKind::Searches: return "searches";
    case RecordKind::Favorites: return "favorites";
    case RecordKind::Settings: return "settings";
  }
  return "notebooks";  // not reached: the switch covers the closed set
}

std::optional<RecordKind> parse_record_kind(std::string_view folder) {
  // Searching through record_kind_folder keeps both directions on one set of names; a new kind
  // must be added to this list too, or its folder name parses to nothing.
  for (auto kind : {RecordKind::Notebooks, RecordKind::Tags, RecordKind::Searches, RecordKind::Favorites,
                    RecordKind::Settings})
    if (record_kind_folder(kind) == folder) return kind;
  return std::nullopt;
}

std::expected<Path, std::string> meta_record_path(const Path& vault, RecordKind kind, std::string_view id) {
  // The rule admits no '/' or '.', so an id such as "../x" cannot leave the kind's folder.
  if (!is_record_id(id)) return std::unexpected("invalid id: " + std::string(id));
  return vault / std::string(record_kind_folder(kind)) / (std::string(id) + ".json");
}

std::expected<void, std::string> remove_meta_record(const Path& vault, RecordKind kind, std::string_view id) {
  auto path = meta_record_path(vault, kind, id);
  if (!path) return std::unexpected(path.error());
  // errno is saved at once because the journal call that follows may overwrite it.
  int err = ::unlink(path->c_str()) == 0 ? 0 : errno;
  journal_changed_path(*path);
  // ENOENT passes as success, so removing the same record twice succeeds both times.
  if (err != 0 && err != ENOENT) return std::unexpected("deleting " + path->string() + ": " + io_error_text(err));
  return {};
}

}  // namespace orvik
