// The administrator step of an install: names beside the bundle, the swap script with its markers
// and exit statuses, and running it through the privileged runner (one authorisation prompt).
//
// Names: bk ".vessa_current_app-<suffix>" (made by the script, must not exist before), stage
// ".ORVIK-new-<suffix>", part ".ORVIK-partial-<suffix>", cur "<bk>/current_app". The suffix is
// the transaction id, else the six characters after "vessa_updated_app" in the extraction
// folder's name. The script writes a marker to its error output and exits 1 on failure:
// ERR:holder-exists, ERR:holder, ERR:stage-exists, ERR:stage, ERR:copy, ERR:move-old,
// ERR:placing-failed, ERR:rollback:<path>::END, with " HOLDER:created" once it made bk.
#pragma once

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/privileged_runner.hpp"
#include "updater/install.hpp"

namespace orvik::updater {

std::optional<std::string> admin_name_suffix(const std::optional<std::string>& txn_id, const Path& extraction);

// Absent: fine. "the backup directory <p> already exists", or "cannot check <p>: <error>".
std::expected<void, IoFailure> ensure_backup_absent(const Path& path);

// "cannot start the administrator step: <folder> <reason>; it is left in place".
std::string admin_step_refused(const Path& folder, std::string_view reason);

struct AdminNames {
  Path backup;
  std::string suffix;
};

// Route B: a private folder (mode 0700) in the temporary folder to unpack into, and the names.
struct AdminExtraction {
  TempFolder extraction;
  AdminNames names;
};
std::expected<AdminExtraction, std::string> prepare_admin_extraction(InstallIo& io, const Path& app_folder,
                                                                      const std::optional<std::string>& txn_id,
                                                                      const Path& temp_root);

// Route C: the empty backup folder made before is checked and removed; the names.
std::expected<AdminNames, std::string> prepare_admin_after_swap(InstallIo& io, const Path& app_folder,
                                                                const std::optional<std::string>& txn_id,
                                                                const Path& extraction, BackupHolder& holder);

// The text in single quotes, a quote inside written '\''.
std::string shell_quote(std::string_view text);
// The script for the six texts and the owner id.
std::string admin_script(const Path& src, const Path& fresh, const Path& bk, const Path& stage, const Path& part,
                         uid_t owner);
// /bin/sh -c "$(printf '%s' <hex> | /usr/bin/xxd -r -p)"
std::string admin_command(std::string_view script);

// The path of an "ERR:rollback:<path>::END" marker, if any.
std::optional<std::string> rollback_marker(std::string_view text);
// Removes an empty bk the script made ("HOLDER:created" without "ERR:holder-exists").
void release_admin_holder(InstallIo& io, const Path& bk, std::string_view text);

// Runs the swap as administrator. Failure removes the extraction folder.
std::expected<void, UpdaterError> run_admin_swap(InstallIo& io, const Path& running, const Path& extraction,
                                                 const Path& bk, std::string_view suffix,
                                                 const PrivilegedRunner& runner);

}  // namespace orvik::updater
