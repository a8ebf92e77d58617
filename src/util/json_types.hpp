// How JSON readers name a value they did not expect, in the one wording that command arguments
// and sync answers share.
#pragma once

#include <string>
#include <string_view>

#include "util/json.hpp"

namespace orvik {

// "null", "boolean `true`", "integer `5`", "floating point `1.5`", "string \"x\"" (long texts
// shortened), "sequence", "map".
std::string json_found_text(const Json& value);
// "invalid type: <found>, expected <expected>".
std::string invalid_type_text(const Json& value, std::string_view expected);

}  // namespace orvik
