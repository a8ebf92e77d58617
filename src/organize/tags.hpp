// Tags as the sidebar lists them, and their deletion: the tag's id leaves every note that carries
// it, its children move to its parent, and its record goes.
//
// Locks: the listing and the lookup of a deletion's notes read the index on the read connection
// under `read_lock`; each note is rewritten under the note write lock, one note at a time, never
// together with an index lock; the mirror and reindex at the end take `index_lock`. No lock covers
// the tag record files: a save that lands between the steps of a deletion may interleave with it.
// Notes are rewritten as they are (no history slot, `updated` unchanged); nothing is rolled back
// after a failure, and repeating the command finishes the work while the record is still there.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/thread_annotations.hpp"
#include "vault/paths.hpp"
#include "vault/session.hpp"

namespace orvik {

// Tag id to parent id (nothing at the top), for one operation.
using TagLinks = std::map<std::string, std::optional<std::string>>;

// The links of the records that are objects with a text `id`; a `parent` that is not text counts
// as none.
TagLinks tag_links(const std::vector<Json>& records);

// Whether walking up the parents from `start` meets `target`. A walk of 1000 steps counts as
// meeting it, so a stored cycle never makes a caller loop.
bool redirect_chain_reaches(const TagLinks& links, std::string_view start, std::string_view target);

// The tags by name in UNICASE order, each as {count, id, name, parent, synonyms} (count: notes
// not in the trash). Reads the index as the last mirror left it. Error "tags: <error>".
std::expected<std::vector<Json>, std::string> list_tags(VaultSession& session);

// Gives every tag whose parent is `deleted_id` the parent `new_parent`, or none where that would
// make the child its own ancestor. Children are handled in id order; an error stops the walk and
// leaves earlier children rewritten.
std::expected<void, std::string> reparent_tag_children(const Path& vault, std::string_view deleted_id,
                                                       const std::optional<std::string>& new_parent);

// Rewrites one note's `tags` array under the note write lock. `edit` receives the array and
// answers the new one, or nothing when the note stays as it is. A note without a `tags` array is
// left alone. True when the note was written. Errors: those of read_note_json and write_note.
using TagListEdit = std::function<std::optional<Json>(const Json& tags)>;
std::expected<bool, std::string> rewrite_note_tags(const Path& vault, const std::string& note_id,
                                                   const TagListEdit& edit);

// The distinct notes the index lists for any of the tag ids, in query order. The caller holds the
// connection's lock (with_reader or with_writer), for the query only. Error "<label>: <error>".
std::expected<std::vector<std::string>, std::string> notes_with_tags(SqliteConnection& conn,
                                                                     std::string_view label,
                                                                     const std::vector<std::string>& tag_ids);

struct TagDeleteCounts {
  int64_t notes_changed = 0;
  int64_t tags_deleted = 0;
};

// Deletes one tag. Errors: "invalid id: <id>", "tag <id> not found: <read error>", the catch-up's,
// "tag_delete: <error>", those of the note and record writes, "deleting <path>: <error>", the
// mirror's and the reindex's.
std::expected<int64_t, std::string> delete_tag(VaultSession& session, std::string_view id);

// Deletes the listed tags that have a readable record (invalid and missing ids are passed over)
// with one lookup of their notes, each note written at most once. Children of a deleted tag move
// to its nearest ancestor that survives the command. Errors: "none of these tags are in the
// vault", "tags_delete: <error>", and those of delete_tag after its lookup.
std::expected<TagDeleteCounts, std::string> delete_tags(VaultSession& session, const std::vector<std::string>& ids);

}  // namespace orvik
