/*
 * Encodes bytes as padded base64 through libsodium and decodes it with a lookup table of its own,
 * so that a failure can name the character and offset. Decoding first checks the characters, then
 * the length and padding, and only then converts groups of four characters into three bytes. The
 * conversion relies on those checks and does not test the table's results again.
 */
#include "util/base64.hpp"

#include <array>
#include <cstdint>

#include <fmt/format.h>
#include <sodium.h>

#include "util/sodium_init.hpp"

namespace orvik {
namespace {

// Cannot clash with a decoded value, since those run from 0 to 63.
constexpr uint8_t kNotInAlphabet = 0xff;

constexpr std::array<uint8_t, 256> make_decode_table() {
  std::array<uint8_t, 256> table{};
  for (auto& v : table) v = kNotInAlphabet;
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < alphabet.size(); ++i) table[static_cast<uint8_t>(alphabet[i])] = static_cast<uint8_t>(i);
  return table;
}

constexpr std::array<uint8_t, 256> kDecodeTable = make_decode_table();

std::string bad_character(unsigned char c, size_t offset) {
  // Only visible ASCII is quoted. A space, a control character or a byte above 0x7e is shown in
  // hexadecimal.
  if (c > 0x20 && c < 0x7f) return fmt::format("invalid character \"{}\" at offset {}", static_cast<char>(c), offset);
  return fmt::format("invalid byte 0x{:02X} at offset {}", c, offset);
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  ensure_sodium();
  constexpr int kVariant = sodium_base64_VARIANT_ORIGINAL;
  // The length includes a terminating zero: three bytes need 5 characters here, and 4 remain after
  // the resize. Empty input ends as an empty string.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), kVariant), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    kVariant);
  out.resize(out.size() - 1);  // the terminating zero
  return out;
}

// For callers that do not need the reason of a failure.
std::optional<std::string> base64_decode(std::string_view text) {
  auto decoded = base64_decode_explained(text);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

std::expected<std::string, std::string> base64_decode_explained(std::string_view text) {
  // The characters first, so that a stray character is named even when the length is wrong too.
  size_t pad_start = std::string_view::npos;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Has to come before the table lookup, because "=" is not in the alphabet and would be refused
    // there.
    if (c == '=') {
      if (pad_start == std::string_view::npos) pad_start = i;
      continue;
    }
    if (kDecodeTable[c] == kNotInAlphabet) return std::unexpected(bad_character(c, i));
    if (pad_start != std::string_view::npos) return std::unexpected(fmt::format("data after the padding at offset {}", i));
  }
  if (text.size() % 4 != 0) return std::unexpected(fmt::format("length {} is not a multiple of 4", text.size()));
  // The scan allowed nothing but "=" after the first one, so the rest of the text is padding.
  const size_t pads = pad_start == std::string_view::npos ? 0 : text.size() - pad_start;
  if (pads > 2) return std::unexpected(fmt::format("too much padding at offset {}", pad_start));

  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const uint32_t a = kDecodeTable[static_cast<unsigned char>(text[i])];
    const uint32_t b = kDecodeTable[static_cast<unsigned char>(text[i + 1])];
    // With at most two pads and a length divisible by 4, padding can only be in the last group.
    const bool last = i + 4 == text.size();
    if (last && pads == 2) {
      // One byte: the low four bits of the second character are left over and must be zero.
      if (b & 0x0f) return std::unexpected(fmt::format("stray bits in the last character at offset {}", i + 1));
      // "TQ==" has the values 19 and 16: 19 * 4 + 1 = 77, the letter "M". "TR==" would give the
      // same byte but is refused for its stray bit, so each byte string has just one accepted
      // encoding.
      out.push_back(static_cast<char>((a << 2) | (b >> 4)));
      break;
    }
    const uint32_t c = kDecodeTable[static_cast<unsigned char>(text[i + 2])];
    if (last && pads == 1) {
      if (c & 0x03) return std::unexpected(fmt::format("stray bits in the last character at offset {}", i + 2));
      // Three characters carry 18 bits, of which the upper 16 are kept: "TWE=" gives 0x4D61, "Ma".
      const uint32_t v = (a << 10) | (b << 4) | (c >> 2);
      out.push_back(static_cast<char>(v >> 8));
      out.push_back(static_cast<char>(v & 0xff));
      break;
    }
    const uint32_t d = kDecodeTable[static_cast<unsigned char>(text[i + 3])];
    // Four values of 6 bits make 24 bits, taken out from the highest byte down: "TWFu" gives
    // 0x4D616E, "Man".
    const uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
    out.push_back(static_cast<char>(v >> 16));
    out.push_back(static_cast<char>((v >> 8) & 0xff));
    out.push_back(static_cast<char>(v & 0xff));
  }
  return out;
}

}  // namespace orvik
