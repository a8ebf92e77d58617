// Turning the recogniser's text lines into the program's output text.
//
// Pure functions, no library state: the recogniser hands over every line it found with the line's
// confidence, and these decide which lines count and how they are joined.
#pragma once

#include <string>
#include <vector>

namespace tavlen {

struct RecognizedLine {
  std::string text;   // as the recogniser gives it, usually ending in a line break
  float confidence;   // 0 (no trust) to 1 (certain)
};

// Lines whose confidence is below this are noise more often than text.
inline constexpr float kMinLineConfidence = 0.3f;

// Tesseract reports confidence in percent; the filter works on fractions in single precision, so
// that a line at exactly 30 % is kept.
float confidence_fraction(float percent);

// The kept lines in their order, each without its trailing line breaks, joined by single line
// breaks; the empty text when none is kept. A line is kept when its confidence is at least
// kMinLineConfidence and it holds something other than white space.
std::string join_confident_lines(const std::vector<RecognizedLine>& lines);

}  // namespace tavlen
