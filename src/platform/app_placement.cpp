/*
 * Supplies the Linux-style implementations behind the interfaces used for placing the application
 * bundle. Most give fixed answers; the copy tool runs the external cp command, and the
 * applications folder is derived from HOME. Callers reach them through the system_ functions, each
 * of which returns a reference to one shared object built on first use.
 */
#include "platform/app_placement.hpp"

#include <cstdlib>

#include "util/child.hpp"

namespace orvik {
namespace {

class NoTranslocation final : public Translocation {
 public:
  std::optional<bool> is_translocated(const Path&) override { return false; }
  std::optional<Path> original_path(const Path&) override { return std::nullopt; }
};

class AcceptingTrust final : public BundleTrust {
 public:
  bool verify_code_signature(const Path&) override { return true; }
  std::expected<std::string, std::string> gatekeeper_status(const Path&) override {
    return std::string(kNoAssessmentService);
  }
};

class NoDiskImages final : public DiskImages {
 public:
  bool is_disk_image(const Path&) override { return false; }
};

class CpCopyTool final : public BundleCopyTool {
 public:
  CopyToolOutcome copy(const Path& from, const Path& to) override {
    ChildOptions options;
    // A bundle is a few hundred megabytes at most; the bound only keeps a hung copy from holding the
    // move for ever.
    options.limit = std::chrono::minutes(30);
    options.max_output = 1 << 20;
    // The arguments go as separate strings, and "--" ends the options, so a path beginning with a
    // dash is still taken as a path.
    auto run = run_child_with_timeout({"cp", "-a", "--", from.string(), to.string()}, options);
    CopyToolOutcome outcome;
    if (!run) {
      outcome.start_error = run.error();
      return outcome;
    }
    // Without an exit code the signal number is used as shells do: signal 9 gives 137, so a killed
    // copy does not read as success.
    outcome.exit_code = run->exit_code ? *run->exit_code : 128 + run->signal;
    outcome.err = run->err;
    // The tool's own error output, if there is any, takes precedence over this text.
    if (run->timed_out && outcome.err.empty()) outcome.err = "copy did not finish in time";
    return outcome;
  }
};

class HomeApplications final : public ApplicationsFolder {
 public:
  Path path() override { return home_folder() / "Applications"; }
};

}  // namespace

Translocation& system_translocation() {
  static NoTranslocation translocation;
  return translocation;
}

BundleTrust& system_bundle_trust() {
  static AcceptingTrust trust;
  return trust;
}

DiskImages& system_disk_images() {
  static NoDiskImages images;
  return images;
}

BundleCopyTool& system_copy_tool() {
  static CpCopyTool tool;
  return tool;
}

ApplicationsFolder& system_applications_folder() {
  static HomeApplications folder;
  return folder;
}

Path home_folder() {
  const char* home = std::getenv("HOME");
  // An empty HOME is treated like an unset one; otherwise HomeApplications would produce the
  // relative path "Applications", which depends on the working directory.
  if (!home || !*home) return "/var/empty";
  return home;
}

}  // namespace orvik
