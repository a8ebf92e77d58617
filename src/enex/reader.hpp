// Reading the notes of an Evernote export (ENEX) one at a time from the lenient XML reader, storing
// each note's attachments in the vault's attachment store on the way. A note comes back as plain
// data, its ENML content still as text; attachments are named by their SHA-256 and never carried.
//
// Only the export's own elements are read: `note` with `title`, `content`, `created`, `updated`,
// `tag`, `note-attributes` and `resource`; inside a resource `data`, `mime`, `width`, `height` and
// `resource-attributes` with `source-url` and `file-name`. Names count by their local part, no
// attribute is read, and text is kept only inside the elements read, so neither an unknown element
// nor a `recognition` or `alternate-data` block takes memory.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "notelock/blob_put.hpp"
#include "util/json.hpp"
#include "util/xml_pull.hpp"

namespace orvik {

using Path = std::filesystem::path;

// The largest text kept for one element (a title, a note's content).
inline constexpr uint64_t MAX_ENEX_TEXT_BYTES = 209715200;

struct EnexLimits {
  uint64_t attachment = MAX_ATTACHMENT_BYTES;
  uint64_t text = MAX_ENEX_TEXT_BYTES;
};

struct EnexResource {
  std::string sha256;
  std::string md5;
  std::string mime;
  std::optional<std::string> name;
  uint64_t size = 0;
  std::optional<int64_t> width;
  std::optional<int64_t> height;
  std::optional<std::string> source_url;
};

struct EnexNote {
  std::string title;
  std::string enml;
  std::optional<int64_t> created;
  std::optional<int64_t> updated;
  std::vector<std::string> tags;
  std::vector<std::pair<std::string, std::string>> attrs;  // in order of first appearance
  std::vector<EnexResource> resources;
  std::vector<std::string> warnings;
};

// {title, enml, created, updated, tags, attrs, resources, warnings}; each resource as
// {sha256, md5, mime, name, size, width, height, missing: false, ocr: null, sourceUrl}.
OrderedJson enex_note_json(const EnexNote& note);

// Reads on until one note is complete and answers it, or nothing at the end of the notes (the end
// of the input; `done` is then set, and it is answered at once when already set). Errors:
//   "ENEX, byte <position>: <the reader's description>" for malformed XML, text that is not UTF-8
//     or a failed read (the note being read is dropped; a further call goes on after a fault of
//     form, and only the end follows the others);
//   "ENEX, byte <position>: <element> is larger than 200 MB" for a kept text over `limits.text`;
//   "File is <size> MB, the limit for one attachment is 200 MB" for an attachment over
//     `limits.attachment`, and the store's own error text when its file cannot be written or
//     moved into place: a further call skips the rest of that note.
// Attachments without `data` or with unreadable base64 are warnings of the note. A stored
// attachment's folder (and blobs/ for a new shard) is flushed before the call answers, or, with
// `to_flush`, added there for the caller to flush before it hands the note on. Runs on the
// blocking pool; the reader belongs to the caller for the whole call.
std::expected<std::optional<EnexNote>, std::string> parse_enex(XmlPullReader& reader, bool& done, const Path& vault,
                                                               const EnexLimits& limits = {},
                                                               std::vector<Path>* to_flush = nullptr);

// "%Y%m%dT%H%M%SZ" (white space at both ends ignored) as milliseconds since the Unix epoch, UTC;
// nothing for any other form or a date and time that does not exist.
std::optional<int64_t> parse_enex_date(std::string_view text);

}  // namespace orvik
