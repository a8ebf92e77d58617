// What sync reaches above its own layer when it has changed vault files: the metadata mirror, the
// tidy pass, the reindex, the sealing passes of the note lock, the attachment-text prune and the
// purge retries, gathered into the engine's `SyncIntegration` (sync/finish.hpp).
#pragma once

#include <memory>

#include "sync/finish.hpp"

namespace orvik {

// The index's writer of the notes known only from the sync catalog: catalog rows become index rows
// without a file path, under the session's index lock.
CatalogIndexWriter catalog_index_writer();

// The program's integration, shared by every engine. Its one state: which sessions a pull holds
// the index merges of, whose prunes wait for the hold's end.
std::shared_ptr<const SyncIntegration> app_sync_integration();

}  // namespace orvik
