// Downloads outside the change journal: the note files of given notes (the modes pass, the command
// that fetches one note), the attachments those notes refer to but the vault lacks, and the
// recording of a batch of downloads into the sync database and the counters.
//
// Downloads of one call run in parallel on the engine's transfer threads; recording happens
// afterwards on the calling thread, under the engine's database mutex and then its counters mutex.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sync/download_file.hpp"
#include "sync/protocol.hpp"
#include "util/sqlite.hpp"

namespace orvik {

struct SyncEngine;

// Calls body(i) for every i in [0, count) on the engine's transfer threads (at most its worker
// count) and returns once all have returned; inline when no thread can be started.
void run_transfers(SyncEngine& engine, size_t count, const std::function<void(size_t)>& body);

// As run_transfers, the files taken in turn from each shard (a path's first two folders) rather than
// in their order: a list of files names those of a shard one after the other, and workers creating
// folders or files in one folder at the same time queue on that folder's lock.
void run_transfers_by_shard(SyncEngine& engine, size_t count, const std::function<std::string_view(size_t)>& path_of,
                            const std::function<void(size_t)>& body);

// A failure that ends the step it happens in: no answer or a cut answer, a refused token, a missing
// vault key, and the HTTP statuses 401, 403, 429 and 5xx. Every other failure concerns its file.
bool is_stopping_sync_error(const SyncError& error);

// COMMIT of the open transaction of the sync database; when it fails, a ROLLBACK of what is still
// open and Local with the COMMIT's text.
std::expected<void, SyncError> commit_sync_transaction(SqliteConnection& db);

// Downloads "notes/<2>/<id>/note.json" of each note (ids that do not form a syncable path are
// skipped). A note the server does not have ("missing in the cloud") is logged as "[sync] <error>"
// and sets the engine's retry flag for the modes pass. Then records the batch, fetches the missing
// attachments of the notes that arrived and finishes them (sync/finish.hpp). The caller holds the
// transfer lock. Result: the first failure of the batch, of the recording, of the attachments or of
// the finish.
std::expected<void, SyncError> download_notes(SyncEngine& engine, const std::vector<std::string>& ids);

// Downloads the attachments the notes refer to that are absent from the vault, each once (with a
// vault key under the server name `blobmap` gives, one without a name being left out with a log
// line). A file missing in the cloud is logged and skipped. Result: the first other failure, once
// the batch is recorded.
std::expected<void, SyncError> fetch_missing_attachments(SyncEngine& engine, const std::vector<std::string>& ids);

// Records a batch: for each done download its `known` row (and for a sealed attachment its
// `blobmap` pair), `downloaded` and `downloadedBytes` when bytes came, else `matched`. Skipped and
// not-applied outcomes record nothing. A database failure ends the batch at once (Local); otherwise
// the first failed outcome is the result.
std::expected<void, SyncError> record_transfer_results(SyncEngine& engine, const std::vector<DownloadOutcome>& outcomes);

}  // namespace orvik
