// What the system tells about the place of the program's own bundle and does to move it: whether
// the system runs it from a randomised copy (translocation), whether a bundle may be trusted (code
// signature and assessment), whether a folder is a mounted disk image, the tool that copies a bundle
// with its links and modes, and the per-user Applications folder.
//
// Linux has no translocation, no signature or assessment service for program folders and no disk
// images mounted under "/Volumes": these implementations answer "not translocated", "trusted" and
// "no disk image". The bundle moved is the one already running, and update archives are verified
// by their own signature before they are unpacked. Tests hand the fakes of fake_placement.hpp.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace orvik {

using Path = std::filesystem::path;

class Translocation {
 public:
  virtual ~Translocation() = default;
  // Whether the bundle runs from a translocated copy; nothing when the system cannot tell.
  virtual std::optional<bool> is_translocated(const Path& bundle) = 0;
  // Where a translocated bundle really lies, when the system can tell.
  virtual std::optional<Path> original_path(const Path& bundle) = 0;
};

class BundleTrust {
 public:
  virtual ~BundleTrust() = default;
  // True only when the bundle's code signature meets the program's requirement.
  virtual bool verify_code_signature(const Path& bundle) = 0;
  // The system's assessment of the bundle, or why there is none ("Gatekeeper is not enabled (…)",
  // "Gatekeeper rejected the app: …", or a tool that could not be run).
  virtual std::expected<std::string, std::string> gatekeeper_status(const Path& bundle) = 0;
};

class DiskImages {
 public:
  virtual ~DiskImages() = default;
  // Whether the folder is the mount point of a disk image.
  virtual bool is_disk_image(const Path& mount_point) = 0;
};

// What the copy tool did: the tool did not start (start_error), or its exit status and error output.
struct CopyToolOutcome {
  std::optional<std::string> start_error;
  int exit_code = 0;
  std::string err;
};

class BundleCopyTool {
 public:
  virtual ~BundleCopyTool() = default;
  // Copies the folder `from` to the new path `to`, keeping links, modes and times.
  virtual CopyToolOutcome copy(const Path& from, const Path& to) = 0;
};

class ApplicationsFolder {
 public:
  virtual ~ApplicationsFolder() = default;
  // The folder the bundle is moved into; it may not exist (the program never creates it).
  virtual Path path() = 0;
};

inline constexpr std::string_view kNoAssessmentService = "no assessment service on this system";

Translocation& system_translocation();
BundleTrust& system_bundle_trust();
DiskImages& system_disk_images();
// `cp -a --`, its standard error collected.
BundleCopyTool& system_copy_tool();
// `$HOME/Applications` ("/var/empty/Applications" without HOME).
ApplicationsFolder& system_applications_folder();

// HOME, or "/var/empty" when unset or empty.
Path home_folder();

}  // namespace orvik
