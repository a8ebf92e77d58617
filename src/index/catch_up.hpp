// Catching the index up with the vault's note files: notes whose file changed (modification time
// or size) or whose tag or notebook names changed are indexed again, notes whose file vanished
// lose their rows, and the record files are mirrored, all in one transaction. With `full` the
// schema is recreated inside that transaction first and every note is indexed again.
//
// The caller holds the connection's lock (the session's `index_lock`, or owns a rebuild's
// side-file connection) for the whole call. A failed catch-up leaves the index as it was.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "index/reindex.hpp"
#include "vault/session.hpp"

namespace orvik {

struct CatchUpSummary {
  uint64_t scanned = 0;    // note files found
  uint64_t updated = 0;    // notes whose rows were written
  uint64_t removed = 0;    // notes whose files are gone and whose rows were deleted
  uint64_t conflicts = 0;  // conflict copies the scan passed over
  uint64_t ms = 0;         // from the scan's start to the commit, on a monotonic clock
  uint64_t errors = 0;     // note files that could not be read or parsed (their rows stay)
};

// Progress reaches `progress` as (0, changed notes) and then after every chunk of at most 1000.
// Errors: "begin: <error>", "commit: <error>", "known: <error>", and those of the schema, the
// mirror and the reindex.
std::expected<CatchUpSummary, std::string> sync_index_with_vault(SqliteConnection& conn, const Path& vault, bool full,
                                                                 const ProgressSink& progress, IndexBatch& batch);

// Sends `index-progress` {done, total, rebuild} through the process-wide event sender.
void emit_index_progress(uint64_t done, uint64_t total, bool rebuild);

// A progress sink that sends every report as `index-progress`, `rebuild` being the session's
// rebuild-running flag at that moment. Holds the session while the sink lives.
ProgressSink index_progress_sink(std::shared_ptr<VaultSession> session);

}  // namespace orvik
