// Decoding text of unknown encoding (text files, downloaded pages): the labels of the WHATWG
// Encoding Standard, ICU's converters, and uchardet's guess when nothing else decides.
// Every function here is pure and thread-safe; none fails: malformed input becomes U+FFFD.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvik {

// The encoding a WHATWG label names, by its standard name ("Latin1 " → "windows-1252",
// "utf8" → "UTF-8", "iso-2022-kr" → "replacement"). The label is matched after trimming ASCII white
// space and lower-casing ASCII letters. Nothing when the label names no encoding.
std::optional<std::string_view> whatwg_encoding_for_label(std::string_view label);

// Decodes `bytes` with the encoding of that standard name (as whatwg_encoding_for_label answers
// it); malformed or unmapped sequences become U+FFFD. An unknown name decodes as windows-1252.
// The answer is UTF-8.
std::string decode_with_encoding(std::string_view bytes, std::string_view encoding);

// The detector's guess for the whole of `bytes`, as a standard encoding name. Its answer is read
// as a WHATWG label; no answer, a name that is no label, or the replacement encoding give
// "windows-1252".
std::string_view detect_encoding(std::string_view bytes);

// Bytes of a page or text file as UTF-8 text, decided in this order:
//  1. a byte-order mark (EF BB BF, FF FE, FE FF) names UTF-8, UTF-16LE or UTF-16BE; the mark is dropped;
//  2. a label (trimmed) that names an encoding other than UTF-8 decodes with it;
//  3. otherwise bytes that are valid UTF-8 are taken unchanged;
//  4. otherwise the detector's guess for all the bytes decodes them.
std::string decode_page_bytes(std::string_view bytes, std::optional<std::string_view> label = std::nullopt);

}  // namespace orvik
