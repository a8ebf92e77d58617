// The PDF-text child mode: the program started as `orvik-archive --pdf-text <file>` prints the
// text of one PDF file and exits, so that a faulty document can only take down a short-lived
// child, never the program itself.
//
// Exit statuses: 0 text printed; 3 no usable text (file over 80 MiB, not a readable PDF, no text,
// fewer than 16 characters after normalising); 4 the file's metadata or contents cannot be read.
// On success standard output holds at most 400000 characters of UTF-8 with nothing after them;
// otherwise nothing. Nothing is ever written to standard error.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "util/unicode_text.hpp"  // utf8_char_count, utf8_prefix_chars

namespace orvik {

inline constexpr uint64_t kPdfTextMaxFileBytes = 83886080;  // 80 MiB; a file of exactly this size is read
inline constexpr size_t kPdfTextMaxChars = 400000;
inline constexpr size_t kPdfTextMinChars = 16;
inline constexpr int kPdfTextNoTextStatus = 3;

struct PdfTextOutcome {
  int status = 0;
  std::string text;  // what is printed; empty unless status is 0
};

// The child's whole work for one path, without printing.
PdfTextOutcome pdf_text_for_path(const std::string& path);

// The program entry's first step. Without a `--pdf-text` argument returns nothing. Otherwise the
// argument after the first `--pdf-text` (empty when there is none) is the path: prints the text
// and returns the exit status.
std::optional<int> pdf_text_child_main(int argc, char** argv);

// The text of a PDF document given as bytes, pages joined by a line feed. Errors: "not a PDF
// document", "the document is locked", "the document has no pages" and the like.
std::expected<std::string, std::string> extract_pdf_document_text(std::string_view bytes);

// Folds white space: a run of white space holding a line feed becomes one line feed, any other
// run one space; white space at the end is dropped, and so is white space at the start unless it
// holds a line feed (which leaves one leading line feed). White space is the Unicode set: tab,
// line feed, vertical tab, form feed, carriage return, space, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000. The input is UTF-8; invalid bytes pass
// through untouched. The result is never longer than the input.
std::string normalize_extracted_text(std::string_view text);

}  // namespace orvik
