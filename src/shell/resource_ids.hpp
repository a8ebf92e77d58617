// Reading resource and channel ids from command arguments.
#pragma once

#include <cstdint>
#include <optional>

#include "util/json.hpp"

namespace orvik {

// A whole number from 0 to 2^32 - 1 (a page's JSON may carry it signed or unsigned); nothing for
// anything else.
std::optional<uint32_t> u32_of(const Json& value);

}  // namespace orvik
