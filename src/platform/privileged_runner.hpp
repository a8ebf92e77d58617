// Running a shell command text as the administrator, after one authorisation prompt.
//
// On this system: `pkexec /bin/sh -c <command text>` through the child runner, with no time limit
// (the user may take long at the prompt); it needs pkexec and the desktop's authentication agent.
// pkexec gives the command a clean environment with a fixed PATH. A cancelled prompt (pkexec's
// exit status 126), a missing pkexec or any other non-zero status is a failure whose text is the
// command's error output (or the runner's own message).
#pragma once

#include <expected>
#include <functional>
#include <string>

namespace orvik {

// Success, or the failure text.
using PrivilegedRunner = std::function<std::expected<void, std::string>(const std::string& command_text)>;

// The system's runner (pkexec).
PrivilegedRunner pkexec_runner();

// The runner installs use; tests put one of their own in its place (nothing: the system's again).
PrivilegedRunner current_privileged_runner();
void use_privileged_runner(PrivilegedRunner runner);

// Runs the command text with the given program prefix (e.g. {"pkexec", "/bin/sh", "-c"} or
// {"/bin/sh", "-c"}) and no time limit; the failure text is the error output, else a short note.
std::expected<void, std::string> run_command_text(const std::vector<std::string>& prefix, const std::string& command_text);

}  // namespace orvik
