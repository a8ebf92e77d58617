// Drives the headless command runner (orvik-cmd) with a script, as integration tests do.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "util/json.hpp"

namespace orvik::testing {

struct RunnerOutput {
  std::optional<int> exit_code;
  std::vector<std::string> raw;  // the JSON lines of standard output, as printed
  std::vector<Json> lines;       // the same lines parsed
  // The other lines of standard output (diagnostic lines such as "[time] ..."), which are never
  // JSON objects.
  std::vector<std::string> diag;
  std::string err;
};

// Runs orvik-cmd with HOME and the XDG folders inside `home` and the script on standard input.
// `exe` names another copy of orvik-cmd (one placed beside other helper programs).
RunnerOutput run_cmd_script(const TempDir& home, const std::vector<std::string>& script,
                            const std::string& exe = ORVIK_CMD_EXE);

}  // namespace orvik::testing
