// Text of image and PDF attachments, always read by a child process so that a damaged file can
// only take down a short-lived child: images by the text-recognition program `tavlen-ocr`, PDFs by
// this program's own PDF-text mode ("<running executable> --pdf-text <file>", see pdf_text.hpp).
//
// The extractors take no lock and touch no database: recording the outcome is the caller's work.
// They keep no shared state beyond the process-wide overrides below and may run on many threads at
// once; each run owns its child. A child runs at most 60 s (then it is killed and the outcome is
// Transient), with standard input from the null device and standard error dropped.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "pdf_text.hpp"

namespace orvik {

using Path = std::filesystem::path;

// The image window (bytes) and threshold (Unicode scalar values); the PDF ones are the PDF-text
// child's (pdf_text.hpp), which the parent applies too.
inline constexpr uint64_t kImageMinBytes = 30720;     // smaller images: Skip
inline constexpr uint64_t kImageMaxBytes = 26214400;  // larger images: NoText (25 MiB)
inline constexpr size_t kImageTextMinChars = 8;       // shorter recognised text: NoText
inline constexpr size_t kImageTextMaxChars = kPdfTextMaxChars;  // longer text is cut
inline constexpr int kOcrExitNoText = 3;              // tavlen-ocr: the file gave no text

struct ExtractOutcome {
  enum class Kind {
    Text,       // usable text found: stored as a "pdf" or "image" row with it
    NoText,     // no usable text, or outside the size window where that is final
    Transient,  // the child failed to start, timed out, crashed or exited with an unexpected code
    Missing,    // the attachment file is not there (yet), or is not a regular file
    Skip,       // nothing to do: invalid name, image too small, no text-recognition program
  };
  Kind kind = Kind::Skip;
  std::string text;  // only for Text

  static ExtractOutcome of(Kind kind) { return {kind, {}}; }
  friend bool operator==(const ExtractOutcome&, const ExtractOutcome&) = default;
};

// The path of the text-recognition program, the first that exists of `tavlen-ocr` in
// "../Resources/resources", in "resources" and in the folder itself, all relative to the running
// executable's folder; nothing when none exists (the system then has no image text recognition).
std::optional<Path> ocr_helper_path();

// Extracts the text of the attachment `name` of the vault at `vault_root`.
ExtractOutcome extract_image_text(const Path& vault_root, std::string_view name);
ExtractOutcome extract_pdf_text(const Path& vault_root, std::string_view name);

// What the extractors take from the process: the running executable (the PDF-text child, and the
// folder where tavlen-ocr is looked for) and the children's time limit. Tests point them at stub
// programs in a temporary folder; the program leaves the defaults.
struct ExtractorSetup {
  std::optional<Path> executable;  // nothing: the running executable (/proc/self/exe)
  std::chrono::milliseconds child_limit{60000};
};

// Replaces the process-wide setup; thread-safe, but meant for tests before extractions run.
void set_extractor_setup(ExtractorSetup setup);
ExtractorSetup extractor_setup();

}  // namespace orvik
