// Decoding bytes of unknown encoding: the label table, ICU decoding with U+FFFD, the detector.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "util/charset.hpp"

namespace orvik {
namespace {

const std::string kFffd = "\xEF\xBF\xBD";

TEST(Charset, LabelsNameTheirEncodingAfterTrimmingAndLowerCasing) {
  const std::pair<std::string, std::string> cases[] = {
      {"utf-8", "UTF-8"},        {" UTF8\t", "UTF-8"},         {"latin1", "windows-1252"},
      {"ISO-8859-1", "windows-1252"}, {"ascii", "windows-1252"}, {"iso-8859-9", "windows-1254"},
      {"windows-1251", "windows-1251"}, {"cp1251", "windows-1251"}, {"koi8-r", "KOI8-R"},
      {"utf-16", "UTF-16LE"},    {"unicodefffe", "UTF-16BE"},  {"gb2312", "GBK"},
      {"x-sjis", "Shift_JIS"},   {"iso-2022-kr", "replacement"}, {"x-mac-ukrainian", "x-mac-cyrillic"},
      {"logical", "ISO-8859-8-I"},
  };
  for (const auto& [label, encoding] : cases) {
    auto found = whatwg_encoding_for_label(label);
    ASSERT_TRUE(found.has_value()) << label;
    EXPECT_EQ(*found, encoding) << label;
  }
  for (const char* unknown : {"", "utf-7", "latin-1", "windows1251", "u tf-8", "ISO-8859-1\v", "\xC4\xB0so-8859-1"}) {
    EXPECT_FALSE(whatwg_encoding_for_label(unknown).has_value()) << unknown;
  }
}

// Every encoding of the table decodes through a converter that exists here: ASCII letters stay,
// and one known non-ASCII byte sequence per family decodes to its character.
TEST(Charset, EveryEncodingDecodes) {
  const char* encodings[] = {"IBM866",      "ISO-8859-2",  "ISO-8859-3",  "ISO-8859-4",   "ISO-8859-5",
                             "ISO-8859-6",  "ISO-8859-7",  "ISO-8859-8",  "ISO-8859-8-I", "ISO-8859-10",
                             "ISO-8859-13", "ISO-8859-14", "ISO-8859-15", "ISO-8859-16",  "KOI8-R",
                             "KOI8-U",      "macintosh",   "windows-874", "windows-1250", "windows-1251",
                             "windows-1252", "windows-1253", "windows-1254", "windows-1255", "windows-1256",
                             "windows-1257", "windows-1258", "x-mac-cyrillic", "GBK",      "gb18030",
                             "Big5",        "EUC-JP",      "ISO-2022-JP", "Shift_JIS",    "EUC-KR"};
  for (const char* encoding : encodings) EXPECT_EQ(decode_with_encoding("Ab1", encoding), "Ab1") << encoding;
  const std::tuple<std::string, std::string, std::string> known[] = {
      {"windows-1251", "\xCF\xF0\xE8", "При"},
      {"KOI8-R", "\xF0\xD2\xC9", "При"},
      {"IBM866", "\x8F\xE0\xA8", "При"},
      {"x-mac-cyrillic", "\x8F\xF0\xE8", "При"},
      {"ISO-8859-15", "\xA4", "€"},
      {"windows-1252", "\x80\x81\x9F\xE9", "€\xC2\x81Ÿé"},
      {"Shift_JIS", "\x82\xA0", "あ"},
      {"EUC-KR", "\xB0\xA1", "가"},
      {"GBK", "\xC4\xE3", "你"},
      {"Big5", "\xA4\x40", "一"},
      {"UTF-16LE", std::string("h\0i\0", 4), "hi"},
      {"UTF-16BE", std::string("\0h\0i", 4), "hi"},
      {"x-user-defined", "a\x80\xFF", "a\xEF\x9E\x80\xEF\x9F\xBF"},
  };
  for (const auto& [encoding, bytes, text] : known) EXPECT_EQ(decode_with_encoding(bytes, encoding), text) << encoding;
}

TEST(Charset, MalformedInputBecomesReplacementCharacters) {
  EXPECT_EQ(decode_with_encoding(std::string("h\0i", 3), "UTF-16LE"), "h" + kFffd);
  EXPECT_EQ(decode_with_encoding(std::string("\x00\xD8\x41\x00", 4), "UTF-16LE"), kFffd + "A");
  EXPECT_EQ(decode_with_encoding("a\x82", "Shift_JIS"), "a" + kFffd);
  EXPECT_EQ(decode_with_encoding("\xA1", "ISO-8859-8"), kFffd);  // unassigned in the table
  EXPECT_EQ(decode_with_encoding("a\xFF", "UTF-8"), "a" + kFffd);
  EXPECT_EQ(decode_with_encoding("anything", "replacement"), kFffd);
  EXPECT_EQ(decode_with_encoding("", "replacement"), "");
}

TEST(Charset, DecodePageBytesFollowsMarkLabelValidityDetector) {
  const std::string cyrillic_1251 =
      "\xdd\xf2\xee \xef\xf0\xee\xf1\xf2\xee\xe9 \xf2\xe5\xea\xf1\xf2 \xed\xe0 \xf0\xf3\xf1\xf1\xea\xee\xec "
      "\xff\xe7\xfb\xea\xe5, \xea\xee\xf2\xee\xf0\xfb\xe9 \xe4\xee\xeb\xe6\xe5\xed \xe1\xfb\xf2\xfc "
      "\xf0\xe0\xf1\xef\xee\xe7\xed\xe0\xed \xef\xf0\xe0\xe2\xe8\xeb\xfc\xed\xee.";
  const std::string cyrillic_text =
      "Это простой текст на русском языке, который должен быть распознан правильно.";
  struct Case {
    std::string bytes;
    std::optional<std::string> label;
    std::string text;
  };
  const Case cases[] = {
      {"", std::nullopt, ""},
      {"\xEF\xBB\xBFhi", std::nullopt, "hi"},
      {std::string("\xFF\xFEh\0i\0", 6), std::nullopt, "hi"},
      {std::string("\xFF\xFEh\0i\0", 6), "windows-1251", "hi"},  // the mark wins over the label
      {std::string("\xFE\xFF\0h\0i", 6), std::nullopt, "hi"},
      {"\xEF\xBB\xBF\xFF", std::nullopt, kFffd},
      {"\xCF\xF0\xE8", " windows-1251 ", "При"},
      {"caf\xC3\xA9", "latin1", "cafÃ©"},  // a label other than UTF-8 decides
      {"caf\xC3\xA9", std::nullopt, "café"},
      {"caf\xC3\xA9", "no-such-set", "café"},
      {cyrillic_1251, std::nullopt, cyrillic_text},
      {cyrillic_1251, "utf-8", cyrillic_text},  // invalid under its UTF-8 label: the detector decides
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> label;
    if (c.label) label = *c.label;
    EXPECT_EQ(decode_page_bytes(c.bytes, label), c.text) << c.bytes;
  }
  // Western European text in windows-1252 comes back readable.
  std::string western = "Le caf\xE9 est tr\xE8s bon, la cr\xE8me br\xFBl\xE9" "e aussi; \xE7" "a co\xFBte cher.";
  EXPECT_EQ(decode_page_bytes(western), "Le café est très bon, la crème brûlée aussi; ça coûte cher.");
}

TEST(Charset, DetectorAnswersOnlyStandardNames) {
  EXPECT_EQ(detect_encoding(""), "windows-1252");
  EXPECT_EQ(detect_encoding("\x1b$)C\x0e\x21\x21\x0f"), "windows-1252");  // ISO-2022-KR is never decoded
  EXPECT_EQ(detect_encoding("plain ascii"), "windows-1252");
}

std::string stream_decode(std::string_view encoding, const std::vector<std::string_view>& pieces) {
  StreamDecoder decoder(encoding);
  std::string out;
  for (auto piece : pieces) decoder.decode(piece, out);
  decoder.finish(out);
  return out;
}

// Every cut of a multi-byte sequence, in two and in three pieces, decodes as the whole does.
TEST(Charset, StreamDecoderGivesTheWholeTextWhereverThePiecesAreCut) {
  struct Case {
    std::string_view encoding;
    std::string bytes;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"windows-1251", "\xCF\xEE\xE5\xE7\xE4\xEA\xE0", "Поездка"},
      {"Shift_JIS", "\x93\xFA\x96\x7B\x8C\xEA", "日本語"},
      {"gb18030", "\xD6\xD0\x95\x32\x82\x36\xA8\xA6", "中\xF0\xA0\x80\x80\xC3\xA9"},
      // The mark decides over the encoding named and is dropped.
      {"windows-1252", std::string("\xFF\xFE" "a\0\x34\xD8\x1E\xDD\xE9\0", 10), "a𝄞é"},
      {"windows-1252", std::string("\xFE\xFF\0a\xD8\x34\xDD\x1E\0\xE9", 10), "a𝄞é"},
      {"windows-1251", "\xEF\xBB\xBF" "a\xC3\xA9\xF0\x9F\x98\x80", "aé😀"},
      // Malformed input: one U+FFFD, as the whole-text decoder gives.
      {"UTF-8", "a\xE0\x80z\xF0\x9F", "a\xEF\xBF\xBD\xEF\xBF\xBDz\xEF\xBF\xBD"},
      {"Shift_JIS", "\x93", "\xEF\xBF\xBD"},
      {"replacement", "abc", "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoding);
    ASSERT_EQ(stream_decode(c.encoding, {c.bytes}), c.expected);
    std::string_view all = c.bytes;
    for (size_t i = 0; i <= all.size(); ++i) {
      for (size_t j = i; j <= all.size(); ++j) {
        SCOPED_TRACE(::testing::Message() << "cut at " << i << " and " << j);
        EXPECT_EQ(stream_decode(c.encoding, {all.substr(0, i), all.substr(i, j - i), all.substr(j)}), c.expected);
      }
    }
  }
  // Without a mark the stream decodes like the whole-text decoder.
  std::string sjis = "\x93\xFA\x96\x7B";
  EXPECT_EQ(stream_decode("Shift_JIS", {sjis}), decode_with_encoding(sjis, "Shift_JIS"));
  EXPECT_EQ(stream_decode("UTF-16LE", {std::string_view("\xFF", 1)}), decode_with_encoding("\xFF", "UTF-16LE"));
  EXPECT_EQ(stream_decode("windows-1251", {}), "");
}

// The reader pulls 64 KiB chunks, so a sequence across the chunk boundary is joined, and it counts
// the bytes it took.
TEST(Charset, DecodingReaderJoinsSequencesAcrossItsChunks) {
  std::string bytes(DecodingReader::kChunk - 1, 'x');
  bytes += "\x93\xFA";  // cut after its first byte by the chunk
  bytes += std::string(70000, 'y');
  size_t offset = 0;
  size_t calls = 0;
  DecodingReader reader(
      [&](char* buffer, size_t n) -> std::expected<size_t, std::string> {
        ++calls;
        EXPECT_EQ(n, DecodingReader::kChunk);
        size_t take = std::min(n, bytes.size() - offset);
        std::copy_n(bytes.data() + offset, take, buffer);
        offset += take;
        return take;
      },
      "Shift_JIS");
  std::string out;
  char buf[1000];
  for (;;) {
    auto got = reader.read(buf, sizeof buf);
    ASSERT_TRUE(got.has_value());
    if (*got == 0) break;
    out.append(buf, *got);
  }
  EXPECT_EQ(out, std::string(DecodingReader::kChunk - 1, 'x') + "日" + std::string(70000, 'y'));
  EXPECT_EQ(reader.bytes_taken(), bytes.size());
  EXPECT_EQ(calls, 4u);  // two full chunks, the rest, the end

  // A failed read is answered once, then only the end.
  DecodingReader failing([](char*, size_t) -> std::expected<size_t, std::string> { return std::unexpected("boom"); },
                         "windows-1251");
  auto first = failing.read(buf, sizeof buf);
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error(), "boom");
  EXPECT_EQ(failing.read(buf, sizeof buf).value_or(99), 0u);
}

}  // namespace
}  // namespace orvik
