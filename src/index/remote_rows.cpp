/*
 * Applies one batch of sync catalog changes to the index. Rows for notes without a local file go
 * in through a NoteRowsBatch, which is flushed before the deletions start; the `gone` ids are then
 * checked one by one and their remote rows deleted. Both halves share one transaction, so an error
 * in either undoes both.
 */
#include "index/remote_rows.hpp"

#include <system_error>

#include "index/note_rows.hpp"
#include "vault/paths.hpp"

namespace orvik {
namespace {

std::expected<size_t, std::string> write_rows(SqliteConnection& conn, const std::filesystem::path& root,
                                              const std::vector<NoteIndexFields>& rows,
                                              const std::vector<std::string>& gone) {
  auto maps = load_index_name_maps(conn);
  if (!maps) return std::unexpected(maps.error());
  size_t written = 0;
  NoteRowsBatch batch(conn, *maps);
  for (const auto& row : rows) {
    auto dir = note_dir(root, row.id);
    // An id that gives no folder path is skipped and not counted; the rest of the batch goes on.
    if (!dir) continue;
    std::error_code ec;
    // A failed check counts like an existing file: when the disk can't say whether note.json is
    // there, the row is left as it is.
    if (std::filesystem::exists(*dir / "note.json", ec) || ec) continue;
    if (auto done = batch.add(row, std::nullopt, 0, 0); !done) return std::unexpected("remote: " + done.error());
    ++written;
  }
  if (auto done = batch.flush(); !done) return std::unexpected("remote: " + done.error());
  if (gone.empty()) return written;
  auto remote = conn.cached("SELECT count(*) FROM notes WHERE id=? AND rel_path IS NULL");
  if (!remote) return std::unexpected(sql_error_text("remote", remote.error()));
  for (const auto& id : gone) {
    (*remote)->reset();
    (*remote)->bind_text(1, id);
    auto row = (*remote)->step();
    if (!row) return std::unexpected(sql_error_text("remote", row.error()));
    // The count is 0 for an unknown id and for a note that has a path, so both are kept. The
    // statement is reset before the delete so that no read stays open on `notes`.
    const bool is_remote = *row && (*remote)->column_int64(0) > 0;
    (*remote)->reset();
    if (!is_remote) continue;
    if (auto done = delete_note_rows(conn, id); !done) return std::unexpected("remote: " + done.error());
  }
  return written;
}

}  // namespace

std::expected<size_t, std::string> write_catalog_index_rows(SqliteConnection& conn, const std::filesystem::path& root,
                                                            const std::vector<NoteIndexFields>& rows,
                                                            const std::vector<std::string>& gone) {
  auto tx = SqliteTransaction::begin(conn);
  if (!tx) return std::unexpected(sql_error_text("begin", tx.error()));
  auto written = write_rows(conn, root, rows, gone);
  if (!written) return written;  // the transaction rolls back as it goes
  if (auto committed = tx->commit(); !committed) return std::unexpected(sql_error_text("commit", committed.error()));
  return written;
}

}  // namespace orvik
