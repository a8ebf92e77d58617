// The PDF-text child mode: the program's own executable started with --pdf-text, as the
// attachment-text extraction starts it, with PDFs made at test time.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "pdf_text.hpp"
#include "support/pdf_writer.hpp"
#include "support/temp_dir.hpp"
#include "util/child.hpp"
#include "util/utf8.hpp"
#include "support/test_paths.hpp"

namespace orvik {
namespace {

using testing::TempDir;
using testing::make_text_pdf;
using testing::write_bytes;
using testing::write_sparse;

// Runs the program's own executable through run_child_with_timeout, so the PdfTextChild tests see
// what a parent process sees: exit code, standard output and error text. If no outcome comes back,
// the expectation fails but an empty ChildOutcome is still returned, so callers check exit_code
// before they rely on it.
ChildOutcome run_child(const std::vector<std::string>& args) {
  std::vector<std::string> argv{ORVIK_ARCHIVE_EXE};
  argv.insert(argv.end(), args.begin(), args.end());
  auto outcome = run_child_with_timeout(argv);
  EXPECT_TRUE(outcome.has_value());
  return outcome.value_or(ChildOutcome{});
}

struct PdfTextChildCase {
  std::string name;
  std::vector<std::string> args;  // "{dir}" stands for the test folder
  // Expected exit code. In the table 0 comes with text, 3 means the file was found but gave no
  // usable text, and 4 means the path led to no file.
  int status;
  std::string out;
};

TEST(PdfTextChild, ExitStatusesAndOutputByCase) {
  TempDir dir;
  const std::string d = dir.path().string();
  // The two files sit on either side of the minimum text length: 15 letters end in status 3 with
  // no output, 16 letters in status 0.
  write_bytes(dir / "15.pdf", make_text_pdf({{"abcdefghijklmno"}}));
  write_bytes(dir / "16.pdf", make_text_pdf({{"abcdefghijklmnop"}}));
  write_bytes(dir / "spread.pdf", make_text_pdf({{"Hello   (world)", "caf\u00e9 au lait"}, {"page two"}}));
  // Longer than 16 characters, so the status 3 expected for it cannot be put down to the minimum
  // length.
  write_bytes(dir / "not-a-pdf.pdf", "plain text that is long enough to count, but not a PDF\n");
  write_bytes(dir / "empty.pdf", make_text_pdf({{}}));
  std::filesystem::create_directory(dir / "folder.pdf");
  // One byte over the limit. The PDF at its front holds 26 letters, enough to pass the length
  // minimum, so the size alone decides the refusal.
  write_sparse(dir / "over.pdf", make_text_pdf({{"abcdefghijklmnopqrstuvwxyz"}}), kPdfTextMaxFileBytes + 1);

  const std::vector<PdfTextChildCase> cases = {
      {"no path after the flag", {"--pdf-text"}, 4, ""},
      {"empty path", {"--pdf-text", ""}, 4, ""},
      {"missing file", {"--pdf-text", d + "/missing.pdf"}, 4, ""},
      {"folder", {"--pdf-text", d + "/folder.pdf"}, 4, ""},
      {"over 80 MiB", {"--pdf-text", d + "/over.pdf"}, 3, ""},
      {"not a PDF", {"--pdf-text", d + "/not-a-pdf.pdf"}, 3, ""},
      {"no text", {"--pdf-text", d + "/empty.pdf"}, 3, ""},
      {"15 characters", {"--pdf-text", d + "/15.pdf"}, 3, ""},
      {"16 characters", {"--pdf-text", d + "/16.pdf"}, 0, "abcdefghijklmnop"},
      {"white space folded, pages joined", {"--pdf-text", d + "/spread.pdf"}, 0,
       "Hello (world)\ncaf\u00e9 au lait\npage two"},
      {"flag anywhere, first one counts",
       {"--verbose", "--pdf-text", d + "/16.pdf", "--pdf-text", d + "/missing.pdf"}, 0, "abcdefghijklmnop"},
      {"path that is not UTF-8", {"--pdf-text", d + "/\xff\xfe.pdf"}, 4, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChildOutcome outcome = run_child(c.args);
    // Must hold before the dereference below; a child that gave no exit code ends the test here.
    ASSERT_TRUE(outcome.exit_code.has_value());
    EXPECT_EQ(*outcome.exit_code, c.status);
    EXPECT_EQ(outcome.out, c.out);
    EXPECT_EQ(outcome.err, "");
  }
}

TEST(PdfTextChild, FileOfExactlyTheLimitIsRead) {
  // A PDF padded with zeros to exactly 80 MiB: it is read (and its text found), not refused.
  TempDir dir;
  // The limit is inclusive: this size gives status 0, while one byte more in the table above gives
  // status 3.
  write_sparse(dir / "limit.pdf", make_text_pdf({{"text of a file at the size limit"}}), kPdfTextMaxFileBytes);
  ChildOutcome outcome = run_child({"--pdf-text", (dir / "limit.pdf").string()});
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_EQ(outcome.out, "text of a file at the size limit");
  EXPECT_EQ(outcome.err, "");  // the extractor's complaints about the padding stay silent
}

TEST(PdfTextChild, LongTextIsCutAtExactly400000Characters) {
  // 5000 lines of 100 characters, two thirds of them the two-byte "é": 504999 characters in all.
  std::string line;
  // Positions 0, 3, ... 99 give 34 "x" and the other 66 give "é", so a line has 100 characters but
  // 34 + 132 = 166 bytes.
  for (int c = 0; c < 100; ++c) line += c % 3 == 0 ? "x" : "\u00e9";
  std::vector<std::vector<std::string>> pages(100, std::vector<std::string>(50, line));
  std::string full;
  // Lines and pages are both joined by one line feed, so the expected text can ignore the page
  // split: 5000 x 100 characters plus 4999 line feeds.
  for (int i = 0; i < 5000; ++i) full += (i ? "\n" : "") + line;

  TempDir dir;
  write_bytes(dir / "long.pdf", make_text_pdf(pages, 6));
  ChildOutcome outcome = run_child({"--pdf-text", (dir / "long.pdf").string()});
  ASSERT_EQ(outcome.exit_code, 0);
  EXPECT_EQ(utf8_char_count(outcome.out), kPdfTextMaxChars);
  // More bytes than the character limit shows that the cut counts characters; a cut by bytes would
  // fail here.
  EXPECT_GT(outcome.out.size(), kPdfTextMaxChars);
  // The cut must not fall between the two bytes of an "é".
  EXPECT_TRUE(utf8_valid(outcome.out));
  EXPECT_EQ(outcome.out, full.substr(0, outcome.out.size()));
  EXPECT_EQ(outcome.out, std::string(utf8_prefix_chars(full, kPdfTextMaxChars)));
  EXPECT_EQ(outcome.err, "");
}

// A run of white space with a line feed in it becomes one line feed, another run becomes one
// space. A run at the end is dropped even with a line feed in it, whereas at the start spaces go
// but a line feed stays.
TEST(PdfTextNormalize, FoldsWhiteSpaceRuns) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"a  b", "a b"},
      {"a \t\r b", "a b"},
      {"a \n\n b", "a\nb"},
      {"a\r\nb", "a\nb"},
      {"  lead and trail  \n", "lead and trail"},
      {"\n\n  starts with a break", "\nstarts with a break"},
      {"a\u00a0\u2003\u3000b", "a b"},
      {"a\u2028b", "a b"},  // a line separator is white space but not a line feed
      {"a\u0085\nb", "a\nb"},
      {"\xff  \xfe", "\xff \xfe"},  // invalid bytes pass through
      {"\u00e9t\u00e9", "\u00e9t\u00e9"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(normalize_extracted_text(input), expected) << input;
  }
}

TEST(PdfTextNormalize, CountsAndCutsCharactersNotBytes) {
  // The four characters take 1, 2, 3 and 4 bytes, so a byte count would give 10. Keeping three of
  // them below leaves 6 bytes.
  EXPECT_EQ(utf8_char_count("a\u00e9\u4e2d\U0001F600"), 4u);
  EXPECT_EQ(utf8_prefix_chars("a\u00e9\u4e2d\U0001F600", 3), "a\u00e9\u4e2d");
  // Asking for more characters than there are gives the whole text back.
  EXPECT_EQ(utf8_prefix_chars("ab", 5), "ab");
}

}  // namespace
}  // namespace orvik
