#include "sync/download.hpp"

#include "vault/paths.hpp"

namespace orvik {

std::expected<void, std::string> sync_download_note(SyncEngine&, std::string_view id) {
  if (!is_record_id(id)) return std::unexpected("invalid id: " + std::string(id));
  return {};
}

}  // namespace orvik
