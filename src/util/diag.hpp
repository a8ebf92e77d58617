// Diagnostic lines: one line each, beginning with the component's bracketed tag ("[vault]",
// "[index]", ...). They go to standard error; timing lines ("[time] ...") go to standard output.
// Lines are written whole under one lock, so lines from several threads never interleave.
#pragma once

#include <functional>
#include <string_view>

#include <fmt/format.h>

namespace orvik {

// Writes "<tag> <message>" to standard error.
void diag(std::string_view tag, std::string_view message);

template <typename... Args>
void diagf(std::string_view tag, fmt::format_string<Args...> format, Args&&... args) {
  diag(tag, fmt::format(format, std::forward<Args>(args)...));
}

// Writes a whole line as given (for lines whose exact text carries its own tag).
void diag_line(std::string_view line);

// Writes a whole line as given to standard output (the few lines that belong there beside the
// timing lines; never a JSON object).
void diag_stdout_line(std::string_view line);

// Writes "[time] <message>" to standard output.
void timing_line(std::string_view message);

// Lets a test collect diagnostic lines instead of printing them. The sink receives the whole line
// without its newline and whether it went to standard output. Pass nullptr to restore printing.
using DiagSink = std::function<void(std::string_view line, bool to_stdout)>;
void set_diag_sink(DiagSink sink);

}  // namespace orvik
