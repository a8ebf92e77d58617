/*
 * Turns bytes in a legacy or unknown encoding into UTF-8, either all at once or piece by piece. A
 * label is looked up in one sorted table to get a standard encoding name, and a second table turns
 * that name into an ICU converter. UTF-8, windows-1252, x-user-defined and replacement have their
 * own code paths, and windows-1252 catches names or converters that fail. The streaming side first
 * holds back bytes until a byte-order mark is settled, then picks one decoding kind for good and
 * keeps cut sequences between calls. The pulling reader sits on top and calls decode per chunk,
 * then finish once.
 */
#include "util/charset.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <utility>
#include <vector>

#include <uchardet.h>
#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/unistr.h>

#include "util/utf8.hpp"

namespace orvik {
namespace {

// One row of either table. In kLabels it maps a lower-case label to a standard name; in
// kConverters the label is itself a standard name and the encoding is the name ICU opens.
struct LabelEntry {
  std::string_view label;
  std::string_view encoding;
};

// Every label of the Encoding Standard with the encoding it names, sorted by label.
constexpr auto kLabels = std::to_array<LabelEntry>({
    {"866", "IBM866"},
    {"ansi_x3.4-1968", "windows-1252"},
    {"arabic", "ISO-8859-6"},
    {"ascii", "windows-1252"},
    {"asmo-708", "ISO-8859-6"},
    {"big5", "Big5"},
    {"big5-hkscs", "Big5"},
    {"chinese", "GBK"},
    {"cn-big5", "Big5"},
    {"cp1250", "windows-1250"},
    {"cp1251", "windows-1251"},
    {"cp1252", "windows-1252"},
    {"cp1253", "windows-1253"},
    {"cp1254", "windows-1254"},
    {"cp1255", "windows-1255"},
    {"cp1256", "windows-1256"},
    {"cp1257", "windows-1257"},
    {"cp1258", "windows-1258"},
    {"cp819", "windows-1252"},
    {"cp866", "IBM866"},
    {"csbig5", "Big5"},
    {"cseuckr", "EUC-KR"},
    {"cseucpkdfmtjapanese", "EUC-JP"},
    {"csgb2312", "GBK"},
    {"csibm866", "IBM866"},
    {"csiso2022jp", "ISO-2022-JP"},
    {"csiso2022kr", "replacement"},
    {"csiso58gb231280", "GBK"},
    {"csiso88596e", "ISO-8859-6"},
    {"csiso88596i", "ISO-8859-6"},
    {"csiso88598e", "ISO-8859-8"},
    {"csiso88598i", "ISO-8859-8-I"},
    {"csisolatin1", "windows-1252"},
    {"csisolatin2", "ISO-8859-2"},
    {"csisolatin3", "ISO-8859-3"},
    {"csisolatin4", "ISO-8859-4"},
    {"csisolatin5", "windows-1254"},
    {"csisolatin6", "ISO-8859-10"},
    {"csisolatin9", "ISO-8859-15"},
    {"csisolatinarabic", "ISO-8859-6"},
    {"csisolatincyrillic", "ISO-8859-5"},
    {"csisolatingreek", "ISO-8859-7"},
    {"csisolatinhebrew", "ISO-8859-8"},
    {"cskoi8r", "KOI8-R"},
    {"csksc56011987", "EUC-KR"},
    {"csmacintosh", "macintosh"},
    {"csshiftjis", "Shift_JIS"},
    {"csunicode", "UTF-16LE"},
    {"cyrillic", "ISO-8859-5"},
    {"dos-874", "windows-874"},
    {"ecma-114", "ISO-8859-6"},
    {"ecma-118", "ISO-8859-7"},
    {"elot_928", "ISO-8859-7"},
    {"euc-jp", "EUC-JP"},
    {"euc-kr", "EUC-KR"},
    {"gb18030", "gb18030"},
    {"gb2312", "GBK"},
    {"gb_2312", "GBK"},
    {"gb_2312-80", "GBK"},
    {"gbk", "GBK"},
    {"greek", "ISO-8859-7"},
    {"greek8", "ISO-8859-7"},
    {"hebrew", "ISO-8859-8"},
    {"hz-gb-2312", "replacement"},
    {"ibm819", "windows-1252"},
    {"ibm866", "IBM866"},
    {"iso-10646-ucs-2", "UTF-16LE"},
    {"iso-2022-cn", "replacement"},
    {"iso-2022-cn-ext", "replacement"},
    {"iso-2022-jp", "ISO-2022-JP"},
    {"iso-2022-kr", "replacement"},
    {"iso-8859-1", "windows-1252"},
    {"iso-8859-10", "ISO-8859-10"},
    {"iso-8859-11", "windows-874"},
    {"iso-8859-13", "ISO-8859-13"},
    {"iso-8859-14", "ISO-8859-14"},
    {"iso-8859-15", "ISO-8859-15"},
    {"iso-8859-16", "ISO-8859-16"},
    {"iso-8859-2", "ISO-8859-2"},
    {"iso-8859-3", "ISO-8859-3"},
    {"iso-8859-4", "ISO-8859-4"},
    {"iso-8859-5", "ISO-8859-5"},
    {"iso-8859-6", "ISO-8859-6"},
    {"iso-8859-6-e", "ISO-8859-6"},
    {"iso-8859-6-i", "ISO-8859-6"},
    {"iso-8859-7", "ISO-8859-7"},
    {"iso-8859-8", "ISO-8859-8"},
    {"iso-8859-8-e", "ISO-8859-8"},
    {"iso-8859-8-i", "ISO-8859-8-I"},
    {"iso-8859-9", "windows-1254"},
    {"iso-ir-100", "windows-1252"},
    {"iso-ir-101", "ISO-8859-2"},
    {"iso-ir-109", "ISO-8859-3"},
    {"iso-ir-110", "ISO-8859-4"},
    {"iso-ir-126", "ISO-8859-7"},
    {"iso-ir-127", "ISO-8859-6"},
    {"iso-ir-138", "ISO-8859-8"},
    {"iso-ir-144", "ISO-8859-5"},
    {"iso-ir-148", "windows-1254"},
    {"iso-ir-149", "EUC-KR"},
    {"iso-ir-157", "ISO-8859-10"},
    {"iso-ir-58", "GBK"},
    {"iso8859-1", "windows-1252"},
    {"iso8859-10", "ISO-8859-10"},
    {"iso8859-11", "windows-874"},
    {"iso8859-13", "ISO-8859-13"},
    {"iso8859-14", "ISO-8859-14"},
    {"iso8859-15", "ISO-8859-15"},
    {"iso8859-2", "ISO-8859-2"},
    {"iso8859-3", "ISO-8859-3"},
    {"iso8859-4", "ISO-8859-4"},
    {"iso8859-5", "ISO-8859-5"},
    {"iso8859-6", "ISO-8859-6"},
    {"iso8859-7", "ISO-8859-7"},
    {"iso8859-8", "ISO-8859-8"},
    {"iso8859-9", "windows-1254"},
    {"iso88591", "windows-1252"},
    {"iso885910", "ISO-8859-10"},
    {"iso885911", "windows-874"},
    {"iso885913", "ISO-8859-13"},
    {"iso885914", "ISO-8859-14"},
    {"iso885915", "ISO-8859-15"},
    {"iso88592", "ISO-8859-2"},
    {"iso88593", "ISO-8859-3"},
    {"iso88594", "ISO-8859-4"},
    {"iso88595", "ISO-8859-5"},
    {"iso88596", "ISO-8859-6"},
    {"iso88597", "ISO-8859-7"},
    {"iso88598", "ISO-8859-8"},
    {"iso88599", "windows-1254"},
    {"iso_8859-1", "windows-1252"},
    {"iso_8859-15", "ISO-8859-15"},
    {"iso_8859-1:1987", "windows-1252"},
    {"iso_8859-2", "ISO-8859-2"},
    {"iso_8859-2:1987", "ISO-8859-2"},
    {"iso_8859-3", "ISO-8859-3"},
    {"iso_8859-3:1988", "ISO-8859-3"},
    {"iso_8859-4", "ISO-8859-4"},
    {"iso_8859-4:1988", "ISO-8859-4"},
    {"iso_8859-5", "ISO-8859-5"},
    {"iso_8859-5:1988", "ISO-8859-5"},
    {"iso_8859-6", "ISO-8859-6"},
    {"iso_8859-6:1987", "ISO-8859-6"},
    {"iso_8859-7", "ISO-8859-7"},
    {"iso_8859-7:1987", "ISO-8859-7"},
    {"iso_8859-8", "ISO-8859-8"},
    {"iso_8859-8:1988", "ISO-8859-8"},
    {"iso_8859-9", "windows-1254"},
    {"iso_8859-9:1989", "windows-1254"},
    {"koi", "KOI8-R"},
    {"koi8", "KOI8-R"},
    {"koi8-r", "KOI8-R"},
    {"koi8-ru", "KOI8-U"},
    {"koi8-u", "KOI8-U"},
    {"koi8_r", "KOI8-R"},
    {"korean", "EUC-KR"},
    {"ks_c_5601-1987", "EUC-KR"},
    {"ks_c_5601-1989", "EUC-KR"},
    {"ksc5601", "EUC-KR"},
    {"ksc_5601", "EUC-KR"},
    {"l1", "windows-1252"},
    {"l2", "ISO-8859-2"},
    {"l3", "ISO-8859-3"},
    {"l4", "ISO-8859-4"},
    {"l5", "windows-1254"},
    {"l6", "ISO-8859-10"},
    {"l9", "ISO-8859-15"},
    {"latin1", "windows-1252"},
    {"latin2", "ISO-8859-2"},
    {"latin3", "ISO-8859-3"},
    {"latin4", "ISO-8859-4"},
    {"latin5", "windows-1254"},
    {"latin6", "ISO-8859-10"},
    {"logical", "ISO-8859-8-I"},
    {"mac", "macintosh"},
    {"macintosh", "macintosh"},
    {"ms932", "Shift_JIS"},
    {"ms_kanji", "Shift_JIS"},
    {"replacement", "replacement"},
    {"shift-jis", "Shift_JIS"},
    {"shift_jis", "Shift_JIS"},
    {"sjis", "Shift_JIS"},
    {"sun_eu_greek", "ISO-8859-7"},
    {"tis-620", "windows-874"},
    {"ucs-2", "UTF-16LE"},
    {"unicode", "UTF-16LE"},
    {"unicode-1-1-utf-8", "UTF-8"},
    {"unicode11utf8", "UTF-8"},
    {"unicode20utf8", "UTF-8"},
    {"unicodefeff", "UTF-16LE"},
    {"unicodefffe", "UTF-16BE"},
    {"us-ascii", "windows-1252"},
    {"utf-16", "UTF-16LE"},
    {"utf-16be", "UTF-16BE"},
    {"utf-16le", "UTF-16LE"},
    {"utf-8", "UTF-8"},
    {"utf8", "UTF-8"},
    {"visual", "ISO-8859-8"},
    {"windows-1250", "windows-1250"},
    {"windows-1251", "windows-1251"},
    {"windows-1252", "windows-1252"},
    {"windows-1253", "windows-1253"},
    {"windows-1254", "windows-1254"},
    {"windows-1255", "windows-1255"},
    {"windows-1256", "windows-1256"},
    {"windows-1257", "windows-1257"},
    {"windows-1258", "windows-1258"},
    {"windows-31j", "Shift_JIS"},
    {"windows-874", "windows-874"},
    {"windows-949", "EUC-KR"},
    {"x-cp1250", "windows-1250"},
    {"x-cp1251", "windows-1251"},
    {"x-cp1252", "windows-1252"},
    {"x-cp1253", "windows-1253"},
    {"x-cp1254", "windows-1254"},
    {"x-cp1255", "windows-1255"},
    {"x-cp1256", "windows-1256"},
    {"x-cp1257", "windows-1257"},
    {"x-cp1258", "windows-1258"},
    {"x-euc-jp", "EUC-JP"},
    {"x-gbk", "GBK"},
    {"x-mac-cyrillic", "x-mac-cyrillic"},
    {"x-mac-roman", "macintosh"},
    {"x-mac-ukrainian", "x-mac-cyrillic"},
    {"x-sjis", "Shift_JIS"},
    {"x-unicode20utf8", "UTF-8"},
    {"x-user-defined", "x-user-defined"},
    {"x-x-big5", "Big5"},
});

// The ICU converter that decodes each standard encoding. UTF-8, windows-1252, replacement and
// x-user-defined are decoded here, not by ICU (ICU leaves five windows-1252 bytes unmapped that the
// standard maps to C1 controls).
constexpr auto kConverters = std::to_array<LabelEntry>({
    {"IBM866", "IBM866"},
    {"ISO-8859-2", "ISO-8859-2"},
    {"ISO-8859-3", "ISO-8859-3"},
    {"ISO-8859-4", "ISO-8859-4"},
    {"ISO-8859-5", "ISO-8859-5"},
    {"ISO-8859-6", "ISO-8859-6"},
    {"ISO-8859-7", "ISO-8859-7"},
    {"ISO-8859-8", "ISO-8859-8"},
    {"ISO-8859-8-I", "ISO-8859-8"},
    {"ISO-8859-10", "ISO-8859-10"},
    {"ISO-8859-13", "ISO-8859-13"},
    {"ISO-8859-14", "ISO-8859-14"},
    {"ISO-8859-15", "ISO-8859-15"},
    {"ISO-8859-16", "ISO-8859-16"},
    {"KOI8-R", "KOI8-R"},
    {"KOI8-U", "KOI8-U"},
    {"macintosh", "macintosh"},
    {"windows-874", "windows-874"},
    {"windows-1250", "windows-1250"},
    {"windows-1251", "windows-1251"},
    {"windows-1253", "windows-1253"},
    {"windows-1254", "windows-1254"},
    {"windows-1255", "windows-1255"},
    {"windows-1256", "windows-1256"},
    {"windows-1257", "windows-1257"},
    {"windows-1258", "windows-1258"},
    {"x-mac-cyrillic", "x-mac-cyrillic"},
    {"GBK", "gb18030"},
    {"gb18030", "gb18030"},
    {"Big5", "Big5-HKSCS"},
    {"EUC-JP", "EUC-JP"},
    {"ISO-2022-JP", "ISO-2022-JP"},
    {"Shift_JIS", "windows-31j"},
    {"EUC-KR", "windows-949"},
    {"UTF-16BE", "UTF-16BE"},
    {"UTF-16LE", "UTF-16LE"},
});

// Answered by detect_encoding whenever the detector gives nothing usable. Its decoder maps each
// byte to some character, so this choice cannot fail.
constexpr std::string_view kFallback = "windows-1252";

// The five ASCII white-space characters of the web standards. Vertical tab is left out, which is
// why isspace would not do here.
bool is_html_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Narrows the view without copying, so the result points into the caller's text and lives no
// longer than it. Text made only of white space comes back empty.
std::string_view trim_html_space(std::string_view text) {
  while (!text.empty() && is_html_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_html_space(text.back())) text.remove_suffix(1);
  return text;
}

// Writes one to three UTF-8 bytes, so it serves code points up to U+FFFF that are not surrogates.
// Both callers stay within that: their highest value is U+F7FF. Example: U+20AC gives E2 82 AC.
void append_code_point(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Maps bytes 0x80 to 0x9F through the table and takes each other byte as the code point of the
// same number. Example: 0x80 reads entry 0, U+20AC, while 0xE9 stays U+00E9. It keeps no state, so
// a stream can call it on pieces cut anywhere.
std::string decode_windows_1252(std::string_view bytes) {
  static constexpr char16_t kHigh[32] = {
      0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
  std::string out;
  // Only a lower bound: a byte from 0x80 up grows to two or three bytes of UTF-8.
  out.reserve(bytes.size());
  // The loop variable has to be unsigned: where char is signed, bytes from 0x80 up would be
  // negative and miss the range test.
  for (unsigned char b : bytes) append_code_point(out, b >= 0x80 && b < 0xA0 ? kHigh[b - 0x80] : b);
  return out;
}

// ASCII stays as it is and the upper half moves to the private-use range: 0x80 becomes U+F780 and
// 0xFF becomes U+F7FF.
std::string decode_x_user_defined(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char b : bytes) append_code_point(out, b < 0x80 ? char32_t(b) : char32_t(0xF780 + b - 0x80));
  return out;
}

// Every sequence the converter cannot take becomes one U+FFFD (ICU's own substitution would give
// U+001A for some single-byte tables).
void substitute_replacement_character(const void*, UConverterToUnicodeArgs* args, const char*, int32_t,
                                      UConverterCallbackReason reason, UErrorCode* err) {
  // ICU also calls this when a converter is reset, closed or cloned; nothing may be written then.
  if (reason != UCNV_UNASSIGNED && reason != UCNV_ILLEGAL && reason != UCNV_IRREGULAR) return;
  static const UChar kReplacement = 0xFFFD;
  *err = U_ZERO_ERROR;
  // The error was cleared just before because ICU takes a cleared code as "handled" and goes on;
  // left set, it would stop the conversion at the first bad sequence.
  ucnv_cbToUWriteUChars(args, &kReplacement, 1, 0, err);
}

// Lets unique_ptr own a converter, so that the early returns below release it too.
struct ConverterCloser {
  void operator()(UConverter* c) const { ucnv_close(c); }
};

// Decodes the whole input with a converter opened for this call alone, so no state is shared
// between threads. Nothing is answered only when the converter cannot be opened or set up, or the
// conversion itself fails; bad bytes do not count, since the callback replaces them.
std::optional<std::string> decode_with_icu(std::string_view bytes, const char* converter_name) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, ConverterCloser> converter(ucnv_open(converter_name, &status));
  if (U_FAILURE(status) || !converter) return std::nullopt;
  ucnv_setToUCallBack(converter.get(), substitute_replacement_character, nullptr, nullptr, nullptr, &status);
  if (U_FAILURE(status)) return std::nullopt;

  // A first guess, not a limit: the loop below grows it. The extra 16 keeps the size above zero
  // for empty input, so that doubling has something to double.
  std::vector<UChar> units(bytes.size() * 2 + 16);
  const char* source = bytes.data();
  const char* source_end = bytes.data() + bytes.size();
  UChar* target = units.data();
  for (;;) {
    // ICU functions return at once when handed a failure code, so the status must be reset before
    // each retry.
    status = U_ZERO_ERROR;
    UChar* target_end = units.data() + units.size();
    // The flush argument is true because all the input is here: a sequence cut off at the end goes
    // to the callback instead of waiting for more. Source and target are advanced by the call, so
    // a retry carries on where it stopped.
    ucnv_toUnicode(converter.get(), &target, target_end, &source, source_end, nullptr, true, &status);
    if (status != U_BUFFER_OVERFLOW_ERROR) break;
    // Resizing may move the storage, so the write position is kept as an offset and turned back
    // into a pointer afterwards.
    size_t used = static_cast<size_t>(target - units.data());
    units.resize(units.size() * 2);
    target = units.data() + used;
  }
  if (U_FAILURE(status)) return std::nullopt;
  std::string out;
  // The first argument says the text has no terminating NUL. This constructor only aliases the
  // units without copying, so the vector must outlive the conversion.
  icu::UnicodeString(false, units.data(), static_cast<int32_t>(target - units.data())).toUTF8String(out);
  return out;
}

// The length of a UTF-8 sequence its lead byte announces; 0 for a byte that leads none.
size_t utf8_sequence_length(unsigned char lead) {
  // C0 and C1 are left out because they could only begin overlong forms, and bytes above F4
  // because they would pass U+10FFFF.
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// Where an unfinished sequence at the end of `bytes` begins (bytes.size() when there is none). A
// cut just before a lead byte never splits a maximal invalid subpart, so the text before it
// decodes alone as it would within the whole.
size_t unfinished_utf8_tail(std::string_view bytes) {
  size_t n = bytes.size();
  // Three bytes back is far enough, as the longest unfinished sequence is a four-byte one lacking
  // its last byte.
  for (size_t back = 1; back <= 3 && back <= n; ++back) {
    unsigned char c = static_cast<unsigned char>(bytes[n - back]);
    if ((c & 0xC0) == 0x80) continue;
    size_t need = utf8_sequence_length(c);
    // Example: for 61 E2 82 the lead E2 is found two back and needs three, so the cut is at 1.
    // With AC added it is found three back, nothing is lacking and the cut is the full size.
    return need > back ? n - back : n;
  }
  // Reached for empty input or when the bytes looked at are all continuation bytes; nothing is
  // held back then.
  return n;
}

// The decoding path of a stream, chosen once by settle_stream. The kinds match the branches of
// decode_with_encoding, and a change to one side has to be made on the other to keep their outputs
// equal.
enum class StreamKind { Utf8, Icu, Windows1252, UserDefined, Replacement };

}  // namespace

// Defined here so that the header needs no ICU types. A stream starts unsettled, with bytes
// gathering in head; once settled it stays so, and only then is kind meaningful.
struct StreamDecoder::State {
  // The name given by the caller, overwritten when a byte-order mark names another.
  std::string encoding;
  bool settled = false;
  std::string head;  // bytes held at the start until a byte-order mark is ruled in or out
  StreamKind kind = StreamKind::Windows1252;
  // Set exactly when kind is Icu. It also holds the bytes of a sequence cut between pieces, so it
  // must not be reset or replaced in mid-stream.
  std::unique_ptr<UConverter, ConverterCloser> converter;
  std::string carry;                 // UTF-8: an unfinished sequence at the end of the last piece
  std::vector<UChar> units;          // ICU's output
  std::optional<UChar> lead_surrogate;  // ICU: a pair's first half, output at the end of a call
  bool replaced = false;             // replacement: U+FFFD given already
};

StreamDecoder::StreamDecoder(std::string_view encoding) : state_(std::make_unique<State>()) {
  state_->encoding = std::string(encoding);
}

// Has to stand here, where State is complete; unique_ptr cannot delete the type the header only
// declares.
StreamDecoder::~StreamDecoder() = default;

// The view points into the decoder's own string. Read it again after decoding has begun, since a
// mark may replace the name.
std::string_view StreamDecoder::encoding() const { return state_->encoding; }

namespace {

// Fixes the decoding path from the encoding name, so any name from a byte-order mark must be
// stored before this call.
void settle_stream(StreamDecoder::State& st) {
  st.settled = true;
  if (st.encoding == "UTF-8") {
    st.kind = StreamKind::Utf8;
    return;
  }
  if (st.encoding == "x-user-defined") {
    st.kind = StreamKind::UserDefined;
    return;
  }
  if (st.encoding == "replacement") {
    st.kind = StreamKind::Replacement;
    return;
  }
  // Set before the search, so that an unknown name or a converter that fails to open ends as
  // windows-1252, just as in decode_with_encoding.
  st.kind = StreamKind::Windows1252;
  for (const auto& entry : kConverters) {
    if (entry.label != st.encoding) continue;
    UErrorCode status = U_ZERO_ERROR;
    // ICU wants a NUL-terminated string, which a string_view does not promise, hence the temporary
    // copy.
    std::unique_ptr<UConverter, ConverterCloser> converter(ucnv_open(std::string(entry.encoding).c_str(), &status));
    if (U_FAILURE(status) || !converter) break;
    ucnv_setToUCallBack(converter.get(), substitute_replacement_character, nullptr, nullptr, nullptr, &status);
    if (U_FAILURE(status)) break;
    // Stored only after both ICU steps succeeded, so icu_stream can use the converter without a
    // null check.
    st.converter = std::move(converter);
    st.kind = StreamKind::Icu;
    break;
  }
}

// Converts one piece in as many rounds as the output buffer needs, appending UTF-8 after each. ICU
// works in UTF-16, so a round may stop between the halves of a surrogate pair; lead_surrogate
// carries the first half over to the next round or call.
void icu_stream(StreamDecoder::State& st, std::string_view bytes, std::string& out, bool last) {
  auto& units = st.units;
  // Sized on first use to 65,552 units and then reused. Longer pieces are fine too, they just take
  // more rounds.
  if (units.empty()) units.resize(DecodingReader::kChunk + 16);
  const char* source = bytes.data();
  const char* source_end = bytes.data() + bytes.size();
  for (;;) {
    UChar* target = units.data();
    // The held half goes first in the buffer, directly before its partner. The exchange clears it
    // in the same step, so it cannot be output twice.
    if (st.lead_surrogate) *target++ = *std::exchange(st.lead_surrogate, std::nullopt);
    UErrorCode status = U_ZERO_ERROR;
    // While last is false, ICU keeps an incomplete sequence inside the converter instead of
    // reporting it to the callback.
    ucnv_toUnicode(st.converter.get(), &target, units.data() + units.size(), &source, source_end, nullptr, last,
                   &status);
    size_t produced = static_cast<size_t>(target - units.data());
    // A pair's first half waits for its second, which the next output begins with.
    if (produced > 0 && U16_IS_LEAD(units[produced - 1]) && (status == U_BUFFER_OVERFLOW_ERROR || !last)) {
      // Converted alone, the half would become U+FFFD. Example: U+1F600 is D83D DE00; if D83D ends
      // this round it is held, the next round starts D83D DE00 and gives F0 9F 98 80.
      st.lead_surrogate = units[--produced];
    }
    std::string piece;
    icu::UnicodeString(false, units.data(), static_cast<int32_t>(produced)).toUTF8String(piece);
    out += piece;
    // An overflow means more output is waiting, so another round is needed even if the source has
    // been used up.
    if (status != U_BUFFER_OVERFLOW_ERROR) break;
  }
  if (last && st.lead_surrogate) {
    out += "\xEF\xBF\xBD";
    st.lead_surrogate.reset();
  }
}

}  // namespace

// Sends a piece down the chosen path; settle_stream must have run. The single-byte kinds ignore
// last, since no character of theirs can be cut.
void StreamDecoder::decode_settled(std::string_view bytes, std::string& out, bool last) {
  State& st = *state_;
  switch (st.kind) {
    case StreamKind::Utf8: {
      // The new piece joins the bytes left from the one before. If E2 82 was held and AC arrives,
      // the three are decoded together as U+20AC.
      st.carry.append(bytes);
      // On the last call nothing more can complete the tail, so all of it is decoded now.
      size_t cut = last ? st.carry.size() : unfinished_utf8_tail(st.carry);
      out += utf8_lossy(std::string_view(st.carry).substr(0, cut));
      // The text above was a view into carry, so the erase must come after it. At most three bytes
      // remain.
      st.carry.erase(0, cut);
      break;
    }
    case StreamKind::Icu:
      icu_stream(st, bytes, out, last);
      break;
    case StreamKind::Windows1252:
      out += decode_windows_1252(bytes);
      break;
    case StreamKind::UserDefined:
      out += decode_x_user_defined(bytes);
      break;
    case StreamKind::Replacement:
      // The whole stream, whatever its length, is one U+FFFD.
      if (!bytes.empty() && !st.replaced) {
        // An empty stream gives no character at all, because finish passes an empty piece.
        out += "\xEF\xBF\xBD";
        st.replaced = true;
      }
      break;
  }
}

// Collects the first bytes until they show whether a mark is there, then settles and decodes what
// was held. Example: a first piece EF outputs nothing; after BB BF 41 the head is EF BB BF 41, the
// mark's three bytes are skipped and "A" comes out.
void StreamDecoder::decode(std::string_view bytes, std::string& out) {
  State& st = *state_;
  if (!st.settled) {
    st.head.append(bytes);
    std::string_view head = st.head;
    size_t mark = 0;
    if (head.starts_with("\xEF\xBB\xBF")) {
      st.encoding = "UTF-8";
      mark = 3;
    } else if (head.starts_with("\xFF\xFE")) {
      st.encoding = "UTF-16LE";
      mark = 2;
    } else if (head.starts_with("\xFE\xFF")) {
      st.encoding = "UTF-16BE";
      mark = 2;
    } else if (head.size() < 3 && std::string_view("\xEF\xBB\xBF").starts_with(head)) {
      // Covers EF and EF BB, and also an empty head, which is a prefix of anything; empty pieces
      // therefore do not settle the stream.
      return;  // still maybe a mark
    } else if (head.size() < 2 && (head == "\xFF" || head == "\xFE")) {
      return;
    }
    // Comes after the branches above because they may have changed the encoding it reads.
    settle_stream(st);
    // Taken out of the state first, as head is not needed again once the stream is settled.
    std::string rest = std::move(st.head);
    st.head.clear();
    decode_settled(std::string_view(rest).substr(mark), out, false);
    return;
  }
  decode_settled(bytes, out, false);
}

// Flushes whatever is still held. If the stream ended before its start was settled, the few bytes
// in head were no mark and decode with the encoding given.
void StreamDecoder::finish(std::string& out) {
  State& st = *state_;
  if (!st.settled) {
    settle_stream(st);
    std::string rest = std::move(st.head);
    st.head.clear();
    decode_settled(rest, out, true);
    return;
  }
  // An empty piece with last set makes the UTF-8 carry or ICU's converter give up its unfinished
  // sequence.
  decode_settled({}, out, true);
}

DecodingReader::DecodingReader(Source source, std::string_view encoding)
    : source_(std::move(source)), decoder_(encoding) {}

// Serves text from decoded_ and refills it from the source only when all of it has been handed
// out, so memory stays near one chunk and its decoded form.
std::expected<size_t, std::string> DecodingReader::read(char* buffer, size_t n) {
  // A loop, because a chunk can decode to nothing, for instance a lone first byte of a mark, and
  // answering 0 then would look like the end.
  while (decoded_pos_ == decoded_.size()) {
    if (ended_) return 0;
    decoded_.clear();
    decoded_pos_ = 0;
    chunk_.resize(kChunk);
    auto got = source_(chunk_.data(), chunk_.size());
    if (!got) {
      // Marks the stream as over, so later calls answer 0 and the source is not called again. The
      // decoder is not finished, so bytes it still holds are dropped.
      ended_ = true;
      return std::unexpected(got.error());
    }
    if (*got == 0) {
      ended_ = true;
      // May add a last U+FFFD or held text, which the loop then hands out; if it adds nothing, the
      // next round answers 0.
      decoder_.finish(decoded_);
    } else {
      taken_ += *got;
      decoder_.decode(std::string_view(chunk_).substr(0, *got), decoded_);
    }
  }
  // Pass n above 0, or the answer 0 does not mean the end. The cut counts bytes and may fall
  // inside a UTF-8 character, so callers must join the parts before looking at characters.
  size_t take = std::min(n, decoded_.size() - decoded_pos_);
  std::copy_n(decoded_.data() + decoded_pos_, take, buffer);
  decoded_pos_ += take;
  return take;
}

std::optional<std::string_view> whatwg_encoding_for_label(std::string_view label) {
  label = trim_html_space(label);
  std::string lower(label);
  // Done by hand for ASCII only, so the result does not depend on the locale.
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // A binary search by byte order: a new row in kLabels must go in its sorted place or lookups
  // will miss labels.
  auto it = std::lower_bound(kLabels.begin(), kLabels.end(), lower,
                             [](const LabelEntry& e, const std::string& l) { return e.label < l; });
  // lower_bound gives the first label not less than the text, which may be a different one, so
  // equality is checked as well.
  if (it == kLabels.end() || it->label != lower) return std::nullopt;
  // Points at static table text, so it stays valid after the caller's label is gone.
  return it->encoding;
}

// Compares names exactly, upper and lower case included: "UTF-8" matches, but the label "utf8"
// would end as windows-1252. Turn labels into names with whatwg_encoding_for_label first.
std::string decode_with_encoding(std::string_view bytes, std::string_view encoding) {
  if (encoding == "UTF-8") return utf8_lossy(bytes);
  if (encoding == "x-user-defined") return decode_x_user_defined(bytes);
  // The replacement encoding stands for encodings that are unsafe to decode: any input is one U+FFFD.
  if (encoding == "replacement") return bytes.empty() ? std::string() : std::string("\xEF\xBF\xBD");
  for (const auto& entry : kConverters) {
    if (entry.label != encoding) continue;
    if (auto decoded = decode_with_icu(bytes, std::string(entry.encoding).c_str())) return std::move(*decoded);
    // Each name stands once in the table, so after a failed conversion there is nothing else to
    // try and the windows-1252 decoder takes over.
    break;
  }
  return decode_windows_1252(bytes);
}

std::string_view detect_encoding(std::string_view bytes) {
  uchardet_t detector = uchardet_new();
  if (!detector) return kFallback;
  uchardet_handle_data(detector, bytes.data(), bytes.size());
  uchardet_data_end(detector);
  // The name belongs to the detector, so it is looked up before the delete below; the result
  // refers to the static table and outlives it.
  const char* name = uchardet_get_charset(detector);
  std::optional<std::string_view> encoding = name ? whatwg_encoding_for_label(name) : std::nullopt;
  uchardet_delete(detector);
  // Replacement would reduce the whole text to a single U+FFFD, so a guess of that kind is turned
  // down.
  if (!encoding || *encoding == "replacement") return kFallback;
  return *encoding;
}

std::string decode_page_bytes(std::string_view bytes, std::optional<std::string_view> label) {
  // Marks are tested before the label, so a page labelled windows-1251 that starts with EF BB BF
  // still decodes as UTF-8.
  if (bytes.starts_with("\xEF\xBB\xBF")) return decode_with_encoding(bytes.substr(3), "UTF-8");
  if (bytes.starts_with("\xFF\xFE")) return decode_with_encoding(bytes.substr(2), "UTF-16LE");
  if (bytes.starts_with("\xFE\xFF")) return decode_with_encoding(bytes.substr(2), "UTF-16BE");
  if (label) {
    auto encoding = whatwg_encoding_for_label(*label);
    // A UTF-8 label is left to the checks below: valid bytes pass unchanged, and wrongly labelled
    // ones get the detector's guess rather than a text full of U+FFFD. An unknown label takes the
    // same way.
    if (encoding && *encoding != "UTF-8") return decode_with_encoding(bytes, *encoding);
  }
  if (utf8_valid(bytes)) return std::string(bytes);
  return decode_with_encoding(bytes, detect_encoding(bytes));
}

}  // namespace orvik
