// The text-recognition program's pure parts: which lines count, which language models load, and
// which way up a JPEG is.
#include <gtest/gtest.h>

#include "languages.hpp"
#include "lines.hpp"
#include "ocr/exif_fixture.hpp"
#include "orientation.hpp"
#include "support/temp_dir.hpp"

namespace orvik {
namespace {

using tavlen::RecognizedLine;

// The joined text has one line break between kept lines and none at its end, so "three\n\n" as the
// last line contributes just "three". A line's own breaks are cut off before joining.
TEST(TavlenOcrLines, KeepsConfidentLinesInOrderWithoutTheirLineBreaks) {
  struct Case {
    const char* name;
    std::vector<RecognizedLine> lines;
    std::string text;
  };
  // The threshold is a fraction of 0.3 and is inclusive. The 30 percent case guards the float
  // conversion: a result rounded slightly below 0.3f would drop a line that must stay. Whitespace
  // decides only whether a line counts as blank; a kept line keeps its leading and trailing
  // spaces.
  const std::vector<Case> cases = {
      {"nothing recognised", {}, ""},
      {"exactly the threshold is kept", {{"Kept\n", 0.3f}}, "Kept"},
      {"just below it is dropped", {{"Dropped\n", 0.29f}}, ""},
      {"30 percent converts to the threshold", {{"Kept\n", tavlen::confidence_fraction(30.0f)}}, "Kept"},
      {"29.9 percent does not", {{"Dropped\n", tavlen::confidence_fraction(29.9f)}}, ""},
      {"order kept, weak lines skipped",
       {{"one\n", 0.9f}, {"noise\n", 0.1f}, {"two\n", 0.31f}, {"three\n\n", 1.0f}},
       "one\ntwo\nthree"},
      {"a line without a line break", {{"last", 0.5f}}, "last"},
      {"empty and blank lines carry no text", {{"\n", 0.9f}, {"a\n", 0.9f}, {"", 0.9f}, {" \t\n", 0.9f}, {"b\n", 0.9f}}, "a\nb"},
      {"inner spaces stay", {{"  two  words \n", 0.8f}}, "  two  words "},
      {"Cyrillic and Romanian letters pass unchanged", {{"Învățământ\n", 0.8f}, {"ещё\n", 0.8f}}, "Învățământ\nещё"},
  };
  for (const auto& c : cases) EXPECT_EQ(tavlen::join_confident_lines(c.lines), c.text) << c.name;
}

// The order is Russian, English, Romanian, and other installed models such as "osd" are ignored.
// Romanian needs English beside it, so {"ron", "rus"} gives Russian alone.
TEST(TavlenOcrLanguages, ChoosesInstalledModelsInPreferredOrder) {
  using Installed = std::expected<std::set<std::string>, std::string>;
  struct Case {
    const char* name;
    // An error is not the same as an empty set: a folder listed as empty yields no languages,
    // while a failed listing still yields Russian and English.
    Installed installed;
    std::vector<std::string> codes;
  };
  const std::vector<Case> cases = {
      {"all three installed", Installed{{"eng", "ron", "rus", "osd"}}, {"rus", "eng", "ron"}},
      {"Russian missing", Installed{{"eng", "ron"}}, {"eng", "ron"}},
      {"Romanian missing", Installed{{"eng", "rus"}}, {"rus", "eng"}},
      {"English alone", Installed{{"eng"}}, {"eng"}},
      {"Romanian comes only with English", Installed{{"ron", "rus"}}, {"rus"}},
      {"none of ours", Installed{{"deu", "fra"}}, {}},
      {"nothing installed", Installed{std::set<std::string>{}}, {}},
      {"a failed query asks for both preferred", Installed{std::unexpected("listing /x: No such file or directory")},
       {"rus", "eng"}},
  };
  for (const auto& c : cases) EXPECT_EQ(tavlen::choose_languages(c.installed), c.codes) << c.name;
  // Tesseract takes several languages as one string of codes joined by plus signs.
  EXPECT_EQ(tavlen::tesseract_language_text({"rus", "eng", "ron"}), "rus+eng+ron");
  EXPECT_EQ(tavlen::tesseract_language_text({}), "");
}

TEST(TavlenOcrLanguages, InstalledMeansATraineddataFileInTheFolder) {
  testing::TempDir dir;
  // Only the first two names qualify. The bare ".traineddata" leaves no language code before the
  // suffix, and the ".part" name merely contains the suffix without ending in it.
  for (const char* name : {"eng.traineddata", "ron.traineddata", ".traineddata", "rus.traineddata.part", "pdf.ttf"})
    testing::write_bytes(dir / name, "x");
  std::filesystem::create_directories(dir / "configs");
  auto installed = tavlen::installed_languages(dir.path());
  ASSERT_TRUE(installed.has_value()) << installed.error();
  EXPECT_EQ(*installed, (std::set<std::string>{"eng", "ron"}));

  auto missing = tavlen::installed_languages(dir / "absent");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "listing " + (dir / "absent").string() + ": No such file or directory");
}

TEST(TavlenOcrLanguages, TessdataPrefixNamesTheFolderWhenSet) {
  const char* saved = std::getenv("TESSDATA_PREFIX");
  // The value is copied because the pointer from getenv may stop being valid once setenv changes
  // the variable.
  std::optional<std::string> restore = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("TESSDATA_PREFIX", "/opt/models", 1);
  EXPECT_EQ(tavlen::tessdata_folder(), "/opt/models");
  ::setenv("TESSDATA_PREFIX", "", 1);
  // An empty variable counts as unset, so a non-empty fallback folder is returned.
  EXPECT_FALSE(tavlen::tessdata_folder().empty());
  EXPECT_NE(tavlen::tessdata_folder(), "/opt/models");
  // The environment belongs to the whole process, so it is put back for later tests. The checks
  // above are EXPECTs, which do not return early and skip this.
  if (restore) ::setenv("TESSDATA_PREFIX", restore->c_str(), 1);
  else ::unsetenv("TESSDATA_PREFIX");
}

TEST(TavlenOcrOrientation, ReadsTheExifOrientationOfAJpeg) {
  // The smallest JPEG shape the reader walks: start of image, a JFIF segment, start of scan.
  const std::string jfif = std::string("\xFF\xD8\xFF\xE0\x00\x06JF\x00\x00", 10);
  // The scan header's length of 2 covers only the length field itself; two bytes of image data and
  // the end marker follow. Explicit string sizes keep the embedded zero bytes.
  const std::string plain = jfif + std::string("\xFF\xDA\x00\x02\x11\x22\xFF\xD9", 8);
  auto with_tiff = [&](const std::string& tiff) {
    return plain.substr(0, 2) + testing::exif_segment(tiff) + plain.substr(2);
  };
  struct Case {
    const char* name;
    std::string bytes;
    int orientation;
  };
  std::string truncated = testing::with_exif_orientation(plain, 6);
  // The EXIF segment starts at offset 2 and declares 46 bytes from offset 4, so it should end at
  // 50. Cutting at 20 leaves just the 8-byte TIFF header of its data.
  truncated.resize(20);
  // Orientation 1, upright, is also the answer for whatever cannot be read or lies outside 1 to 8,
  // so 0 and 9 both give 1.
  const std::vector<Case> cases = {
      {"no EXIF block", plain, 1},
      {"big-endian, turned a quarter clockwise", testing::with_exif_orientation(plain, 6, true), 6},
      {"little-endian, turned a quarter anticlockwise", testing::with_exif_orientation(plain, 8, false), 8},
      {"after another segment",
       jfif + testing::exif_segment(testing::tiff_with_short(0x0112, 3, true)) + plain.substr(jfif.size()), 3},
      {"mirrored", testing::with_exif_orientation(plain, 2), 2},
      {"out of range value", testing::with_exif_orientation(plain, 9), 1},
      {"zero", testing::with_exif_orientation(plain, 0), 1},
      {"another tag only", with_tiff(testing::tiff_with_short(0x0100, 6, true)), 1},
      {"bad byte order mark", with_tiff("XX" + testing::tiff_with_short(0x0112, 6, true).substr(2)), 1},
      {"IFD offset beyond the block", with_tiff(std::string("MM\x00\x2A\x7F\xFF\xFF\xFF", 8)), 1},
      {"segment longer than the file", truncated, 1},
      {"EXIF after the start of scan is image data", plain.substr(0, plain.size() - 2) +
                                                           testing::exif_segment(testing::tiff_with_short(0x0112, 6, true)),
       1},
      {"not a JPEG", std::string("\x89PNG\r\n\x1a\n", 8) + testing::exif_segment(testing::tiff_with_short(0x0112, 6, true)), 1},
      {"empty", "", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(tavlen::jpeg_exif_orientation(c.bytes), c.orientation) << c.name;
}

}  // namespace
}  // namespace orvik
