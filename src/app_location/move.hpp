// Moving the program's bundle into the Applications folder, and restarting a translocated copy
// from the bundle it was made of.
//
// The move copies the running bundle into a private staging folder beside the destination, checks
// the copy, sets an older copy already there aside in a private backup folder, renames the staged
// copy into place and records a "move" transaction naming both, so that the relaunch script can
// put the previous copy back when the new one never starts. Failures the page explains are short
// codes: "ERR:same", "ERR:unsafe", "ERR:signature", "ERR:gatekeeper:<text>", "ERR:permission",
// "ERR:space", "ERR:quarantine", "ERR:rollback:<backup>|<e1>|<e2>"; other failures are plain text.
// After every failure but "ERR:rollback:" the transaction record is deleted; folders the move made
// and does not keep are removed with their contents however it ends.
//
// Every system service comes in `PlacementSystem`, so tests run the move on temporary trees.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "app_location/location.hpp"
#include "update_txn/relaunch.hpp"
#include "util/json.hpp"

namespace orvik {

using Path = std::filesystem::path;

struct PlacementSystem {
  LocationProber probe;
  DownloadMark* mark = nullptr;
  BundleTrust* trust = nullptr;
  DiskImages* images = nullptr;
  BundleCopyTool* copier = nullptr;
  ApplicationsFolder* applications = nullptr;
  // Renames a path; tests inject failures here.
  std::function<std::error_code(const Path& from, const Path& to)> rename;
};

// The running program's: the probe of its executable and the system's services.
PlacementSystem system_placement();

struct MoveResult {
  Path dest;
  std::optional<std::string> kept;  // "newer" when a newer copy was kept and nothing copied
  std::optional<Path> disk_image;   // the mount point to eject (detachedImage)
  std::optional<Path> backup;       // "<backup folder>/<bundle name>"
  std::optional<Path> backup_folder;
  std::vector<std::string> notes;
  std::optional<std::string> txn_id;  // the recorded transaction, when a copy was replaced
};
OrderedJson move_result_json(const MoveResult& result);
// The relaunch script's arguments for a finished move: open `dest`, put the backup back when it
// never starts, and for a replacement the record, its acknowledgement file and the backup folder.
RelaunchArgs move_relaunch_args(const MoveResult& result, const Path& data_folder);

std::expected<MoveResult, std::string> move_to_applications(const Path& data_folder, std::string_view version,
                                                            const PlacementSystem& system);

struct TranslocationFix {
  Path original_path;
  uint64_t removed = 0;
  std::string spctl;
  std::vector<std::string> notes;
};
OrderedJson translocation_fix_json(const TranslocationFix& fix);
std::expected<TranslocationFix, std::string> fix_translocation(const PlacementSystem& system);

// Nothing, "ERR:signature" or "ERR:gatekeeper:<text>".
std::expected<void, std::string> check_bundle_trust(const Path& bundle, BundleTrust& trust);

// A version text's numbers: the dot-separated pieces before the first "-" and the pre-release
// number after it (the largest number when there is no "-").
struct AppVersion {
  std::vector<uint64_t> pieces;
  uint64_t pre_release = UINT64_MAX;
};
AppVersion parse_app_version(std::string_view text);
// True only when `a` is strictly newer than `b`.
bool is_newer_version(std::string_view a, std::string_view b);

// A folder "<parent>/<prefix><6 letters or digits>", removed with its contents when released
// unless kept.
class PlacementTempDir {
 public:
  PlacementTempDir() = default;
  explicit PlacementTempDir(Path path) : path_(std::move(path)) {}
  PlacementTempDir(PlacementTempDir&& other) noexcept;
  PlacementTempDir& operator=(PlacementTempDir&& other) noexcept;
  ~PlacementTempDir();
  const Path& path() const { return path_; }
  void keep() { kept_ = true; }
  // Removes it now; the error text when that fails (nothing is tried again on release).
  std::optional<std::string> remove();

 private:
  Path path_;
  bool kept_ = false;
};
// A folder could not be made: whether the system refused for missing permission, and the text.
struct TempDirError {
  bool permission = false;
  std::string text;  // the system's error, or "too many temporary files exist" after the last name
};
// Draws names until one is free (at most 65536 attempts).
std::expected<PlacementTempDir, TempDirError> make_applications_temp_dir(const Path& parent, std::string_view prefix);
inline constexpr std::string_view kTooManyTempFiles = "too many temporary files exist";

// A directory (a final link not followed) owned by the effective user and writable by neither its
// group nor others.
bool is_private_dir(const Path& path);

struct QuarantineFailure {
  Path path;
  int err = 0;
};
struct QuarantineClearing {
  uint64_t removed = 0;
  std::vector<QuarantineFailure> failures;
};
// Removes the mark from the root and everything below it, depth first; links are not followed.
QuarantineClearing clear_quarantine(const Path& root, DownloadMark& mark);
// The first ten failures as "quarantine not cleared on <path> (errno <n>), under <root>".
std::vector<std::string> quarantine_failure_notes(const Path& root, const std::vector<QuarantineFailure>& failures);

// A string value of `<bundle>/Contents/Info.plist` (XML form); nothing for a missing key, a value
// that is not a string, or a list that is binary or cannot be read.
std::optional<std::string> read_info_plist_key(const Path& bundle, std::string_view key);

}  // namespace orvik
