// Looking at other processes from a test: whether one still runs, which ones name a path.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace orvik::testing {

// True when the process exists and is not a zombie waiting to be reaped.
bool process_alive(pid_t pid);

// Waits until the process is no longer alive (a killed process takes a moment to exit, however
// loaded the machine); whether it ended within `within`.
bool gone_within(pid_t pid, std::chrono::milliseconds within = std::chrono::seconds(60));

// The running (non-zombie) processes whose command line contains `needle`.
std::vector<pid_t> processes_naming(const std::string& needle);

// Waits until no process names `needle` (see processes_naming); whether that came within `within`.
bool none_naming_within(const std::string& needle, std::chrono::milliseconds within = std::chrono::seconds(60));

// Reads a process id written by a test script (a decimal number and a line feed); 0 if none.
pid_t read_pid_file(const std::filesystem::path& file);

}  // namespace orvik::testing
