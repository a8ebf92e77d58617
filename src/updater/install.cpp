/*
 * Replaces the running application bundle with the one in a downloaded archive. install_update
 * makes an extraction folder and a backup folder beside the bundle, unpacks into the first, then
 * swap_bundles renames the old bundle into the backup and the new one into its place. Where
 * permission is refused, while making the folders or at the first rename, the work goes to an
 * administrator step that ends in run_admin_swap. TempFolder and BackupHolder track which folders
 * are still to be removed.
 */
#include "updater/install.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "update_txn/relaunch.hpp"
#include "updater/admin_step.hpp"
#include "updater/unpack.hpp"
#include "util/child.hpp"
#include "util/fs.hpp"
#include "util/process_env.hpp"
#include "util/random.hpp"

namespace orvik::updater {
namespace {

// Call it straight after the failed system call, before anything else can overwrite errno.
std::error_code errno_code() { return std::error_code(errno, std::generic_category()); }

UpdaterError io_failure(std::string text) { return error_with(ErrorKind::Io, std::move(text)); }

constexpr std::string_view kNameChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

std::string random_name_part() {
  unsigned char bytes[6];
  random_bytes(bytes, sizeof bytes);
  std::string out;
  for (unsigned char b : bytes) out.push_back(kNameChars[b % kNameChars.size()]);
  return out;
}

Path temp_root() {
  if (auto dir = process_env_get("TMPDIR"); dir && !dir->empty()) return *dir;
  return "/tmp";
}

}  // namespace

// ---- The system's folder operations ----

std::error_code InstallIo::create_dir(const Path& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) != 0) return errno_code();
  return {};
}

std::error_code InstallIo::rename(const Path& from, const Path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return errno_code();
  return {};
}

std::error_code InstallIo::remove_all(const Path& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  return ec;
}

// rmdir refuses a folder with contents, which BackupHolder::release relies on to keep a
// transaction's backup.
std::error_code InstallIo::remove_dir(const Path& path) {
  if (::rmdir(path.c_str()) != 0) return errno_code();
  return {};
}

std::expected<std::vector<Path>, std::error_code> InstallIo::list(const Path& path) {
  std::error_code ec;
  std::vector<Path> out;
  // An error during the walk ends the loop and drops the entries gathered so far, so the answer is
  // a complete list or an error.
  for (std::filesystem::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) out.push_back(it->path());
  if (ec) return std::unexpected(ec);
  return out;
}

InstallIo& system_install_io() {
  static InstallIo io;
  return io;
}

bool is_permission_error(const std::error_code& code) {
  return code == std::errc::permission_denied || code == std::errc::operation_not_permitted ||
         code == std::errc::read_only_file_system;
}

// The id becomes part of a folder name beside the application, so dots and slashes are refused:
// "a-1" passes, "../x" does not.
bool valid_txn_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// An invalid id counts as absent, which makes the install use a temporary backup instead of a
// transaction's.
std::optional<std::string> install_txn_id() {
  auto id = process_env_get(kUpdateTxnIdVariable);
  if (!id || !valid_txn_id(*id)) return std::nullopt;
  return id;
}

// ---- Temporary folders and the backup holder ----

TempFolder& TempFolder::operator=(TempFolder&& other) noexcept {
  if (this != &other) {
    // The folder held so far goes first, as its path is about to be overwritten. Clearing
    // other.io_ below leaves a single owner, so the moved folder is not deleted twice.
    remove();
    io_ = other.io_;
    path_ = std::move(other.path_);
    other.io_ = nullptr;
  }
  return *this;
}

void TempFolder::remove() {
  if (io_ && !path_.empty()) (void)io_->remove_all(path_);
  io_ = nullptr;
}

std::expected<TempFolder, IoFailure> make_temp_dir_beside(InstallIo& io, const Path& folder, std::string_view prefix,
                                                          mode_t mode) {
  std::error_code cwd_error;
  const Path base = folder.is_absolute() ? folder : std::filesystem::current_path(cwd_error) / folder;
  if (cwd_error) return std::unexpected(IoFailure{cwd_error, io_error_text(cwd_error)});
  // Every name is drawn from the system's random source, so there is nothing to reseed after
  // repeated collisions.
  for (int attempt = 0; attempt < 65536; ++attempt) {
    const Path path = base / (std::string(prefix) + random_name_part());
    // Creating the folder both tests and claims the name, with no gap between a check and its use.
    // A taken name leads to another draw; other errors end the search at once.
    const std::error_code ec = io.create_dir(path, mode);
    if (!ec) return TempFolder(&io, path);
    if (ec == std::errc::file_exists || ec == std::errc::address_in_use) continue;
    return std::unexpected(IoFailure{ec, io_error_text(ec)});
  }
  return std::unexpected(
      IoFailure{std::make_error_code(std::errc::file_exists), "too many temporary files exist"});
}

// Transaction uses remove_dir, so the folder stays while the previous bundle is in it; Temporary
// deletes the folder with that bundle; Administrator leaves it alone. Afterwards io_ is null and
// further calls do nothing.
void BackupHolder::release() {
  if (!io_ || path_.empty()) return;
  switch (form_) {
    case Form::Transaction: (void)io_->remove_dir(path_); break;
    case Form::Temporary: (void)io_->remove_all(path_); break;
    case Form::Administrator: break;
  }
  io_ = nullptr;
}

// ---- The swap ----

SwapOutcome swap_bundles(InstallIo& io, const Path& running, const Path& fresh, const Path& previous) {
  if (auto ec = io.rename(running, previous)) {
    if (is_permission_error(ec)) return {SwapOutcome::Kind::NeedsAdministrator, io_error_text(ec)};
    return {SwapOutcome::Kind::FailedNothingLost, io_error_text(ec)};
  }
  const std::error_code placed = io.rename(fresh, running);
  if (!placed) return {SwapOutcome::Kind::Placed, {}};
  const std::string message = fmt::format("placing the new app failed: {}", io_error_text(placed));
  // Until this succeeds no bundle stands at the running path and the old one exists at previous,
  // so on PreviousNotPutBack the caller must not delete that folder.
  if (auto back = io.rename(previous, running)) {
    return {SwapOutcome::Kind::PreviousNotPutBack,
            fmt::format("{}; restoring the previous version failed: {}", message, io_error_text(back))};
  }
  return {SwapOutcome::Kind::FailedNothingLost, message};
}

std::string beside_app_error(std::string_view what, const Path& app_folder, std::string_view error) {
  return fmt::format("cannot prepare the {} beside the application ({}): {}", what, app_folder.string(), error);
}

// ---- The install ----

std::expected<void, UpdaterError> install_update(const Update& update, std::string_view archive, InstallIo& io,
                                                 const PrivilegedRunner& runner) {
  const Path running = update.extract_path;
  // Only a bundle is ever replaced: a program run from an ordinary folder would otherwise have
  // that whole folder swapped out.
  if (running.empty() || enclosing_app_bundle(running) != running) {
    return std::unexpected(io_failure("not running from an application bundle"));
  }
  // The working folders are created in the parent, so there must be one: a bare relative name has
  // none, and the root is its own parent.
  if (!running.has_parent_path() || running.parent_path() == running) {
    return std::unexpected(io_failure("the application has no parent directory"));
  }
  const Path app_folder = running.parent_path();
  const std::optional<std::string> txn = install_txn_id();

  TempFolder extraction;
  BackupHolder holder;
  bool administrator = false;
  std::optional<AdminNames> admin;

  auto extracted = make_temp_dir_beside(io, app_folder, ".vessa_updated_app");
  // Refused permission is not a failure yet, as it selects the administrator route below; other
  // errors, such as a full disk, end the install.
  if (!extracted && !is_permission_error(extracted.error().code)) {
    return std::unexpected(io_failure(beside_app_error("extraction directory", app_folder, extracted.error().text)));
  }
  if (extracted) {
    extraction = std::move(*extracted);
    if (txn) {
      // The name has no random part, so it can be worked out from the id: "a1" gives
      // ".vessa_current_app-a1". If the folder already exists the install fails, since file_exists
      // is not a permission error.
      const Path folder = app_folder / (".vessa_current_app-" + *txn);
      if (auto ec = io.create_dir(folder, 0700)) {
        if (!is_permission_error(ec)) {
          return std::unexpected(io_failure(beside_app_error("backup directory", app_folder, io_error_text(ec))));
        }
        administrator = true;
      } else {
        holder = BackupHolder(&io, BackupHolder::Form::Transaction, folder);
      }
    } else {
      auto backup = make_temp_dir_beside(io, app_folder, ".vessa_current_app", 0700);
      if (!backup) {
        if (!is_permission_error(backup.error().code)) {
          return std::unexpected(io_failure(beside_app_error("backup directory", app_folder, backup.error().text)));
        }
        administrator = true;
      } else {
        backup->keep();
        holder = BackupHolder(&io, BackupHolder::Form::Temporary, backup->path());
      }
    }
  } else {
    administrator = true;
  }
  if (administrator) {
    // Route B: nothing is written beside the bundle before the administrator's prompt.
    extraction.remove();
    auto prepared = prepare_admin_extraction(io, app_folder, txn, temp_root());
    if (!prepared) return std::unexpected(io_failure(prepared.error()));
    extraction = std::move(prepared->extraction);
    admin = prepared->names;
  }

  // Route B unpacks one level down: the private folder keeps the shared temporary folder's other
  // users out, while the bundle inside takes the archive's own permissions (it is copied with them).
  Path unpack_target = extraction.path();
  if (administrator) {
    unpack_target = extraction.path() / "bundle";
    if (auto ec = io.create_dir(unpack_target, 0755)) return std::unexpected(io_failure(io_error_text(ec)));
  }
  // Unpacking comes before any move, so a failure here leaves the running bundle where it was.
  if (auto unpacked = unpack_update_archive(archive, unpack_target); !unpacked) {
    extraction.remove();
    return std::unexpected(io_failure(unpacked.error()));
  }

  if (!admin) {
    // The extraction folder itself becomes the bundle. With id "a1", /Applications/X.app moves to
    // /Applications/.vessa_current_app-a1/current_app and the extraction folder takes over its
    // name.
    const Path previous = holder.path() / "current_app";
    const SwapOutcome swap = swap_bundles(io, running, extraction.path(), previous);
    switch (swap.kind) {
      case SwapOutcome::Kind::Placed:
        break;
      case SwapOutcome::Kind::FailedNothingLost:
        extraction.remove();
        holder.release();
        return std::unexpected(io_failure(swap.text));
      case SwapOutcome::Kind::PreviousNotPutBack: {
        const Path kept = holder.path();
        // The holder must let go of the folder, which now contains the old application; the
        // message tells the user where to find it.
        holder.keep();
        extraction.remove();
        return std::unexpected(io_failure(fmt::format("{} (the previous version is kept in {})", swap.text, kept.string())));
      }
      case SwapOutcome::Kind::NeedsAdministrator: {
        // Route C: the folders exist, but the bundle itself cannot be moved by this user.
        auto names = prepare_admin_after_swap(io, app_folder, txn, extraction.path(), holder);
        if (!names) {
          extraction.remove();
          return std::unexpected(io_failure(names.error()));
        }
        admin = *names;
        break;
      }
    }
  }
  // Both administrator routes meet here. unpack_target is the inner "bundle" folder if the folders
  // could not be made beside the application, and the extraction folder itself if the first rename
  // was refused.
  if (admin) {
    auto swapped = run_admin_swap(io, running, unpack_target, admin->backup, admin->suffix, runner);
    if (!swapped) {
      extraction.remove();
      return std::unexpected(swapped.error());
    }
  }

  // Waits until the new bundle is in place. After a direct swap a temporary backup is deleted with
  // the old bundle, while a transaction's folder is not empty and so stays.
  holder.release();
  // A new modification time tells the desktop that the bundle changed; its outcome does not matter.
  ChildOptions touch;
  // Bounds the wait, so a stalled touch cannot hold up an install whose swap is already done.
  touch.limit = std::chrono::seconds(30);
  touch.discard_stderr = true;
  (void)run_child_with_timeout({"touch", "--", running.string()}, touch);
  // After a direct swap this path no longer exists, which remove_all does not treat as an error.
  extraction.remove();
  return {};
}

}  // namespace orvik::updater
