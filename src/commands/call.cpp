#include "commands/call.hpp"

#include <fmt/format.h>

namespace orvik {
namespace {

// Long texts (a base64 payload, say) are shortened in error messages, cut at a character boundary.
std::string shortened(const std::string& text) {
  constexpr size_t kMax = 64;
  if (text.size() <= kMax) return text;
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

std::string invalid_integer_value_text(const Json& value, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", json_found_text(value), expected);
}

std::expected<const Json*, std::string> CommandCall::lookup(std::string_view key) const {
  if (std::holds_alternative<RawBody>(message_.body)) {
    return std::unexpected(invalid_args(key, fmt::format("expected a JSON value for key {}, got a raw byte body", key)));
  }
  const Json& body = std::get<Json>(message_.body);
  if (body.is_null()) return nullptr;  // a call without arguments
  if (!body.is_object()) return std::unexpected(invalid_args(key, invalid_type_text(body, "a map")));
  auto it = body.find(std::string(key));
  if (it == body.end()) return nullptr;
  return &*it;
}

std::string CommandCall::invalid_args(std::string_view key, std::string_view cause) const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, message_.command, cause);
}

std::string CommandCall::missing_key(std::string_view key) const {
  return invalid_args(key, fmt::format("command {} missing required key {}", message_.command, key));
}

std::string CommandCall::state_not_managed(std::string_view name) const {
  return fmt::format("state not managed for field `{}` on command `{}`", name, message_.command);
}

}  // namespace orvik
