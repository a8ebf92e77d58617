/*
 * Runs a command text through a child process and turns its ending into success or a failure text.
 * A replaceable runner, guarded by a mutex, decides how installs do this, with pkexec as the
 * default when none is set.
 */
#include "platform/privileged_runner.hpp"

#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "util/child.hpp"

namespace orvik {
namespace {

std::mutex g_mutex;
PrivilegedRunner g_runner;

}  // namespace

std::expected<void, std::string> run_command_text(const std::vector<std::string>& prefix, const std::string& command_text) {
  std::vector<std::string> argv = prefix;
  // The whole text is one argument, so it is the shell at the end of the prefix that parses it.
  argv.push_back(command_text);
  ChildOptions options;
  // The user may take as long as they like at the prompt.
  options.limit = std::chrono::hours(24 * 365);
  auto outcome = run_child_with_timeout(argv, options);
  if (!outcome) return std::unexpected(outcome.error());
  if (outcome->exit_code && *outcome->exit_code == 0) return {};
  if (!outcome->err.empty()) return std::unexpected(outcome->err);
  if (outcome->exit_code) return std::unexpected(fmt::format("{} exited with status {}", argv[0], *outcome->exit_code));
  return std::unexpected(fmt::format("{} ended by signal {}", argv[0], outcome->signal));
}

PrivilegedRunner pkexec_runner() {
  return [](const std::string& command_text) {
    return run_command_text({"pkexec", "/bin/sh", "-c"}, command_text);
  };
}

PrivilegedRunner current_privileged_runner() {
  std::lock_guard lock(g_mutex);
  // Answers a copy, so the caller runs it after the lock is released and a long prompt does not
  // block use_privileged_runner.
  return g_runner ? g_runner : pkexec_runner();
}

void use_privileged_runner(PrivilegedRunner runner) {
  std::lock_guard lock(g_mutex);
  g_runner = std::move(runner);
}

}  // namespace orvik
