/*
 * Turns the base64 pictures of the sample notes into stored attachments and writes their names
 * into the note documents. Decoding covers all notes at once and stores nothing; storing then
 * handles one note, passing each picture to put_blob and exchanging its numbered placeholder for
 * the resulting name. A last search of the document finds placeholders that no picture replaced.
 */
#include "seed/seed_images.hpp"

#include <fmt/format.h>

#include "util/base64.hpp"
#include "vault/blobs.hpp"

namespace orvik {
namespace {

constexpr std::string_view kPlaceholderPrefix = "seed-image:";

}  // namespace

std::string seed_image_placeholder(size_t n) { return fmt::format("seed-image:{}", n); }

std::expected<std::vector<std::vector<std::string>>, std::string> decode_seed_images(const std::vector<SeedNote>& notes) {
  std::vector<std::vector<std::string>> out;
  out.reserve(notes.size());
  for (const SeedNote& note : notes) {
    std::vector<std::string> pictures;
    for (size_t n = 0; n < note.images.size(); ++n) {
      auto bytes = base64_decode_explained(note.images[n].data);
      if (!bytes) return std::unexpected(fmt::format("seed image {}/{}: {}", note.key, n, bytes.error()));
      pictures.push_back(std::move(*bytes));
    }
    out.push_back(std::move(pictures));
  }
  return out;
}

bool replace_seed_image(Json& node, std::string_view placeholder, std::string_view replacement) {
  bool hit = false;
  if (node.is_object()) {
    const std::string* type = json_string_member(node, "type");
    auto attrs = node.find("attrs");
    if (type && *type == "image" && attrs != node.end() && attrs->is_object()) {
      auto blob = attrs->find("blob");
      // The whole text is compared, so "seed-image:1" does not match "seed-image:10".
      if (blob != attrs->end() && blob->is_string() && blob->get_ref<const std::string&>() == placeholder) {
        *blob = std::string(replacement);
        hit = true;
      }
    }
    // Goes on after a hit and into every value, so a picture used in several places is replaced in
    // all of them.
    for (Json& value : node) {
      if (replace_seed_image(value, placeholder, replacement)) hit = true;
    }
  } else if (node.is_array()) {
    for (Json& item : node) {
      if (replace_seed_image(item, placeholder, replacement)) hit = true;
    }
  }
  return hit;
}

bool refers_to_seed_image(const Json& node) {
  if (node.is_string()) return node.get_ref<const std::string&>().starts_with(kPlaceholderPrefix);
  if (node.is_object() || node.is_array()) {
    for (const Json& value : node) {
      if (refers_to_seed_image(value)) return true;
    }
  }
  return false;
}

std::expected<StoredSeedImages, std::string> store_seed_images(const Path& vault, const SeedNote& note,
                                                               const std::vector<std::string>& pictures) {
  // Works on a copy of the document; the seed text keeps its placeholders.
  StoredSeedImages stored{note.doc, Json::array()};
  for (size_t n = 0; n < pictures.size() && n < note.images.size(); ++n) {
    auto blob = put_blob(vault, pictures[n]);
    if (!blob) return std::unexpected(blob.error());
    // A picture that no image node uses is an error, not an unused attachment entry.
    if (!replace_seed_image(stored.doc, seed_image_placeholder(n), blob->name)) {
      return std::unexpected(fmt::format("seed note {}: image {} is not in the document", note.key, n));
    }
    const SeedImage& image = note.images[n];
    stored.resources.push_back(Json{{"sha256", blob->name}, {"size", blob->size}, {"mime", image.mime}, {"name", image.name}});
  }
  // With two pictures only 0 and 1 are replaced, so a node with "seed-image:2" is caught here, as
  // is a placeholder in text outside an image node.
  if (refers_to_seed_image(stored.doc)) {
    return std::unexpected(fmt::format("seed note {}: the document refers to a missing image", note.key));
  }
  return stored;
}

}  // namespace orvik
