/*
 * Words a JSON value for error messages: scalars carry their value, containers only their kind.
 */
#include "util/json_types.hpp"

#include <fmt/format.h>

namespace orvik {
namespace {

// Long texts (a base64 payload, say) are shortened in error messages, cut at a character boundary.
std::string shortened(const std::string& text) {
  constexpr size_t kMax = 64;
  if (text.size() <= kMax) return text;
  // text[cut] is in range, as the text is longer than kMax. Stepping back over UTF-8 continuation
  // bytes keeps a character whole: if a three-byte one starts at 63, the cut moves from 64 to 63.
  size_t cut = kMax;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut) + "…";
}

}  // namespace

std::string json_found_text(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      // dump() serves signed and unsigned alike, so an integer above the int64 range is not
      // wrapped.
      return fmt::format("integer `{}`", value.dump());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", value.dump());
    case Json::value_t::string:
      return fmt::format("string \"{}\"", shortened(value.get_ref<const std::string&>()));
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "bytes";
  }
}

std::string invalid_type_text(const Json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", json_found_text(value), expected);
}

}  // namespace orvik
