/*
 * Builds image headers in memory and checks the type and the size read from them. Small byte-order
 * helpers feed the segment, chunk and box builders, which in turn feed the builders of whole
 * files. The tables then cut, damage or recombine that output, so a row's expected result follows
 * from the byte counts of the builders. Bytes that give no usable type or size are expected to
 * yield nullopt.
 */
#include "vault/image.hpp"

#include <gtest/gtest.h>

#include <string>

namespace orvik {
namespace {

using namespace std::string_literals;
using Size = std::optional<ImageSize>;
// Where the frame header of jpeg() begins: after the start marker and an 11-byte APP0 segment.
constexpr size_t kSofAt = 13;

// The casts keep the low 8 bits of each part: 640 is 0x0280 and becomes 02 80. le16 below gives 80
// 02.
std::string be16(uint32_t v) { return {char(v >> 8), char(v)}; }
std::string be32(uint32_t v) { return be16(v >> 16) + be16(v & 0xFFFF); }
std::string le16(uint32_t v) { return {char(v), char(v >> 8)}; }
// 16383 becomes FF 3F 00.
std::string le24(uint32_t v) { return le16(v & 0xFFFF) + std::string(1, char(v >> 16)); }
std::string le32(uint32_t v) { return le16(v & 0xFFFF) + le16(v >> 16); }

// 8 signature bytes, 4 of length, 4 of type and two 4-byte sizes make 24, so the 23-byte case
// loses the last byte of the height. The length says 13, but the rest of the chunk is left out.
std::string png(uint32_t w, uint32_t h) {
  return std::string("\x89PNG\r\n\x1a\n", 8) + be32(13) + "IHDR" + be32(w) + be32(h);
}

// The length field counts its own two bytes, so a length of 1 can never be valid.
std::string jpeg_segment(uint8_t marker, const std::string& body) {
  return std::string{char(0xFF), char(marker)} + be16(uint32_t(body.size() + 2)) + body;
}

// The frame header stores height before width. From kSofAt, marker, length, precision, height and
// width take 2 + 2 + 1 + 2 + 2 = 9 bytes, so a cut at 8 loses the low byte of the width.
std::string jpeg(uint32_t w, uint32_t h) {
  return std::string("\xFF\xD8", 2) + jpeg_segment(0xE0, "JFIF\0\1\1"s) +
         jpeg_segment(0xC2, std::string(1, '\x08') + be16(h) + be16(w) + std::string("\x03\x01\x22\x00", 4));
}

std::string gif(uint32_t w, uint32_t h) { return "GIF89a" + le16(w) + le16(h); }

// kind completes the four-character chunk name. The RIFF size covers everything after itself:
// WEBP, the chunk name and the chunk size are 12 bytes, plus the chunk.
std::string webp(char kind, const std::string& chunk) {
  return "RIFF" + le32(uint32_t(chunk.size() + 12)) + "WEBPVP8" + std::string(1, kind) + le32(uint32_t(chunk.size())) + chunk;
}
// The format stores each size minus one, so 16383 and 99 mean 16384 by 100. The header is 20 + 4 +
// 3 + 3 = 30 bytes long.
std::string webp_extended(uint32_t stored_w, uint32_t stored_h) {
  return webp('X', std::string(4, '\0') + le24(stored_w) + le24(stored_h));
}
// Packs width - 1 into the low 14 bits and height - 1 into the next 14: 16384 by 3 gives 0x3FFF |
// 0x8000 = 0xBFFF.
std::string webp_lossless(uint32_t w, uint32_t h) {
  return webp('L', std::string(1, '\x2F') + le32((w - 1) | ((h - 1) << 14)) + std::string(5, '\0'));
}
// Each 16-bit field holds the size in its low 14 bits and a scale in the top two, so 0xC000 | 800
// still reads as 800.
std::string webp_lossy(uint32_t w, uint32_t h) {
  return webp(' ', std::string(3, '\0') + "\x9D\x01\x2A" + le16(w) + le16(h));
}

// The size field includes the 8-byte box header.
std::string box(const std::string& type, const std::string& content) {
  return be32(uint32_t(content.size() + 8)) + type + content;
}
// Four version and flag bytes precede the extents, so valid content is 12 bytes.
std::string ispe(uint32_t w, uint32_t h) { return box("ispe", std::string(4, '\0') + be32(w) + be32(h)); }
// meta has four bytes of its own before its child boxes, and the hdlr box must be stepped over to
// reach iprp.
std::string heif(const std::string& brand, const std::string& properties) {
  return box("ftyp", brand + be32(0) + "mif1") +
         box("meta", std::string(4, '\0') + box("hdlr", std::string(8, '\0')) + box("iprp", box("ipco", properties)));
}

// The attributes are inserted as they are, so callers supply the leading space and the quotes.
std::string svg(const std::string& attributes) {
  return "<?xml version=\"1.0\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\"" + attributes + "><rect/></svg>";
}

TEST(ImageSniff, MagicBytesAtTheirMinimumLengths) {
  struct Case {
    std::string bytes;
    std::optional<std::string_view> mime;
  };
  // WebP and AVIF need 13 bytes, one more than the signature itself. The literal is split after
  // \x1c because the f of ftyp would otherwise be read as another hex digit.
  const Case cases[] = {
      {"\x89PNG", "image/png"},
      {"\x89PN", std::nullopt},
      {"\xFF\xD8\xFF", "image/jpeg"},
      {"\xFF\xD8", std::nullopt},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {"GIF88a", std::nullopt},
      {"RIFF\0\0\0\0WEBPV"s, "image/webp"},
      {"RIFF\0\0\0\0WEBP"s, std::nullopt},
      {std::string("\0\0\0\x1c" "ftypavif", 12), std::nullopt},
      {std::string("\0\0\0\x1c" "ftypavifx", 13), "image/avif"},
      {std::string("\0\0\0\x1c" "ftypavisx", 13), "image/avif"},
      {std::string("\0\0\0\x1c" "ftypheicx", 13), std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sniff_image_mime(c.bytes), c.mime) << ::testing::PrintToString(c.bytes);
}

// In the 64-bit box row the size is 16 for the long header, 4 for version and flags, 8 for iprp, 8
// for ipco and 20 for ispe: 56 bytes. In the restart marker row, D0 carries no length, so the
// search simply moves on to the next marker.
TEST(ImageDimensions, HeaderTable) {
  struct Case {
    const char* what;
    std::string bytes;
    // Sizes run from 1 to 1000000 inclusive; zero or more than that gives nullopt.
    Size size;
  };
  // A missing SVG side follows from the viewBox ratio: width 100 with a 50 by 25 box gives height
  // 100 * 25 / 50 = 50. Percentages are ignored in favour of the viewBox. Only the first 8192
  // bytes are read: in the cut character row \xD0 is byte 8192 and \xBA falls outside, which is
  // tolerated, while invalid bytes inside the window are not.
  const Case cases[] = {
      {"png", png(640, 480), ImageSize{640, 480}},
      {"png 23 bytes", png(640, 480).substr(0, 23), std::nullopt},
      {"png width 0", png(0, 480), std::nullopt},
      {"png at the limit", png(1000000, 1), ImageSize{1000000, 1}},
      {"png over the limit", png(1000001, 1), std::nullopt},
      {"jpeg", jpeg(1024, 768), ImageSize{1024, 768}},
      {"jpeg with fill bytes and restart markers",
       std::string("\xFF\xD8\xFF\xFF\xD0\x00", 6) + jpeg_segment(0xC0, std::string(1, '\x08') + be16(20) + be16(30) + "xx"),
       ImageSize{30, 20}},
      {"jpeg frame cut one byte short", jpeg(1024, 768).substr(0, kSofAt + 8), std::nullopt},
      {"jpeg frame with exactly nine bytes", jpeg(1024, 768).substr(0, kSofAt + 9), ImageSize{1024, 768}},
      {"jpeg scan before frame", std::string("\xFF\xD8", 2) + jpeg_segment(0xDA, "xxxx") + jpeg(5, 5).substr(2),
       std::nullopt},
      {"jpeg segment length 1", std::string("\xFF\xD8\xFF\xE0\x00\x01", 6) + jpeg(5, 5).substr(2), std::nullopt},
      {"jpeg zero height", jpeg(5, 0), std::nullopt},
      {"gif", gif(320, 200), ImageSize{320, 200}},
      {"gif 9 bytes", gif(320, 200).substr(0, 9), std::nullopt},
      {"gif zero width", gif(0, 200), std::nullopt},
      {"webp extended 16384 wide", webp_extended(16383, 99), ImageSize{16384, 100}},
      {"webp extended at the limit", webp_extended(999999, 0), ImageSize{1000000, 1}},
      {"webp extended over the limit", webp_extended(1000000, 0), std::nullopt},
      {"webp extended 29 bytes", webp_extended(1, 1).substr(0, 29), std::nullopt},
      {"webp lossless", webp_lossless(16384, 3), ImageSize{16384, 3}},
      {"webp lossless without signature byte", webp('L', std::string(10, '\0')), std::nullopt},
      {"webp lossy", webp_lossy(800, 600), ImageSize{800, 600}},
      {"webp lossy masks scale bits", webp_lossy(0xC000 | 800, 600), ImageSize{800, 600}},
      {"webp lossy without start code", webp(' ', std::string(10, '\0')), std::nullopt},
      {"heif", heif("heic", ispe(4032, 3024)), ImageSize{4032, 3024}},
      {"avif takes the larger extent", heif("avif", ispe(256, 256) + ispe(1920, 1080) + ispe(100, 100)),
       ImageSize{1920, 1080}},
      {"heif unknown brand", box("ftyp", "isom" + be32(0) + "mp41") + box("meta", std::string(4, '\0') + box("iprp", box("ipco", ispe(5, 5)))),
       std::nullopt},
      {"heif ftyp size below 8", be32(7) + "ftypheic" + box("meta", ispe(5, 5)), std::nullopt},
      {"heif ispe with 11 content bytes", heif("heic", box("ispe", std::string(11, '\x01'))), std::nullopt},
      {"heif cut inside the ispe box", heif("heic", ispe(40, 30)).substr(0, heif("heic", ispe(40, 30)).size() - 1),
       std::nullopt},
      {"heif box running to the end (size 0)",
       box("ftyp", "mif1") + be32(0) + "meta" + std::string(4, '\0') + box("iprp", box("ipco", ispe(7, 9))),
       ImageSize{7, 9}},
      {"heif 64-bit box size",
       box("ftyp", "mif1") + be32(1) + "meta" + std::string(4, '\0') +
           be32(16 + 4 + 8 + 8 + 20) + std::string(4, '\0') + box("iprp", box("ipco", ispe(11, 13))),
       ImageSize{11, 13}},
      {"heif zero extent", heif("heic", ispe(0, 10)), std::nullopt},
      {"svg width px with viewBox", svg(" width=\"100px\" viewBox=\"0 0 50 25\""), ImageSize{100, 50}},
      {"svg height only with viewBox", svg(" height='30' viewBox='0 0 40 20'"), ImageSize{60, 30}},
      {"svg viewBox only, commas", svg(" width=\"50%\" viewBox=\"0,0,640,480\""), ImageSize{640, 480}},
      {"svg stroke-width is not width", svg(" stroke-width=\"3\""), std::nullopt},
      {"svg spaces around equals", svg(" width = \"12\" height\n=\t'7.5'"), ImageSize{12, 8}},
      {"svg width without height and without viewBox", svg(" width=\"12\""), std::nullopt},
      {"svg viewBox with three numbers", svg(" viewBox=\"0 0 640\""), std::nullopt},
      {"svg viewBox of zero width", svg(" viewBox=\"0 0 0 10\""), std::nullopt},
      {"svg unclosed quote", svg(" height='7' width='12"), std::nullopt},
      {"svg rounds to zero", svg(" width=\"0.4\" height=\"10\""), std::nullopt},
      {"svg rounds halves up", svg(" width=\"0.5\" height=\"1e2\""), ImageSize{1, 100}},
      {"svg negative width", svg(" width=\"-5\" height=\"10\""), std::nullopt},
      {"svg tag after the first 8 KiB", std::string(8192, ' ') + svg(" width=\"5\" height=\"5\""), std::nullopt},
      {"svg cut inside a character at 8 KiB",
       svg(" width=\"5\" height=\"5\"") + std::string(8192 - svg(" width=\"5\" height=\"5\"").size() - 1, ' ') +
           "\xD0\xBA",
       ImageSize{5, 5}},
      {"svg with invalid UTF-8", svg(" width=\"5\" height=\"5\"") + "\xFF\xFF\xFF\xFF", std::nullopt},
      {"no tag end", "<svg width=\"5\" height=\"5\"", std::nullopt},
      {"nothing", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(image_dimensions(c.bytes), c.size) << c.what;
}

}  // namespace
}  // namespace orvik
