#include "sync/catalog_rows.hpp"

namespace orvik {

std::expected<void, std::string> read_catalog_rows(VaultSession&, const std::filesystem::path&,
                                                   const std::vector<std::string>*) {
  return {};
}

}  // namespace orvik
