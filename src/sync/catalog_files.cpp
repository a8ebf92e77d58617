#include "sync/catalog_files.hpp"

namespace orvik {

std::expected<void, SyncError> write_catalog_rows(SyncEngine&, const std::filesystem::path&, const SyncVaultKey&,
                                                  const std::vector<std::string>&, bool) {
  return {};
}

std::expected<void, SyncError> remove_catalog_row(SyncEngine&, std::string_view) { return {}; }

}  // namespace orvik
