#include "util/child.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "util/fs.hpp"

extern char** environ;

namespace orvik {
namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(40);

void drain(int fd, std::string& into, size_t max) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    size_t room = max > into.size() ? max - into.size() : 0;
    into.append(buf, std::min(room, static_cast<size_t>(n)));
  }
  ::close(fd);
}

struct Pipe {
  int fd[2] = {-1, -1};
  bool open() { return ::pipe2(fd, O_CLOEXEC) == 0; }
  void close_both() {
    for (int& f : fd)
      if (f >= 0) ::close(f), f = -1;
  }
};

// Waits for the group leader `pid` to end or the deadline to pass, without reaping it (so its
// process-group id stays taken), then kills the whole group. False when the deadline passed.
bool wait_then_kill_group(pid_t pid, std::chrono::steady_clock::time_point deadline) {
  bool ended = false;
  for (;;) {
    siginfo_t info{};
    int r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (r == 0 && info.si_pid == pid) {
      ended = true;
      break;
    }
    if (r < 0 && errno != EINTR) {
      ended = true;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(kPollInterval);
  }
  ::kill(-pid, SIGKILL);
  return ended;
}

}  // namespace

std::expected<ChildOutcome, std::string> run_child_with_timeout(const std::vector<std::string>& argv,
                                                                const ChildOptions& options) {
  if (argv.empty()) return std::unexpected(std::string("spawning: no program given"));
  const std::string& program = argv[0];
  auto fail = [&](int err) { return std::unexpected("spawning " + program + ": " + io_error_text(err)); };

  Pipe out, err, in;
  if (!out.open() || !err.open() || !in.open()) {
    int e = errno;
    out.close_both(), err.close_both(), in.close_both();
    return fail(e);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.fd[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out.fd[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err.fd[1], 2);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> env;
  for (char** e = environ; e && *e; ++e) env.push_back(*e);
  for (const auto& e : options.extra_env) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (options.own_process_group) {
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
  }

  pid_t pid = -1;
  int rc = program.find('/') == std::string::npos
               ? posix_spawnp(&pid, program.c_str(), &actions, &attr, args.data(), env.data())
               : posix_spawn(&pid, program.c_str(), &actions, &attr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(in.fd[0]), in.fd[0] = -1;
  ::close(out.fd[1]), out.fd[1] = -1;
  ::close(err.fd[1]), err.fd[1] = -1;
  if (rc != 0) {
    out.close_both(), err.close_both(), in.close_both();
    return fail(rc);
  }

  // SIGPIPE from a child that stops reading its input must not end this process.
  std::signal(SIGPIPE, SIG_IGN);
  ChildOutcome outcome;
  std::thread out_reader(drain, out.fd[0], std::ref(outcome.out), options.max_output);
  std::thread err_reader(drain, err.fd[0], std::ref(outcome.err), options.max_output);
  std::thread in_writer([fd = in.fd[1], bytes = options.stdin_bytes] {
    if (bytes) {
      size_t off = 0;
      while (off < bytes->size()) {
        ssize_t n = ::write(fd, bytes->data() + off, bytes->size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
    }
    ::close(fd);
  });

  auto deadline = std::chrono::steady_clock::now() + options.limit;
  int status = 0;
  if (options.own_process_group) {
    outcome.timed_out = !wait_then_kill_group(pid, deadline);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  } else {
    for (;;) {
      pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) break;
      if (r < 0 && errno != EINTR) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        outcome.timed_out = true;
        break;
      }
      std::this_thread::sleep_for(kPollInterval);
    }
  }
  in_writer.join();
  // A grandchild that kept the pipes open would hold the readers; after a kill they end when it does.
  out_reader.join();
  err_reader.join();

  if (!outcome.timed_out && WIFEXITED(status)) {
    outcome.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    outcome.signal = WTERMSIG(status);
  }
  return outcome;
}

}  // namespace orvik
