// Tags reached by name: saving tag records, creating a root tag unless one of its name exists,
// finding a tag by name or synonym, and honouring the deferred delete or merge a tag record may
// carry when it arrives from elsewhere (`deletePending`, `mergedInto`).
//
// Names compare after normalize_record_name. Lookups read the index's copy of the tags on the
// session's read connection (under `read_lock`, released before any file is read) and then the
// tag files themselves; when the copy seems behind the files they ask for a metadata mirror. No
// tag file is locked: writes are atomic and the later rename wins.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "vault/session.hpp"

namespace orvik {

// Saves a tag: a stored tag of the same name at the named id is answered (through
// resolve_deferred_tag) and nothing is written; otherwise `parent`, `synonyms` and `name` are
// filled, the record written and mirrored. Errors: "a tag with this name already exists" (same
// parent), "tag must be an object", those of writing and mirroring.
std::expected<Json, std::string> save_tag_record(VaultSession& session, Json record);

// The tag found or created. A record with an id or a parent is saved as it is; a new root tag is
// first looked up by name, and when the index copy was behind the files the lookup is retried
// after a mirror.
std::expected<Json, std::string> create_tag(VaultSession& session, Json record);

// The live tag of that name (root tags first, then the smallest id), after its deferred change is
// resolved; nothing when there is none.
std::expected<std::optional<Json>, std::string> tag_id_by_name(VaultSession& session, std::string_view name);

struct TagLookup {
  size_t index_rows = 0;      // tags in the index copy with that name
  std::optional<Json> record; // the best live tag record of that name
};

// Looks a normalised name up: the index copy's ids of that name, the redirect sources and the
// named id, read from their files (a leading byte-order mark is accepted; a missing file or an id
// that breaks the id rule is passed over). Records marked deleted are passed over. Errors:
// "tags by name: <error>", "hidden tags: <error>", "reading <path>: <error>".
std::expected<TagLookup, std::string> tag_lookups(VaultSession& session, std::string_view normalized_name);

// The id of the first record (in the given order) with a synonym that normalises to the name.
std::optional<std::string> tag_id_by_synonym(const std::vector<Json>& records, std::string_view normalized_name);

// A pending or merged tag record: a merged one that leads (through at most 17 links, never back to
// itself) to a live tag answers that tag; otherwise the deferred change is cancelled, the record
// written back and mirrored. Other values are answered unchanged. Errors: "tag without id",
// "tag <id>: the deferred delete or merge cannot be cancelled: <error>", those of the mirror.
std::expected<Json, std::string> resolve_deferred_tag(VaultSession& session, Json tag);

}  // namespace orvik
