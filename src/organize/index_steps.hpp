// The two index steps the organising commands share: catching the index up with the note files
// before notes are looked up in it, and, after records and notes were rewritten, one mirror of the
// record files followed by one reindex of the rewritten notes.
//
// Both take the session's `index_lock` themselves and release it before they return; callers hold
// neither index lock nor the note write lock.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "vault/session.hpp"

namespace orvik {

// Brings the index up to date with the vault's note files (changed notes indexed again, vanished
// ones removed, records mirrored), in place and without progress reports. It starts no side-file
// rebuild, pending or not: that is the index rebuild's own entry point, which this should call
// once both meet. Errors: those of the catch-up.
std::expected<void, std::string> catch_up_index(VaultSession& session);

// Mirrors the record files into the index (notes whose tag or notebook names changed are indexed
// again in the same transaction), then rewrites the index rows of `note_ids`. Errors: those of the
// mirror, then those of reindex_notes (such as "failed to index <n> notes").
std::expected<void, std::string> mirror_and_reindex(VaultSession& session, const std::vector<std::string>& note_ids);

}  // namespace orvik
