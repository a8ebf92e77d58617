// libsodium must be initialised once before use; every user calls this first.
#pragma once

namespace orvik {

// Initialises libsodium on first call; thread-safe and cheap afterwards. Ends the process if the
// library cannot start, since no secret could be handled safely then.
void ensure_sodium();

}  // namespace orvik
