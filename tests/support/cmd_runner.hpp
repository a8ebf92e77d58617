// Drives the headless command runner (orvik-cmd) with a script, as integration tests do.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "util/json.hpp"
#include "support/test_paths.hpp"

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

// One script line: {"cmd": <name>, "args": <args>}.
std::string cmd_line(const std::string& name, const Json& args = Json::object());

// A note document of one paragraph holding `text`.
Json paragraph_doc(const std::string& text);

// Every regular file below the folder (by its path relative to it) with its bytes.
std::map<std::string, std::string> file_snapshot(const std::filesystem::path& folder);

// Runs orvik-cmd with HOME and the XDG folders inside `home` and the script on standard input;
// `extra_env` ("NAME=value") adds or replaces further variables; `exe` names another copy of
// orvik-cmd (one placed beside other helper programs). The runner is killed once `limit` has
// passed (a bound for a hung script that stays below the test's own time-out). `exe_args` go to
// the runner itself (`--app-version V`).
RunnerOutput run_cmd_script(const TempDir& home, const std::vector<std::string>& script,
                            const std::vector<std::string>& extra_env = {},
                            const std::string& exe = ORVIK_CMD_EXE,
                            std::chrono::seconds limit = std::chrono::seconds(240),
                            const std::vector<std::string>& exe_args = {});

}  // namespace orvik::testing
