// The two extractors against stub children (shell scripts standing in for tavlen-ocr and for the
// program's PDF-text mode), and once against the real PDF-text child.
#include "attach_text/extract.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "support/extract_stubs.hpp"
#include "support/pdf_writer.hpp"
#include "support/temp_dir.hpp"
#include "support/test_paths.hpp"

namespace orvik {
namespace {

using namespace std::chrono_literals;
using Kind = ExtractOutcome::Kind;
using testing::StubPrograms;
using testing::write_bytes;
using testing::write_sparse;

// Calls the image and PDF extractors on files in a temporary vault while shell scripts play the
// child programs, and once with the real executable. A typical case writes a stub body, calls an
// extractor and compares the whole outcome, then reads the stubs' call log, because the outcome
// alone does not tell whether a child was started. The log grows until it is cleared, so loops
// clear it after each case.
ExtractOutcome text(std::string t) { return {Kind::Text, std::move(t)}; }
ExtractOutcome of(Kind kind) { return ExtractOutcome::of(kind); }

std::string describe(const ExtractOutcome& o) {
  // Indexed by the numeric value of the kind, so the names must stay in the order of the enum, and
  // a new kind needs its name at the matching place.
  static const char* names[] = {"Text", "NoText", "Transient", "Missing", "Skip"};
  std::string out = names[static_cast<int>(o.kind)];
  // Gives the full size but only 40 bytes of text, which keeps a failure readable when the text is
  // 400000 characters long.
  if (o.kind == Kind::Text) out += " (" + std::to_string(o.text.size()) + " bytes) \"" + o.text.substr(0, 40) + "\"";
  return out;
}

struct ChildCase {
  std::string name;
  std::string body;  // the stub's script after its call record
  ExtractOutcome expected;
};

// Each test has its own StubPrograms and with it its own vault and scripts; the cases inside one
// test share them.
class Extractors : public ::testing::Test {
 protected:
  // An attachment of `size` bytes; its name is derived from `seed`.
  std::string put_blob(char seed, uint64_t size) {
    // The first two characters name the folder: seed 'a' gives `blobs/aa/` and a file name of 64
    // times 'a'. The seed must be a lowercase hex digit, as the extractors skip other names.
    std::string name(64, seed);
    write_sparse(stubs.vault / "blobs" / name.substr(0, 2) / name, "stub", size);
    return name;
  }

  StubPrograms stubs;
};

TEST_F(Extractors, ImageOutcomeFollowsTheRecognitionProgram) {
  const std::string image = put_blob('a', 40000);
  // The exit status outranks the output: with exit 3, or after a failure, printed words are
  // dropped. The minimum length is checked after blanks are collapsed and trimmed, so 'abc', 'def'
  // and one separator make 7 and are too few. The byte \377 becomes U+FFFD, whose literal is split
  // before "defgh" because 'd' would otherwise continue the hex escape. The last case also needs
  // the pipe to be read while the child is still writing.
  const std::vector<ChildCase> cases = {
      {"nine characters after normalising", "printf '  abcd \\t efgh\\n'", text("abcd efgh")},
      {"exactly seven characters", "printf 'abc\\n\\n  def  '", of(Kind::NoText)},
      {"empty output", "exit 0", of(Kind::NoText)},
      {"exit 3: no text", "printf 'words that do not count'; exit 3", of(Kind::NoText)},
      {"exit 1", "printf 'abcdefghijkl'; exit 1", of(Kind::Transient)},
      {"exit 2", "exit 2", of(Kind::Transient)},
      {"killed by a signal", "printf 'abcdefghijkl'; kill -9 $$", of(Kind::Transient)},
      {"invalid UTF-8 is replaced", "printf 'abc\\377defgh'", text("abc\xEF\xBF\xBD" "defgh")},
      {"standard error is not text", "printf 'abcdefghij' >&2; printf 'abcdefghij'", text("abcdefghij")},
      {"far more than a pipe holds is cut at 400000 characters",
       "head -c 1000000 /dev/zero | tr '\\0' 'x'", text(std::string(kImageTextMaxChars, 'x'))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stubs.write_ocr(c.body);
    auto outcome = extract_image_text(stubs.vault, image);
    EXPECT_EQ(outcome, c.expected) << describe(outcome);
    // Exactly one call, also for the transient outcomes: the extractor does not try again by
    // itself.
    EXPECT_EQ(stubs.calls(), std::vector<std::string>{"ocr " + stubs.blob_path(image).string()});
    stubs.clear_calls();
  }
}

TEST_F(Extractors, PdfOutcomeFollowsThePdfTextChild) {
  const std::string pdf = put_blob('b', 100);
  // Unlike recognised text, PDF text is neither trimmed nor collapsed here: the leading blank is
  // kept and counts as the sixteenth character, while the same 15 letters without it are too few.
  const std::vector<ChildCase> cases = {
      {"sixteen characters, passed on unchanged", "printf ' abcdefghijklmno'", text(" abcdefghijklmno")},
      {"exactly fifteen characters", "printf 'abcdefghijklmno'", of(Kind::NoText)},
      {"exit 3: no text", "exit 3", of(Kind::NoText)},
      {"exit 4: unreadable, tried again later", "exit 4", of(Kind::Transient)},
      {"killed by a signal", "kill -9 $$", of(Kind::Transient)},
      {"large output passes whole", "head -c 200000 /dev/zero | tr '\\0' 'y'", text(std::string(200000, 'y'))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stubs.write_pdf_child(c.body);
    auto outcome = extract_pdf_text(stubs.vault, pdf);
    EXPECT_EQ(outcome, c.expected) << describe(outcome);
    EXPECT_EQ(stubs.calls(), std::vector<std::string>{"pdf --pdf-text " + stubs.blob_path(pdf).string()});
    stubs.clear_calls();
  }
}

TEST_F(Extractors, ChildrenThatCannotStartOrNeverEndAreTransient) {
  const std::string image = put_blob('a', 40000);
  const std::string pdf = put_blob('b', 100);

  // Not executable: the start fails.
  stubs.write_ocr("printf 'abcdefghij'");
  // Both scripts would print enough to count as text if they ran, so a transient outcome can only
  // come from the failed start.
  stubs.write_pdf_child("printf 'abcdefghijklmnopqrstuvwxyz'");
  ::chmod(stubs.ocr_path().c_str(), 0644);
  ::chmod(stubs.pdf_child_path().c_str(), 0644);
  EXPECT_EQ(extract_image_text(stubs.vault, image), of(Kind::Transient));
  EXPECT_EQ(extract_pdf_text(stubs.vault, pdf), of(Kind::Transient));
  EXPECT_TRUE(stubs.calls().empty());

  // Never ends (it even leaves a grandchild holding the output): killed at the limit, not before
  // (a start that failed would answer at once) and not only once the grandchild is gone. How far
  // the stub got before the kill depends on the machine's load, so its call log is not counted.
  stubs.set_child_limit(300ms);
  // Writing the stubs anew must also make them executable again, or the start would fail at once
  // and miss the lower time bound. The background sleep inherits the output, so waiting for the
  // pipe to close would take 30 s.
  stubs.write_ocr("sleep 30 & sleep 30");
  stubs.write_pdf_child("sleep 30 & sleep 30");
  for (bool pdf_child : {false, true}) {
    SCOPED_TRACE(pdf_child ? "pdf" : "ocr");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(pdf_child ? extract_pdf_text(stubs.vault, pdf) : extract_image_text(stubs.vault, image),
              of(Kind::Transient));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 300ms);
    // Well below the 30 s of the sleeps, yet with room for a slow machine.
    EXPECT_LT(took, 20s);
  }
}

TEST_F(Extractors, SizeWindowsDecideBeforeAnyChildStarts) {
  stubs.write_ocr("printf 'recognised words'");
  stubs.write_pdf_child("printf 'text of the pdf document'");
  // `child_runs` is kept apart from the outcome because NoText can come from a child as well as
  // from the size check.
  struct SizeCase {
    bool pdf;
    uint64_t size;
    ExtractOutcome expected;
    bool child_runs;
  };
  // Both image limits are inclusive. One byte too few gives Skip, one too many gives NoText. PDFs
  // have only an upper limit, so size 0 still reaches the child.
  const std::vector<SizeCase> cases = {
      {false, kImageMinBytes - 1, of(Kind::Skip), false},
      {false, kImageMinBytes, text("recognised words"), true},
      {false, kImageMaxBytes, text("recognised words"), true},
      {false, kImageMaxBytes + 1, of(Kind::NoText), false},
      {true, 0, text("text of the pdf document"), true},
      {true, kPdfTextMaxFileBytes, text("text of the pdf document"), true},
      {true, kPdfTextMaxFileBytes + 1, of(Kind::NoText), false},
  };
  // Each case gets a fresh name, '0' to '6' for the seven cases. More than ten cases would run
  // past '9' into characters that are no hex digits.
  char seed = '0';
  for (const auto& c : cases) {
    SCOPED_TRACE((c.pdf ? "pdf of " : "image of ") + std::to_string(c.size) + " bytes");
    const std::string name = put_blob(seed++, c.size);
    auto outcome = c.pdf ? extract_pdf_text(stubs.vault, name) : extract_image_text(stubs.vault, name);
    EXPECT_EQ(outcome, c.expected) << describe(outcome);
    EXPECT_EQ(stubs.calls().size(), c.child_runs ? 1u : 0u);
    stubs.clear_calls();
  }
}

TEST_F(Extractors, NamesFilesAndAbsentProgramsWithoutAChild) {
  stubs.write_ocr("printf 'recognised words'");
  stubs.write_pdf_child("printf 'text of the pdf document'");
  const std::string absent(64, 'c');
  const std::string folder(64, 'd');
  // A folder where the file should be counts as missing, just like no entry at all.
  std::filesystem::create_directories(stubs.blob_path(folder));
  // Both extractors share one signature and the same checks on names and files. 64 times 'A' has
  // the right length but is refused for its uppercase letters.
  for (auto extract : {&extract_image_text, &extract_pdf_text}) {
    EXPECT_EQ(extract(stubs.vault, "not-a-name"), of(Kind::Skip));
    EXPECT_EQ(extract(stubs.vault, std::string(64, 'A')), of(Kind::Skip));
    EXPECT_EQ(extract(stubs.vault, absent), of(Kind::Missing));
    EXPECT_EQ(extract(stubs.vault, folder), of(Kind::Missing));
  }
  EXPECT_TRUE(stubs.calls().empty());

  // Without tavlen-ocr an image is skipped; without the executable a PDF fails for now.
  const std::string image = put_blob('e', 40000);
  const std::string pdf = put_blob('f', 100);
  std::filesystem::remove(stubs.ocr_path());
  EXPECT_EQ(ocr_helper_path(), std::nullopt);
  // The two absences differ: no recognition program means that images are passed over, while a PDF
  // child that cannot be started is a failure to be tried again.
  EXPECT_EQ(extract_image_text(stubs.vault, image), of(Kind::Skip));
  std::filesystem::remove(stubs.pdf_child_path());
  EXPECT_EQ(extract_pdf_text(stubs.vault, pdf), of(Kind::Transient));
  EXPECT_TRUE(stubs.calls().empty());
}

TEST_F(Extractors, RecognitionProgramIsLookedForInThreePlacesInOrder) {
  const auto bin = stubs.pdf_child_path().parent_path();
  // Paths are compared as written, without resolving them, so the ".." in the first place must
  // come back unchanged.
  const std::vector<std::filesystem::path> places = {bin / ".." / "Resources" / "resources" / "tavlen-ocr",
                                                     bin / "resources" / "tavlen-ocr", bin / "tavlen-ocr"};
  // The stub from the setup has to go first, as only the three files written here may be found.
  std::filesystem::remove(stubs.ocr_path());
  for (const auto& place : places) write_bytes(place, "#!/bin/sh\n");
  // All three exist at the start. Each round expects the first one left and removes it, so the
  // next round falls through to the place after it.
  for (const auto& place : places) {
    EXPECT_EQ(ocr_helper_path(), place);
    std::filesystem::remove(place);
  }
  EXPECT_EQ(ocr_helper_path(), std::nullopt);
}

TEST_F(Extractors, TheRealPdfTextChildReadsARealPdf) {
  // Replaces the stub by the built program, whose path the build passes in as a macro.
  stubs.use_executable(ORVIK_ARCHIVE_EXE);
  const std::string bytes = testing::make_text_pdf({{"Quarterly  report on", "the lighthouse"}});
  const std::string name = stubs.put_blob_bytes(bytes);
  // The double blank becomes a single one and the two lines are joined by a line break; this
  // tidying belongs to the real child, as the extractor passes text on unchanged.
  EXPECT_EQ(extract_pdf_text(stubs.vault, name), text("Quarterly report on\nthe lighthouse"));
  const std::string short_one = stubs.put_blob_bytes(testing::make_text_pdf({{"too short"}}));
  EXPECT_EQ(extract_pdf_text(stubs.vault, short_one), of(Kind::NoText));
  // Long enough to be kept if its bytes were passed through, so NoText shows that the child found
  // no PDF in it. The outcome is final, not transient.
  const std::string not_pdf = stubs.put_blob_bytes("plain text that is long enough to count, but not a PDF");
  EXPECT_EQ(extract_pdf_text(stubs.vault, not_pdf), of(Kind::NoText));
}

}  // namespace
}  // namespace orvik
