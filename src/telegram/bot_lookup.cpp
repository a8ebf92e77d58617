/*
 * Asks the Telegram Bot API about a bot token with one `getMe` request and returns the result
 * object or a readable error. The base address is the built-in one unless an environment variable
 * names an https address or an http one on this machine. The answer is collected up to a size
 * limit and then sorted into a result, the service's own refusal, or an unusable answer reported
 * by its HTTP status. Error texts from the request pass through masking before they reach the
 * caller, since the token is part of the address.
 */
#include "telegram/bot_lookup.hpp"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "telegram/telegram.hpp"
#include "util/ascii.hpp"

namespace orvik {
namespace {

constexpr long kBotLookupConnectSeconds = 10;
constexpr long kBotLookupRequestSeconds = 20;
// A `getMe` answer is a few hundred bytes; more is not a Bot API answer.
constexpr size_t kMaxAnswer = 1 << 20;

struct Body {
  std::string text;
  bool cut = false;
};

size_t keep_body(char* data, size_t size, size_t count, void* out) {
  auto* body = static_cast<Body*>(out);
  const size_t bytes = size * count;
  // Tested before appending, so the text never exceeds the limit. Returning 0 for a non-empty
  // block makes libcurl end the transfer with a write error, and `cut` records that the limit was
  // the cause.
  if (body->text.size() + bytes > kMaxAnswer) {
    body->cut = true;
    return 0;
  }
  body->text.append(data, bytes);
  return bytes;
}

struct BotLookupEasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};

// The result object, the service's own refusal, or nothing for an answer of another shape.
std::optional<std::expected<Json, std::string>> read_answer(const Body& body) {
  if (body.cut) return std::nullopt;
  auto parsed = parse_json_text(body.text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json* ok = json_member(*parsed, "ok");
  if (!ok || !ok->is_boolean()) return std::nullopt;
  if (ok->get<bool>()) {
    const Json* result = json_member(*parsed, "result");
    if (!result || !result->is_object()) return std::nullopt;
    return *result;
  }
  if (const std::string* description = json_string_member(*parsed, "description"))
    return std::unexpected("Telegram: " + *description);
  return std::nullopt;
}

// The token travels in the address: in clear only to this machine.
bool is_loopback_http(std::string_view lower) {
  if (!lower.starts_with("http://")) return false;
  std::string_view authority = lower.substr(7);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host;
  if (authority.starts_with('[')) {
    // An IPv6 host contains colons, so it is taken up to its bracket: "[::1]:8080" gives "[::1]".
    // Without a closing bracket the host comes out empty and matches nothing.
    host = authority.substr(0, authority.find(']') + 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

}  // namespace

std::string telegram_api_base() {
  std::string base(kTelegramApiBase);
  if (const char* named = std::getenv(kTelegramApiVariable)) {
    const std::string lower = ascii_lower(named);
    // The check uses the lower-case copy, but the address is kept as written, because a path may
    // depend on case. A refused address leaves the default in place.
    if (lower.starts_with("https://") || is_loopback_http(lower)) base = named;
  }
  while (base.ends_with('/')) base.pop_back();
  return base;
}

std::string encode_token_segment(std::string_view token) {
  std::string out;
  for (unsigned char c : token) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~' || c == ':') {
      out += static_cast<char>(c);
    } else {
      // Other bytes become percent codes, so "/" turns into "%2F" and a mistyped token cannot add
      // a path segment or start a query.
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

TelegramBotLookup::TelegramBotLookup(std::string base) : base_(std::move(base)) {
  static std::once_flag once;
  // libcurl's global setup is done once per process, however many lookups are created and on
  // whichever threads.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::expected<Json, std::string> TelegramBotLookup::look_up(const std::string& token) const {
  std::unique_ptr<CURL, BotLookupEasyDeleter> easy(curl_easy_init());
  if (!easy) return std::unexpected(std::string("Telegram is out of reach: cannot start a request"));
  const std::string url = base_ + "/bot" + encode_token_segment(token) + "/getMe";
  Body body;
  char error[CURL_ERROR_SIZE] = {};
  CURL* h = easy.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect is not followed, so the token in the path is not carried on to another address.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kBotLookupConnectSeconds);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, kBotLookupRequestSeconds);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, keep_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  const CURLcode code = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);

  std::expected<Json, std::string> answer;
  // A write error caused by the size limit is not a connection failure. It goes on to
  // `read_answer`, which yields nothing for a cut body, and the caller gets the HTTP status.
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && body.cut)) {
    // libcurl may leave the buffer empty, in which case the general text for the code is used.
    const std::string reason = error[0] ? std::string(error) : std::string(curl_easy_strerror(code));
    answer = std::unexpected("Telegram is out of reach: " + reason);
  } else if (auto read = read_answer(body)) {
    answer = std::move(*read);
  } else {
    answer = std::unexpected(fmt::format("Telegram answered {}", status));
  }
  if (!answer) return std::unexpected(mask_telegram_secrets(answer.error()));
  return answer;
}

}  // namespace orvik
