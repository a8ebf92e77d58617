// Favorites: the user's ordered shortcuts to a notebook, tag, saved search or note.
//
// Writes go to the record files (favorites/<id>.json) and end with a metadata mirror; the listing
// reads the index's copy on the read connection under `read_lock`. The writing operations take no
// lock of their own around their reads and writes of the record files.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "vault/session.hpp"

namespace orvik {

struct FavoriteListEntry {
  std::string id;
  std::optional<std::string> kind;
  std::optional<std::string> ref;
  std::optional<double> order;  // nothing when not finite
  std::optional<std::string> title;  // nothing when the target has no name in the index
};

// {id, kind, ref, order, title} in that order, with `missing: true` after them when there is no
// title.
OrderedJson favorite_list_entry_json(const FavoriteListEntry& entry);

// The favorites by order, then creation time, then id, each with the current name of its target
// (a note's title, the empty text for an untitled note). Error "favorites: <error>".
std::expected<std::vector<FavoriteListEntry>, std::string> list_favorites(VaultSession& session);

// Adds a favorite after every existing one, or answers the stored favorite with the same kind and
// ref. Errors: "favorite_add: unknown kind <kind>", "favorite_add: invalid id <ref>",
// "favorites are not available in encrypted notebooks", those of writing and of the mirror.
std::expected<Json, std::string> add_favorite(VaultSession& session, std::string_view kind, std::string_view ref);

// Removes a favorite's record (none there counts as removed) and mirrors. Errors: "invalid id:
// <id>", "deleting <path>: <error>", the mirror's.
std::expected<void, std::string> remove_favorite(VaultSession& session, std::string_view id);

// Numbers the favorites 0, 1, 2, ... in the order of `ids`, favorites it leaves out following in
// their former order; a record whose order is already right is not rewritten. Errors: the first
// failing write's (later records stay as they were, no mirror runs), the mirror's.
std::expected<void, std::string> reorder_favorites(VaultSession& session, const std::vector<std::string>& ids);

// Stably sorts favorite records by (position of their id in `ids`, their numeric order): an id
// listed twice counts at its first place, an unlisted one after all listed ones, orders compare
// in IEEE total order (0 when there is none).
void order_by_id_list(std::vector<Json>& records, const std::vector<std::string>& ids);

}  // namespace orvik
