// Which failed transfers the engine tries again, and in which order.
//
// The `stuck` table holds every vault file whose transfer failed, with the error text, the time and
// the count of failures (sync/db.hpp). A file the server does not have ("missing in the cloud") is
// never tried again; a file that failed five times waits, unless it failed for lack of space and
// the caller asks for those again. Nothing here holds state; the caller holds the engine's database
// mutex.
#pragma once

#include <string>
#include <vector>

#include "util/json.hpp"
#include "util/sqlite.hpp"

namespace orvik {

struct SyncEngine;

// The SQL condition that recognises out-of-space and quota failures by the error text:
// "err LIKE '%No space left%' OR err LIKE '%quota exceeded%' OR err LIKE '%(os error 28)%' OR
// err LIKE '%(os error 69)%'".
std::string disk_full_error_filter();

// The paths to try again, fewest failures first, then oldest `at` first: those not missing in the
// cloud that failed fewer than 5 times and, unless `include_out_of_space`, not for lack of space;
// with it, out-of-space failures come whatever their count. Never fails: a statement that cannot
// run gives an empty list, a row that cannot be read is skipped.
std::vector<std::string> stuck_retry_query(SqliteConnection& db, bool include_out_of_space);

// What the cloud does not give while the vault moves away from it: {"notes": [{"id", "title"}],
// "files": [{"path", "error", "title"}]}. Notes: catalog notes (id under the record-id rule) with
// neither a note file here nor a `known` row for it (a failed lookup counts as a row), at most 200.
// Files: `stuck` rows that failed 5 times or more, not for lack of space and not missing in the
// cloud, at most 200, titled by the catalog title of the first path segment that is a catalog
// note's id (null when none is). A statement that cannot run leaves its list empty. Takes the
// engine's database mutex three times, for a few statements each; blocking.
OrderedJson migration_held(SyncEngine& engine);

// The answer with both lists empty (sync with the server is off).
OrderedJson empty_migration_held();

}  // namespace orvik
