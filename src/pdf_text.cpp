/*
 * Turns one PDF file into plain, whitespace-folded text and prints it with an exit status.
 * pdf_text_child_main finds the path among the arguments and calls pdf_text_for_path, which checks
 * the size, reads the file, extracts the text through poppler, normalises it, and applies the
 * length limits. Extraction errors carry a message up to pdf_text_for_path, where they all become
 * the same status.
 */
#include "pdf_text.hpp"

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <sys/stat.h>

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>

#include "util/fs.hpp"
#include "util/unicode_text.hpp"

namespace orvik {
namespace {

// The character at `pos`: its code point (the byte itself for a malformed sequence) and length.
std::pair<char32_t, size_t> pdf_text_decode_at(std::string_view text, size_t pos) {
  char32_t cp = 0;
  size_t len = decode_utf8_at(text, pos, cp);
  return {cp, len};
}

// The extractor reports problems of a document through this function; the child stays silent.
void ignore_poppler_message(const std::string&, void*) {}

void silence_poppler() {
  // Poppler's error function is one setting for the whole process, so it is installed once, before
  // the first document is loaded.
  static std::once_flag once;
  std::call_once(once, [] { poppler::set_debug_error_function(ignore_poppler_message, nullptr); });
}

}  // namespace

std::string normalize_extracted_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_space = false;
  bool space_has_newline = false;
  size_t pos = 0;
  while (pos < text.size()) {
    auto [cp, len] = pdf_text_decode_at(text, pos);
    if (is_unicode_white_space(cp)) {
      in_space = true;
      space_has_newline = space_has_newline || cp == 0x0A;
    } else {
      // White space is written only when a visible character follows, which is how a run at the
      // end disappears. For " a \n b" the leading space is dropped because `out` is empty, and the
      // run after a holds a line feed, giving "a\nb".
      if (in_space && (!out.empty() || space_has_newline)) out.push_back(space_has_newline ? '\n' : ' ');
      in_space = false;
      space_has_newline = false;
      out.append(text.substr(pos, len));
    }
    pos += len;
  }
  return out;
}

std::expected<std::string, std::string> extract_pdf_document_text(std::string_view bytes) {
  silence_poppler();
  // Poppler takes the length as an int, so a larger size would not survive the cast below.
  if (bytes.size() > static_cast<size_t>(INT32_MAX)) return std::unexpected(std::string("the document is too large"));
  try {
    // Poppler does not take ownership of the buffer, so `bytes` must stay valid as long as `doc`
    // lives; both last for this call.
    std::unique_ptr<poppler::document> doc(
        poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
    if (!doc) return std::unexpected(std::string("not a PDF document"));
    if (doc->is_locked()) return std::unexpected(std::string("the document is locked"));
    int pages = doc->pages();
    if (pages <= 0) return std::unexpected(std::string("the document has no pages"));
    std::string text;
    for (int i = 0; i < pages; ++i) {
      std::unique_ptr<poppler::page> page(doc->create_page(i));
      if (!page) continue;
      poppler::byte_array utf8 = page->text().to_utf8();
      // The separator depends on the page number, not on the text so far: a page that cannot be
      // created adds neither text nor line feed.
      if (i > 0) text.push_back('\n');
      text.append(utf8.data(), utf8.size());
    }
    return text;
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  } catch (...) {
    return std::unexpected(std::string("the extractor failed"));
  }
}

PdfTextOutcome pdf_text_for_path(const std::string& path) {
  struct stat info {};
  if (path.empty() || ::stat(path.c_str(), &info) != 0) return {4, {}};
  // Checked before reading, so an oversized file costs no reading.
  if (static_cast<uint64_t>(info.st_size) > kPdfTextMaxFileBytes) return {3, {}};
  auto bytes = read_file_bytes(path);
  if (!bytes) return {4, {}};
  auto extracted = extract_pdf_document_text(*bytes);
  if (!extracted) return {3, {}};
  std::string text = normalize_extracted_text(*extracted);
  // Counted in characters after folding, so a scan yielding little but blank space falls under the
  // minimum.
  if (utf8_char_count(text) < kPdfTextMinChars) return {3, {}};
  // The cut is made at the byte length of the character prefix, so a multi-byte character is not
  // split.
  text.resize(utf8_prefix_chars(text, kPdfTextMaxChars).size());
  return {0, std::move(text)};
}

std::optional<int> pdf_text_child_main(int argc, char** argv) {
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--pdf-text") != 0) continue;
    std::string path = i + 1 < argc ? argv[i + 1] : "";
    PdfTextOutcome outcome = pdf_text_for_path(path);
    if (outcome.status == 0) {
      std::fwrite(outcome.text.data(), 1, outcome.text.size(), stdout);
      std::fflush(stdout);
    }
    return outcome.status;
  }
  return std::nullopt;
}

}  // namespace orvik
