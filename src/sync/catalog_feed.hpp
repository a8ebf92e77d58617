// The catalog side of a cycle as the pull and the finish see it: the catalog feed of a plain
// server paged into the `catalog` table, and catalog rows written into the index.
//
// Both run on the sync worker's thread (or a command's) with no engine mutex held; each takes the
// engine's database mutex for a few statements or one page's transaction, never across a request.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "sync/protocol.hpp"

namespace orvik {

struct SyncEngine;

struct CatalogPull {
  std::vector<std::string> ids;  // the ids of the rows written, in page order
  // Each id's notebook as its last row written left the table: none for a row without one or a
  // removed row (which left no row).
  std::unordered_map<std::string, std::optional<std::string>> notebooks;
  bool cut = false;  // more was promised past the engine's catalog bounds
};

// Pages through `/v1/catalog` from kv `catalog_cursor` (20000 rows a page). Each page with rows is
// written in one transaction together with the new cursor (rows whose id breaks the record-id rule
// are skipped); a page without rows ends the pull and leaves the cursor, and so does a page that
// does not move the cursor (it would be asked for again and again) or the engine's stop flag.
// Once `catalog_pages` pages or `catalog_rows` rows (the engine's pull bounds) were read, a page
// that promises more ends the pull too, with `cut` set; the next pull goes on from the stored
// cursor. Errors: the request's, Offline "catalog: <error>" for a page that cannot be read, Local
// with the database's text.
std::expected<CatalogPull, SyncError> pull_catalog(SyncEngine& engine);

// Writes the catalog rows of the notes `ids` into the index (notes that have no note file here)
// and removes the remote rows of those whose catalog row is gone, through the engine's
// integration; nothing without one, without ids, or while the session has no sync database.
// Errors: those of index_catalog_rows (sync/catalog_rows.hpp).
std::expected<void, std::string> index_catalog_rows(SyncEngine& engine, const std::vector<std::string>& ids);

}  // namespace orvik
