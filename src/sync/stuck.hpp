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

#include "util/sqlite.hpp"

namespace orvik {

// The SQL condition that recognises out-of-space and quota failures by the error text:
// "err LIKE '%No space left%' OR err LIKE '%quota exceeded%' OR err LIKE '%(os error 28)%' OR
// err LIKE '%(os error 69)%'".
std::string disk_full_error_filter();

// The paths to try again, fewest failures first, then oldest `at` first: those not missing in the
// cloud that failed fewer than 5 times and, unless `include_out_of_space`, not for lack of space;
// with it, out-of-space failures come whatever their count. Never fails: a statement that cannot
// run gives an empty list, a row that cannot be read is skipped.
std::vector<std::string> stuck_retry_query(SqliteConnection& db, bool include_out_of_space);

}  // namespace orvik
