/*
 * Finds arguments in the message body and words the errors that the header's decode templates
 * return. A lookup ends in an error, a null pointer for an absent key, or a pointer into the
 * message's own JSON.
 */
#include "commands/call.hpp"

#include <fmt/format.h>

namespace orvik {

std::string invalid_integer_value_text(const Json& value, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", json_found_text(value), expected);
}

std::expected<const Json*, std::string> CommandCall::lookup(std::string_view key) const {
  if (std::holds_alternative<RawBody>(message_.body)) {
    return std::unexpected(invalid_args(key, fmt::format("expected a JSON value for key {}, got a raw byte body", key)));
  }
  const Json& body = std::get<Json>(message_.body);
  // Optional arguments then decode as empty, and a required one fails with the missing-key text.
  if (body.is_null()) return nullptr;  // a call without arguments
  if (!body.is_object()) return std::unexpected(invalid_args(key, invalid_type_text(body, "a map")));
  auto it = body.find(std::string(key));
  if (it == body.end()) return nullptr;
  // A key holding JSON null also arrives here, so the decoder decides whether null is acceptable.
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
