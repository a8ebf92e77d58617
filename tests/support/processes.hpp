// Looking at other processes from a test: whether one still runs, which ones name a path.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace orvik::testing {

// True when the process exists and is not a zombie waiting to be reaped.
bool process_alive(pid_t pid);

// The running (non-zombie) processes whose command line contains `needle`.
std::vector<pid_t> processes_naming(const std::string& needle);

// Reads a process id written by a test script (a decimal number and a line feed); 0 if none.
pid_t read_pid_file(const std::filesystem::path& file);

}  // namespace orvik::testing
