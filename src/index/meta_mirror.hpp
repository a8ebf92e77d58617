// The index's copy of the record files of notebooks, tags, saved searches and favorites (tables
// `notebooks`, `tags`, `searches`, `favorites`), rewritten whole from the files, and the reindex of
// the notes whose tag or notebook names changed (a note's full-text row holds those names).
//
// Every mirror empties the four tables and fills them again; it also empties the redirect tables
// `tag_redirects` and `tag_redirect_rows`, which nothing fills any more. A record file that cannot
// be read is left out with a "[vault]" line; it does not fail the mirror.
#pragma once

#include <expected>
#include <string>
#include <unordered_set>
#include <vector>

#include "util/sqlite.hpp"
#include "vault/paths.hpp"
#include "vault/session.hpp"

namespace orvik {

struct MirrorChanges {
  std::vector<std::string> tags;       // renamed, or the source or target of a removed redirect
  std::vector<std::string> notebooks;  // renamed
};

// Takes the session's `index_lock` and runs meta_mirror_tx on the index connection.
std::expected<void, std::string> request_meta_mirror(VaultSession& session);

// The mirror, the lookup of affected notes and their reindex in one transaction on `conn`, whose
// lock the caller holds (or whose only handle it owns); any failure rolls all of it back, so the
// index keeps the copy it had. Errors: "begin: <error>", "commit: <error>", and those of the steps.
std::expected<void, std::string> meta_mirror_tx(SqliteConnection& conn, const Path& vault);

// The body, inside the caller's transaction (it does not commit). Errors: "meta: <error>",
// "<table>: <error>" for the four tables, "tag_redirects: <error>".
std::expected<MirrorChanges, std::string> mirror_meta_records(SqliteConnection& conn, const Path& vault);

// The notes that carry one of the tags or are in one of the notebooks. Reads only. Error label
// "meta ids".
std::expected<std::unordered_set<std::string>, std::string> meta_note_ids(SqliteConnection& conn,
                                                                          const std::vector<std::string>& tag_ids,
                                                                          const std::vector<std::string>& notebook_ids);

}  // namespace orvik
