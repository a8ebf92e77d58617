// Where the program's bundle runs from, and whether it can update itself there.
//
// The probe finds the bundle around the executable and asks the system about it (translocation,
// devices, a read-only mount, the download mark); `location_kind` turns that into the report the
// page reads: "ok" (the bundle can be replaced where it is), "move" (it runs from a translocated
// copy outside the Applications folders, or from a read-only mount) or "unquarantine" (a
// translocated copy of a bundle already in an Applications folder). Probing only reads: it may run
// at any moment, also while an update is being prepared.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/app_placement.hpp"
#include "platform/quarantine.hpp"
#include "util/json.hpp"

namespace orvik {

using Path = std::filesystem::path;

struct LocationProbe {
  Path bundle_path;                   // symbolic links resolved where possible
  std::optional<Path> original_path;  // only when translocated and the system could tell
  Path home_folder;
  std::optional<dev_t> effective_device;  // of the folder a translocated bundle came from, else the bundle's
  std::optional<dev_t> temp_device;       // of the temporary folder
  bool translocated = false;
  bool read_only = false;
  bool quarantined = false;
};

struct AppLocation {
  std::string kind = "ok";
  std::string app_path;
  bool translocated = false;
  std::optional<std::string> original_path;
  bool in_volumes = false;
  bool cross_device = false;
  bool read_only = false;
  bool quarantined = false;
};

// Keys in the order the page documents: kind, appPath, translocated, originalPath, inVolumes,
// crossDevice, readOnly, quarantined.
OrderedJson app_location_json(const AppLocation& location);

// The probe as the commands run it; tests hand their own.
using LocationProber = std::function<std::expected<LocationProbe, std::string>()>;

// Probes the bundle around `executable`. Fails when there is none.
std::expected<LocationProbe, std::string> probe_location(const Path& executable, Translocation& translocation,
                                                         DownloadMark& mark);
// The probe for the running program (its executable path as read at start, the system's services).
std::expected<LocationProbe, std::string> app_location_info();

AppLocation location_kind(const LocationProbe& probe);

// Whether the path itself (a final link not followed) carries the download mark; failures: no.
bool has_quarantine(const Path& path, DownloadMark& mark = system_download_mark());

// True when `path` is `prefix` or lies below it, compared by components ("/VolumesX" is not below
// "/Volumes").
bool starts_with_components(const Path& path, const Path& prefix);

// The temporary folder the probe compares devices with: TMPDIR, else "/tmp".
Path probe_temp_folder();

}  // namespace orvik
