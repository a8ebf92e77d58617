#include "sync/download.hpp"

#include <mutex>
#include <vector>

#include "sync/encryption.hpp"
#include "sync/engine.hpp"
#include "sync/fetch.hpp"
#include "vault/paths.hpp"

namespace orvik {

std::expected<void, std::string> sync_download_note(SyncEngine& engine, std::string_view id) {
  if (!is_record_id(id)) return std::unexpected("invalid id: " + std::string(id));
  if (auto checked = ensure_sync_encryption(engine); !checked) return std::unexpected(sync_error_text(checked.error()));
  std::lock_guard transfer(engine.transfer_mutex);
  if (auto fetched = download_notes(engine, {std::string(id)}); !fetched)
    return std::unexpected(sync_error_text(fetched.error()));
  return {};
}

}  // namespace orvik
