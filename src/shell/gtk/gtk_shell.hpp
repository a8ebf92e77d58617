// The desktop shell on GTK 3 and WebKitGTK: a single-instance application whose windows show our
// pages in web views. Only the desktop executable links it.
#pragma once

#include <memory>

#include "shell/shell.hpp"

namespace orvik {

// `argc` and `argv` are the program's command line: a second launch hands its files to the running
// instance through them.
std::unique_ptr<Shell> make_gtk_shell(int argc, char** argv);

}  // namespace orvik
