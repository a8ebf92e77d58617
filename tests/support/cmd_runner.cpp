/*
 * Feeds a script to a child process in one go and sorts what it prints. cmd_line and paragraph_doc
 * build JSON to send, run_cmd_script runs the child under a given home and splits its output into
 * JSON and other lines, and file_snapshot captures a folder so that two states can be compared
 * with ==.
 */
#include "support/cmd_runner.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "util/child.hpp"

namespace orvik::testing {

std::string cmd_line(const std::string& name, const Json& args) { return Json{{"cmd", name}, {"args", args}}.dump(); }

Json paragraph_doc(const std::string& text) {
  return Json{{"type", "doc"},
              {"content", Json::array({Json{{"type", "paragraph"},
                                            {"content", Json::array({Json{{"type", "text"}, {"text", text}}})}}})}};
}

std::map<std::string, std::string> file_snapshot(const std::filesystem::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder))
    if (e.is_regular_file()) out[std::filesystem::relative(e.path(), folder).string()] = read_bytes(e.path());
  return out;
}

RunnerOutput run_cmd_script(const TempDir& home, const std::vector<std::string>& script,
                            const std::vector<std::string>& extra_env, const std::string& exe,
                            std::chrono::seconds limit, const std::vector<std::string>& exe_args) {
  std::string input;
  for (const auto& line : script) input += line + "\n";
  ChildOptions options;
  options.stdin_bytes = input;
  options.limit = limit;
  // env(1) replaces the variables rather than adding second copies of them.
  std::vector<std::string> argv = {"env", "HOME=" + home.path().string(), "XDG_DATA_HOME=" + (home / "data").string(),
                                   "XDG_CACHE_HOME=" + (home / "cache").string()};
  // env applies assignments from left to right, so a HOME= in extra_env overrides the one above.
  // It takes the first word without = as the program, hence exe after the assignments.
  argv.insert(argv.end(), extra_env.begin(), extra_env.end());
  argv.push_back(exe);
  argv.insert(argv.end(), exe_args.begin(), exe_args.end());
  auto outcome = run_child_with_timeout(argv, options);
  // EXPECT records the failure without ending the test, so the caller still gets an output, with
  // exit_code empty.
  EXPECT_TRUE(outcome.has_value());
  RunnerOutput out;
  if (!outcome) return out;
  out.exit_code = outcome->exit_code;
  out.err = outcome->err;
  std::istringstream lines(outcome->out);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("{")) {
      out.diag.push_back(line);
      continue;
    }
    // raw keeps the line even if parsing fails below, so raw can be longer than lines and their
    // indexes then differ.
    out.raw.push_back(line);
    auto parsed = parse_json_text(line);
    EXPECT_TRUE(parsed.has_value()) << line;
    if (parsed) out.lines.push_back(*parsed);
  }
  return out;
}

}  // namespace orvik::testing
