// The process-wide registry of running side-file rebuilds of index files.
//
// While a rebuild fills a fresh index beside the live one, every change to a note's rows in the
// live index is recorded here, so that the rebuild can catch those notes up when it swaps its file
// in. Entries are keyed by the live index's file name as SQLite reports it for the writing
// connection's main database. One mutex guards the list; it is taken briefly, inside a
// connection's lock and never the other way round. Recording costs one atomic read while no
// rebuild runs. Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/sqlite.hpp"

namespace orvik {

// Records that the rows of `note_id` changed in the database of `conn`, with every running rebuild
// of that file. Does nothing while no rebuild runs, or for a connection without a file name.
void record_rebuild_change(const SqliteConnection& conn, std::string_view note_id);

// Adds an entry for `index_file` (a connection's main_file_name) and returns its token, a number
// unique in the process.
uint64_t register_rebuild(const std::string& index_file);

// The entry's changed ids, sorted by byte order; the entry's set is emptied. An unknown token
// gives an empty list.
std::vector<std::string> take_rebuild_changes(uint64_t token);

// Removes every entry with that token and lowers the count of running rebuilds.
void unregister_rebuild(uint64_t token);

}  // namespace orvik
