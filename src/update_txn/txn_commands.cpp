/*
 * Keeps the stored update record in step with the folder meant for the previous copy of the
 * bundle. Begin, confirm and abort first locate the data folder and the bundle; confirm and abort
 * then branch on the state of the record and on what is found at its backup path. A record with a
 * valid id is dropped once that folder is gone, empty, removed or refused for removal, and kept
 * while the folder cannot be checked or a failed removal leaves contents in it. Confirm and abort
 * change the record first and write their collected log lines last.
 */
#include "update_txn/txn_commands.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "update_txn/record.hpp"
#include "update_txn/relaunch.hpp"
#include "update_txn/update_log.hpp"
#include "util/fs.hpp"
#include "util/process_env.hpp"
#include "util/random.hpp"

namespace orvik {
namespace {

// Begin names its backup folder with the first prefix; check_removable_dir accepts both and
// refuses every other name. The 11 and 19 used there are the lengths of these two strings.
constexpr std::string_view kCurrentPrefix = ".vessa_current_app-";
constexpr std::string_view kOldPrefix = ".ORVIK-old-";

struct Where {
  Path folder;
  Path bundle;
};

// Steps 1 and 2 of begin: the data folder and the running bundle, made canonical when possible.
std::expected<Where, std::string> txn_commands_locate(const TxnRunning& running) {
  if (!running.data_folder) return std::unexpected(std::string("no app data folder"));
  if (!running.executable) return std::unexpected(running.executable.error());
  auto bundle = enclosing_app_bundle(*running.executable);
  if (!bundle) return std::unexpected(std::string("not running from an application bundle"));
  std::error_code ec;
  Path canonical = std::filesystem::canonical(*bundle, ec);
  // If the bundle cannot be resolved, its path is used as found, so a failed lookup does not stop
  // the command.
  return Where{*running.data_folder, ec ? *bundle : canonical};
}

std::string or_none(const std::optional<std::string>& text) { return text ? *text : std::string("none"); }

class Lines {
 public:
  void add(std::string line) { lines_.push_back(std::move(line)); }
  // Appends the lines in the order they were added, then moves them out, which leaves the object
  // empty, so it is called once at the end. A failed append is ignored: the caller still receives
  // each line.
  std::vector<std::string> flush(const Path& folder) {
    for (const auto& line : lines_) (void)append_update_log(folder, line);
    return std::move(lines_);
  }

 private:
  std::vector<std::string> lines_;
};

}  // namespace

PathPresence path_presence(const Path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0) return {PathPresence::Kind::Present, {}};
  // Only ENOENT counts as absent. A denied search or an I/O error becomes Unknown, so that callers
  // do not drop a record whose folder may still be there.
  if (errno == ENOENT) return {PathPresence::Kind::Absent, {}};
  return {PathPresence::Kind::Unknown, io_error_text(errno)};
}

bool is_empty_folder(const Path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return false;
  bool empty = true;
  // readdir returns null both at the end and on an error, so errno has to be zero beforehand to
  // tell the two apart.
  errno = 0;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    empty = false;
    break;
  }
  // A listing that broke off may have missed entries, so it counts as not empty.
  if (errno != 0) empty = false;
  ::closedir(dir);
  return empty;
}

std::expected<Path, std::string> canonical_or_raw(const Path& path) {
  std::error_code ec;
  Path canonical = std::filesystem::canonical(path, ec);
  if (!ec) return canonical;
  if (ec == std::errc::no_such_file_or_directory) return path;
  return std::unexpected(fmt::format("{} cannot be checked ({})", path.string(), io_error_text(ec)));
}

bool same_location(const Path& a, const Path& b) {
  // Resolving both sides lets a path through a link match the real one. Where that fails, the path
  // as given is compared, so this answers false rather than failing. Comparing element by element
  // makes "/a//b" equal to "/a/b".
  auto ca = canonical_or_raw(a);
  auto cb = canonical_or_raw(b);
  const Path pa = ca ? *ca : a;
  const Path pb = cb ? *cb : b;
  return std::equal(pa.begin(), pa.end(), pb.begin(), pb.end());
}

// The kind of the answer matters to confirm_update_txn: Refused is treated as final and its record
// is dropped, while Unknown keeps the record for another start.
RemovalCheck check_removable_dir(const Path& folder, const Path& running_bundle) {
  using Kind = RemovalCheck::Kind;
  const std::string name = folder.filename().string();
  bool own = (name.starts_with(kOldPrefix) && name.size() >= 11) ||
             (name.starts_with(kCurrentPrefix) && name.size() >= 19);
  if (!own || name == "." || name == "..") return {Kind::Refused, fmt::format("{} has a foreign name", folder.string())};
  if (!folder.has_parent_path() || folder.parent_path().empty() || !running_bundle.has_parent_path() ||
      running_bundle.parent_path().empty())
    return {Kind::Refused, fmt::format("{} has no parent directory", folder.string())};
  // Only the parents are resolved. Resolving the folder itself would follow a link and hide it
  // from the lstat below. With the bundle at /opt/X.app, the folder must lie directly in /opt.
  auto parent = canonical_or_raw(folder.parent_path());
  if (!parent) return {Kind::Unknown, parent.error()};
  auto bundle_parent = canonical_or_raw(running_bundle.parent_path());
  if (!bundle_parent) return {Kind::Unknown, bundle_parent.error()};
  if (*parent != *bundle_parent)
    return {Kind::Refused, fmt::format("{} is not beside the running application", folder.string())};
  struct stat st{};
  if (::lstat(folder.c_str(), &st) != 0)
    return {Kind::Unknown, fmt::format("{} cannot be checked ({})", folder.string(), io_error_text(errno))};
  // A link fails the S_ISDIR test because lstat does not follow it. Mode 0755 passes; 0775 is
  // refused for its group write bit.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return {Kind::Refused,
            fmt::format("{} is not a private directory of this user (or is a link)", folder.string())};
  return {Kind::Allowed, {}};
}

EmptyFolderRemoval remove_empty_folder(const Path& folder, const Path& running_bundle) {
  EmptyFolderRemoval out;
  if (!is_empty_folder(folder)) {
    out.reason = "not an empty directory";
  } else {
    // rmdir does not remove a folder with entries, so a file that arrives after the emptiness test
    // makes the removal fail instead of being lost.
    RemovalCheck check = check_removable_dir(folder, running_bundle);
    if (check.kind != RemovalCheck::Kind::Allowed) {
      out.reason = check.reason;
    } else if (::rmdir(folder.c_str()) == 0) {
      out.removed = true;
      return out;
    } else {
      out.reason = io_error_text(errno);
    }
  }
  // Each failure above ends in this second look, which decides about the record alone. A folder
  // that is gone or still empty holds no copy, so the record may go; one that has gained entries
  // or cannot be checked keeps its record.
  PathPresence again = path_presence(folder);
  if (again.kind == PathPresence::Kind::Absent) {
    out.may_drop = true;
  } else if (again.kind == PathPresence::Kind::Unknown) {
    out.may_drop = false;
    out.note = fmt::format("it cannot be re-checked ({})", again.error);
  } else if (is_empty_folder(folder)) {
    out.may_drop = true;
  } else {
    out.may_drop = false;
    out.note = "it is no longer an empty directory";
  }
  return out;
}

std::expected<std::string, std::string> begin_update_txn(const TxnRunning& running, std::string_view to_version) {
  auto where = txn_commands_locate(running);
  if (!where) return std::unexpected(where.error());
  // Read before start_update_txn stores the new record, because the "superseded" line below needs
  // the old one's fields.
  TxnFileState current = update_txn_file(where->folder);
  const std::string id = uuid_simple(uuid_v4_bytes());
  if (!where->bundle.has_parent_path() || where->bundle.parent_path() == where->bundle)
    return std::unexpected(std::string("the application has no parent directory"));
  // For /opt/X.app this gives /opt/.vessa_current_app-<id>. The place and the prefix must keep
  // matching check_removable_dir, or confirm would refuse to remove the copy.
  const Path backup = where->bundle.parent_path() / (std::string(kCurrentPrefix) + id);
  auto started =
      start_update_txn(where->folder, id, "update", running.version, to_version, where->bundle, backup);
  // Leaving here keeps the environment copy as it was, so children do not inherit an id that has
  // no stored record.
  if (!started) return std::unexpected(started.error());
  if (current.kind == TxnFileState::Kind::Found) {
    const Txn& p = current.txn;
    (void)append_update_log(where->folder,
                            fmt::format("txn {} ({}, {} -> {}) superseded and kept in {}; previous copy at {}", p.id,
                                        p.kind, p.from_version, p.to_version,
                                        (where->folder / kTxnHistoryFileName).string(), or_none(p.backup_path)));
  }
  // In the copy children inherit; never setenv (it races with getenv in other threads).
  process_env_set(kUpdateTxnIdVariable, id);
  (void)append_update_log(where->folder, fmt::format("txn {} (update) begins: {} -> {}, previous copy will wait at {}",
                                                     id, running.version, to_version, backup.string()));
  return id;
}

std::vector<std::string> confirm_update_txn(const TxnRunning& running) {
  auto where = txn_commands_locate(running);
  if (!where) return {};
  const Path& folder = where->folder;
  Lines lines;
  TxnFileState state = update_txn_file(folder);
  switch (state.kind) {
    case TxnFileState::Kind::Unreadable:
      lines.add(fmt::format("update-txn.json cannot be read, nothing removed: {}", state.error));
      return lines.flush(folder);
    case TxnFileState::Kind::Missing:
      return {};
    case TxnFileState::Kind::Damaged:
      lines.add("update-txn.json is damaged; nothing removed (the next update keeps a copy of it)");
      return lines.flush(folder);
    case TxnFileState::Kind::Found:
      break;
  }
  const Txn& t = state.txn;
  // drop removes the record only; confirmed_drop also prunes the ack files and then sets drop.
  // Paths that set neither leave the record for a later start.
  bool drop = false;
  bool confirmed_drop = false;
  if (!is_valid_txn_id(t.id)) {
    lines.add(fmt::format("txn has an invalid id, dropped: {}", quoted_text(t.id)));
    drop = true;
  } else if (t.to_version != running.version) {
    // The expected version is not the one running, for example a record 1.0 -> 1.1 while 1.0 runs.
    // A previous copy with contents is then kept along with its record; only an empty folder is
    // removed.
    const std::string head = fmt::format("txn {} ({}): {} -> {} not confirmed, running {}", t.id, t.kind,
                                         t.from_version, t.to_version, running.version);
    // Without a backup path the default value says Absent, but the tests below look at backup_path
    // first, so that value does not decide anything.
    PathPresence presence = t.backup_path ? path_presence(*t.backup_path) : PathPresence{};
    if (t.backup_path && presence.kind == PathPresence::Kind::Unknown) {
      lines.add(fmt::format("{}; {} cannot be checked ({}); txn kept", head, *t.backup_path, presence.error));
    } else if (!t.backup_path || presence.kind == PathPresence::Kind::Absent) {
      lines.add(head + "; no previous copy on disk, txn dropped");
      drop = true;
    } else if (is_empty_folder(*t.backup_path)) {
      lines.add(head + "; previous copy folder is empty");
      EmptyFolderRemoval r = remove_empty_folder(*t.backup_path, where->bundle);
      if (r.removed) {
        lines.add(fmt::format("txn {}: previous copy folder {} was empty, removed; txn dropped", t.id, *t.backup_path));
      } else if (r.may_drop) {
        lines.add(fmt::format("txn {}: empty folder {} left ({}); txn dropped", t.id, *t.backup_path, r.reason));
      } else {
        lines.add(fmt::format("txn {}: folder {} left ({}); {}; txn kept", t.id, *t.backup_path, r.reason, r.note));
      }
      drop = r.removed || r.may_drop;
    } else {
      lines.add(head + "; previous copy kept");
    }
  } else if (!same_location(t.app_path, where->bundle)) {
    // The right version runs from another place, so neither the folder nor the record is touched.
    lines.add(fmt::format("txn {}: started from {} but running at {}; previous copy kept", t.id, t.app_path,
                          where->bundle.string()));
  } else {
    bool go_on = true;
    // For a move the ack file must be written before the previous copy is removed. If writing
    // fails, go_on skips the whole removal and both the copy and the record stay.
    if (t.kind == "move") {
      prune_ack_files(folder, t.id);
      if (auto written = write_empty_file(ack_file_path(folder, t.id)); !written) {
        lines.add(fmt::format("txn {}: ack not written ({}); previous copy and txn kept", t.id, written.error()));
        go_on = false;
      }
    }
    if (go_on) {
      PathPresence presence = t.backup_path ? path_presence(*t.backup_path) : PathPresence{};
      if (t.backup_path && presence.kind == PathPresence::Kind::Unknown) {
        lines.add(fmt::format("txn {}: {} running, but {} cannot be checked ({}); previous copy and txn kept", t.id,
                              t.to_version, *t.backup_path, presence.error));
      } else if (!t.backup_path) {
        lines.add(fmt::format("txn {}: {} confirmed, no previous copy", t.id, t.to_version));
        confirmed_drop = true;
      } else if (presence.kind == PathPresence::Kind::Absent) {
        lines.add(fmt::format("txn {}: {} confirmed, previous copy {} is already gone", t.id, t.to_version,
                              *t.backup_path));
        confirmed_drop = true;
      } else {
        const Path backup = *t.backup_path;
        RemovalCheck check = check_removable_dir(backup, where->bundle);
        if (check.kind == RemovalCheck::Kind::Unknown) {
          lines.add(fmt::format("txn {}: {} confirmed, previous copy kept: {}; txn kept", t.id, t.to_version,
                                check.reason));
        } else if (check.kind == RemovalCheck::Kind::Refused) {
          // The folder stays on disk but its record goes, so later starts do not repeat the same
          // refusal.
          lines.add(fmt::format("txn {}: {} confirmed, previous copy kept: {}", t.id, t.to_version, check.reason));
          confirmed_drop = true;
        } else {
          std::error_code ec;
          // The error_code form reports a failure instead of throwing, and a failure may come
          // after part of the tree is gone. The next two branches therefore look at what is left:
          // remaining contents keep the record for a retry, while an empty shell lets it go.
          std::filesystem::remove_all(backup, ec);
          if (!ec) {
            lines.add(fmt::format("txn {}: {} confirmed, previous copy {} removed", t.id, t.to_version, backup.string()));
            confirmed_drop = true;
          } else if (!is_empty_folder(backup)) {
            lines.add(fmt::format("txn {}: {} confirmed, previous copy {} not removed ({}); txn kept, retried at next start",
                                  t.id, t.to_version, backup.string(), io_error_text(ec)));
          } else {
            lines.add(fmt::format("txn {}: {} confirmed, previous copy removed; empty folder {} left ({})", t.id,
                                  t.to_version, backup.string(), io_error_text(ec)));
            confirmed_drop = true;
          }
        }
      }
    }
  }
  if (confirmed_drop) {
    prune_ack_files(folder, t.kind == "move" ? std::optional<std::string>(t.id) : std::nullopt);
    drop = true;
  }
  if (drop) (void)remove_update_txn(folder);
  return lines.flush(folder);
}

std::vector<std::string> abort_update_txn(const TxnRunning& running, std::string_view id) {
  auto where = txn_commands_locate(running);
  if (!where) return {};
  const Path& folder = where->folder;
  Lines lines;
  // Each exit past the folder lookup goes through here, so an abort yields exactly one line,
  // written after any change to the record.
  auto finish = [&](std::string line) {
    lines.add(std::move(line));
    return lines.flush(folder);
  };
  if (!is_valid_txn_id(id)) return finish(fmt::format("abort for an invalid txn id {}: nothing changed", quoted_text(id)));
  TxnFileState state = update_txn_file(folder);
  switch (state.kind) {
    case TxnFileState::Kind::Unreadable:
      return finish(fmt::format("update-txn.json cannot be read after the failed update (txn {}): {}", id, state.error));
    case TxnFileState::Kind::Missing:
      return finish(fmt::format("abort for txn {}: no record on disk; nothing changed", id));
    case TxnFileState::Kind::Damaged:
      return finish(fmt::format("abort for txn {}: update-txn.json is damaged; the failed update left it as it is", id));
    case TxnFileState::Kind::Found:
      break;
  }
  const Txn& t = state.txn;
  // A newer begin may have replaced the record since this id was handed out; a late abort must not
  // drop that newer transaction.
  if (t.id != id) return finish(fmt::format("abort for txn {}: the record on disk is txn {} ({}); left as it is", id, t.id, t.kind));
  if (t.kind != "update")
    return finish(fmt::format("abort for txn {}: the record is a {}, not an update; left as it is", id, t.kind));
  if (!t.backup_path) {
    (void)remove_update_txn(folder);
    return finish(fmt::format("txn {}: the install failed, no previous copy folder; txn dropped", id));
  }
  // The folder's contents show how far the install got: absent or empty means there is no previous
  // copy to lose, while entries may be that copy and keep both folder and record.
  const Path backup = *t.backup_path;
  PathPresence presence = path_presence(backup);
  if (presence.kind == PathPresence::Kind::Unknown)
    return finish(fmt::format("txn {}: the install failed; {} cannot be checked ({}); txn kept", id, backup.string(),
                              presence.error));
  if (presence.kind == PathPresence::Kind::Absent) {
    (void)remove_update_txn(folder);
    return finish(fmt::format("txn {}: the install failed, no previous copy folder on disk; txn dropped", id));
  }
  if (!is_empty_folder(backup))
    return finish(fmt::format("txn {}: the install failed; {} kept with its txn (it is not an empty directory)", id,
                              backup.string()));
  EmptyFolderRemoval r = remove_empty_folder(backup, where->bundle);
  std::string line;
  if (r.removed) {
    line = fmt::format("txn {}: the install failed before the swap; empty folder {} removed, txn dropped", id,
                       backup.string());
  } else if (r.may_drop) {
    line = fmt::format("txn {}: the install failed before the swap; empty folder {} left ({}), txn dropped", id,
                       backup.string(), r.reason);
  } else {
    line = fmt::format("txn {}: the install failed before the swap; folder {} left ({}); {}; txn kept", id,
                       backup.string(), r.reason, r.note);
  }
  // The same condition chose the wording above, so "txn dropped" and "txn kept" match what is
  // attempted here.
  if (r.removed || r.may_drop) (void)remove_update_txn(folder);
  return finish(std::move(line));
}

bool update_txn_pending(const std::optional<Path>& data_folder) {
  if (!data_folder) return false;
  // Damaged and unreadable records count as pending too; only a missing file means that there is
  // none.
  return update_txn_file(*data_folder).kind != TxnFileState::Kind::Missing;
}

}  // namespace orvik
