/*
 * Reads the link /proc/self/exe once per process and keeps the path or the error text.
 * executable_path makes the capture itself, so callers need no order, but only an early first call
 * fixes the path before the file moves.
 */
#include "platform/executable.hpp"

#include <mutex>
#include <system_error>

#include "util/fs.hpp"

namespace orvik {
namespace {

struct ExecutableCell {
  std::once_flag once;
  std::expected<std::filesystem::path, std::string> path = std::unexpected(std::string());
};

ExecutableCell& cell() {
  static auto* c = new ExecutableCell;
  return *c;
}

}  // namespace

void capture_executable_path() {
  auto& c = cell();
  std::call_once(c.once, [&c] {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) c.path = std::unexpected(io_error_text(ec));
    else c.path = std::move(path);
  });
}

std::expected<std::filesystem::path, std::string> executable_path() {
  capture_executable_path();
  return cell().path;
}

}  // namespace orvik
