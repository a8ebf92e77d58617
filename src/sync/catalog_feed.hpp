// The catalog side of a cycle as the pull and the finish see it: the catalog feed of a plain
// server, the sealed catalog files of an encrypted one, and catalog rows written into the index.
//
// Catalog rows are not transferred yet: the feed gives no note ids, catalog files are left alone
// and only the index writer of sync/catalog_rows.hpp is asked for the rows of given notes. Each
// runs on the sync worker's thread (or a command's) with no engine mutex held.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "sync/change.hpp"
#include "sync/protocol.hpp"

namespace orvik {

struct SyncEngine;

// Pages through the catalog feed of a plain server into the `catalog` table (20000 rows a page);
// answers the ids of the notes whose rows changed.
std::expected<std::vector<std::string>, SyncError> pull_catalog(SyncEngine& engine);

// Applies a page's catalog files ("catalog/<id>.json") of an encrypted server.
std::expected<void, SyncError> apply_catalog_files(SyncEngine& engine, const std::vector<Change>& changes);

// Writes the catalog rows of the notes `ids` into the index (notes that have no note file here).
// Errors: those of the index writer.
std::expected<void, std::string> index_catalog_rows(SyncEngine& engine, const std::vector<std::string>& ids);

}  // namespace orvik
