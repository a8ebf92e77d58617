// Notes known only from the sync catalog, written into the index as rows without a file path.
//
// A rebuild or fill from the vault's files has no rows for notes that exist only in the sync
// catalog (notebooks in "catalog" mode), so the index rebuild calls this afterwards for a session
// that has a sync database. The sync component owns the catalog and gives this its body; until
// then no session has a sync database path and there is nothing to write.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace orvik {

struct VaultSession;

// Reads the catalog rows of the sync database at `sync_db` (all of them when `ids` is null, else
// one per given id) and, under the session's index lock in one transaction, writes a row with a
// NULL rel_path for every catalog note that has no note file in the vault. Errors: those of the
// sync database and of the index write ("commit: <error>" when the transaction cannot commit).
std::expected<void, std::string> read_catalog_rows(VaultSession& session, const std::filesystem::path& sync_db,
                                                   const std::vector<std::string>* ids);

}  // namespace orvik
