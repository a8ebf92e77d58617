// Index rows of notes that exist only on the sync server (known from the sync catalog): written
// without a file path (`rel_path` NULL), never over a note that has its file on this device.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "index/note_text.hpp"
#include "util/sqlite.hpp"

namespace orvik {

// In one transaction of `conn` (the caller holds the session's index lock): writes each row whose
// id names a note folder of the vault at `root` without a note.json (a note here is indexed from
// its file), then deletes the rows of the `gone` ids that are remote rows (no path). Answers the
// number of rows written. Errors: "begin: <error>", the name maps' ("meta: ..."), "remote: <error>",
// "commit: <error>"; the whole batch is rolled back.
std::expected<size_t, std::string> write_catalog_index_rows(SqliteConnection& conn, const std::filesystem::path& root,
                                                            const std::vector<NoteIndexFields>& rows,
                                                            const std::vector<std::string>& gone);

}  // namespace orvik
