/*
 * Implements the download mark as a no-op: one shared object without state answers false, meaning
 * no mark, and never an error number.
 */
#include "platform/quarantine.hpp"

namespace orvik {

void mark_quarantined(const std::filesystem::path&) {}

namespace {

class NoDownloadMark final : public DownloadMark {
 public:
  bool present(const std::filesystem::path&) override { return false; }
  std::expected<bool, int> remove(const std::filesystem::path&) override { return false; }
};

}  // namespace

DownloadMark& system_download_mark() {
  static NoDownloadMark mark;
  return mark;
}

}  // namespace orvik
