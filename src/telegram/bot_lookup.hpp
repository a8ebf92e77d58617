// Looking a Telegram bot up by its token: the Bot API's `getMe`.
//
// The token is a secret: it goes only into the request's address, percent-encoded, and never into
// a log line or an error text; every error text is masked (telegram/telegram.hpp) before it
// leaves, in case the service or the HTTP library quotes the address.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace orvik {

inline constexpr std::string_view kTelegramApiBase = "https://api.telegram.org";
// Names another address of the Bot API, for a stand-in server: https, or plain http to this
// machine only (127.0.0.1, localhost, [::1]), since the token is part of the address.
inline constexpr const char* kTelegramApiVariable = "ORVIK_TELEGRAM_API";

// The API's base address: ORVIK_TELEGRAM_API when it is such an address, else the real service;
// without a trailing "/".
std::string telegram_api_base();

class BotLookup {
 public:
  virtual ~BotLookup() = default;
  // The bot's description (the `result` object of `getMe`, with its `username`), or the error text.
  virtual std::expected<Json, std::string> look_up(const std::string& token) const = 0;
};

// GET <base>/bot<token>/getMe with libcurl: 10 s to connect, 20 s in all, no redirects.
// {"ok":true,"result":{…}} → the result; {"ok":false,"description":D} → "Telegram: D"; any other
// answer → "Telegram answered <status>"; no answer → "Telegram is out of reach: <error>".
class TelegramBotLookup final : public BotLookup {
 public:
  explicit TelegramBotLookup(std::string base = telegram_api_base());
  std::expected<Json, std::string> look_up(const std::string& token) const override;

 private:
  std::string base_;
};

// The token as one path segment: every byte but A-Z a-z 0-9 - . _ ~ and ":" as %XX.
std::string encode_token_segment(std::string_view token);

}  // namespace orvik
