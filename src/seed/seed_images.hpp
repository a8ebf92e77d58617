// The pictures of the sample notes: they arrive as base64 inside the seed text, and the documents
// point at them with placeholders ("seed-image:<n>", n counted from 0 within the note). They are
// all decoded before anything is written; a note's pictures are stored as attachments when the
// note is, and each placeholder then gives way to the attachment's name.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "seed/seed_text.hpp"
#include "util/json.hpp"
#include "vault/paths.hpp"

namespace orvik {

// "seed-image:<n>".
std::string seed_image_placeholder(size_t n);

// The bytes of every picture, per note in the order of `notes`. Strict base64: padding required,
// no white space, no stray bits. Error "seed image <key>/<n>: <the decoder's description>".
std::expected<std::vector<std::vector<std::string>>, std::string> decode_seed_images(const std::vector<SeedNote>& notes);

// Sets `blob` of every image node (an object whose `type` is "image" and whose `attrs` object has
// `blob` equal to the placeholder) anywhere in the tree to `replacement`. True when it met one.
bool replace_seed_image(Json& node, std::string_view placeholder, std::string_view replacement);

// Whether any text value of the tree, at any depth, begins with "seed-image:" (keys are not looked
// at).
bool refers_to_seed_image(const Json& node);

struct StoredSeedImages {
  Json doc;        // the note's document with the placeholders replaced
  Json resources;  // one entry {sha256, size, mime, name} per picture, in order
};

// Stores the note's pictures with put_blob and answers the document and attachment entries.
// Errors: those of put_blob, "seed note <key>: image <n> is not in the document", "seed note <key>:
// the document refers to a missing image". Pictures stored before a failure stay, referred to by
// no note, as any attachment no saved note names. Blocking.
std::expected<StoredSeedImages, std::string> store_seed_images(const Path& vault, const SeedNote& note,
                                                               const std::vector<std::string>& pictures);

}  // namespace orvik
