// The seed mark, the `seeded` entry of a vault's `vault.json`: it keeps a vault from being seeded
// twice, names the language of the sample content and remembers the `updated` time each sample
// item had when seeding or relocalising last wrote it, so that items the user has not touched
// since can be told apart. Also the tag step that both share.
//
// Every writer here is a short read-modify-write of `vault.json` under vault_json_lock(); none
// creates the mark, and each fails with "vault.json lost the seed mark" (writing nothing) when
// `seeded` is no longer an object. Other errors: those of read_json_file and write_json_file.
// Blocking; thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "vault/paths.hpp"
#include "vault/session.hpp"

namespace orvik {

// <vault>/vault.json
Path vault_json_path(const Path& vault);

// A stored time: a JSON integer (no fraction, no exponent) within the signed 64-bit range. Any
// other value is no time, so an item carrying one never counts as untouched.
std::optional<int64_t> seed_time(const Json* value);

// `notes`.<id> = the note's stored `updated` time, or null. Left alone when `notes` is no object.
std::expected<void, std::string> mark_note_written(const Path& vault, std::string_view note_id,
                                                   std::optional<int64_t> updated);
// As mark_note_written, and `noteTags`.<id> = the note's tag positions (`noteTags` is added as an
// empty object when missing; left alone when it is something else).
std::expected<void, std::string> mark_note_rewritten(const Path& vault, std::string_view note_id,
                                                     std::optional<int64_t> updated, const Json& positions);
// `noteTags` = the whole object.
std::expected<void, std::string> mark_note_tags(const Path& vault, const Json& note_tags);
// `tags` = the ids, `tagUpdated` = the object.
std::expected<void, std::string> mark_tags(const Path& vault, const std::vector<std::string>& tags,
                                           const Json& tag_updated);
// `notebookUpdated` = the value.
std::expected<void, std::string> mark_notebook(const Path& vault, const Json& notebook_updated);
// `lang` = the text.
std::expected<void, std::string> mark_language(const Path& vault, std::string_view lang);
// `complete` = true.
std::expected<void, std::string> mark_complete(const Path& vault);

struct SeedTag {
  std::string id;
  bool created = false;           // no tag of that name existed before
  std::optional<int64_t> updated;  // the record's `updated` when it is a time
};

// The tag of a trimmed, non-empty name, found or created as a root tag. A failed lookup by name is
// not a failure: the line "[tags] <error>" goes to standard error and the tag counts as created.
// Errors: those of create_tag, "seed tag without id".
std::expected<SeedTag, std::string> seed_tag(VaultSession& vault, std::string_view name);

}  // namespace orvik
