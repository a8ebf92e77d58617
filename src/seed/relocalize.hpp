// The language of a vault's sample content, and rewriting the sample items the user has not
// touched in another language when the interface language changes.
//
// An item is untouched while its record still carries the `updated` time the seed mark recorded
// when seeding or relocalising last wrote it. Only untouched items are rewritten or deleted; what
// the user made their own stays as it is. Blocking; thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "seed/seed_text.hpp"
#include "util/json.hpp"
#include "vault/paths.hpp"
#include "vault/session.hpp"

namespace orvik {

// The `lang` of a complete seed mark; nothing for no mark, an incomplete one or one without a text
// `lang`. Reads `vault.json` without its lock: the file is always replaced whole. Errors: those of
// read_json_file.
std::expected<std::optional<std::string>, std::string> seed_lang(const Path& vault);

// The time the mark recorded for a sample note, when it is a time.
std::optional<int64_t> seed_note_updated(const Json& mark, std::string_view note_id);

// Whether `tags/<id>.json` exists and its `updated` is the time `tag_updated` holds for the id.
// Errors: "reading <path>: <error>", "invalid id: <id>", those of read_json_file.
std::expected<bool, std::string> seed_tag_untouched(const Path& vault, const Json& tag_updated, std::string_view tag_id);

// Whether the tag may go: no note of the vault has it among its `tags`, no tag has it as `parent`,
// and the vault holds no encrypted notebook (whose notes could use it unseen). Reads every note
// file. Errors: "reading <path>: <error>", those of read_json_file.
std::expected<bool, std::string> seed_tag_removable(const Path& vault, std::string_view tag_id);

// Rewrites the untouched sample notes, tags and start notebook in the seed text's language, deletes
// the untouched sample tags nothing uses any more, and records the new language (also when nothing
// else changed, so a language is tried once). True when something was rewritten, deleted or
// renamed. Refuses a `lang` other than "ru", "en" and "ro" ("seed language <lang> is not
// supported"); answers false without writing when the mark is missing, incomplete or already
// names the language. A sample note that changes between its read and its rewrite is left alone.
// Errors: those of validate_seed_text and decode_seed_images (nothing written then),
// "reading <path>: <error>", "vault.json lost the seed mark", and those of the record, tag, note
// and attachment writers. A failure leaves what was done and the old language in the mark.
std::expected<bool, std::string> seed_relocalize(VaultSession& vault, const SeedText& text);

}  // namespace orvik
