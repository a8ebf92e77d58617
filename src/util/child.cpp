#include "util/child.hpp"
#include "util/process_env.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "util/fs.hpp"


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

void feed(int fd, const std::optional<std::string>& bytes) {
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
}

struct Pipe {
  int fd[2] = {-1, -1};
  bool open() { return ::pipe2(fd, O_CLOEXEC) == 0; }
  void close_end(int which) {
    if (fd[which] >= 0) ::close(fd[which]), fd[which] = -1;
  }
  void close_both() { close_end(0), close_end(1); }
};

// Kills the child's process group (the child leads it) and reaps the child.
int kill_and_reap(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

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

// Joins the threads that were started; the pipes' far ends are closed by then (or the child is
// dead), so each ends.
void join_all(std::vector<std::thread>& threads) {
  for (auto& t : threads)
    if (t.joinable()) t.join();
}

}  // namespace

std::expected<ChildOutcome, std::string> run_child_with_timeout(const std::vector<std::string>& argv,
                                                                const ChildOptions& options) {
  if (argv.empty()) return std::unexpected(std::string("spawning: no program given"));
  const std::string& program = argv[0];
  auto fail = [&](int err) { return std::unexpected("spawning " + program + ": " + io_error_text(err)); };

  const bool feed_input = options.stdin_bytes.has_value();
  const bool keep_err = !options.discard_stderr;
  Pipe out, err, in;
  if (!out.open() || (keep_err && !err.open()) || (feed_input && !in.open())) {
    int e = errno;
    out.close_both(), err.close_both(), in.close_both();
    return fail(e);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (feed_input) {
    posix_spawn_file_actions_adddup2(&actions, in.fd[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out.fd[1], 1);
  if (keep_err) {
    posix_spawn_file_actions_adddup2(&actions, err.fd[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  // Descriptors opened elsewhere in the process without close-on-exec (a library's, a racing
  // thread's) must not leak into the child.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  // Its own process group, so that a kill reaches whatever the child started as well.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The program's copy of its environment (util/process_env.hpp), with what it set for its
  // children.
  const std::vector<std::string> inherited = process_env_entries();
  std::vector<char*> env;
  for (const auto& e : inherited) env.push_back(const_cast<char*>(e.c_str()));
  for (const auto& e : options.extra_env) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);

  pid_t pid = -1;
  int rc = program.find('/') == std::string::npos
               ? posix_spawnp(&pid, program.c_str(), &actions, &attr, args.data(), env.data())
               : posix_spawn(&pid, program.c_str(), &actions, &attr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  in.close_end(0), out.close_end(1), err.close_end(1);
  if (rc != 0) {
    out.close_both(), err.close_both(), in.close_both();
    return fail(rc);
  }

  // SIGPIPE from a child that stops reading its input must not end this process.
  std::signal(SIGPIPE, SIG_IGN);
  ChildOutcome outcome;
  std::vector<std::thread> threads;
  try {
    threads.emplace_back(drain, out.fd[0], std::ref(outcome.out), options.max_output);
    out.fd[0] = -1;
    if (keep_err) {
      threads.emplace_back(drain, err.fd[0], std::ref(outcome.err), options.max_output);
      err.fd[0] = -1;
    }
    if (feed_input) {
      threads.emplace_back(feed, in.fd[1], std::cref(options.stdin_bytes));
      in.fd[1] = -1;
    }
  } catch (const std::system_error& e) {
    // The descriptors not yet handed to a thread close here; the dead child closes the rest.
    out.close_both(), err.close_both(), in.close_both();
    kill_and_reap(pid);
    join_all(threads);
    return std::unexpected("spawning " + program + ": " + e.what());
  }

  auto deadline = std::chrono::steady_clock::now() + options.limit;
  int status = 0;
  if (options.own_process_group) {
    outcome.timed_out = !wait_then_kill_group(pid, deadline);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  while (!options.own_process_group) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) {
      int e = errno;
      kill_and_reap(pid);
      join_all(threads);
      return std::unexpected("waiting for " + program + ": " + io_error_text(e));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      status = kill_and_reap(pid);
      outcome.timed_out = true;
      break;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  // After a kill the readers end once the group is gone; a process that an exited child left
  // running with the pipes open would still hold them.
  join_all(threads);

  if (!outcome.timed_out && WIFEXITED(status)) {
    outcome.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    outcome.signal = WTERMSIG(status);
  }
  return outcome;
}

std::optional<std::filesystem::path> find_program_on_path(std::string_view name) {
  const char* search = std::getenv("PATH");
  std::string_view rest = search ? search : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const size_t colon = rest.find(':');
    const std::string_view folder = rest.substr(0, colon);
    std::filesystem::path candidate = std::filesystem::path(folder.empty() ? "." : std::string(folder)) / std::string(name);
    struct stat info {};
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

}  // namespace orvik
