/*
 * Names an image's type from its first bytes and reads its pixel size from header fields, without
 * decoding a picture. image_dimensions hands the bytes to one reader per format in turn; a reader
 * that does not find its signature or a usable size gives nothing and the next one tries. SVG
 * comes last because it is found by searching text, not by a fixed signature. The byte helpers
 * check no bounds, so the readers test the length before they read a field. No state is kept
 * between calls.
 */
#include "vault/image.hpp"

#include <charconv>
#include <cmath>
#include <vector>

#include "util/utf8.hpp"
#include "util/unicode_text.hpp"

namespace orvik {
namespace {

// Largest side accepted. The JPEG and GIF readers need no test against it, since their 16-bit
// fields end at 65,535.
constexpr uint32_t kMaxSide = 1'000'000;
constexpr size_t kSvgHeadBytes = 8192;

// The cast matters where char is signed: a byte of 0xFF would otherwise widen to a negative number
// and spoil the shifts below.
uint8_t byte_at(std::string_view b, size_t i) { return static_cast<uint8_t>(b[i]); }

// Precondition of this and the readers below: all the bytes read lie inside b.
uint32_t be16(std::string_view b, size_t i) { return (uint32_t{byte_at(b, i)} << 8) | byte_at(b, i + 1); }
uint32_t be32(std::string_view b, size_t i) { return (be16(b, i) << 16) | be16(b, i + 2); }
uint64_t be64(std::string_view b, size_t i) { return (uint64_t{be32(b, i)} << 32) | be32(b, i + 4); }
uint32_t le16(std::string_view b, size_t i) { return byte_at(b, i) | (uint32_t{byte_at(b, i + 1)} << 8); }
uint32_t le24(std::string_view b, size_t i) { return le16(b, i) | (uint32_t{byte_at(b, i + 2)} << 16); }
uint32_t le32(std::string_view b, size_t i) { return le24(b, i) | (uint32_t{byte_at(b, i + 3)} << 24); }

bool has_at(std::string_view b, size_t i, std::string_view text) {
  // The length is tested first because substr throws when its start lies past the end; short data
  // simply does not match.
  return b.size() >= i + text.size() && b.substr(i, text.size()) == text;
}

bool is_gif_signature(std::string_view b) { return has_at(b, 0, "GIF87a") || has_at(b, 0, "GIF89a"); }

bool side_in_range(uint32_t v) { return v >= 1 && v <= kMaxSide; }

std::optional<ImageSize> png_size(std::string_view b) {
  // 24 bytes cover the 8-byte signature, the chunk's length and type, and the two 4-byte sides.
  // IHDR must be the first chunk.
  if (b.size() < 24 || !has_at(b, 0, "\x89PNG\r\n\x1a\n") || !has_at(b, 12, "IHDR")) return std::nullopt;
  ImageSize s{be32(b, 16), be32(b, 20)};
  if (!side_in_range(s.width) || !side_in_range(s.height)) return std::nullopt;
  return s;
}

bool is_start_of_frame(uint8_t m) {
  // C4, C8 and CC are left out: they lie in the same range but do not start a frame, so their
  // bytes hold no size.
  return (m >= 0xC0 && m <= 0xC3) || (m >= 0xC5 && m <= 0xC7) || (m >= 0xC9 && m <= 0xCB) ||
         (m >= 0xCD && m <= 0xCF);
}

std::optional<ImageSize> jpeg_size(std::string_view b) {
  if (b.size() < 6 || byte_at(b, 0) != 0xFF || byte_at(b, 1) != 0xD8) return std::nullopt;
  size_t pos = 2;
  // Walks from marker to marker. The bound keeps the marker's two bytes and the two length bytes
  // after it readable.
  while (pos + 3 < b.size()) {
    // A byte that is not 0xFF is stepped over, so stray bytes between segments do not end the
    // search.
    if (byte_at(b, pos) != 0xFF) {
      ++pos;
      continue;
    }
    uint8_t marker = byte_at(b, pos + 1);
    if (marker == 0xFF) {  // fill byte
      ++pos;
      continue;
    }
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD9)) {  // markers without a segment
      pos += 2;
      continue;
    }
    if (marker == 0xDA) return std::nullopt;  // the image data begins; no frame header came first
    // The length counts its own two bytes but not the marker, so less than 2 is malformed. With a
    // marker at 2 and a length of 16, the next one is looked for at 2 + 2 + 16 = 20.
    uint32_t len = be16(b, pos + 2);
    if (len < 2) return std::nullopt;
    if (is_start_of_frame(marker)) {
      // Marker, length, one precision byte, height and width make 9 bytes; height is stored before
      // width.
      if (pos + 9 > b.size()) return std::nullopt;
      ImageSize s{be16(b, pos + 7), be16(b, pos + 5)};
      if (s.width == 0 || s.height == 0) return std::nullopt;
      return s;
    }
    pos += 2 + len;
  }
  return std::nullopt;
}

std::optional<ImageSize> gif_size(std::string_view b) {
  if (b.size() < 10 || !is_gif_signature(b)) return std::nullopt;
  ImageSize s{le16(b, 6), le16(b, 8)};
  if (s.width == 0 || s.height == 0) return std::nullopt;
  return s;
}

std::optional<ImageSize> webp_size(std::string_view b) {
  // 30 bytes cover the furthest read of the three variants, so the cases below need no length test
  // of their own.
  if (b.size() < 30 || !has_at(b, 0, "RIFF") || !has_at(b, 8, "WEBP") || !has_at(b, 12, "VP8")) return std::nullopt;
  switch (b[15]) {
    case 'X': {  // extended: canvas size minus one, 24 bits each
      uint32_t w = le24(b, 24), h = le24(b, 27);
      // Tested before one is added: a stored 999,999 is a side of 1,000,000 and just passes.
      if (w >= kMaxSide || h >= kMaxSide) return std::nullopt;
      return ImageSize{w + 1, h + 1};
    }
    case 'L': {  // lossless: 14 bits each, minus one, after the signature byte
      if (byte_at(b, 20) != 0x2F) return std::nullopt;
      // Width fills the low 14 bits and height the next 14. For example 0x77C27F holds 639 and
      // 479, giving 640 by 480.
      uint32_t v = le32(b, 21);
      return ImageSize{(v & 0x3FFF) + 1, ((v >> 14) & 0x3FFF) + 1};
    }
    case ' ': {  // lossy: key-frame start code, then 14-bit sizes
      if (byte_at(b, 23) != 0x9D || byte_at(b, 24) != 0x01 || byte_at(b, 25) != 0x2A) return std::nullopt;
      // The mask drops the top two bits, which carry a scaling hint and not part of the size.
      ImageSize s{le16(b, 26) & 0x3FFF, le16(b, 28) & 0x3FFF};
      if (s.width == 0 || s.height == 0) return std::nullopt;
      return s;
    }
    default: return std::nullopt;
  }
}

// Both views point into the data given to read_boxes and are valid only as long as it is.
struct Box {
  std::string_view type;
  std::string_view content;
};

// The boxes of an ISO media container laid end to end in `data`. A box that claims more than is
// there is cut at the end of the data and ends the list; a malformed header ends it too.
std::vector<Box> read_boxes(std::string_view data) {
  std::vector<Box> boxes;
  size_t pos = 0;
  while (pos + 8 <= data.size()) {
    uint64_t size = be32(data, pos);
    size_t header = 8;
    // A size of 1 means that the real 64-bit size follows the type; 0 means that the box runs to
    // the end of the data.
    if (size == 1) {
      if (pos + 16 > data.size()) break;
      size = be64(data, pos + 8);
      header = 16;
    } else if (size == 0) {
      size = data.size() - pos;
    }
    // A smaller size would make span - header wrap around below.
    if (size < header) break;
    size_t room = data.size() - pos;
    // Compared with the room left, because pos + size could overflow for a huge 64-bit size. A box
    // claiming 100 bytes with 40 left yields 32 bytes of content after its 8-byte header.
    bool cut = size > room;
    size_t span = cut ? room : static_cast<size_t>(size);
    boxes.push_back(Box{data.substr(pos + 4, 4), data.substr(pos + header, span - header)});
    if (cut) break;
    pos += span;
  }
  return boxes;
}

std::optional<ImageSize> heif_size(std::string_view b, bool& give_up) {
  if (b.size() < 12 || !has_at(b, 4, "ftyp")) return std::nullopt;
  size_t span = std::min<uint64_t>(b.size(), be32(b, 0));
  // The file type box is there but its size is malformed; give_up tells image_dimensions not to
  // try SVG either.
  if (span < 8) {
    give_up = true;
    return std::nullopt;
  }
  bool known_brand = false;
  // Any listed brand will do, the major one at 8 or a compatible one further on.
  for (size_t off = 8; off + 4 <= span && !known_brand; off += 4) {
    auto field = b.substr(off, 4);
    known_brand = field == "mif1" || field == "heic" || field == "heix" || field == "avif" || field == "avis";
  }
  if (!known_brand) return std::nullopt;

  std::optional<ImageSize> best;
  // Sizes lie at meta, iprp, ipco, ispe; boxes of other types are skipped at each level.
  for (const auto& top : read_boxes(b)) {
    if (top.type != "meta" || top.content.size() < 4) continue;
    for (const auto& iprp : read_boxes(top.content.substr(4))) {  // after version and flags
      if (iprp.type != "iprp") continue;
      for (const auto& ipco : read_boxes(iprp.content)) {
        if (ipco.type != "ipco") continue;
        for (const auto& ispe : read_boxes(ipco.content)) {
          if (ispe.type != "ispe" || ispe.content.size() < 12) continue;
          // Four bytes of version and flags come before the sides. The areas are compared in 64
          // bits because the product of two 32-bit sides can overflow 32.
          ImageSize offer{be32(ispe.content, 4), be32(ispe.content, 8)};
          // The largest spatial extent is the primary image; smaller ones are thumbnails or tiles.
          if (!best || uint64_t{offer.width} * offer.height > uint64_t{best->width} * best->height) best = offer;
        }
      }
    }
  }
  // Only the largest extent is tested: when it is out of range the answer is nothing, not a
  // smaller extent.
  if (!best || !side_in_range(best->width) || !side_in_range(best->height)) return std::nullopt;
  return best;
}

// Reads a whole text as a floating-point number, an optional leading '+' allowed.
std::optional<double> parse_number(std::string_view text) {
  // from_chars takes a leading '-' but no '+'. The '+' of "+-5" is kept, so that text fails
  // instead of reading as -5.
  if (text.starts_with('+') && text.size() > 1 && text[1] != '-' && text[1] != '+') text.remove_prefix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::general);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

// The quoted value of attribute `name` in an SVG start tag, or nothing. The name counts only after
// white space (so stroke-width is not width), followed by '=' and a quote, with optional white
// space around the '='.
std::optional<std::string_view> svg_attribute(std::string_view tag, std::string_view name) {
  // A match that is not the attribute itself moves the search on: in stroke-width="2" width="40"
  // the first hit follows '-', the second gives 40.
  for (size_t at = tag.find(name); at != std::string_view::npos; at = tag.find(name, at + 1)) {
    if (at == 0 || !is_unicode_white_space(code_point_before(tag, at))) continue;
    std::string_view rest = tag.substr(at + name.size());
    size_t i = 0;
    auto skip_space = [&] {
      while (i < rest.size()) {
        char32_t cp;
        size_t len = decode_utf8_at(rest, i, cp);
        if (!is_unicode_white_space(cp)) break;
        i += len;
      }
    };
    skip_space();
    if (i >= rest.size() || rest[i] != '=') continue;
    ++i;
    skip_space();
    if (i >= rest.size() || (rest[i] != '"' && rest[i] != '\'')) continue;
    char quote = rest[i];
    // The value ends at the same kind of quote that opened it, so the other kind may occur inside.
    size_t close = rest.find(quote, i + 1);
    if (close == std::string_view::npos) return std::nullopt;
    return rest.substr(i + 1, close - i - 1);
  }
  return std::nullopt;
}

// A width or height in user units: a positive finite number, "px" allowed after it.
std::optional<double> svg_length(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  std::string_view v = trim_unicode_space(*value);
  if (v.ends_with("px")) v = trim_unicode_space(v.substr(0, v.size() - 2));
  auto n = parse_number(v);
  // from_chars also reads "inf" and "nan", hence the finite test. "12.5 px" gives 12.5; "50%"
  // gives nothing, as if the attribute were absent.
  if (!n || !std::isfinite(*n) || *n <= 0) return std::nullopt;
  return n;
}

struct ViewBox {
  double width;
  double height;
};

std::optional<ViewBox> svg_view_box(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  std::vector<double> numbers;
  std::string_view v = *value;
  size_t i = 0;
  while (i < v.size()) {
    size_t start = i;
    while (i < v.size()) {
      char32_t cp;
      size_t len = decode_utf8_at(v, i, cp);
      if (cp == ',' || is_unicode_white_space(cp)) break;
      i += len;
    }
    // Pieces that are not numbers are dropped, among them the empty one between a comma and a
    // space: "0 0, 24 12" still gives four numbers.
    if (auto n = parse_number(v.substr(start, i - start))) numbers.push_back(*n);
    if (i < v.size()) {
      char32_t cp;
      i += decode_utf8_at(v, i, cp);
    }
  }
  if (numbers.size() != 4 || !(numbers[2] > 0) || !(numbers[3] > 0)) return std::nullopt;
  return ViewBox{numbers[2], numbers[3]};
}

std::optional<ImageSize> svg_size(std::string_view b) {
  std::string_view head = b.substr(0, std::min(b.size(), kSvgHeadBytes));
  // The cut may fall inside a character; up to three bytes of it are dropped.
  for (int dropped = 0; !utf8_valid(head); ++dropped) {
    // Text still invalid after three drops is broken elsewhere or is not UTF-8 at all.
    if (dropped == 3 || head.empty()) return std::nullopt;
    head.remove_suffix(1);
  }
  size_t open = head.find("<svg");
  if (open == std::string_view::npos) return std::nullopt;
  size_t close = head.find('>', open + 4);
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view tag = head.substr(open, close - open);

  auto width = svg_length(svg_attribute(tag, "width"));
  auto height = svg_length(svg_attribute(tag, "height"));
  auto box = svg_view_box(svg_attribute(tag, "viewBox"));
  double w, h;
  // Stated lengths win, and the view box supplies a missing side by its ratio: height 50 with a
  // box of 200 by 100 gives width 50 * 200 / 100 = 100.
  if (box) {
    if (width && height) {
      w = *width, h = *height;
    } else if (height) {
      h = *height, w = *height * box->width / box->height;
    } else if (width) {
      w = *width, h = *width * box->height / box->width;
    } else {
      w = box->width, h = box->height;
    }
  } else {
    if (!width || !height) return std::nullopt;
    w = *width, h = *height;
  }
  w = std::round(w);
  h = std::round(h);
  // Phrased so that NaN, which an infinite view box can produce, fails too; the casts below need
  // values in range.
  if (!(w >= 1 && w <= kMaxSide && h >= 1 && h <= kMaxSide)) return std::nullopt;
  return ImageSize{static_cast<uint32_t>(w), static_cast<uint32_t>(h)};
}

}  // namespace

std::optional<std::string_view> sniff_image_mime(std::string_view b) {
  if (has_at(b, 0, "\x89PNG")) return "image/png";
  if (has_at(b, 0, "\xFF\xD8\xFF")) return "image/jpeg";
  if (is_gif_signature(b)) return "image/gif";
  if (b.size() >= 13 && has_at(b, 0, "RIFF") && has_at(b, 8, "WEBP")) return "image/webp";
  // Only the major brand counts here, so a file led by "heic" gets no type although
  // image_dimensions may find its size.
  if (b.size() >= 13 && has_at(b, 4, "ftyp") && (has_at(b, 8, "avif") || has_at(b, 8, "avis"))) return "image/avif";
  return std::nullopt;
}

bool sniff_svg(std::string_view bytes) {
  constexpr size_t kSvgSniffBytes = 2048;
  const std::string head = utf8_lossy(bytes.substr(0, std::min(bytes.size(), kSvgSniffBytes)));
  std::string_view rest = head;
  while (rest.starts_with("\xEF\xBB\xBF")) rest.remove_prefix(3);
  rest = trim_unicode_space(rest);  // only its start matters
  if (!rest.starts_with('<')) return false;
  for (size_t i = 0; i + 4 <= rest.size(); ++i) {
    // Setting bit 0x20 turns an upper-case ASCII letter into its lower-case form, so "<SVG"
    // matches as well.
    if (rest[i] == '<' && (rest[i + 1] | 0x20) == 's' && (rest[i + 2] | 0x20) == 'v' && (rest[i + 3] | 0x20) == 'g') {
      return true;
    }
  }
  return false;
}

std::optional<ImageSize> image_dimensions(std::string_view bytes) {
  if (auto s = png_size(bytes)) return s;
  if (auto s = jpeg_size(bytes)) return s;
  if (auto s = gif_size(bytes)) return s;
  if (auto s = webp_size(bytes)) return s;
  bool give_up = false;
  if (auto s = heif_size(bytes, give_up)) return s;
  if (give_up) return std::nullopt;
  return svg_size(bytes);
}

}  // namespace orvik
