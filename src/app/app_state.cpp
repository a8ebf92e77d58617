/*
 * Finds the data and cache folders in two steps: one function gathers the environment, user
 * database and temporary folder, and the other derives the paths from those inputs alone. An XDG
 * folder goes before the home folder. Only the data folder can end in an error.
 */
#include "app/app_state.hpp"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

namespace orvik {
namespace {

std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> user_database_home() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf may give -1 for no fixed limit, hence the fallback size. The entry's strings live in
  // this buffer, so the folder is copied out before returning.
  std::string buffer(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
  passwd entry{};
  passwd* found = nullptr;
  // A return of 0 with found still null means the user has no entry.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return std::nullopt;
  if (!found->pw_dir || !*found->pw_dir) return std::nullopt;
  return std::string(found->pw_dir);
}

// An XDG base folder counts only when it is set, not empty and absolute.
std::optional<Path> xdg_base(const std::optional<std::string>& value) {
  if (!value || value->empty() || (*value)[0] != '/') return std::nullopt;
  return Path(*value);
}

}  // namespace

FolderInputs current_folder_inputs() {
  FolderInputs inputs;
  inputs.home = env_value("HOME");
  // An empty HOME counts as unset and also leads here.
  if (!inputs.home) inputs.home = user_database_home();
  inputs.xdg_data_home = env_value("XDG_DATA_HOME");
  inputs.xdg_cache_home = env_value("XDG_CACHE_HOME");
  std::error_code ec;
  inputs.temp_dir = std::filesystem::temp_directory_path(ec);
  if (ec) inputs.temp_dir = "/tmp";
  return inputs;
}

AppFolders app_folders(std::string_view identifier, const FolderInputs& inputs) {
  std::optional<Path> home;
  if (inputs.home && !inputs.home->empty()) home = Path(*inputs.home);

  AppFolders folders{std::unexpected(std::string("cannot resolve the application data folder: no home folder")),
                     Path()};
  if (auto base = xdg_base(inputs.xdg_data_home)) {
    folders.data_dir = *base / identifier;
  } else if (home) {
    folders.data_dir = *home / ".local" / "share" / identifier;
  }
  if (auto base = xdg_base(inputs.xdg_cache_home)) {
    folders.cache_dir = *base / identifier;
  } else if (home) {
    folders.cache_dir = *home / ".cache" / identifier;
  } else {
    // Without a home the cache can still go under the temporary folder, whereas data_dir keeps the
    // error it started with.
    folders.cache_dir = inputs.temp_dir / "orvik-archive";
  }
  return folders;
}

}  // namespace orvik
