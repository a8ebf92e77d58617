// The side file of a full index rebuild: a new index built beside the live one, from its creation
// to the moment it is ready to be renamed over the live file.
//
// The live index is attached to the side file's connection as `old` from the preparation to the
// finish and is only ever read through it. The tables a vault scan cannot recreate (extracted
// attachment text, the attachment queue, tag redirects, semantic rows, tables of other releases)
// are carried over from it; everything else is written afresh from the vault's files.
//
// Only the rebuild's thread uses the side-file connection. The preparation and the fill run with
// no session lock held; the catch-up at the swap and the finish run while the caller holds both of
// the session's connection locks (index/rebuild.hpp). Errors are "<label>: <error>" or the fixed
// texts named below; errors of called components pass unchanged.
#pragma once

#include <functional>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "index/catch_up.hpp"
#include "index/reindex.hpp"
#include "util/sqlite.hpp"
#include "vault/session.hpp"

namespace orvik {

// Handed from step to step of one rebuild. Move-only, as its connection.
struct RebuildContext {
  Path side_path;
  SqliteConnection conn;  // open, with `old` attached, until finish_rebuild_db
  // "PRAGMA old.data_version" at the end of the preparation; it moves whenever another connection
  // commits to the live index.
  int64_t baseline = 0;
  // Attachment work collected while the side file is filled; the caller hands it on after the swap.
  IndexBatch batch;
};

// Removes a leftover side file, creates the side file with the current schema, attaches the live
// index as `old` and carries the kept tables over in one transaction. Errors: those of
// remove_db_with_companions, open_index_db and ensure_index_schema, "attach old index", "begin",
// "commit", "data_version", and those of copy_old_index_tables. On failure the connection is closed
// and the side file left for the caller to remove.
std::expected<RebuildContext, std::string> prepare_rebuild_db(const Path& index_path);

// Inside the caller's transaction on a side-file connection with `old` attached: copies every kept
// table of the old index into the side file (creating, with their indexes, tables the schema does
// not know) and drops the `note_blobs_ready` key of `attach_meta`. Answers the number of tables
// copied. A definition read from the old index is run only when it is a single CREATE TABLE or
// CREATE INDEX statement on `main` for that very table ("creating <name>: ...",
// "index of <name>: ..."). Errors also "old tables", "main tables", "old indexes", "table_info",
// "copying <name>", "note_blobs_ready".
std::expected<uint64_t, std::string> copy_old_index_tables(SqliteConnection& conn);

// The column names of `schema`.`table` in column order. `schema` is one of the fixed names "main"
// or "old"; the table name is bound. Label "table_info".
std::expected<std::vector<std::string>, std::string> table_columns(SqliteConnection& conn, std::string_view schema,
                                                                   std::string_view table);

// "PRAGMA old.data_version". Label "data_version".
std::expected<int64_t, std::string> read_old_data_version(SqliteConnection& conn);

// Two catch-up passes into the side file (the second, without progress, catches what changed
// during the first), then the count check: the side file must hold exactly the notes the second
// pass could read, else "rebuilt index holds <n> notes, the vault scan read <m>". Answers scanned,
// conflicts and errors of the second pass with updated, removed and ms summed over both.
// For tests that inject faults: called after the fill's two passes, before the count check, with
// the side file's connection. Empty by default.
void set_rebuild_fill_hook(std::function<void(SqliteConnection& side)> hook);

std::expected<CatchUpSummary, std::string> fill_rebuild_db(RebuildContext& ctx, VaultSession& session,
                                                           const ProgressSink& progress);

// With both session locks held: when the live index was written since the preparation, carries the
// kept tables and the record files over again and adds the notes of changed tags and notebooks to
// `ids`; then indexes those notes again in the side file. Answers how many notes were caught up.
// `ids` come sorted by byte order.
std::expected<uint64_t, std::string> catch_up_at_swap(RebuildContext& ctx, VaultSession& session,
                                                      std::vector<std::string> ids);

// Detaches `old`, checks the schema version and switches the side file to DELETE journal mode,
// closes it, refuses a leftover write-ahead log and flushes the file. Answers the context without
// its connection. Errors: "detach old index", "user_version", "rebuilt index has schema <v>,
// expected 3", "journal_mode", "rebuilt index stayed in journal mode <mode>", "closing rebuilt
// index: <error>", "rebuilt index left a WAL file", "fsync <path>: <error>".
std::expected<RebuildContext, std::string> finish_rebuild_db(RebuildContext ctx);

}  // namespace orvik
