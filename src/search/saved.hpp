// Saved searches: query texts kept under a name as record files `searches/<id>.json`, mirrored into
// the index's `searches` table. The listing reads the record files, not the index.
//
// No lock of their own: each record write is atomic, and the mirror takes `index_lock` itself.
// Call them on the blocking pool.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "vault/session.hpp"

namespace orvik {

// Every saved search as stored, in UNICASE order of `name` (a record without a text name sorts as
// the empty name); records of equal names keep the folder listing's order. Unreadable records are
// left out. Never fails.
std::vector<Json> list_saved_searches(const std::filesystem::path& vault);

// Writes the record (a new id when it has none, `created` kept, `updated` now) and mirrors the
// records into the index. Answers the record as written. Errors: "expected an object", "invalid
// id: <id>", the write's and the mirror's texts (the file is then already written).
std::expected<Json, std::string> save_search(VaultSession& session, Json record);

// Removes `searches/<id>.json` (already gone is no error) and mirrors. Errors: "invalid id: <id>",
// "deleting <path>: <error>", the mirror's texts.
std::expected<void, std::string> delete_saved_search(VaultSession& session, std::string_view id);

}  // namespace orvik
