// tavlen-ocr run as the attachment queue runs it, over pictures drawn at test time with ImageMagick
// and a packaged font (HEIC ones encoded through libheif). Every run checks standard output,
// standard error and the exit status.
#include <gtest/gtest.h>
#include <libheif/heif.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "ocr/exif_fixture.hpp"
#include "support/temp_dir.hpp"
#include "util/child.hpp"
#include "support/test_paths.hpp"

namespace orvik {
namespace {

namespace fs = std::filesystem;

constexpr char kEnglish[] = "The quick brown fox jumps over the lazy dog";
constexpr char kRussian[] = "Съешь же ещё этих мягких булок";
constexpr char kRomanian[] = "Învățământ și știință";
constexpr char kPortrait[] = "Portrait photo of printed words";

struct OcrRun {
  int status = -1;
  std::string out;
  std::string err;
};

OcrRun run_ocr(const std::vector<std::string>& files, std::vector<std::string> env = {}) {
  std::vector<std::string> argv = {TAVLEN_OCR_EXE};
  argv.insert(argv.end(), files.begin(), files.end());
  ChildOptions options;
  options.extra_env = std::move(env);
  auto outcome = run_child_with_timeout(argv, options);
  EXPECT_TRUE(outcome.has_value()) << (outcome ? "" : outcome.error());
  if (!outcome) return {};
  EXPECT_TRUE(outcome->exit_code.has_value()) << "ended by signal " << outcome->signal;
  return {outcome->exit_code.value_or(-1), outcome->out, outcome->err};
}

void run_tool(const std::vector<std::string>& argv) {
  auto outcome = run_child_with_timeout(argv);
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  ASSERT_EQ(outcome->exit_code, 0) << argv[0] << ": " << outcome->err;
}

// One line of black text on white, as a scan or screenshot of a printed sentence looks.
std::vector<std::string> draw_text(const std::string& text) {
  return {ORVIK_CONVERT, "-size", "900x120", "xc:white", "-font", ORVIK_TEST_FONT, "-pointsize", "36",
          "-fill", "black", "-annotate", "+20+75", text};
}

// Writes an HEIC of the raw RGB pixels with the orientation recorded beside them, as phones store
// portrait photos: the pixels sideways, the turn in the file's transformation boxes.
void write_heic(const fs::path& path, const std::string& rgb, int width, int height, heif_orientation orientation) {
  heif_context* context = heif_context_alloc();
  heif_encoder* encoder = nullptr;
  ASSERT_EQ(heif_context_get_encoder_for_format(context, heif_compression_HEVC, &encoder).code, heif_error_Ok);
  heif_encoder_set_lossy_quality(encoder, 90);
  heif_image* image = nullptr;
  ASSERT_EQ(heif_image_create(width, height, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &image).code,
            heif_error_Ok);
  ASSERT_EQ(heif_image_add_plane(image, heif_channel_interleaved, width, height, 8).code, heif_error_Ok);
  int stride = 0;
  uint8_t* plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
  for (int y = 0; y < height; ++y)
    std::copy_n(rgb.data() + static_cast<size_t>(y) * width * 3, width * 3, plane + static_cast<size_t>(y) * stride);
  heif_encoding_options* options = heif_encoding_options_alloc();
  options->image_orientation = orientation;
  EXPECT_EQ(heif_context_encode_image(context, image, encoder, options, nullptr).code, heif_error_Ok);
  EXPECT_EQ(heif_context_write_to_file(context, path.c_str()).code, heif_error_Ok);
  heif_encoding_options_free(options);
  heif_image_release(image);
  heif_encoder_release(encoder);
  heif_context_free(context);
}

// The pictures of this test process, each drawn on first use.
class TavlenOcr : public ::testing::Test {
 protected:
  static const testing::TempDir& dir() {
    static testing::TempDir pictures;
    return pictures;
  }

  static std::string picture(const std::string& name) {
    static std::map<std::string, std::string> drawn;
    if (auto it = drawn.find(name); it != drawn.end()) return it->second;
    const fs::path path = dir() / name;
    draw(name, path);
    return drawn[name] = path.string();
  }

 private:
  static void draw(const std::string& name, const fs::path& path) {
    auto with_output = [&](std::vector<std::string> argv, const fs::path& out) {
      argv.push_back(out.string());
      run_tool(argv);
    };
    if (name == "english.png") return with_output(draw_text(kEnglish), path);
    if (name == "russian.png") return with_output(draw_text(kRussian), path);
    if (name == "romanian.png") return with_output(draw_text(kRomanian), path);
    if (name == "white.png") return with_output({ORVIK_CONVERT, "-size", "400x300", "xc:white"}, path);
    if (name == "not-an-image.png") return testing::write_bytes(path, "This is a text file.\n");
    if (name == "portrait.jpg") {
      // Stored a quarter turn anticlockwise; orientation 6 says to turn it clockwise for display.
      auto argv = draw_text(kPortrait);
      argv.insert(argv.end(), {"-rotate", "-90", "-quality", "92"});
      with_output(argv, dir() / "sideways.jpg");
      return testing::write_bytes(path, testing::with_exif_orientation(testing::read_bytes(dir() / "sideways.jpg"), 6));
    }
    if (name == "portrait.heic") {
      auto argv = draw_text(kPortrait);
      argv.insert(argv.end(), {"-rotate", "-90", "-depth", "8"});
      with_output(argv, "rgb:" + (dir() / "sideways.rgb").string());
      return write_heic(path, testing::read_bytes(dir() / "sideways.rgb"), 120, 900, heif_orientation_rotate_90_cw);
    }
    FAIL() << "no such picture " << name;
  }
};

// The trained Romanian model writes ş and ţ with a cedilla or with a comma below, both in use for
// the same letters; searching folds them alike.
std::string comma_below(std::string text) {
  for (auto [cedilla, comma] : {std::pair{"ş", "ș"}, {"Ş", "Ș"}, {"ţ", "ț"}, {"Ţ", "Ț"}})
    for (size_t at; (at = text.find(cedilla)) != std::string::npos;) text.replace(at, std::string(cedilla).size(), comma);
  return text;
}

TEST_F(TavlenOcr, WithoutArgumentsPrintsTheUsageLineOnStandardErrorOnly) {
  OcrRun run = run_ocr({});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "usage: tavlen-ocr <file> [file\u2026]\n");
}

TEST_F(TavlenOcr, PrintsEachReadableFileAndCountsFailures) {
  const std::string english = picture("english.png");
  const std::string missing = (dir() / "missing.png").string();
  struct Case {
    const char* name;
    std::vector<std::string> files;
    std::string out;
    int status;
  };
  const std::vector<Case> cases = {
      {"one sentence", {english}, std::string(kEnglish) + "\n", 0},
      {"a missing file alone", {missing}, "", 3},
      {"a missing file, then a readable one", {missing, english}, std::string(kEnglish) + "\n", 0},
      {"the same path twice", {english, english}, std::string(kEnglish) + "\n" + kEnglish + "\n", 0},
      {"a picture without text", {picture("white.png")}, "\n", 0},
      {"a text file named .png", {picture("not-an-image.png")}, "", 3},
      {"a folder and a missing file", {dir().path().string(), missing}, "", 3},
      {"an empty path", {""}, "", 3},
  };
  for (const auto& c : cases) {
    OcrRun run = run_ocr(c.files);
    EXPECT_EQ(run.out, c.out) << c.name;
    EXPECT_EQ(run.err, "") << c.name;
    EXPECT_EQ(run.status, c.status) << c.name;
  }
}

TEST_F(TavlenOcr, ReadsEnglishRussianAndRomanianInOneRun) {
  OcrRun run = run_ocr({picture("english.png"), picture("russian.png"), picture("romanian.png")});
  EXPECT_EQ(comma_below(run.out), std::string(kEnglish) + "\n" + kRussian + "\n" + kRomanian + "\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 0);
}

TEST_F(TavlenOcr, TurnsPortraitPhotosUprightBeforeReading) {
  OcrRun run = run_ocr({picture("portrait.jpg"), picture("portrait.heic")});
  EXPECT_EQ(run.out, std::string(kPortrait) + "\n" + kPortrait + "\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 0);
}

TEST_F(TavlenOcr, UsesTheLanguageDataOfTessdataPrefix) {
  testing::TempDir english_only, empty;
  const fs::path installed = fs::path(TAVLEN_DEFAULT_TESSDATA) / "eng.traineddata";
  fs::copy_file(installed, english_only / "eng.traineddata");

  // English alone still reads the English line; the Russian one comes out in Latin letters.
  OcrRun run = run_ocr({picture("english.png"), picture("russian.png")},
                       {"TESSDATA_PREFIX=" + english_only.path().string()});
  EXPECT_TRUE(run.out.starts_with(std::string(kEnglish) + "\n")) << run.out;
  EXPECT_EQ(run.out.find("ещё"), std::string::npos) << run.out;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 0);

  // Without usable language data every file fails, quietly.
  for (const fs::path& folder : {empty.path(), empty / "absent"}) {
    OcrRun none = run_ocr({picture("english.png")}, {"TESSDATA_PREFIX=" + folder.string()});
    EXPECT_EQ(none.out, "") << folder;
    EXPECT_EQ(none.err, "") << folder;
    EXPECT_EQ(none.status, 3) << folder;
  }
}

}  // namespace
}  // namespace orvik
