// The tag list of an encrypted notebook: `secure/<notebook id>/tags.json`, the compact envelope
// {"data": <base64 of the sealed list>, "v": 1} around {"tags": [<tag>, ...]}, sealed under the
// notebook key with the context "secure/<notebook id>/tags".
//
// A tag is an object with a valid "id" and a text "name", optionally "color" (text or null),
// "deleted" (bool or null) and "mergedInto" (null or an id); other keys are kept. Tags are never
// removed: a deleted tag keeps its record, a merged one points to where it went, so notes written
// elsewhere with an old id still resolve. A tag is live when "deleted" is not true.
//
// Cloud conflict copies of the file ("tags.<...>.json" with a conflict mark in the name) are folded
// into it: a deletion on any device wins, unknown tags are appended, copies that are damaged are
// set aside as "tags.json.damaged-<n>", never deleted. Callers hold the encrypted-notebook
// session's lock.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/clock.hpp"
#include "util/json.hpp"
#include "util/secure_buffer.hpp"
#include "vault/paths.hpp"

namespace orvik {

using SecureTagList = std::vector<Json>;

// The tags file of the notebook (`read_tags_file_at` on <notebook dir>/tags.json).
std::expected<SecureTagList, std::string> read_secure_tags(const Path& vault, std::string_view notebook_id,
                                                          const SecureBytes& key);

// One tags file, the main one or a conflict copy. Errors, in this order: "<nb>: tags file does not
// read", "<nb>: tags file has an unknown format", "<nb>: tags file has no data", those of
// `open_sealed_json`, "tags.json: unknown format".
std::expected<SecureTagList, std::string> read_tags_file_at(const Path& path, std::string_view notebook_id,
                                                           const SecureBytes& key);

// Validates the decrypted value and repairs merge loops; "tags.json: unknown format".
std::expected<SecureTagList, std::string> parse_tag_list(const Json& value);

// Breaks every loop of "mergedInto" among deleted tags: the smallest id of a loop becomes live
// again, the others of the loop point to it.
void repair_merge_cycles(SecureTagList& list);

// Writes the list sealed, atomically and journaled.
std::expected<void, std::string> write_secure_tags(const Path& vault, std::string_view notebook_id,
                                                   const SecureBytes& key, const SecureTagList& list);

// Whether a conflict copy is plainly damaged, judged without the key. A copy of another envelope
// or sealed-file version is not called damaged: it may come from a newer program.
bool tags_copy_is_damaged(std::string_view bytes);

// Removes a copy; one already gone is no error. Error "the copy could not be removed: <kind>".
std::expected<void, std::string> remove_copy_file(const Path& path);

// Whether every tag of a note resolves (following "mergedInto" of deleted tags) to a record of the
// list. A note without tags is always known; with tags and an empty list it is not.
bool tags_all_known(const SecureTagList& list, const Json& note_tags);

// Follows "mergedInto" from deleted records, at most as many steps as the list has tags; the id
// reached when it names a live record, else nothing.
std::optional<std::string> resolve_live_tag(const SecureTagList& list, std::string_view id);

// Whether a file name of the notebook folder is a conflict copy of tags.json.
bool is_tags_conflict_copy(std::string_view name);

// Folds the conflict copies of tags.json into it. Nothing when there were none; otherwise the
// merged list, written. Any failure leaves every copy in place (damaged ones aside) and answers its
// text. `clock` names the damaged copies.
std::expected<std::optional<SecureTagList>, std::string> fold_tags_conflict_copies(
    const Path& vault, std::string_view notebook_id, const SecureBytes& key,
    const Clock& clock = SystemClock::instance());

}  // namespace orvik
