// The pull of a sync cycle: brings the server's changes into the vault.
//
// In this order: tries again the transfers that failed earlier (`stuck`), pages in the catalog rows
// of a plain server, reads the server's change journal page by page from the stored cursor and
// applies each page before the next is asked for (so an interrupted pull resumes where it stopped),
// and after a journal restart makes the next push send again what the server lost.
//
// Runs on the sync worker's thread under the cycle lock. The engine's database mutex is held only
// around groups of statements, never across a request; downloads run on the transfer threads.
#pragma once

#include <expected>

#include "sync/protocol.hpp"

namespace orvik {

struct SyncEngine;

// The first failure of any step ends the pull; pages already applied keep their stored cursor.
// The stop flag ends it with success before the next page, and so does a journal page that
// promises more without moving the cursor forward (with a diagnostic line). Past the engine's
// pull bounds (SyncPullBounds) the pull ends with Offline "changes: ..." or "catalog: ..." and sets
// the engine's `pull_cut`, so that the cycle's push still runs.
std::expected<void, SyncError> pull_changes(SyncEngine& engine);

}  // namespace orvik
