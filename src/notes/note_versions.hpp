// A note's earlier versions: the whole records kept in the `history` folder beside its note.json,
// each named by a time in milliseconds since the epoch ("<n>.json": the replaced version's
// `updated`, or for a conflict copy moved there its `updated` or the time its name tells), counted
// up to the first free name. Listing and reading take no lock; a restore saves through save_note.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "vault/paths.hpp"

namespace orvik {

struct VaultSession;

struct VersionEntry {
  int64_t at = 0;
  uint64_t size = 0;     // file length; 0 when its status cannot be read
  std::string snippet;   // folded plain text, at most 300 characters; empty when it does not read
  std::string title;     // the version's text `title`, else empty
};

// {at, size, snippet, title}, keys in byte order.
OrderedJson version_entry_json(const VersionEntry& entry);

// The number a history file name spells: "<n>.json" with n an optional single sign and at least
// one ASCII digit, within the signed 64-bit range; nothing for any other name.
std::optional<int64_t> version_number_of(std::string_view file_name);

// The versions of note `id`, largest number first; empty when the note has no history folder or
// is locked (a locked note keeps none). A file that does not read is listed with empty texts. Error "invalid note id: <id>". Blocking.
std::expected<std::vector<VersionEntry>, std::string> list_note_versions(const Path& vault, std::string_view id);

// The record of version `at` exactly as stored; a locked note has none (answered as a missing
// file). Errors: "invalid note id: <id>", "version <at>: reading <path>: <error>", "version <at>: parsing <path>: <error>". Blocking.
std::expected<Json, std::string> read_version(const Path& vault, std::string_view id, int64_t at);

// Brings version `at` back as the current content (title, doc, resources, tags, source, evernote;
// a member the version lacks is removed) and saves it with save_note, which keeps the replaced
// content as a new history slot. Answers the saved record. Errors: those of read_version and
// read_note_for_edit, and save_note's refusals. Blocking.
std::expected<Json, std::string> restore_version(VaultSession& vault, std::string_view id, int64_t at);

}  // namespace orvik
