/*
 * Turns base64 text into bytes and writes them to a path. A table built at compile time maps a
 * character to its six-bit value, and the decoder checks the symbols and the length before it
 * produces bytes. The write starts only after the whole text has decoded, so bad input leaves the
 * disk untouched.
 */
#include "commands/shell_commands.hpp"

#include <sys/stat.h>

#include <array>

#include <fmt/format.h>

#include "vault/atomic_write.hpp"

namespace orvik {
namespace {

constexpr std::array<int8_t, 256> decode_table() {
  std::array<int8_t, 256> table{};
  // -1 marks a byte outside the alphabet, '=' included; zero could not serve, being the value of
  // 'A'.
  for (auto& v : table) v = -1;
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < alphabet.size(); ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return table;
}

constexpr std::array<int8_t, 256> kDecode = decode_table();

}  // namespace

std::expected<std::string, std::string> decode_base64_standard(std::string_view text) {
  size_t padding = 0;
  if (!text.empty() && text.back() == '=') ++padding;
  // Only the last two places count as padding: "QQ==" has two and a body of "QQ". An '=' further
  // forward stays in the body and fails as an invalid symbol.
  if (text.size() > 1 && text[text.size() - 2] == '=') ++padding;
  std::string_view body = text.substr(0, text.size() - padding);
  for (size_t i = 0; i < body.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(body[i]);
    if (kDecode[c] < 0) return std::unexpected(fmt::format("Invalid symbol {}, offset {}.", c, i));
  }
  if (text.size() % 4 != 0) return std::unexpected(fmt::format("Invalid input length: {}", text.size()));
  if (padding > 0 && body.size() % 4 == 1) return std::unexpected(std::string("Invalid padding"));

  std::string out;
  out.reserve(body.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : body) {
    acc = (acc << 6) | static_cast<uint32_t>(kDecode[c]);
    bits += 6;
    // For "QUI=" the values are 16, 20 and 8. After two symbols acc is 1044 with 12 bits, and 1044
    // >> 4 gives 65, 'A'; the third leaves 10 bits and gives 66, 'B', with two zero bits over.
    // Older bits shifted out of acc have already been written.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Bits left over past the last whole byte must be zero, or the text is not canonical.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::unexpected(std::string("Invalid last symbol"));
  return out;
}

std::expected<void, std::string> write_user_file(const std::filesystem::path& path, std::string_view data) {
  auto bytes = decode_base64_standard(data);
  if (!bytes) return std::unexpected(fmt::format("{}: {}", "base64", bytes.error()));
  AtomicWriteOptions options{.create_folders = false};
  struct stat existing{};
  // The mask drops the file-type bits, so 0100644 becomes 0644. For a new file, or a path that is
  // not a regular file, the mode in the options keeps its default.
  if (::stat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) options.mode = existing.st_mode & 07777;
  return write_file_atomic(path, *bytes, options);
}

}  // namespace orvik
