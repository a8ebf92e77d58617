// tavlen-ocr <file> [file…]: prints the text recognised in each image file, each file's text
// followed by a line break; nothing for a file that cannot be read or recognised. Exits 2 with a
// usage line when no file is given, 3 when every file failed, else 0. The attachment queue runs it
// as a child and reads only its standard output and status, so standard error stays silent.
#include <fcntl.h>
#include <leptonica/allheaders.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "engine.hpp"

namespace {

constexpr char kUsage[] = "usage: tavlen-ocr <file> [file…]\n";

// Tesseract's OpenMP runtime reads its thread limit once, when the library is loaded, before main
// runs (and before the C library takes its environment, so not even a .preinit_array entry can set
// it). Without the limit every recognition spreads over several spinning threads, and the caller
// may run many of these programs at once: so the program starts itself again with the limit set.
// Should that fail it goes on with the library's threads.
void limit_library_threads(char** argv) {
  const char* limit = std::getenv("OMP_THREAD_LIMIT");
  if (limit && std::string_view(limit) == "1") return;
  if (::setenv("OMP_THREAD_LIMIT", "1", 1) != 0) return;
  ::execv("/proc/self/exe", argv);
}

// From here on the libraries' own warnings and errors would be the only thing on standard error.
void silence_standard_error() {
  setMsgSeverity(L_SEVERITY_NONE);
  int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_fd < 0) return;
  ::dup2(null_fd, STDERR_FILENO);
  ::close(null_fd);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> files(argv + 1, argv + argc);
  if (files.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  limit_library_threads(argv);
  silence_standard_error();

  tavlen::Engine engine;
  size_t failed = 0;
  for (const auto& path : files) {
    std::optional<std::string> text = engine.recognize(path);
    if (!text) {
      ++failed;
      continue;
    }
    std::fwrite(text->data(), 1, text->size(), stdout);
    std::fputc('\n', stdout);
  }
  std::fflush(stdout);
  return failed == files.size() ? 3 : 0;
}
