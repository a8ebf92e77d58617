// One command call as its handler sees it, and the decoding of its arguments by key.
//
// Arguments come from the call's argument object under their camelCase keys; managed states come
// from the shell's state store. Decoding fails with the shell's texts:
//   "invalid args `<key>` for command `<command>`: command <command> missing required key <key>"
//   "invalid args `<key>` for command `<command>`: <the JSON reader's message>"
//   "state not managed for field `<name>` on command `<command>`"
// The reader's messages read like "invalid type: integer `5`, expected a string" or
// "invalid value: integer `-1`, expected u32".
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "shell/shell.hpp"
#include "util/json.hpp"
#include "util/json_types.hpp"

namespace orvik {

// A handler's answer: the JSON value sent back, or the error text.
using CommandResult = std::expected<OrderedJson, std::string>;

// ---- Reading one JSON value as a C++ value ----

// How the reader names a value it did not expect: `json_found_text` and `invalid_type_text` of
// util/json_types.hpp.

template <typename T>
struct JsonDecoder;  // static std::expected<T, std::string> decode(const Json&)

template <>
struct JsonDecoder<Json> {
  static std::expected<Json, std::string> decode(const Json& value) { return value; }
};

template <>
struct JsonDecoder<std::string> {
  static std::expected<std::string, std::string> decode(const Json& value) {
    if (!value.is_string()) return std::unexpected(invalid_type_text(value, "a string"));
    return value.get<std::string>();
  }
};

template <>
struct JsonDecoder<bool> {
  static std::expected<bool, std::string> decode(const Json& value) {
    if (!value.is_boolean()) return std::unexpected(invalid_type_text(value, "a boolean"));
    return value.get<bool>();
  }
};

template <>
struct JsonDecoder<double> {
  static std::expected<double, std::string> decode(const Json& value) {
    if (!value.is_number()) return std::unexpected(invalid_type_text(value, "f64"));
    return value.get<double>();
  }
};

// The reader's name of an integer type: "i64", "u32", ...
template <std::integral T>
constexpr std::string_view integer_type_name() {
  if constexpr (std::is_signed_v<T>) {
    if constexpr (sizeof(T) == 1) return "i8";
    else if constexpr (sizeof(T) == 2) return "i16";
    else if constexpr (sizeof(T) == 4) return "i32";
    else return "i64";
  } else {
    if constexpr (sizeof(T) == 1) return "u8";
    else if constexpr (sizeof(T) == 2) return "u16";
    else if constexpr (sizeof(T) == 4) return "u32";
    else return "u64";
  }
}

std::string invalid_integer_value_text(const Json& value, std::string_view expected);

template <std::integral T>
  requires(!std::same_as<T, bool>)
struct JsonDecoder<T> {
  static std::expected<T, std::string> decode(const Json& value) {
    constexpr std::string_view name = integer_type_name<T>();
    if (value.is_number_unsigned()) {
      uint64_t n = value.get<uint64_t>();
      if (n > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
        return std::unexpected(invalid_integer_value_text(value, name));
      }
      return static_cast<T>(n);
    }
    if (value.is_number_integer()) {
      int64_t n = value.get<int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        if (n < 0 || static_cast<uint64_t>(n) > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
          return std::unexpected(invalid_integer_value_text(value, name));
        }
      } else {
        if (n < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
            n > static_cast<int64_t>(std::numeric_limits<T>::max())) {
          return std::unexpected(invalid_integer_value_text(value, name));
        }
      }
      return static_cast<T>(n);
    }
    return std::unexpected(invalid_type_text(value, name));
  }
};

template <typename T>
struct JsonDecoder<std::optional<T>> {
  static std::expected<std::optional<T>, std::string> decode(const Json& value) {
    if (value.is_null()) return std::optional<T>();
    auto inner = JsonDecoder<T>::decode(value);
    if (!inner) return std::unexpected(inner.error());
    return std::optional<T>(std::move(*inner));
  }
};

template <typename T>
struct JsonDecoder<std::vector<T>> {
  static std::expected<std::vector<T>, std::string> decode(const Json& value) {
    if (!value.is_array()) return std::unexpected(invalid_type_text(value, "a sequence"));
    std::vector<T> out;
    out.reserve(value.size());
    for (const auto& item : value) {
      auto decoded = JsonDecoder<T>::decode(item);
      if (!decoded) return std::unexpected(decoded.error());
      out.push_back(std::move(*decoded));
    }
    return out;
  }
};

// ---- What a handler asks for ----

template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};

// A required key: absent fails; `null` fails unless T accepts it (Json, std::optional).
template <typename T>
struct KeyArg {
  std::string_view key;
  using value_type = T;
};
// An optional key: absent or `null` gives nothing.
template <typename T>
struct OptionalKeyArg {
  std::string_view key;
  using value_type = std::optional<T>;
};
// A managed state of the shell's state store, under its argument name (`state` for AppState).
template <typename T>
struct StateArg {
  std::string_view name;
  using value_type = std::shared_ptr<T>;
};

template <typename T>
KeyArg<T> arg(std::string_view key) {
  return {key};
}
template <typename T>
OptionalKeyArg<T> optional_arg(std::string_view key) {
  return {key};
}
template <typename T>
StateArg<T> state_arg(std::string_view name) {
  return {name};
}

// ---- The call ----

// Valid while its handler runs; the handler does not keep it.
class CommandCall {
 public:
  explicit CommandCall(const InvokeMessage& message) : message_(message) {}

  std::string_view name() const { return message_.command; }
  AppHandle& app() const { return *message_.app; }
  // The calling window, or nullptr when it is gone.
  std::shared_ptr<Window> window() const { return message_.app->get_window(message_.window_label); }
  const InvokeMessage& message() const { return message_; }

  // Decodes the arguments in the order given; the first failure is the answer.
  //   auto args = call.decode(state_arg<AppState>("state"), arg<std::string>("id"));
  //   if (!args) return std::unexpected(args.error());
  //   auto& [state, id] = *args;
  template <typename First, typename... Rest>
  std::expected<std::tuple<typename First::value_type, typename Rest::value_type...>, std::string> decode(
      const First& first, const Rest&... rest) const {
    using Head = std::tuple<typename First::value_type>;
    auto head = decode_one(first);
    if (!head) return std::unexpected(std::move(head.error()));
    if constexpr (sizeof...(Rest) == 0) {
      return Head(std::move(*head));
    } else {
      auto tail = decode(rest...);
      if (!tail) return std::unexpected(std::move(tail.error()));
      return std::tuple_cat(Head(std::move(*head)), std::move(*tail));
    }
  }

 private:
  // The value under `key`: nullptr when absent; an error (the full answer text) when the body is
  // raw bytes or not an object.
  std::expected<const Json*, std::string> lookup(std::string_view key) const;
  std::string invalid_args(std::string_view key, std::string_view cause) const;
  std::string missing_key(std::string_view key) const;
  std::string state_not_managed(std::string_view name) const;

  template <typename T>
  std::expected<T, std::string> decode_one(const KeyArg<T>& spec) const {
    auto found = lookup(spec.key);
    if (!found) return std::unexpected(found.error());
    if (!*found) {
      if constexpr (is_optional<T>::value) {
        return T();
      } else {
        return std::unexpected(missing_key(spec.key));
      }
    }
    auto decoded = JsonDecoder<T>::decode(**found);
    if (!decoded) return std::unexpected(invalid_args(spec.key, decoded.error()));
    return decoded;
  }

  template <typename T>
  std::expected<std::optional<T>, std::string> decode_one(const OptionalKeyArg<T>& spec) const {
    auto found = lookup(spec.key);
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::optional<T>();
    auto decoded = JsonDecoder<std::optional<T>>::decode(**found);
    if (!decoded) return std::unexpected(invalid_args(spec.key, decoded.error()));
    return decoded;
  }

  template <typename T>
  std::expected<std::shared_ptr<T>, std::string> decode_one(const StateArg<T>& spec) const {
    auto value = message_.app->state().template get<T>();
    if (!value) return std::unexpected(state_not_managed(spec.name));
    return value;
  }

  const InvokeMessage& message_;
};

}  // namespace orvik
