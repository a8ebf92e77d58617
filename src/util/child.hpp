// Running a child process with a time limit.
//
// The child gets its arguments as a vector (never through a shell), standard input from the null
// device unless bytes are given, its standard output (and, unless discarded, its standard error)
// collected by reader threads, and no other descriptor of this process. It runs in a process group
// of its own, so the kill at the limit also ends what it started. The parent polls for its end
// every 40 ms and kills the group (SIGKILL) once the limit has passed, then reaps the child.
//
// Thread-safe: every run owns its child, its pipes and its reader threads.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvik {

struct ChildOptions {
  // Counted from the moment the output readers run.
  std::chrono::milliseconds limit{60000};
  // Bytes kept of each output stream; the rest is read and dropped so the child never blocks.
  size_t max_output = 64u << 20;
  // Extra environment entries ("NAME=value") added to the parent's environment.
  std::vector<std::string> extra_env;
  std::optional<std::string> stdin_bytes;
  // Standard error goes to the null device and `err` stays empty.
  bool discard_stderr = false;
  // The child's process group (its helpers and their children) is killed with SIGKILL also once
  // the child has ended, before the child is reaped, so no helper outlives the call and no group
  // id is reused while it is signalled. For programs that leave helpers behind (document
  // converters).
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
// when the process or its reader threads cannot be started (a started child is then killed and
// reaped), "waiting for <program>: <error>" when its state cannot be asked.
std::expected<ChildOutcome, std::string> run_child_with_timeout(const std::vector<std::string>& argv,
                                                                const ChildOptions& options = {});

// Where a bare program name is found: the first regular, executable file of that name in the
// folders of PATH (an empty entry is the current folder; without PATH, /usr/local/bin:/usr/bin:/bin).
// Nothing when no folder holds one. A name with a slash is the caller's to check.
std::optional<std::filesystem::path> find_program_on_path(std::string_view name);

}  // namespace orvik
