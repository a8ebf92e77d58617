// The `crypto` figures of orvik-bench: sealing and opening throughput and one key-file open, each
// beside the bare libsodium or libargon2 call that does the same cryptographic work.
#pragma once

namespace orvik::bench {

// Prints the lines
//   crypto_seal n=<bytes> median_ms=<x> baseline_ms=<z> ratio=<r> mib_per_s=<t>
//   crypto_open n=<bytes> median_ms=<x> baseline_ms=<z> ratio=<r> mib_per_s=<t>
//   crypto_key_file_open n=1 median_ms=<x> baseline_ms=<z> ratio=<r>
//   notelock_vault_json_read n=1 median_ms=<x> baseline_ms=<z> ratio=<r>
// Answers false (after saying why on standard error) when an operation failed.
bool run_crypto_figures(bool smoke);

}  // namespace orvik::bench
