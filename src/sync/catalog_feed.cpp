#include "sync/catalog_feed.hpp"

#include "sync/catalog_rows.hpp"
#include "sync/engine.hpp"
#include "vault/session.hpp"

namespace orvik {

std::expected<std::vector<std::string>, SyncError> pull_catalog(SyncEngine&) { return std::vector<std::string>{}; }

std::expected<void, SyncError> apply_catalog_files(SyncEngine&, const std::vector<Change>&) { return {}; }

std::expected<void, std::string> index_catalog_rows(SyncEngine& engine, const std::vector<std::string>& ids) {
  auto sync_db = engine.vault->sync_db();
  if (!sync_db || ids.empty()) return {};
  return read_catalog_rows(*engine.vault, *sync_db, &ids);
}

}  // namespace orvik
