// A child process driven line by line: lines written to its standard input, lines read from its
// standard output with a deadline. Standard error goes to a file so the child never blocks on it.
//
// The child is started with an argument vector (no shell) and an environment of its own. Dropping
// the object ends a child that still runs (SIGTERM, then SIGKILL after two seconds) and reaps it.
// Not thread-safe: one test thread drives one process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvik::testing {

class LineProcess {
 public:
  // `env` entries ("NAME=value") replace or add to the parent's environment.
  static std::expected<std::unique_ptr<LineProcess>, std::string> start(const std::vector<std::string>& argv,
                                                                       const std::vector<std::string>& env,
                                                                       const std::filesystem::path& stderr_file);
  ~LineProcess();
  LineProcess(const LineProcess&) = delete;
  LineProcess& operator=(const LineProcess&) = delete;

  bool send_line(const std::string& line);
  // The next line (without its newline); nothing when none came before the deadline or the
  // output ended.
  std::optional<std::string> read_line(std::chrono::milliseconds within);
  void close_input();
  // Sends `signal` to the child.
  void signal(int sig);
  // Waits up to `within` for the child to end; its exit status (or 128 + signal). Kills it when
  // the time runs out.
  std::optional<int> wait(std::chrono::milliseconds within);
  pid_t pid() const { return pid_; }

 private:
  LineProcess() = default;
  // Reaps the child if it ends within the time; never signals it.
  bool reap_within(std::chrono::milliseconds within);
  pid_t pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  std::string buffer_;
  bool eof_ = false;
  std::optional<int> status_;
};

}  // namespace orvik::testing
