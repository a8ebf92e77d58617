// The row operations on the attachment-text tables of the index database: `blob_text` (the text
// extracted from an image or PDF attachment, or the mark that it has none), `attach_meta` (small
// markers: the fill of `note_blobs`, the prune request, the catch-up watermark) and
// `attach_pending` (the queue's persisted entries). The tables themselves are created with the
// index schema.
//
// Rows of `blob_text`: kind "pdf" or "image" with text (final), the same kinds without text (the
// attachment holds no usable text; final), or kind "retry" without text (extraction failed; tried
// again once the row is older than a day). An attachment is settled while it has a row that is not
// "retry", or a "retry" row younger than a day.
//
// Every function runs on the connection it is given; the caller holds the lock that guards that
// connection (writes go through the session's `index_conn` under `index_lock`). Nothing here takes
// a lock, opens a transaction or retries. Writers answer "blob_text: <database error>" or
// "attach_meta: <database error>"; a failing read counts as no row. Times are epoch milliseconds
// from the system clock.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/sqlite.hpp"

namespace orvik {

// How long a "retry" row keeps its attachment settled.
inline constexpr int64_t kRetryRowLifetimeMs = 86400000;

// The text kept for the attachment (empty for a row without text); nothing when there is no row or
// the read fails.
std::optional<std::string> blob_text_of(SqliteConnection& conn, std::string_view sha);

// Stores extracted text under `kind` ("pdf" or "image"), replacing any row; `chars` counts Unicode
// scalar values.
std::expected<void, std::string> put_blob_text(SqliteConnection& conn, std::string_view sha, std::string_view kind,
                                               std::string_view text);

// Writes a row without text of `kind` ("pdf", "image" or "retry"). An existing row is replaced only
// when it is a "retry" row: a row with text, or a final mark, stays as it is.
std::expected<void, std::string> mark_blob_text_empty(SqliteConnection& conn, std::string_view sha,
                                                      std::string_view kind);

// Whether the attachment is settled at `now_ms`; false when the read fails.
bool has_blob_text(SqliteConnection& conn, std::string_view sha, int64_t now_ms);

// Deletes, with secure deletion on, the `blob_text` row of each named attachment that no note lists
// in `note_blobs`. Answers the number of rows deleted; an empty list touches nothing, and a
// statement that fails counts 0 without stopping the others.
uint64_t delete_orphan_blob_text(SqliteConnection& conn, const std::vector<std::string>& names);

// The value under `key` in `attach_meta`; nothing when there is no row or the read fails.
std::optional<std::string> attach_meta_get(SqliteConnection& conn, std::string_view key);

std::expected<void, std::string> attach_meta_put(SqliteConnection& conn, std::string_view key,
                                                 std::string_view value);

// Stores a fresh stamp "<epoch ms>.<process-wide counter>" under "prune_pending", which asks the
// prune thread for a pass, and answers it. Thread-safe: no two calls in a process form one stamp.
std::expected<std::string, std::string> mark_prune_pending(SqliteConnection& conn);

// Resets "prune_pending" to "0" only while it still holds `stamp`, so a request written while a
// pass ran survives that pass. Errors are ignored.
void clear_prune_pending(SqliteConnection& conn, std::string_view stamp);

// Removes the attachment's `attach_pending` row; errors are ignored.
void drop_attach_pending(SqliteConnection& conn, std::string_view sha);

}  // namespace orvik
