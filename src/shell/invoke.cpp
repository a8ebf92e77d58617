/*
 * Settles one page call through a stored callback. A non-empty sink_ means an answer is still
 * owed, so destroying or overwriting such a responder sends the error itself.
 */
#include "shell/invoke.hpp"

#include <fmt/format.h>

namespace orvik {

InvokeResponder::InvokeResponder(std::string command, Sink sink)
    : command_(std::move(command)), sink_(std::move(sink)) {}

InvokeResponder::~InvokeResponder() {
  if (sink_) answer(std::unexpected(fmt::format("{}: the command ended without an answer", command_)));
}

InvokeResponder::InvokeResponder(InvokeResponder&& other) noexcept
    : command_(std::move(other.command_)), sink_(std::move(other.sink_)) {
  // A moved-from std::function has an unspecified state; without this reset the source could
  // answer too.
  other.sink_ = nullptr;
}

InvokeResponder& InvokeResponder::operator=(InvokeResponder&& other) noexcept {
  if (this != &other) {
    if (sink_) answer(std::unexpected(fmt::format("{}: the command ended without an answer", command_)));
    command_ = std::move(other.command_);
    sink_ = std::move(other.sink_);
    other.sink_ = nullptr;
  }
  return *this;
}

void InvokeResponder::answer(InvokeAnswer answer) {
  if (!sink_) return;
  // Emptying the member before the call makes a re-entrant answer() return at once.
  Sink sink = std::move(sink_);
  sink_ = nullptr;
  sink(std::move(answer));
}

std::string command_not_found_text(std::string_view name) {
  return fmt::format("Command {} not found", name);
}

}  // namespace orvik
