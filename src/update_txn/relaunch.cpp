/*
 * Restarts the application bundle through a detached shell script that outlives this process. At
 * start-up reown_after_update compares the stored transaction, the program's version and the
 * inherited id; if one restart is due, it writes a marker file, finds the bundle around the
 * executable and calls run_relocation_helper. The script receives this process's id and polls
 * until that process is gone. So the marker must be on disk before the script starts, and the
 * caller must end after a success, because nothing is launched while it lives.
 */
#include "update_txn/relaunch.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/executable.hpp"
#include "update_txn/record.hpp"
#include "update_txn/update_log.hpp"
#include "util/fs.hpp"
#include "util/process_env.hpp"
#include "util/utf8.hpp"

namespace orvik {

std::optional<Path> enclosing_app_bundle(const Path& start) {
  Path path = start;
  for (;;) {
    const std::string name = path.filename().string();
    size_t dot = name.rfind('.');
    // For /opt/X.app/Contents/MacOS/prog the walk passes prog, MacOS and Contents, which have no
    // dot, and stops at X.app if that holds Contents. A name that is just ".app" has its dot at 0
    // and is passed over.
    if (dot != std::string::npos && dot != 0 && name.substr(dot + 1) == "app") {
      std::error_code ec;
      if (std::filesystem::is_directory(path / "Contents", ec)) return path;
    }
    // The parent of "/" is "/" itself, so without the second test an absolute path outside a
    // bundle would loop forever.
    if (!path.has_parent_path() || path.parent_path() == path) return std::nullopt;
    path = path.parent_path();
  }
}

std::string relaunch_script(int wait_checks) {
  // fmt turns the doubled braces into single ones, and the one plain {} receives wait_checks.
  // start_app launches in the background and reports only a missing or non-executable program
  // (127), so a copy that starts and then dies is noticed through the confirmation wait and pgrep,
  // which run only when $7 is not empty.
  return fmt::format(R"SH(pid=$1 app=$2 previous=$3 log_file=$5 delete_after=$6 confirmation=$7 remove_dir=$8
exec 2>>"$log_file"
log() {{ printf '%s  location: helper: %s\n' "$(date '+%Y-%m-%d %H:%M:%S')" "$1" >>"$log_file"; }}
start_app() {{
  program="$1/Contents/MacOS/orvik-archive"
  if [ ! -f "$program" ] || [ ! -x "$program" ]; then return 127; fi
  setsid "$program" </dev/null >/dev/null 2>&1 &
  return 0
}}
alert() {{
  if command -v notify-send >/dev/null 2>&1; then
    notify-send "ORVIK Archive" "ORVIK Archive could not restart. Open it from the Applications folder." >/dev/null 2>&1
  fi
}}
put_back() {{
  if [ -n "$previous" ] && [ -d "$previous" ]; then
    if rm -rf "$app" && mv "$previous" "$app"; then
      log "previous version put back at $app"
      if [ -n "$remove_dir" ]; then rmdir "$remove_dir" 2>/dev/null; fi
      if [ -n "$delete_after" ]; then rm -f "$delete_after"; fi
      start_app "$app" || log "open failed for the previous version"
    else
      log "could not put the previous version back from $previous"
    fi
  else
    log "no previous version to put back"
    alert
  fi
}}
while kill -0 "$pid" 2>/dev/null; do sleep 0.2; done
start_app "$app"
code=$?
if [ "$code" -ne 0 ]; then
  log "open failed for $app (code $code)"
  put_back
  exit 0
fi
log "opened $app"
if [ -n "$confirmation" ]; then
  checks=0
  while [ "$checks" -lt {} ] && [ ! -e "$confirmation" ]; do
    sleep 0.2
    checks=$((checks + 1))
  done
  if [ -e "$confirmation" ]; then
    rm -f "$confirmation"
    log "the new copy confirmed its start"
  else
    pattern=$(printf '%s' "$app/Contents/MacOS" | sed 's/[].[*^$+?(){{}}|\\]/\\&/g')
    if /usr/bin/pgrep -f -- "$pattern" >/dev/null 2>&1; then
      log "no confirmation within the wait, but the new copy is running: nothing rolled back"
    else
      log "the new copy did not start: putting the previous version back"
      put_back
    fi
  fi
fi
)SH",
                     wait_checks);
}

std::expected<void, std::string> run_relocation_helper(const RelaunchArgs& args) {
  auto text = [](const std::optional<Path>& p) { return p ? p->string() : std::string(); };
  // The "sh" after the script text becomes $0, so the process id lands in $1. Unset paths become
  // empty strings to keep the later positions fixed. As arguments, paths with spaces or quotes are
  // not parsed as shell code.
  const std::vector<std::string> argv = {"/bin/sh",
                                         "-c",
                                         relaunch_script(args.wait_checks),
                                         "sh",
                                         std::to_string(::getpid()),
                                         args.bundle.string(),
                                         text(args.previous),
                                         std::string(),
                                         args.log_file.string(),
                                         text(args.delete_after),
                                         text(args.confirmation),
                                         text(args.remove_if_empty)};
  // These pointers refer into argv, which must stay unchanged until posix_spawn has returned; the
  // null entry marks the end of the list.
  std::vector<char*> arg_ptrs;
  for (const auto& a : argv) arg_ptrs.push_back(const_cast<char*>(a.c_str()));
  arg_ptrs.push_back(nullptr);
  // The restarted copy must not take itself for the first start of an updated copy again.
  const std::vector<std::string> env = process_env_entries({kUpdateTxnIdVariable});
  std::vector<char*> env_ptrs;
  for (const auto& e : env) env_ptrs.push_back(const_cast<char*>(e.c_str()));
  env_ptrs.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // Comes after the three opens, so the helper keeps descriptors 0 to 2 and does not hold this
  // process's other files open.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A separate session keeps a terminal hangup or a signal to this process group from ending the
  // helper while it waits.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, "/bin/sh", &actions, &attr, arg_ptrs.data(), env_ptrs.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself, not through errno. Success means only that the
  // shell was started, not that the bundle was opened.
  if (rc != 0) return std::unexpected(fmt::format("relaunch: {}", io_error_text(rc)));
  // Not waited for by the caller; a thread of its own reaps it should this process outlive it.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

std::expected<void, std::string> log_reown_restart(int fd) {
  const std::string line = fmt::format(
      "{}  reown: first start after the update was launched by the previous copy; restarting once through open\n",
      update_log_time());
  int err = write_all_fd(fd, line);
  ::close(fd);
  if (err != 0) return std::unexpected(io_error_text(err));
  return {};
}

bool reown_after_update(const Path& data_folder, std::string_view version, int wait_checks) {
  TxnFileState state = update_txn_file(data_folder);
  if (state.kind != TxnFileState::Kind::Found) return false;
  const Txn& txn = state.txn;
  // The id becomes part of a file name.
  if (!is_valid_txn_id(txn.id)) return false;
  const Path marker = data_folder / fmt::format("update-reown-{}.done", txn.id);
  auto variable = process_env_get(kUpdateTxnIdVariable);
  if (variable && !utf8_valid(*variable)) variable.reset();
  struct stat st{};
  bool marker_absent = ::lstat(marker.c_str(), &st) != 0;
  // The restarted copy stops here for two reasons: the helper's environment lacks the id, and the
  // marker now exists.
  if (txn.kind != "update" || txn.to_version != version || !marker_absent || !variable || *variable != txn.id)
    return false;
  // Without the marker there is no restart, so a copy that cannot record it never loops.
  int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  int err = write_all_fd(fd, fmt::format("pid {}\n", ::getpid()));
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) return false;
  // A failure from here on leaves the marker behind, so a later start with the same id does not
  // try again.
  auto exe = executable_path();
  if (!exe) return false;
  auto bundle = enclosing_app_bundle(*exe);
  if (!bundle) return false;
  const Path log_file = data_folder / kUpdateLogName;
  int log_fd = ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (log_fd >= 0) (void)log_reown_restart(log_fd);
  // previous and confirmation stay unset, so the script does not wait for a confirmation and has
  // no copy to put back.
  RelaunchArgs args;
  args.bundle = *bundle;
  args.log_file = log_file;
  args.wait_checks = wait_checks;
  return run_relocation_helper(args).has_value();
}

}  // namespace orvik
