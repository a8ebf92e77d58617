// Placement services for tests: each answers what the test set and records nothing else. The copy
// tool really copies (with `cp -a`) unless the test scripted a failure.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <set>

#include "platform/app_placement.hpp"
#include "platform/quarantine.hpp"

namespace orvik {

class FakeTranslocation final : public Translocation {
 public:
  std::optional<bool> translocated = false;
  std::optional<Path> original;
  std::optional<bool> is_translocated(const Path&) override { return translocated; }
  std::optional<Path> original_path(const Path&) override { return original; }
};

class FakeBundleTrust final : public BundleTrust {
 public:
  // Which bundles pass the signature check (all unless the test says otherwise).
  std::function<bool(const Path&)> signature_ok = [](const Path&) { return true; };
  std::expected<std::string, std::string> status = std::string("accepted");
  bool verify_code_signature(const Path& bundle) override { return signature_ok(bundle); }
  std::expected<std::string, std::string> gatekeeper_status(const Path&) override { return status; }
};

class FakeDiskImages final : public DiskImages {
 public:
  std::set<Path> images;
  bool is_disk_image(const Path& mount_point) override { return images.contains(mount_point); }
};

class FakeCopyTool final : public BundleCopyTool {
 public:
  // When set, the copy does nothing and answers this.
  std::optional<CopyToolOutcome> scripted;
  // When set, this folder is copied in place of the one asked for (a source a test cannot create,
  // such as one under "/Volumes").
  std::optional<Path> copy_from;
  int copies = 0;
  CopyToolOutcome copy(const Path& from, const Path& to) override;
};

class FakeApplicationsFolder final : public ApplicationsFolder {
 public:
  explicit FakeApplicationsFolder(Path folder) : folder_(std::move(folder)) {}
  Path path() override { return folder_; }

 private:
  Path folder_;
};

// A download mark kept in memory, by file name (a copied tree carries the marks of its source):
// every path whose last component is a marked name carries the mark until it is removed there;
// removing it from a path with a failing name answers that error number and leaves the mark.
class FakeDownloadMark final : public DownloadMark {
 public:
  void mark(const std::string& name);
  void fail(const std::string& name, int err);
  bool present(const Path& path) override;
  std::expected<bool, int> remove(const Path& path) override;

 private:
  std::mutex mutex_;
  std::set<std::string> marked_;
  std::map<std::string, int> failing_;
  std::set<Path> cleared_;
};

}  // namespace orvik
