// Notes known only from the sync catalog, brought into the index as rows without a file path.
//
// A note that has a catalog row and no note.json on this device is listed and found through its
// catalog row; a remote row whose catalog row is gone leaves the index. The index sits above sync,
// so the writing itself is the `CatalogIndexWriter` the application gives (the index's writer of
// remote rows, under the session's index lock); this side reads the rows.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "sync/cat_row.hpp"

namespace orvik {

struct VaultSession;

// Writes index rows for `rows` (remote notes; a note with its file here is left to its file) and
// removes the remote rows of the `gone` ids, in one transaction under the session's index lock;
// answers the number of rows written.
using CatalogIndexWriter = std::function<std::expected<size_t, std::string>(
    VaultSession& session, const std::vector<CatRow>& rows, const std::vector<std::string>& gone)>;

// Opens its own connection to the sync database at `sync_db` (so it never waits for an engine's
// mutex), reads every catalog row (`ids` null) or the rows of the given ids whose note has no
// file here (an id without a row is gone; the others are neither read nor gone), keeps a row's thumbnail only when that attachment file is in the vault, and hands the
// rows and the gone ids to `writer`. Errors: those of open_sync_db, "catalog: <error>" for a
// statement or a value of the wrong type, and the writer's.
std::expected<void, std::string> index_catalog_rows(VaultSession& session, const std::filesystem::path& sync_db,
                                                    const std::vector<std::string>* ids,
                                                    const CatalogIndexWriter& writer);

}  // namespace orvik
