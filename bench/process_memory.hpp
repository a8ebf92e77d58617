// Resident-set figures of the bench's own process, shared by the figures that measure memory.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

namespace orvik::bench {

// Resident-set figures of this process in KiB, from /proc/self/status ("VmHWM", "VmRSS").
inline int64_t proc_status_kib(std::string_view key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':')
      return std::strtoll(line.c_str() + key.size() + 1, nullptr, 10);
  return -1;
}

// Lets the peak resident set start again from the current one, so that the peak read afterwards
// belongs to what ran in between. Answers false where the kernel does not allow it.
inline bool reset_peak_rss() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

}  // namespace orvik::bench
