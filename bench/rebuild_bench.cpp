// Benchmark of a full index rebuild in a side file: a synthetic vault of small notes, indexed once,
// then rebuilt several times; prints one line "index_rebuild n=<notes> median_ms=<ms>".
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "index/open.hpp"
#include "index/rebuild.hpp"
#include "vault/session.hpp"

namespace orvik {
namespace {

// An odd count leaves one true middle value: with five sorted times the median is times[2], two
// runs on either side.
constexpr int kRuns = 5;

// Small notes written straight into the vault's note folders, each a title and one paragraph.
bool write_synthetic_notes(const std::filesystem::path& vault, size_t count) {
  const std::filesystem::path notes = vault / "notes";
  std::error_code ec;
  std::filesystem::create_directories(notes, ec);
  for (size_t i = 0; i < count; ++i) {
    const std::string id = "bench-" + std::to_string(i);
    // Each id starts with "bench-", so the two-letter shard is "be" for each note and the whole
    // vault lies under notes/be.
    const std::filesystem::path shard = notes / id.substr(0, 2);
    const std::filesystem::path folder = shard / id;
    ::mkdir(shard.c_str(), 0755);
    // The shard's own mkdir goes unchecked because from the second note on it finds the folder
    // there; if the shard could not be made at all, this call fails as well and ends the fill.
    if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) return false;
    const std::string body = R"({"id":")" + id + R"(","title":"Note )" + std::to_string(i) +
                             R"(","doc":{"type":"doc","content":[{"type":"paragraph","content":[{"type":"text","text":"word)" +
                             std::to_string(i % 97) + R"( and some more words of a short note"}]}]}})";
    const std::string file = (folder / "note.json").string();
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    // A short write counts as a failure, and the descriptor is closed before the check so that
    // neither way out leaks it.
    bool ok = ::write(fd, body.data(), body.size()) == static_cast<ssize_t>(body.size());
    ::close(fd);
    if (!ok) return false;
  }
  return true;
}

// Gives the session two connections to one index file: the checked open supplies index_conn, a
// second open supplies read_conn. If either fails the answer is null.
std::shared_ptr<VaultSession> open_bench_session(const std::filesystem::path& root) {
  auto session = std::make_shared<VaultSession>();
  session->vault_root = root / "vault";
  session->index_path = root / "index.sqlite";
  auto checked = open_index_checked(session->index_path);
  if (!checked) return nullptr;
  session->index_conn = std::move(checked->conn);
  auto reader = open_index_db(session->index_path);
  if (!reader) return nullptr;
  session->read_conn = std::move(*reader);
  return session;
}

}  // namespace

void bench_rebuild(size_t notes) {
  // mkdtemp writes the chosen name over the X's in place, so the string must be writable and root
  // must be taken from it after the call.
  std::string tmpl = (std::filesystem::temp_directory_path() / "orvik-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) {
    std::fprintf(stderr, "index_rebuild: no temporary folder\n");
    return;
  }
  const std::filesystem::path root = tmpl;
  std::vector<uint64_t> times;
  if (!write_synthetic_notes(root / "vault", notes)) {
    std::fprintf(stderr, "index_rebuild: writing the synthetic vault failed\n");
  } else if (auto session = open_bench_session(root)) {
    // The first fill makes an index with notes, so every later full run rebuilds in a side file.
    session->needs_fill = true;
    if (auto first = rebuild_index(*session, false, {}); !first) {
      std::fprintf(stderr, "index_rebuild: %s\n", first.error().c_str());
    } else {
      // A failed run ends the loop, but the times taken before it stay and still give a median.
      for (int run = 0; run < kRuns; ++run) {
        const auto start = std::chrono::steady_clock::now();
        auto r = rebuild_index(*session, true, {});
        if (!r) {
          std::fprintf(stderr, "index_rebuild: %s\n", r.error().c_str());
          break;
        }
        // The cast drops fractions: 12.9 ms is kept as 12.
        times.push_back(static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count()));
      }
    }
  }
  // The session was declared in the if chain and is gone by here, so this function's hold on it
  // ends before the folder is removed.
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  if (times.empty()) return;
  std::sort(times.begin(), times.end());
  std::printf("index_rebuild n=%zu median_ms=%llu\n", notes, static_cast<unsigned long long>(times[times.size() / 2]));
  std::fflush(stdout);
}

}  // namespace orvik
