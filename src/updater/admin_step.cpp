/*
 * Replaces the running bundle with an unpacked one through a shell script run with administrator
 * rights. Two preparation functions settle the suffix and the backup path: one makes the
 * extraction folder itself, the other takes over a backup folder made earlier. run_admin_swap then
 * builds the script, wraps it as one command, hands it to the runner and reads the markers in the
 * error text to decide what to clean up and report. The backup path must be free when the script
 * starts, so both preparations check it and neither leaves a folder there.
 */
#include "updater/admin_step.hpp"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "util/fs.hpp"
#include "util/utf8.hpp"

namespace orvik::updater {
namespace {

UpdaterError io_error(std::string text) { return error_with(ErrorKind::Io, std::move(text)); }

constexpr std::string_view kNoNames = "cannot derive a name for the administrator directories";

}  // namespace

// A transaction id is returned as it is. Otherwise the suffix is whatever follows the mark in the
// folder's name, so .vessa_updated_appQ7x2Lm gives Q7x2Lm; a name without the mark, or a remainder
// that valid_txn_id refuses, gives nothing.
std::optional<std::string> admin_name_suffix(const std::optional<std::string>& txn_id, const Path& extraction) {
  if (txn_id) return txn_id;
  std::string name = extraction.filename().string();
  while (!name.empty() && name.front() == '.') name.erase(name.begin());
  constexpr std::string_view kMark = "vessa_updated_app";
  const size_t at = name.find(kMark);
  if (at == std::string::npos) return std::nullopt;
  std::string suffix = name.substr(at + kMark.size());
  if (!valid_txn_id(suffix)) return std::nullopt;
  return suffix;
}

std::expected<void, IoFailure> ensure_backup_absent(const Path& path) {
  struct stat st;
  // lstat does not follow links, so a dangling link at the path also counts as existing; the
  // script's mkdir would fail on it.
  if (::lstat(path.c_str(), &st) == 0) {
    return std::unexpected(IoFailure{std::make_error_code(std::errc::file_exists),
                                     fmt::format("the backup directory {} already exists", path.string())});
  }
  if (errno == ENOENT) return {};
  const std::error_code ec(errno, std::generic_category());
  return std::unexpected(IoFailure{ec, fmt::format("cannot check {}: {}", path.string(), io_error_text(ec))});
}

std::string admin_step_refused(const Path& folder, std::string_view reason) {
  return fmt::format("cannot start the administrator step: {} {}; it is left in place", folder.string(), reason);
}

std::expected<AdminExtraction, std::string> prepare_admin_extraction(InstallIo& io, const Path& app_folder,
                                                                      const std::optional<std::string>& txn_id,
                                                                      const Path& temp_root) {
  // The temporary folder is shared by every user: the unpacked bundle stays private until the
  // script copies it.
  auto folder = make_temp_dir_beside(io, temp_root, "vessa_updated_app", 0700);
  if (!folder) return std::unexpected(folder.error().text);
  // The folder has to exist first, because without a transaction id its generated name supplies
  // the suffix.
  auto suffix = admin_name_suffix(txn_id, folder->path());
  if (!suffix) return std::unexpected(std::string(kNoNames));
  const Path backup = app_folder / (".vessa_current_app-" + *suffix);
  if (auto absent = ensure_backup_absent(backup); !absent) return std::unexpected(absent.error().text);
  return AdminExtraction{std::move(*folder), AdminNames{backup, *suffix}};
}

std::expected<AdminNames, std::string> prepare_admin_after_swap(InstallIo& io, const Path& app_folder,
                                                                const std::optional<std::string>& txn_id,
                                                                const Path& extraction, BackupHolder& holder) {
  auto suffix = admin_name_suffix(txn_id, extraction);
  if (!suffix) {
    holder.release();
    return std::unexpected(std::string(kNoNames));
  }
  const Path folder = holder.path();
  struct stat held;
  if (::lstat(folder.c_str(), &held) != 0) {
    const std::error_code ec(errno, std::generic_category());
    return std::unexpected(admin_step_refused(folder, fmt::format("cannot be checked ({})", io_error_text(ec))));
  }
  struct stat own;
  if (::stat(extraction.c_str(), &own) != 0) return std::unexpected(admin_step_refused(folder, "is not a directory of this user"));
  // The extraction folder's owner stands for this user. Because held comes from lstat, a link put
  // in place of the folder fails the directory test even if it points to a directory.
  if (!S_ISDIR(held.st_mode) || held.st_uid != own.st_uid) {
    return std::unexpected(admin_step_refused(folder, "is not a directory of this user"));
  }
  auto entries = io.list(folder);
  if (!entries) {
    return std::unexpected(admin_step_refused(folder, fmt::format("cannot be read ({})", io_error_text(entries.error()))));
  }
  if (!entries->empty()) return std::unexpected(admin_step_refused(folder, "is not empty"));
  if (auto ec = io.remove_dir(folder)) return std::unexpected(io_error_text(ec));
  holder.keep();  // gone: the script makes the backup folder itself
  // With a transaction id the backup takes over the path just removed; without one it gets a new
  // name from the suffix, which has not been checked before.
  const Path backup = txn_id ? folder : app_folder / (".vessa_current_app-" + *suffix);
  if (auto absent = ensure_backup_absent(backup); !absent) return std::unexpected(absent.error().text);
  return AdminNames{backup, *suffix};
}

// Inside single quotes the shell expands nothing, so only the quote itself needs care: it's
// becomes 'it'\''s'.
std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : utf8_lossy(text)) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  out += "'";
  return out;
}

std::string admin_script(const Path& src, const Path& fresh, const Path& bk, const Path& stage, const Path& part,
                         uid_t owner) {
  // On this system the copy is `cp -a` (links, modes and times kept); every tool is found on the
  // fixed PATH of the administrator's clean environment or named by its absolute path.
  std::string s = fmt::format("src={}; new={}; bk={}; stage={}; part={}; cur=\"$bk/current_app\"; MV={}\n",
                              shell_quote(src.string()), shell_quote(fresh.string()), shell_quote(bk.string()),
                              shell_quote(stage.string()), shell_quote(part.string()), shell_quote("/bin/mv"));
  s += "made=\n";
  s += "fail() { if [ -n \"$made\" ]; then printf '%s HOLDER:created\\n' \"$1\" >&2; else printf '%s\\n' \"$1\" >&2; fi; exit 1; }\n";
  // -e follows links and misses a dangling one, hence the extra -L; the same pair guards stage,
  // part and src below.
  s += "if [ -e \"$bk\" ] || [ -L \"$bk\" ]; then fail 'ERR:holder-exists'; fi\n";
  // Without -p, mkdir fails on an existing path, which covers a folder that appears after the test
  // above.
  s += "mkdir -m 700 -- \"$bk\" || fail 'ERR:holder'\n";
  s += "made=1\n";
  // The administrator creates the folder with mode 700, so without the chown the user could not
  // reach the old version kept inside.
  s += fmt::format("if [ -L \"$bk\" ] || [ ! -d \"$bk\" ] || ! chown {} -- \"$bk\"; then rmdir -- \"$bk\" 2>/dev/null; fail 'ERR:holder'; fi\n",
                   owner);
  s += "if [ -e \"$stage\" ] || [ -L \"$stage\" ]; then rmdir -- \"$bk\"; fail 'ERR:stage-exists'; fi\n";
  s += "mkdir -m 700 -- \"$stage\" || { rmdir -- \"$bk\"; fail 'ERR:stage'; }\n";
  // The copy is checked while the old bundle is still in place, so a failure up to here leaves the
  // installed version untouched.
  s += "if ! cp -a -- \"$new\" \"$stage/app\" || [ ! -f \"$stage/app/Contents/Info.plist\" ] || [ -L \"$stage/app/Contents/Info.plist\" ]; then "
       "rm -rf -- \"$stage\"; rmdir -- \"$bk\"; fail 'ERR:copy'; fi\n";
  // This checksum of the old Info.plist is compared after a rollback to confirm that the same
  // bundle came back.
  s += "before=$(cksum < \"$src/Contents/Info.plist\" 2>/dev/null)\n";
  s += "\"$MV\" -- \"$src\" \"$cur\" || { rm -rf -- \"$stage\"; rmdir -- \"$bk\"; fail 'ERR:move-old'; }\n";
  // On success the old bundle stays in the backup folder as current_app; only the emptied stage is
  // removed.
  s += "if \"$MV\" -- \"$stage/app\" \"$src\"; then rmdir -- \"$stage\"; exit 0; fi\n";
  s += "if [ -e \"$src\" ] || [ -L \"$src\" ]; then\n";
  // A half-placed new bundle is moved aside to part. If that is impossible, the marker names cur,
  // where the old version still lies.
  s += "  if [ -e \"$part\" ] || [ -L \"$part\" ] || ! \"$MV\" -- \"$src\" \"$part\"; then fail \"ERR:rollback:$cur::END\"; fi\n";
  s += "fi\n";
  // The target must be free: mv into an existing directory would nest the old bundle inside it
  // instead of restoring it.
  s += "if [ -e \"$src\" ] || [ -L \"$src\" ] || ! \"$MV\" -- \"$cur\" \"$src\"; then fail \"ERR:rollback:$cur::END\"; fi\n";
  s += "after=$(cksum < \"$src/Contents/Info.plist\" 2>/dev/null)\n";
  s += "if [ ! -d \"$src\" ] || [ ! -f \"$src/Contents/Info.plist\" ] || [ \"$after\" != \"$before\" ]; then fail \"ERR:rollback:$src::END\"; fi\n";
  s += "rm -rf -- \"$stage\"; rmdir -- \"$bk\" 2>/dev/null\n";
  s += "fail 'ERR:placing-failed'\n";
  return s;
}

// As hex digits the script needs no quoting in any shell layer it passes through; the letter s,
// 0x73, becomes 73.
std::string admin_command(std::string_view script) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(script.size() * 2);
  for (char c : script) {
    const unsigned char u = static_cast<unsigned char>(c);
    hex.push_back(kHex[u >> 4]);
    hex.push_back(kHex[u & 15]);
  }
  return fmt::format("/bin/sh -c \"$(printf '%s' {} | /usr/bin/xxd -r -p)\"", hex);
}

// For ERR:rollback:/a/b::END HOLDER:created the result is /a/b. Without ::END the path runs to the
// next marker or the end of the text.
std::optional<std::string> rollback_marker(std::string_view text) {
  constexpr std::string_view kMarker = "ERR:rollback:";
  const size_t at = text.find(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(at + kMarker.size());
  if (const size_t next = rest.find(kMarker); next != std::string_view::npos) rest = rest.substr(0, next);
  if (const size_t end = rest.find("::END"); end != std::string_view::npos) rest = rest.substr(0, end);
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

void release_admin_holder(InstallIo& io, const Path& bk, std::string_view text) {
  if (text.find("HOLDER:created") != std::string_view::npos && text.find("ERR:holder-exists") == std::string_view::npos) {
    (void)io.remove_dir(bk);
  }
}

std::expected<void, UpdaterError> run_admin_swap(InstallIo& io, const Path& running, const Path& extraction,
                                                 const Path& bk, std::string_view suffix,
                                                 const PrivilegedRunner& runner) {
  struct stat st;
  const uid_t owner = ::stat(extraction.c_str(), &st) == 0 ? st.st_uid : 0;
  const Path app_folder = running.parent_path();
  const Path stage = app_folder / (".ORVIK-new-" + std::string(suffix));
  const Path part = app_folder / (".ORVIK-partial-" + std::string(suffix));
  const std::string command = admin_command(admin_script(running, extraction, bk, stage, part, owner));
  // An empty runner counts as a failure with empty text, which ends in the general error below.
  auto ran = runner ? runner(command) : std::unexpected(std::string());
  if (ran) return {};
  const std::string& text = ran.error();
  (void)io.remove_all(extraction);
  // A rollback marker is handled before the holder is released, because the backup folder may
  // still contain the only copy of the old version.
  if (auto path = rollback_marker(text)) {
    return std::unexpected(io_error(fmt::format(
        "the update failed and the previous version could not be put back automatically; it is kept at {0} "
        "(ERR:rollback:{0})",
        *path)));
  }
  release_admin_holder(io, bk, text);
  return std::unexpected(io_error("Failed to move the new app into place"));
}

}  // namespace orvik::updater
