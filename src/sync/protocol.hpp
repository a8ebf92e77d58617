// The sync protocol's failures and outcomes, and how an HTTP answer becomes one of them.
//
// Inside sync, failures travel as `SyncError` values; they become text (`sync_error_text`) only
// where they reach the status, a log line or a command answer. Nothing here holds state.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace orvik {

struct SyncError {
  enum class Kind {
    Offline,  // no HTTP answer, an unreadable answer, the cloud behind the server out of reach
    Auth,     // HTTP 401
    Locked,   // sync must stop until the user acts (missing or foreign vault key)
    Http,     // any other status the operation does not handle itself
    Local,    // files, the database, keys
  };
  Kind kind = Kind::Local;
  uint16_t status = 0;  // Http only
  std::string text;     // empty for Auth

  static SyncError offline(std::string text) { return {Kind::Offline, 0, std::move(text)}; }
  static SyncError auth() { return {Kind::Auth, 0, {}}; }
  static SyncError locked(std::string text) { return {Kind::Locked, 0, std::move(text)}; }
  static SyncError http(uint16_t status, std::string text) { return {Kind::Http, status, std::move(text)}; }
  static SyncError local(std::string text) { return {Kind::Local, 0, std::move(text)}; }
  friend bool operator==(const SyncError&, const SyncError&) = default;
};

// What the server said to a PUT.
struct PutOutcome {
  enum class Kind {
    Stored,    // `text` is the digest the server answered (empty when it gave none)
    Rejected,  // `text` is the server's reason
    Conflict,  // `current` is the digest the server holds, when it said
    Vanished,  // the local file to send no longer exists
  };
  Kind kind = Kind::Stored;
  std::string text;
  std::optional<std::string> current;
  friend bool operator==(const PutOutcome&, const PutOutcome&) = default;
};

struct DeleteOutcome {
  enum class Kind { Deleted, Conflict };
  Kind kind = Kind::Deleted;
  std::optional<std::string> current;  // Conflict: the digest the server holds, when it said
  friend bool operator==(const DeleteOutcome&, const DeleteOutcome&) = default;
};

// One HTTP exchange as the client saw it: a status and the body, or no answer at all.
struct HttpAnswer {
  std::optional<long> status;   // nothing: no answer came (connection, TLS, time-out)
  std::string transport_error;  // why no answer came, or why the body could not be read
  std::string body;
  bool body_complete = true;    // false when the body stopped before its announced end
};

// The answer is a 503 that reports the cloud behind the server as unreachable (it does not count
// as an answer of the server).
bool is_cloud_unreachable(const HttpAnswer& answer);

// The message of an error body: the `error` text of a JSON object; nothing otherwise.
std::optional<std::string> error_message_of(std::string_view body);

// The `current` text of a conflict body; nothing when the body has none.
std::optional<std::string> current_digest_of(std::string_view body);

// Turns a failed request into a `SyncError`. A cloud-unreachable 503 also writes
// "[sync] cloud unreachable: <detail>" to standard error.
SyncError sync_error_from_answer(const HttpAnswer& answer);

// The user text of an error.
std::string sync_error_text(const SyncError& error);

// Cuts the query part (from "?" on) from every space-separated word that contains "://", and
// joins the words with single spaces.
std::string strip_url_queries(std::string_view text);

// Reads a PUT answer: 2xx Stored, 400/413/422 Rejected, 409 Conflict, anything else a SyncError.
std::expected<PutOutcome, SyncError> read_put_answer(const HttpAnswer& answer);

}  // namespace orvik
