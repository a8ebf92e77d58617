/*
 * Decodes UTF-8 into code points and builds word tests and splitting on top of that. Both
 * splitters run through runs_where, which walks the text with for_each_char, so they differ only
 * in the test that says which characters belong to a piece. Lower-casing takes its own path: plain
 * byte arithmetic for ASCII, ICU's string class for the rest. No state is kept between calls.
 */
#include "query/words.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cstdint>

#include "util/unicode_text.hpp"

namespace orvik {
namespace {

bool is_ascii(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// Calls fn(code point, byte offset, byte length) for each character.
template <typename Fn>
void for_each_char(std::string_view text, Fn fn) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto len = static_cast<int64_t>(text.size());
  int64_t i = 0;
  while (i < len) {
    int64_t start = i;
    UChar32 c;
    // The macro moves i past at least one byte even on ill-formed input, so the loop ends and i -
    // start is the length just read.
    U8_NEXT_OR_FFFD(s, i, len, c);
    fn(static_cast<char32_t>(c), static_cast<size_t>(start), static_cast<size_t>(i - start));
  }
}

// The maximal runs of characters for which `keep` holds, in order.
template <typename Keep>
std::vector<std::string> runs_where(std::string_view text, Keep keep) {
  std::vector<std::string> out;
  size_t run_start = 0;
  bool in_run = false;
  for_each_char(text, [&](char32_t c, size_t at, size_t) {
    bool kept = keep(c);
    if (kept && !in_run) run_start = at;
    // For "ab, c" and is_word_char, the comma at offset 2 closes "ab", and "c" at offset 4 opens
    // the next run.
    if (!kept && in_run) out.emplace_back(text.substr(run_start, at - run_start));
    in_run = kept;
  });
  // A run that reaches the end of the text has no following character to close it.
  if (in_run) out.emplace_back(text.substr(run_start));
  return out;
}

}  // namespace

bool is_word_char(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  auto u = static_cast<UChar32>(c);
  return u_hasBinaryProperty(u, UCHAR_ALPHABETIC) || (U_GET_GC_MASK(u) & U_GC_N_MASK) != 0;
}

std::u32string utf8_to_u32(std::string_view text) {
  std::u32string out;
  // A code point takes at least one byte, so the byte count is enough room.
  out.reserve(text.size());
  for_each_char(text, [&](char32_t c, size_t, size_t) { out.push_back(c); });
  return out;
}

std::string u32_to_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) {
    uint8_t buf[4];
    int32_t n = 0;
    // Reset for each character, because the macro only ever sets it. Surrogates and values above
    // U+10FFFF set it and come out as U+FFFD.
    UBool error = false;
    U8_APPEND(buf, n, 4, static_cast<UChar32>(c), error);
    if (error) {
      out += "\xEF\xBF\xBD";
      continue;
    }
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
  }
  return out;
}

std::string lowercase_full(std::string_view text) {
  if (is_ascii(text)) {
    std::string out(text);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
  }
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // The root locale keeps the result independent of the process's default; under Turkish rules "I"
  // would become a dotless i.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

bool has_word_char(std::string_view text) {
  bool found = false;
  for_each_char(text, [&](char32_t c, size_t, size_t) { found = found || is_word_char(c); });
  return found;
}

std::vector<std::string> word_runs(std::string_view text) { return runs_where(text, is_word_char); }

std::vector<std::string> split_white(std::string_view text) {
  return runs_where(text, [](char32_t c) { return !is_unicode_white_space(c); });
}

}  // namespace orvik
