// Invoke messages: one command call from a page, as the shell hands it to the program, with the
// answering channel through which the call is settled.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/json.hpp"

namespace orvik {

class AppHandle;

// What a call is answered with: a JSON value, or an error text shown to the page.
using InvokeAnswer = std::expected<OrderedJson, std::string>;

// The answering channel of one call. It answers exactly once: the first answer goes to the page,
// later ones are dropped. A channel that is destroyed without having answered answers
// "<command>: the command ended without an answer", so a page never waits forever on a call
// that a fault lost. Move-only; answering is thread-safe only in the sense that one owner answers.
class InvokeResponder {
 public:
  using Sink = std::function<void(InvokeAnswer)>;

  InvokeResponder() = default;
  InvokeResponder(std::string command, Sink sink);
  ~InvokeResponder();
  InvokeResponder(InvokeResponder&& other) noexcept;
  InvokeResponder& operator=(InvokeResponder&& other) noexcept;
  InvokeResponder(const InvokeResponder&) = delete;
  InvokeResponder& operator=(const InvokeResponder&) = delete;

  void answer(InvokeAnswer answer);
  void resolve(OrderedJson value) { answer(InvokeAnswer(std::move(value))); }
  void reject(std::string error) { answer(std::unexpected(std::move(error))); }
  bool answered() const { return !sink_; }

 private:
  std::string command_;
  Sink sink_;
};

// A raw byte body (the shell can carry one; no command of this program takes one).
struct RawBody {
  std::string bytes;
};
using InvokeBody = std::variant<Json, RawBody>;

// One call from a page. The shell builds it and hands it to the invoke handler; from then on the
// code that takes it owns it (and with it the duty to answer).
struct InvokeMessage {
  std::string command;        // the name as sent (UTF-8, not trimmed or folded)
  InvokeBody body = Json::object();
  std::string window_label;   // the calling window
  std::string page_url;       // the calling page's address
  // Permission identifiers the shell resolved for the call. The program's own commands are open to
  // every window of ours; this is kept for completeness and read by nothing yet.
  std::vector<std::string> permissions;
  AppHandle* app = nullptr;   // the application; outlives every message
  InvokeResponder responder;
};

// The shell's answer to a call that no handler took: "Command <name> not found".
std::string command_not_found_text(std::string_view name);

}  // namespace orvik
