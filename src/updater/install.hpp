// Putting a verified update archive in place of the running application bundle.
//
// Route A: the archive is unpacked beside the bundle (".vessa_updated_app<6>"), the bundle is moved
// into a backup folder (".vessa_current_app-<transaction id>" while an update transaction is open,
// else a temporary ".vessa_current_app<6>" deleted after success) as "current_app", and the new
// bundle takes its place; a failed placement puts the previous bundle back. Route B: the folder
// beside the bundle cannot be written, so the archive is unpacked in the temporary folder and the
// administrator script swaps. Route C: the folders were made but the bundle cannot be moved aside:
// the administrator script swaps. The program is not restarted here.
//
// The folder operations go through InstallIo so that tests can fail one step at a time.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/privileged_runner.hpp"
#include "updater/check.hpp"
#include "updater/errors.hpp"

namespace orvik::updater {

using Path = std::filesystem::path;

// A failed folder operation: the system's error (its kind decides the route) and its text.
struct IoFailure {
  std::error_code code;
  std::string text;
};

class InstallIo {
 public:
  virtual ~InstallIo() = default;
  // mkdir with the mode (as reduced by the file-creation mask), no parents.
  virtual std::error_code create_dir(const Path& path, mode_t mode);
  virtual std::error_code rename(const Path& from, const Path& to);
  // With everything inside; a missing path is no error.
  virtual std::error_code remove_all(const Path& path);
  // An empty folder only.
  virtual std::error_code remove_dir(const Path& path);
  virtual std::expected<std::vector<Path>, std::error_code> list(const Path& path);
};

InstallIo& system_install_io();

// Whether the error means missing permission.
bool is_permission_error(const std::error_code& code);

// The transaction id of the environment copy when it has 1 to 64 characters of ASCII letters,
// digits, "-" and "_"; nothing otherwise.
std::optional<std::string> install_txn_id();
bool valid_txn_id(std::string_view id);

// A folder removed with its contents when the guard goes, unless kept.
class TempFolder {
 public:
  TempFolder() = default;
  TempFolder(InstallIo* io, Path path) : io_(io), path_(std::move(path)) {}
  TempFolder(TempFolder&& other) noexcept { *this = std::move(other); }
  TempFolder& operator=(TempFolder&& other) noexcept;
  ~TempFolder() { remove(); }
  const Path& path() const { return path_; }
  void keep() { io_ = nullptr; }
  void remove();

 private:
  InstallIo* io_ = nullptr;
  Path path_;
};

// "<folder>/<prefix><6 letters or digits>", made with `mode`; another name on a collision, up to
// 65536 attempts, then "too many temporary files exist".
std::expected<TempFolder, IoFailure> make_temp_dir_beside(InstallIo& io, const Path& folder, std::string_view prefix,
                                                          mode_t mode = 0755);

// The backup folder and what releasing it does.
class BackupHolder {
 public:
  enum class Form { Transaction, Temporary, Administrator };
  BackupHolder() = default;
  BackupHolder(InstallIo* io, Form form, Path path) : io_(io), form_(form), path_(std::move(path)) {}
  BackupHolder(BackupHolder&&) noexcept = default;
  BackupHolder& operator=(BackupHolder&&) noexcept = default;
  ~BackupHolder() { release(); }
  Form form() const { return form_; }
  const Path& path() const { return path_; }
  // Transaction: removed when empty; temporary: removed with its contents; administrator: left.
  void release();
  // Keeps the folder whatever its form (the previous version waits in it).
  void keep() { io_ = nullptr; }

 private:
  InstallIo* io_ = nullptr;
  Form form_ = Form::Administrator;
  Path path_;
};

struct SwapOutcome {
  enum class Kind { Placed, FailedNothingLost, PreviousNotPutBack, NeedsAdministrator };
  Kind kind;
  std::string text;
};

// Moves R to P, then N to R; a failed second move puts P back.
SwapOutcome swap_bundles(InstallIo& io, const Path& running, const Path& fresh, const Path& previous);

// "cannot prepare the <what> beside the application (<folder>): <error>".
std::string beside_app_error(std::string_view what, const Path& app_folder, std::string_view error);

// The whole install. `runner` runs the administrator step's command.
std::expected<void, UpdaterError> install_update(const Update& update, std::string_view archive,
                                                 InstallIo& io = system_install_io(),
                                                 const PrivilegedRunner& runner = current_privileged_runner());

}  // namespace orvik::updater
