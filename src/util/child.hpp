// Running a child process with a time limit.
//
// The child gets its arguments as a vector (never through a shell), standard input from /dev/null
// unless given, and its standard output and error collected by reader threads. The parent polls
// for its end every 40 ms and kills it (SIGKILL) once the limit has passed (its whole process group
// when `own_process_group` is set).
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace orvik {

struct ChildOptions {
  std::chrono::milliseconds limit{60000};
  // Bytes kept of each output stream; the rest is read and dropped so the child never blocks.
  size_t max_output = 64u << 20;
  // Extra environment entries ("NAME=value") added to the parent's environment.
  std::vector<std::string> extra_env;
  std::optional<std::string> stdin_bytes;
  // Makes the child the leader of a new process group. Every process of that group (the child's
  // helpers and their children) is then killed with SIGKILL on time-out and once the child has
  // ended, before the child is reaped, so no helper outlives the call and no group id is reused
  // while it is signalled. For programs that leave helpers behind (document converters).
  bool own_process_group = false;
};

struct ChildOutcome {
  // Exit status when the child exited; nothing when a signal ended it (or it was killed).
  std::optional<int> exit_code;
  int signal = 0;
  bool timed_out = false;
  std::string out;
  std::string err;
};

// Starts argv[0] (looked up on PATH when it has no slash). Errors: "spawning <program>: <error>"
// when the process cannot be started.
std::expected<ChildOutcome, std::string> run_child_with_timeout(const std::vector<std::string>& argv,
                                                                const ChildOptions& options = {});

}  // namespace orvik
