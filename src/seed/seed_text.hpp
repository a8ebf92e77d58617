// The seed text: the sample notes the front end sends for a new vault, in the language of its
// interface, read from the command's argument and checked before anything is written.
//
// Everything here is pure and thread-safe.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace orvik {

// The fixed record ids through which seeding and relocalising find the sample items again.
inline constexpr std::string_view kStartNotebookId = "orvik-start-notebook";

// One picture of a sample note; `data` is its bytes in base64.
struct SeedImage {
  std::string name;
  std::string mime;
  std::string data;
};

struct SeedNote {
  std::string key;  // "first", "guide" or "sea"
  std::string title;
  std::vector<std::string> tags;
  Json doc;
  std::vector<SeedImage> images;
  std::optional<std::string> source_url;  // null counts as absent
};

struct SeedText {
  std::string notebook;
  std::vector<SeedNote> notes;
  std::string lang;  // empty when not given
};

// Reads a seed text from its JSON object. Keys besides the known ones are ignored. Errors, the
// reader's texts: "missing field `<key>`", "invalid type: <found>, expected <what>" (a string, a
// sequence, struct SeedText, struct SeedNote, struct SeedImage).
std::expected<SeedText, std::string> read_seed_text(const Json& value);

// The note id of a sample note's key: "orvik-start-note", "orvik-start-guide", "orvik-start-sea".
// Error "unknown seed note: <key>".
std::expected<std::string, std::string> seed_note_id(std::string_view key);

// Checks a seed text in a fixed order and answers the first fault: "seed text is empty",
// "unknown seed note: <key>", "seed note twice: <key>", "seed note <key> is empty", "seed source
// must be https", "seed note <key>: bad image", "seed note <key>: image <n> is not in the
// document", "seed note <key>: the document refers to a missing image". Changes nothing.
std::expected<void, std::string> validate_seed_text(const SeedText& text);

// The text without Unicode white space at either end, as names and titles are taken.
std::string seed_trimmed(std::string_view text);

}  // namespace orvik
