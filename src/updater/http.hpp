// The updater's HTTP client on libcurl: one GET per call, a fresh client each time.
//
// User agent "vessa-plugin-updater/2.12.0"; certificate and host-name checks stay on unless the
// settings switch them off; a proxy given for every scheme, none at all, or the system's (the
// usual proxy variables); an optional total time limit; redirects followed (up to 10, http and
// https only).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvik::updater {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpSettings {
  std::optional<std::chrono::nanoseconds> timeout;
  std::optional<std::string> proxy;
  bool no_proxy = false;
  bool accept_invalid_certs = false;
  bool accept_invalid_hostnames = false;
};

inline constexpr std::string_view kUserAgent = "vessa-plugin-updater/2.12.0";

// Header checks: a name of token characters; a value with no byte below 32 or 127 but the tab.
bool valid_header_name(std::string_view name);
bool valid_header_value(std::string_view value);
// Whether the list holds a header of that name (any case).
bool has_header(const HeaderList& headers, std::string_view name);

// What the streaming reader is told once the response's head has arrived.
struct ResponseHead {
  int status = 0;
  std::optional<uint64_t> content_length;  // Content-Length as an unsigned decimal, else nothing
};

struct HttpFailure {
  std::string text;           // the client's message
  bool stopped_by_caller = false;
};

// GETs the URL; `on_head` runs once before the first piece of the body (or once at the end for an
// empty body) and may stop the transfer by answering an error text; `on_piece` gets each piece as
// it arrives and may stop it the same way. A transport failure answers the client's message.
std::expected<ResponseHead, HttpFailure> http_get_streaming(
    const std::string& url, const HeaderList& headers, const HttpSettings& settings,
    const std::function<std::optional<std::string>(const ResponseHead&)>& on_head,
    const std::function<std::optional<std::string>(std::string_view)>& on_piece);

// Reads Content-Length's value: visible ASCII only, an optional "+", an unsigned 64-bit decimal.
std::optional<uint64_t> parse_content_length(std::string_view value);

}  // namespace orvik::updater
