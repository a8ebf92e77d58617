// Reading decimal integers kept as text (database settings, stored positions).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace orvik {

// A signed 64-bit decimal integer with an optional leading '+' or '-', and nothing else; nothing
// for any other text or a value out of range.
std::optional<int64_t> parse_signed_decimal(std::string_view text);

}  // namespace orvik
