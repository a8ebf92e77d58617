// What sync reaches above its own layer when it has changed vault files: the metadata mirror, the
// tidy pass, the reindex, the sealing passes of the note lock, the attachment-text prune and the
// purge retries, gathered into the engine's `SyncIntegration` (sync/finish.hpp).
#pragma once

#include <memory>

#include "sync/finish.hpp"

namespace orvik {

// The program's integration, shared by every engine; stateless.
std::shared_ptr<const SyncIntegration> app_sync_integration();

}  // namespace orvik
