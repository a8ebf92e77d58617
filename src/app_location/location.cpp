/*
 * Answers where the running bundle sits and whether an update can replace it there.
 * `app_location_info` hands the executable's path to `probe_location`, which gathers facts from
 * the system and the file system; `location_kind` then decides from those facts alone, so a probe
 * filled in by hand is enough to exercise it. `app_location_json` writes the decision for the
 * page. Nothing is kept between calls. A probe fails only without an executable path or an
 * enclosing bundle; other questions left unanswered fall back to a default.
 */
#include "app_location/location.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cstdlib>

#include "platform/executable.hpp"
#include "update_txn/relaunch.hpp"
#include "util/utf8.hpp"

namespace orvik {
namespace {

// No value when the path cannot be read; `location_kind` then reports no device difference, since
// it needs both devices to compare them.
std::optional<dev_t> device_of(const Path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st.st_dev;
}

// A failed query counts as writable, so it cannot by itself turn the answer into "move".
bool on_read_only_mount(const Path& path) {
  struct statvfs vfs{};
  if (::statvfs(path.c_str(), &vfs) != 0) return false;
  return (vfs.f_flag & ST_RDONLY) != 0;
}

std::string path_text(const Path& path) { return utf8_lossy(path.native()); }

}  // namespace

OrderedJson app_location_json(const AppLocation& location) {
  OrderedJson out = OrderedJson::object();
  out["kind"] = location.kind;
  out["appPath"] = location.app_path;
  out["translocated"] = location.translocated;
  out["originalPath"] = location.original_path ? OrderedJson(*location.original_path) : OrderedJson(nullptr);
  out["inVolumes"] = location.in_volumes;
  out["crossDevice"] = location.cross_device;
  out["readOnly"] = location.read_only;
  out["quarantined"] = location.quarantined;
  return out;
}

Path probe_temp_folder() {
  const char* tmp = std::getenv("TMPDIR");
  if (tmp && *tmp) return tmp;
  return "/tmp";
}

std::expected<LocationProbe, std::string> probe_location(const Path& executable, Translocation& translocation,
                                                         DownloadMark& mark) {
  auto bundle = enclosing_app_bundle(executable);
  if (!bundle) return std::unexpected(std::string("no app bundle"));
  LocationProbe probe;
  std::error_code ec;
  Path resolved = std::filesystem::canonical(*bundle, ec);
  probe.bundle_path = ec ? *bundle : resolved;
  probe.translocated = probe.bundle_path.native().find("/AppTranslocation/") != std::string::npos;
  // The path test above is the fallback: when the system gives an answer it replaces the guess, a
  // no as well as a yes.
  if (auto said = translocation.is_translocated(probe.bundle_path)) probe.translocated = *said;
  if (probe.translocated) {
    if (auto original = translocation.original_path(probe.bundle_path)) {
      Path real = std::filesystem::canonical(*original, ec);
      probe.original_path = ec ? *original : real;
    }
  }
  // A translocated copy runs from a mount of its own, so the device and the mark are read from the
  // bundle it came from; the read-only test looks at the running copy.
  const Path effective = probe.original_path ? *probe.original_path : probe.bundle_path;
  probe.effective_device = device_of(effective);
  probe.temp_device = device_of(probe_temp_folder());
  probe.read_only = on_read_only_mount(probe.bundle_path);
  probe.quarantined = has_quarantine(effective, mark);
  probe.home_folder = home_folder();
  return probe;
}

std::expected<LocationProbe, std::string> app_location_info() {
  auto exe = executable_path();
  if (!exe) return std::unexpected(exe.error());
  return probe_location(*exe, system_translocation(), system_download_mark());
}

// Both paths advance in step, so a path shorter than the prefix runs out first and gives false. An
// empty prefix gives true.
bool starts_with_components(const Path& path, const Path& prefix) {
  auto p = path.begin();
  for (auto q = prefix.begin(); q != prefix.end(); ++q, ++p) {
    // A trailing separator leaves an empty last component; it adds nothing to compare.
    if (q->empty() && std::next(q) == prefix.end()) return true;
    if (p == path.end() || *p != *q) return false;
  }
  return true;
}

AppLocation location_kind(const LocationProbe& probe) {
  AppLocation location;
  const Path effective = probe.original_path ? *probe.original_path : probe.bundle_path;
  location.in_volumes = starts_with_components(effective, "/Volumes");
  location.cross_device = probe.effective_device && probe.temp_device && *probe.effective_device != *probe.temp_device;
  location.translocated = probe.translocated;
  location.read_only = probe.read_only;
  location.quarantined = probe.quarantined;
  if (probe.translocated) {
    // An unknown original gives "move". An original at /Applications/X.app gives "unquarantine",
    // one in a Downloads folder "move"; the read-only state plays no part in this branch.
    const bool installed = probe.original_path && (starts_with_components(*probe.original_path, "/Applications") ||
                                                   starts_with_components(*probe.original_path,
                                                                          probe.home_folder / "Applications"));
    location.kind = installed ? "unquarantine" : "move";
  } else {
    location.kind = probe.read_only ? "move" : "ok";
  }
  location.app_path = path_text(probe.bundle_path);
  if (probe.original_path) location.original_path = path_text(*probe.original_path);
  return location;
}

bool has_quarantine(const Path& path, DownloadMark& mark) { return mark.present(path); }

}  // namespace orvik
