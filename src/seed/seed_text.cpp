/*
 * Reads the seed argument in two passes. read_seed_text looks at presence and JSON types alone and
 * stops at the first mistake; validate_seed_text then judges the contents: how many notes there
 * are, their keys, titles, links, pictures and placeholders. Both answer failures as text through
 * std::expected, and the nested readers hand the inner error up unchanged. Code that dereferences
 * seed_note_id without a check relies on validate_seed_text having passed first.
 */
#include "seed/seed_text.hpp"

#include <fmt/format.h>

#include "seed/seed_images.hpp"
#include "util/json_types.hpp"
#include "util/unicode_text.hpp"

namespace orvik {
namespace {

// At most this many pictures per note, each at most this many base64 characters (6,000,000 bytes).
constexpr size_t kMaxImages = 4;
constexpr size_t kMaxImageData = 8'000'000;

std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }

// A required text member.
std::expected<std::string, std::string> text_field(const Json& obj, const char* key) {
  const Json* value = json_member(obj, key);
  if (!value) return std::unexpected(missing_field(key));
  if (!value->is_string()) return std::unexpected(invalid_type_text(*value, "a string"));
  return value->get<std::string>();
}

// An optional array of texts: absent gives an empty list.
std::expected<std::vector<std::string>, std::string> text_list_field(const Json& obj, const char* key) {
  std::vector<std::string> out;
  const Json* value = json_member(obj, key);
  if (!value) return out;
  if (!value->is_array()) return std::unexpected(invalid_type_text(*value, "a sequence"));
  // One item that is not a string fails the whole list; nothing is skipped or converted.
  for (const Json& item : *value) {
    if (!item.is_string()) return std::unexpected(invalid_type_text(item, "a string"));
    out.push_back(item.get<std::string>());
  }
  return out;
}

// The members are read in the order name, mime, data, so an object lacking several of them reports
// the first. The mime prefix and the size limit are left to validate_seed_note.
std::expected<SeedImage, std::string> read_seed_image(const Json& value) {
  if (!value.is_object()) return std::unexpected(invalid_type_text(value, "struct SeedImage"));
  SeedImage image;
  auto name = text_field(value, "name");
  if (!name) return std::unexpected(name.error());
  auto mime = text_field(value, "mime");
  if (!mime) return std::unexpected(mime.error());
  auto data = text_field(value, "data");
  if (!data) return std::unexpected(data.error());
  image.name = std::move(*name);
  image.mime = std::move(*mime);
  image.data = std::move(*data);
  return image;
}

std::expected<SeedNote, std::string> read_seed_note(const Json& value) {
  if (!value.is_object()) return std::unexpected(invalid_type_text(value, "struct SeedNote"));
  SeedNote note;
  auto key = text_field(value, "key");
  if (!key) return std::unexpected(key.error());
  note.key = std::move(*key);
  auto title = text_field(value, "title");
  if (!title) return std::unexpected(title.error());
  note.title = std::move(*title);
  auto tags = text_list_field(value, "tags");
  if (!tags) return std::unexpected(tags.error());
  note.tags = std::move(*tags);
  const Json* doc = json_member(value, "doc");
  if (!doc) return std::unexpected(missing_field("doc"));
  // Taken with whatever JSON type it has. A doc of 5 is read without an error here and is answered
  // later by validate_seed_note as an empty note.
  note.doc = *doc;
  if (const Json* images = json_member(value, "images")) {
    if (!images->is_array()) return std::unexpected(invalid_type_text(*images, "a sequence"));
    for (const Json& item : *images) {
      auto image = read_seed_image(item);
      if (!image) return std::unexpected(image.error());
      note.images.push_back(std::move(*image));
    }
  }
  // An empty string is not treated like null: it is kept as the source and then fails the https
  // check in validate_seed_note.
  if (const Json* source = json_member(value, "sourceUrl"); source && !source->is_null()) {
    if (!source->is_string()) return std::unexpected(invalid_type_text(*source, "a string"));
    note.source_url = source->get<std::string>();
  }
  return note;
}

// Runs after seed_note_id has accepted the key, so the key in these messages is a known one. The
// cheap checks come before the document is copied.
std::expected<void, std::string> validate_seed_note(const SeedNote& note) {
  const std::string& key = note.key;
  if (seed_trimmed(note.title).empty() || !note.doc.is_object()) {
    return std::unexpected(fmt::format("seed note {} is empty", key));
  }
  const std::string* type = json_string_member(note.doc, "type");
  if (!type || *type != "doc") return std::unexpected(fmt::format("seed note {} is empty", key));
  if (note.source_url && !note.source_url->starts_with("https://")) {
    return std::unexpected(std::string("seed source must be https"));
  }
  // The count and the single pictures share one message: five pictures fail here, a wrong mime or
  // too much data below. The size is that of the encoded text, and exactly 8,000,000 characters
  // still pass.
  if (note.images.size() > kMaxImages) return std::unexpected(fmt::format("seed note {}: bad image", key));
  for (const SeedImage& image : note.images) {
    if (!image.mime.starts_with("image/") || image.data.size() > kMaxImageData) {
      return std::unexpected(fmt::format("seed note {}: bad image", key));
    }
  }
  // The placeholders are checked on a copy, as storing the pictures will meet them.
  Json copy = note.doc;
  // Picture n must have its placeholder in the document. Each one found is overwritten, so a
  // placeholder still there after the loop has no picture: with two pictures, 0 and 1 are used up,
  // and a mention of number 2 is caught by the check that follows.
  for (size_t n = 0; n < note.images.size(); ++n) {
    if (!replace_seed_image(copy, seed_image_placeholder(n), "checked")) {
      return std::unexpected(fmt::format("seed note {}: image {} is not in the document", key, n));
    }
  }
  if (refers_to_seed_image(copy)) {
    return std::unexpected(fmt::format("seed note {}: the document refers to a missing image", key));
  }
  return {};
}

}  // namespace

// The result owns its characters, so it may outlive the text passed in.
std::string seed_trimmed(std::string_view text) { return std::string(trim_unicode_space(text)); }

std::expected<SeedText, std::string> read_seed_text(const Json& value) {
  if (!value.is_object()) return std::unexpected(invalid_type_text(value, "struct SeedText"));
  SeedText text;
  auto notebook = text_field(value, "notebook");
  if (!notebook) return std::unexpected(notebook.error());
  text.notebook = std::move(*notebook);
  const Json* notes = json_member(value, "notes");
  if (!notes) return std::unexpected(missing_field("notes"));
  if (!notes->is_array()) return std::unexpected(invalid_type_text(*notes, "a sequence"));
  // An empty array passes here and is refused by validate_seed_text. The first bad note ends the
  // reading, and no partial SeedText is answered.
  for (const Json& item : *notes) {
    auto note = read_seed_note(item);
    if (!note) return std::unexpected(note.error());
    text.notes.push_back(std::move(*note));
  }
  // The language may be left out, but when present it must be a string like the required members.
  if (json_member(value, "lang")) {
    auto lang = text_field(value, "lang");
    if (!lang) return std::unexpected(lang.error());
    text.lang = std::move(*lang);
  }
  return text;
}

// Keys are compared exactly, so "First" is unknown. Each key has its own id, which lets
// validate_seed_text find a repeated key by comparing ids.
std::expected<std::string, std::string> seed_note_id(std::string_view key) {
  if (key == "first") return std::string("orvik-start-note");
  if (key == "guide") return std::string("orvik-start-guide");
  if (key == "sea") return std::string("orvik-start-sea");
  return std::unexpected(fmt::format("unknown seed note: {}", key));
}

std::expected<void, std::string> validate_seed_text(const SeedText& text) {
  if (seed_trimmed(text.notebook).empty() || text.notes.empty() || text.notes.size() > 3) {
    return std::unexpected(std::string("seed text is empty"));
  }
  std::vector<std::string> seen;
  for (const SeedNote& note : text.notes) {
    auto id = seed_note_id(note.key);
    if (!id) return std::unexpected(id.error());
    if (std::find(seen.begin(), seen.end(), *id) != seen.end()) {
      return std::unexpected(fmt::format("seed note twice: {}", note.key));
    }
    // Each note passes its key, duplicate and content checks before the next is looked at, so a
    // bad title in the first note is reported ahead of an unknown key in the second.
    seen.push_back(*id);
    if (auto checked = validate_seed_note(note); !checked) return checked;
  }
  return {};
}

}  // namespace orvik
