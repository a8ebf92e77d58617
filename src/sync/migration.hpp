// The move of a plain server to end-to-end encryption. It runs inside the ordinary push cycles,
// which upload a sealed replacement of every file the server still holds in plaintext; here its
// progress is kept and completion is decided: the move ends only when every local file is known to
// be on the server sealed and read back intact, and every note has its catalog row.
//
// `advance_migration_progress` runs on the transfer pool for many files at once (the progress mutex
// and then the start mutex, released in reverse); `finish_encryption_move` runs on the push's thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "sync/engine.hpp"
#include "sync/protocol.hpp"

namespace orvik {

// Counts one more file of `bytes` bytes as moved (never past the totals) and, once more than 3 s
// have passed since the move's start and a byte has been added since then, estimates the seconds
// left from the rate so far (rounded up).
void advance_migration_progress(SyncEngine& engine, int64_t bytes);

// At the end of a full push while the move runs and is not held, with the push's candidate paths:
// the move goes on while a local file has no sealed `known` row, a note lacks its catalog row on the
// server, or a refused file lies outside "settings/". Otherwise kv `migrate` becomes "done", the
// move-running flag is cleared, the progress shows everything done and "[sync] encryption: every
// file is on the server encrypted and verified" is written. Error: the database's (the move then
// stays running).
std::expected<void, SyncError> finish_encryption_move(SyncEngine& engine, const std::vector<std::string>& candidates);

}  // namespace orvik
