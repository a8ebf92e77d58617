// A tiny writer of PDF 1.4 files with plain text, for fixtures made at test time.
//
// Text is set in the standard font Helvetica with WinAnsiEncoding, one line per string, top to
// bottom. Lines are given as UTF-8 and may hold the characters U+0020..U+007E and U+00A0..U+00FF
// (so "é" is one byte in the file and two in extracted UTF-8); anything else is a test's mistake.
#pragma once

#include <string>
#include <vector>

namespace orvik::testing {

// One page per element, each a list of lines.
std::string make_text_pdf(const std::vector<std::vector<std::string>>& pages, double font_size = 10);

}  // namespace orvik::testing
