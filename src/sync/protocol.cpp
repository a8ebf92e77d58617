/*
 * Turns the server's HTTP answers into the outcomes and errors that sync works with, and those
 * errors into text for people. An upload's answer is sorted first into stored, rejected or
 * conflict; whatever remains goes through the general mapping, which separates no connection, a
 * refused token, an unreachable cloud behind the server and plain HTTP errors. JSON bodies are
 * read leniently: one that does not parse gives no message instead of a failure of its own.
 */
#include "sync/protocol.hpp"

#include <fmt/format.h>

#include "util/diag.hpp"
#include "util/ascii.hpp"
#include "util/json.hpp"
#include "util/utf8.hpp"

namespace orvik {
namespace {

constexpr std::string_view kCloudUnreachable = "cloud unreachable";

bool protocol_is_2xx(long status) { return status >= 200 && status < 300; }

// The first `count` characters (not bytes) of UTF-8 text.
std::string protocol_first_chars(std::string_view text, size_t count) {
  size_t i = 0;
  for (size_t n = 0; i < text.size() && n < count; ++n) {
    // Steps over one lead byte and then over its continuation bytes (10xxxxxx), so a character is
    // not cut in half: a two-byte letter counts as one.
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return std::string(text.substr(0, i));
}

}  // namespace

std::optional<std::string> error_message_of(std::string_view body) {
  auto parsed = parse_json_text(body);
  if (!parsed) return std::nullopt;
  if (const auto* text = json_string_member(*parsed, "error")) return *text;
  return std::nullopt;
}

std::optional<std::string> current_digest_of(std::string_view body) {
  auto parsed = parse_json_text(body);
  if (!parsed) return std::nullopt;
  if (const auto* text = json_string_member(*parsed, "current")) return *text;
  return std::nullopt;
}

bool is_cloud_unreachable(const HttpAnswer& answer) {
  // An answer without a status also differs from 503 and so gives false; a lost connection to the
  // server itself is not this case.
  if (answer.status != 503) return false;
  auto message = error_message_of(answer.body);
  return message && message->find(kCloudUnreachable) != std::string::npos;
}

// In a word that contains "://", everything from the first "?" on is dropped, while a "?" in other
// words stays. Only spaces separate words, and runs of them shrink to one.
std::string strip_url_queries(std::string_view text) {
  std::string out;
  size_t start = 0;
  // After a trailing space `start` equals the size; substr accepts that and gives an empty word,
  // which is skipped.
  while (start <= text.size()) {
    size_t space = text.find(' ', start);
    std::string_view word = text.substr(start, space == std::string_view::npos ? std::string_view::npos : space - start);
    if (!word.empty()) {
      if (word.find("://") != std::string_view::npos) word = word.substr(0, word.find('?'));
      if (!out.empty()) out += ' ';
      out += word;
    }
    if (space == std::string_view::npos) break;
    start = space + 1;
  }
  return out;
}

SyncError sync_error_from_answer(const HttpAnswer& answer) {
  if (!answer.status) return SyncError::offline(answer.transport_error);
  const long status = *answer.status;
  if (status == 401) return SyncError::auth();
  // A body that cannot be read as text counts as empty.
  const std::string body = answer.body_complete && utf8_valid(answer.body) ? answer.body : std::string();
  auto message = error_message_of(body);
  if (status == 503 && message && message->find(kCloudUnreachable) != std::string::npos) {
    std::string_view detail = *message;
    constexpr std::string_view prefix = "cloud unreachable:";
    // When the phrase stands anywhere but at the start, or without its colon, the detail is
    // dropped and the general wording below is used.
    detail = detail.starts_with(prefix) ? detail.substr(prefix.size()) : std::string_view{};
    std::string stripped = strip_url_queries(trim_ascii_white_space(detail));
    diag("[sync]", "cloud unreachable: " + stripped);
    return SyncError::offline(stripped.empty() ? "the cloud is out of reach"
                                               : fmt::format("the cloud is out of reach ({})", stripped));
  }
  std::string text;
  if (message) {
    std::string_view m = *message;
    // Seven is the length of "cloud: ", so "cloud: quota reached" becomes "quota reached".
    if (m.starts_with("cloud: ")) m.remove_prefix(7);
    text = std::string(m);
  } else {
    text = body;
  }
  return SyncError::http(static_cast<uint16_t>(status), std::move(text));
}

std::string sync_error_text(const SyncError& error) {
  switch (error.kind) {
    case SyncError::Kind::Offline:
      return "offline: " + error.text;
    case SyncError::Kind::Auth:
      return "the server did not accept the access token";
    case SyncError::Kind::Locked:
    case SyncError::Kind::Local:
      return error.text;
    case SyncError::Kind::Http: {
      if (error.status == 507) return "server disk full";
      auto trimmed = trim_ascii_white_space(error.text);
      // Trimming serves only the test for an empty body or one that begins with "<", such as an
      // HTML page; these give the status instead. The text returned is the untrimmed one, cut to
      // 200 characters.
      if (!trimmed.empty() && trimmed.front() != '<') return protocol_first_chars(error.text, 200);
      return fmt::format("server answered {}", error.status);
    }
  }
  return error.text;
}

std::expected<PutOutcome, SyncError> read_put_answer(const HttpAnswer& answer) {
  if (!answer.status) return std::unexpected(sync_error_from_answer(answer));
  const long status = *answer.status;
  if (protocol_is_2xx(status)) {
    // A success status is not enough: if the body was cut off or does not parse, the upload is
    // reported as offline and not as stored.
    if (!answer.body_complete) return std::unexpected(SyncError::offline("answer cut short: " + answer.transport_error));
    auto parsed = parse_json_text(answer.body);
    if (!parsed) return std::unexpected(SyncError::offline("answer cut short: " + parsed.error()));
    const auto* sha = json_string_member(*parsed, "sha256");
    // A complete answer without a "sha256" text still counts as stored, with an empty digest, so
    // the caller must be ready for that.
    return PutOutcome{PutOutcome::Kind::Stored, sha ? *sha : std::string(), std::nullopt};
  }
  if (status == 400 || status == 413 || status == 422) {
    auto message = error_message_of(answer.body);
    // Without a readable message, the status and the raw body stand in: 413 with the body "too
    // big" gives "413 too big".
    return PutOutcome{PutOutcome::Kind::Rejected,
                      message ? *message : fmt::format("{} {}", status, answer.body), std::nullopt};
  }
  if (status == 409) {
    // The digest is what the server says it holds now; it is absent when the body does not name
    // one.
    return PutOutcome{PutOutcome::Kind::Conflict, {}, current_digest_of(answer.body)};
  }
  return std::unexpected(sync_error_from_answer(answer));
}

}  // namespace orvik
