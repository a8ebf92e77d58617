/*
 * Finds the screenshot program, runs it on a target file and judges the result by whether a
 * regular file is there afterwards. It also prepares the private folder meant for such files. The
 * environment variable is read anew on each call, so area_tool_path and take_area_screenshot
 * choose the tool by the same rule.
 */
#include "platform/screen_capture.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "util/child.hpp"
#include "util/fs.hpp"

namespace orvik {
namespace {

// Uses stat, which follows links: a link to a regular file counts, while a folder or a path that
// cannot be read does not.
bool regular_file_at(const Path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::optional<Path> find_on_path(std::string_view name) {
  if (name.find('/') == std::string_view::npos) return find_program_on_path(name);
  // A tool named by its path is taken as it is; one that cannot run fails when it is started.
  Path path(name);
  if (regular_file_at(path)) return path;
  return std::nullopt;
}

std::optional<std::string> custom_tool() {
  const char* named = std::getenv("ORVIK_SCREENSHOT_TOOL");
  if (named && *named) return std::string(named);
  return std::nullopt;
}

std::unexpected<std::string> not_private(const Path& folder) {
  return std::unexpected(fmt::format("screenshot folder {}: not a private folder of this user", folder.string()));
}

}  // namespace

std::optional<Path> area_tool_path() {
  auto custom = custom_tool();
  return find_on_path(custom ? *custom : std::string(kAreaTool));
}

AreaShot take_area_screenshot(const Path& file, std::chrono::milliseconds limit) {
  AreaShot shot;
  auto custom = custom_tool();
  auto tool = find_on_path(custom ? *custom : std::string(kAreaTool));
  if (!tool) {
    shot.outcome = AreaShotOutcome::ToolNotFound;
    return shot;
  }
  std::vector<std::string> argv{tool->string()};
  // These options are maim's own, so a custom tool is not given them.
  if (!custom) argv.insert(argv.end(), {"--select", "--hidecursor", "--format=png"});
  argv.push_back(file.string());

  ChildOptions options;
  options.limit = limit;
  options.discard_stderr = true;
  // 64 << 10 is 65536 bytes; the picture goes to the file, so little output is expected.
  options.max_output = 64 << 10;
  auto ran = run_child_with_timeout(argv, options);
  if (!ran) {
    shot.outcome = AreaShotOutcome::ToolNotStarted;
    shot.error = ran.error();
    return shot;
  }
  // The path should be free before the call, because a file already lying there would be reported
  // as the new screenshot.
  shot.outcome = regular_file_at(file) ? AreaShotOutcome::File : AreaShotOutcome::NoFile;
  return shot;
}

std::expected<Path, std::string> screenshot_folder(const Path& cache_dir) {
  Path folder = cache_dir / "orvik-archive-capture";
  std::error_code ec;
  std::filesystem::create_directories(cache_dir, ec);
  if (ec) return std::unexpected(fmt::format("screenshot folder {}: {}", folder.string(), io_error_text(ec)));
  // mkdir sets the mode at creation, so the folder is never open to others, even briefly. One that
  // already exists is not an error here but goes through the checks below.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(fmt::format("screenshot folder {}: {}", folder.string(), io_error_text(errno)));
  }
  // lstat, so a link planted in its place is seen as the link it is.
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) {
    return std::unexpected(fmt::format("screenshot folder {}: {}", folder.string(), io_error_text(errno)));
  }
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) return not_private(folder);
  // chmod follows links, so it comes after the lstat check. The mask includes the setuid, setgid
  // and sticky bits: a folder with mode 02700 is reset to 0700 too.
  if ((info.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) return not_private(folder);
  return folder;
}

}  // namespace orvik
