// The path of the running program's executable, read once at start.
//
// After an update has swapped the bundle, /proc/self/exe names the old binary in the folder the
// previous copy was moved to; a relaunch read from it would start the old version from that
// backup. So the path is read first thing in main and kept: every update step and the shell's
// restart use it.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace orvik {

// Reads /proc/self/exe now (first call only; later calls keep the first answer).
void capture_executable_path();
// The path read at start (read now when capture_executable_path was never called), or the
// system's error text.
std::expected<std::filesystem::path, std::string> executable_path();

}  // namespace orvik
