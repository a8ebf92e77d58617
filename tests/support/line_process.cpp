/*
 * Runs a child over two pipes and tracks its life until it is reaped. start spawns it, send_line
 * and read_line exchange text, close_input ends its input, and wait or the destructor collects its
 * exit. buffer_ carries bytes read beyond one line over to the next read_line. status_ is set once
 * the child is reaped; from then on pid_ is neither waited for nor signalled, since the system may
 * give that number to another process.
 */
#include "support/line_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <thread>

extern char** environ;

namespace orvik::testing {
namespace {

// The map is keyed by name so that each variable occurs once, with the extra entry replacing the
// inherited one: PATH=/x in extra drops the parent's PATH.
std::vector<std::string> merged_environment(const std::vector<std::string>& extra) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    auto eq = entry.find('=');
    if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry;
  }
  for (const auto& entry : extra) vars[entry.substr(0, entry.find('='))] = entry;
  std::vector<std::string> out;
  for (auto& [name, entry] : vars) out.push_back(std::move(entry));
  return out;
}

// Adding 128 to the signal number is the shell's convention, so a child ended by SIGKILL (9)
// reports 137.
int exit_status_of(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

}  // namespace

std::expected<std::unique_ptr<LineProcess>, std::string> LineProcess::start(const std::vector<std::string>& argv,
                                                                           const std::vector<std::string>& env,
                                                                           const std::filesystem::path& stderr_file) {
  int in_pipe[2], out_pipe[2];
  // Close-on-exec keeps the parent's pipe ends out of this and other children; the dup2 actions
  // below make copies without the flag as descriptors 0 and 1.
  if (pipe2(in_pipe, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe: ") + std::strerror(errno));
  if (pipe2(out_pipe, O_CLOEXEC) != 0) {
    close(in_pipe[0]);
    close(in_pipe[1]);
    return std::unexpected(std::string("pipe: ") + std::strerror(errno));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, stderr_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);

  std::vector<std::string> envs = merged_environment(env);
  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const auto& e : envs) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);

  pid_t pid = -1;
  // posix_spawn does not search PATH, so argv[0] must exist and be a usable path. It returns its
  // error code rather than setting errno, hence strerror(rc) below.
  int rc = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent must let go of the child's ends: holding the write end of the output pipe would
  // keep read_line from ever seeing the end of output.
  close(in_pipe[0]);
  close(out_pipe[1]);
  if (rc != 0) {
    close(in_pipe[1]);
    close(out_pipe[0]);
    return std::unexpected("spawning " + argv[0] + ": " + std::strerror(rc));
  }
  // The constructor is private, which rules out make_unique.
  std::unique_ptr<LineProcess> p(new LineProcess);
  p->pid_ = pid;
  p->in_fd_ = in_pipe[1];
  p->out_fd_ = out_pipe[0];
  return p;
}

LineProcess::~LineProcess() {
  close_input();
  // A child that ends when its input ends gets the chance to do so first.
  if (pid_ > 0 && !status_ && !reap_within(std::chrono::milliseconds(3000))) {
    signal(SIGTERM);
    wait(std::chrono::milliseconds(2000));
  }
  if (out_fd_ >= 0) close(out_fd_);
}

bool LineProcess::send_line(const std::string& line) {
  if (in_fd_ < 0) return false;
  std::string data = line + "\n";
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(in_fd_, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::optional<std::string> LineProcess::read_line(std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    // A complete line in the buffer is returned before the deadline is looked at, so it is
    // delivered even with a zero limit.
    auto nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    if (eof_) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd pfd{out_fd_, POLLIN, 0};
    int ready = poll(&pfd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char chunk[4096];
    ssize_t n = ::read(out_fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      eof_ = true;
      continue;
    }
    buffer_.append(chunk, static_cast<size_t>(n));
  }
}

void LineProcess::close_input() {
  if (in_fd_ >= 0) close(in_fd_);
  in_fd_ = -1;
}

void LineProcess::signal(int sig) {
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

bool LineProcess::reap_within(std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (!status_) {
    int status = 0;
    // WNOHANG makes this a poll, repeated every 20 ms. The first try comes before the deadline
    // check, so a child that has already ended is collected even with no time left.
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) status_ = exit_status_of(status);
    else if ((r < 0 && errno != EINTR) || std::chrono::steady_clock::now() >= deadline) return false;
    else std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::optional<int> LineProcess::wait(std::chrono::milliseconds within) {
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      status_ = exit_status_of(status);
      return status_;
    }
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      // SIGKILL cannot be caught, so a blocking wait can follow it. The caller gets nothing
      // because the time ran out, but status_ is kept and a later wait returns it, normally 137.
      if (waitpid(pid_, &status, 0) == pid_) status_ = exit_status_of(status);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace orvik::testing
