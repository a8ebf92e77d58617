// The per-user folders of the program. The managed
// state the command handlers receive, AppState, is commands/app_state.hpp.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/app_state.hpp"

namespace orvik {

using Path = std::filesystem::path;

// What the per-user folders are computed from.
struct FolderInputs {
  std::optional<std::string> home;            // nothing when the home folder cannot be determined
  std::optional<std::string> xdg_data_home;   // as set in the environment (empty counts as unset)
  std::optional<std::string> xdg_cache_home;
  Path temp_dir;
};

// The inputs of this process: HOME when set and not empty, else the home folder of the user
// database entry; the XDG variables; the system's temporary folder.
FolderInputs current_folder_inputs();

struct AppFolders {
  // ${XDG_DATA_HOME:-$HOME/.local/share}/<identifier>; an error when neither can be had.
  std::expected<Path, std::string> data_dir;
  // ${XDG_CACHE_HOME:-$HOME/.cache}/<identifier>, else "orvik-archive" in the temporary folder.
  Path cache_dir;
};

// Computes both folders; creates nothing. As the XDG rules say, a relative XDG_* value is ignored.
AppFolders app_folders(std::string_view identifier, const FolderInputs& inputs);

}  // namespace orvik
