/*
 * Writes a notebook of sealed notes under a temporary vault, opens it once into an OpenedNotebook,
 * then times repeated opens into that same object against a plain walk of its notes folder. One
 * random key seals the notes and opens them again. A failed write or a wrong count clears `ok` but
 * does not stop the measuring, so the figure line and the cleanup still happen; a missing
 * temporary folder is the one early way out.
 */
#include "secure_bench.hpp"

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "crypto/random.hpp"
#include "secure/folders.hpp"
#include "secure/refresh.hpp"
#include "secure/session.hpp"
#include "secure/tags.hpp"
#include "util/diag.hpp"

namespace orvik::bench {
namespace {

using Clock = std::chrono::steady_clock;

// The double-based duration keeps fractions, so 1,500,000 ns comes out as 1.5.
double elapsed_ms(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Needs at least one run, since an empty list has no middle element. Sorted, 25 runs give
// times[12] and 5 give times[2]; an even count would give the upper of the two middle values.
double secure_bench_median_ms(int runs, const std::function<void()>& body) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    body();
    times.push_back(elapsed_ms(start));
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// What a refresh of an unchanged notebook cannot do with less: list the folder, stat every file.
size_t bare_list_and_stat(const std::filesystem::path& folder) {
  size_t files = 0;
  // The deleter closes the folder on each way out; a unique_ptr does not call it for a null
  // pointer, so a failed opendir is fine.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
  if (!dir) return 0;
  while (const dirent* entry = ::readdir(dir.get())) {
    // Leaves out "." and ".." as well as hidden files, which would upset the caller's comparison
    // with the note count.
    if (entry->d_name[0] == '.') continue;
    struct stat st{};
    if (::stat((folder / entry->d_name).c_str(), &st) == 0) ++files;
  }
  return files;
}

}  // namespace

bool run_secure_figures(bool smoke) {
  const size_t count = smoke ? 200 : 2000;
  const int runs = smoke ? 5 : 25;
  char pattern[] = "/tmp/orvik-bench-secure-XXXXXX";
  if (!::mkdtemp(pattern)) {
    fmt::print(stderr, "secure_refresh: no temporary folder\n");
    return false;
  }
  const std::filesystem::path vault(pattern);
  const std::string notebook_id = "bench-notebook";
  SecureBytes key = crypto::random_bytes(32);
  bool ok = static_cast<bool>(write_secure_tags(vault, notebook_id, key, {}));
  // `ok` in the condition ends the fill at the first note that fails, and skips it when the tags
  // could not be written.
  for (size_t i = 0; ok && i < count; ++i) {
    Json note{{"id", fmt::format("note-{:05}", i)},
              {"title", fmt::format("Bench note {}", i)},
              {"updated", 1'700'000'000'000 + static_cast<int64_t>(i)},
              {"doc", Json{{"type", "doc"},
                           {"content", Json::array({Json{{"type", "paragraph"},
                                                         {"content", Json::array({Json{{"type", "text"},
                                                                                       {"text", std::string(600, 'w')}}})}}})}}}};
    ok = static_cast<bool>(write_sealed_note_file(vault, notebook_id, key, note));
  }
  if (!ok) fmt::print(stderr, "secure_refresh: the notebook could not be written\n");

  OpenedNotebook notebook(key.clone());
  auto start = Clock::now();
  open_secure_notebook(vault, notebook_id, notebook);
  const double first_ms = elapsed_ms(start);
  if (notebook.notes.size() != count) {
    fmt::print(stderr, "secure_refresh: {} of {} notes read back\n", notebook.notes.size(), count);
    ok = false;
  }
  // Passing the notebook that the first open filled is what makes these runs refreshes; a fresh
  // object here would time first opens again.
  const double refresh_ms = secure_bench_median_ms(runs, [&] { open_secure_notebook(vault, notebook_id, notebook); });
  const std::filesystem::path notes = vault / "secure" / notebook_id / "notes";
  size_t listed = 0;
  // `listed` keeps the last run's count, which shows that the baseline really walked the folder
  // the notes are in.
  const double bare_ms = secure_bench_median_ms(runs, [&] { listed = bare_list_and_stat(notes); });
  if (listed != count) ok = false;
  fmt::print("secure_refresh n={} median_ms={:.2f} baseline_ms={:.2f} ratio={:.2f} first_open_ms={:.2f}\n", count,
             refresh_ms, bare_ms, bare_ms > 0 ? refresh_ms / bare_ms : 0.0, first_ms);
  std::fflush(stdout);
  std::error_code ec;
  std::filesystem::remove_all(vault, ec);
  return ok;
}

}  // namespace orvik::bench
