/*
 * Answers liveness questions about other processes from /proc, reading it afresh on each call and
 * keeping no state. The two waiting functions poll every 20 ms and look once before checking the
 * deadline, so even a zero limit gives one real answer.
 */
#include "support/processes.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace orvik::testing {

bool process_alive(pid_t pid) {
  if (pid <= 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The state follows the command name, which is in parentheses and may hold spaces.
  size_t close = line.rfind(')');
  // In "12 (a b) S 1" the last ')' is at index 7, so the state is at index 9. Searching from the
  // right keeps a ')' inside the name from ending it early.
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

bool gone_within(pid_t pid, std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (process_alive(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::vector<pid_t> processes_naming(const std::string& needle) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream cmdline(it->path() / "cmdline", std::ios::binary);
    std::stringstream bytes;
    bytes << cmdline.rdbuf();
    pid_t pid = static_cast<pid_t>(std::atoi(name.c_str()));
    // Arguments in cmdline are separated by NUL bytes, so a needle with a space cannot match
    // across two of them.
    if (bytes.str().find(needle) != std::string::npos && process_alive(pid)) found.push_back(pid);
  }
  return found;
}

bool none_naming_within(const std::string& needle, std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (!processes_naming(needle).empty()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

pid_t read_pid_file(const std::filesystem::path& file) {
  std::ifstream in(file);
  long pid = 0;
  in >> pid;
  return static_cast<pid_t>(pid);
}

}  // namespace orvik::testing
