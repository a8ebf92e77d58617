// The `secure_refresh` figure of orvik-bench: opening an encrypted notebook and refreshing it again
// unchanged, beside a bare listing and stat of the same notes folder.
#pragma once

namespace orvik::bench {

// Prints the line
//   secure_refresh n=<notes> median_ms=<second refresh> baseline_ms=<bare listing and stats>
//       ratio=<r> first_open_ms=<first refresh, every note decrypted>
// for a notebook of 2000 notes (200 with `smoke`). Answers false (after saying why on standard
// error) when the notebook did not read back.
bool run_secure_figures(bool smoke);

}  // namespace orvik::bench
