/*
 * Handles a leading plus by hand, then requires std::from_chars to consume the whole text.
 */
#include "util/decimal.hpp"

#include <charconv>
#include <system_error>

namespace orvik {

std::optional<int64_t> parse_signed_decimal(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    // from_chars accepts '-' itself, so without this check "+-5" would read as -5.
    if (text.starts_with('-')) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace orvik
