// The program's entry. `--pdf-text <file>` anywhere on the command line makes this process the
// PDF-text child, decided before anything of the desktop starts; otherwise the desktop
// application runs on the GTK shell.
#include <cstdio>

#include "pdf_text.hpp"
#include "platform/executable.hpp"
#include "util/process_env.hpp"

#ifdef ORVIK_HAVE_GTK
#include "app/lib.hpp"
#include "platform/libsecret_store.hpp"
#include "shell/gtk/gtk_desktop.hpp"
#include "shell/gtk/gtk_shell.hpp"
#endif

int main(int argc, char** argv) {
  // Before anything can change them: the executable's path (an update moves the old binary away)
  // and the environment children inherit.
  orvik::capture_executable_path();
  orvik::capture_process_env();
  if (auto status = orvik::pdf_text_child_main(argc, argv)) return *status;
#ifdef ORVIK_HAVE_GTK
  orvik::use_secret_store(std::make_shared<orvik::LibsecretStore>());
  orvik::use_desktop_session(orvik::make_gtk_desktop());
  auto shell = orvik::make_gtk_shell(argc, argv);
  return orvik::run(*shell);
#else
  std::fputs("orvik-archive: the desktop shell is not built\n", stderr);
  return 1;
#endif
}
