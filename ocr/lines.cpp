/*
 * Drops recognised lines that are too uncertain or blank and joins the rest into one text.
 */
#include "lines.hpp"

#include <string_view>

namespace tavlen {

namespace {

std::string_view without_trailing_line_breaks(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

bool blank(std::string_view text) {
  return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
}

}  // namespace

float confidence_fraction(float percent) { return percent / 100.0f; }

std::string join_confident_lines(const std::vector<RecognizedLine>& lines) {
  std::string out;
  bool first = true;
  for (const auto& line : lines) {
    // Written as a negated >= so that a NaN confidence, for which the comparison is false, drops
    // the line too.
    if (!(line.confidence >= kMinLineConfidence)) continue;
    std::string_view text = without_trailing_line_breaks(line.text);
    if (blank(text)) continue;
    if (!first) out += '\n';
    out += text;
    first = false;
  }
  return out;
}

}  // namespace tavlen
