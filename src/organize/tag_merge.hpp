// Folding tags into one target tag, and the index's table of tag redirects.
//
// A merge rewrites the notes and records themselves and records no redirect: every note that
// carries a merged tag carries the target instead (once), the merged tags' names and synonyms
// become synonyms of the target, their children move under the target, and their records go. The
// tidy pass calls merge_tags on its own thread with the same contract.
//
// Locks: the lookup of the notes, and later the mirror and reindex, run on the index connection
// under `index_lock`, released in between; each note is rewritten under the note write lock alone.
// No lock covers the tag records between the target's read and its write-back. Nothing is rolled
// back after a failure; running the same merge again finishes the work without duplicates.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "vault/paths.hpp"
#include "vault/session.hpp"

namespace orvik {

// Merges `from` into `into`; answers the number of notes rewritten. Ids of `from` equal to `into`
// or breaking the id rule are dropped; ids without a record are merged all the same. Errors:
// "invalid id: <into>", "tag <into> not found: <read error>", "tag <into> is not an object", the
// catch-up's, "tag_merge: <error>", and those of the note and record writes, the removals, the
// mirror and the reindex.
std::expected<int64_t, std::string> merge_tags(VaultSession& session, const std::vector<std::string>& from,
                                               std::string_view into);

// Adds the names and synonyms of the merged tags to the target's `synonyms` (as written, unless
// equal in lower case to the target's name or to a synonym already there) and sets its `updated`
// to now. Unreadable merged records are passed over. Errors: "invalid id: <id>".
std::expected<void, std::string> absorb_tag_names(const Path& vault, const std::vector<std::string>& merged,
                                                  Json& target);

// Gives every tag whose parent is a merged tag the target as parent, or none for the target itself
// and for the target's ancestors. Children are handled in id order, each decision seen by the
// next; an error stops the walk and leaves earlier children rewritten.
std::expected<void, std::string> reparent_merged_children(const Path& vault, const std::vector<std::string>& merged,
                                                          std::string_view into);

// The index's tag redirects, from id to into id. Error "tag_redirects: <error>".
std::expected<std::map<std::string, std::string>, std::string> tag_redirect_map(VaultSession& session);

}  // namespace orvik
