/*
 * Takes the key pairs found in a vault's JSON and merges those not yet stored into one JSON file
 * on the device. A filing first checks the back-off and the place of the pins file, then drops
 * pairs whose digest this process has already filed, and only then reads, extends and rewrites the
 * archive. The outcome goes into process-wide sets of filed and failed digests and a last-failure
 * record, which in turn decides whether the next call does any work. The pins place has to be set
 * first, since the archive's path is derived from it.
 */
#include "notelock/key_archive.hpp"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "notelock/universal_key.hpp"
#include "notelock/unlock_session.hpp"
#include "util/clock.hpp"
#include "util/diag.hpp"
#include "util/fs.hpp"
#include "util/utf8.hpp"
#include "vault/atomic_write.hpp"

namespace orvik {
namespace {

// How long a failed filing keeps the archive untouched, in uptime milliseconds.
constexpr int64_t kArchiveBackoffMs = 60'000;
// Keep-aside names tried for a damaged archive: the plain one and 99 numbered ones.
constexpr int kKeepAsideNumbers = 99;

struct KeyArchivePathCell {
  std::mutex mutex;
  std::optional<Path> value;
};

// Allocated once and never destroyed, so threads still running while the process exits can lock
// the mutex.
KeyArchivePathCell& pins_cell() {
  static auto* cell = new KeyArchivePathCell;
  return *cell;
}

// Null stands for the system clock.
std::atomic<const Clock*> g_wall_clock{nullptr};

const Clock& wall_clock() {
  const Clock* clock = g_wall_clock.load();
  return clock ? *clock : SystemClock::instance();
}

struct LastFailure {
  std::string text;
  int64_t at = 0;  // uptime ms
};

// The three pieces of process-wide state, each under its own mutex. The filed set's mutex is held
// for a whole filing; the failed set's only while the filed set's is held; the last failure's
// never together with another.
struct ArchiveState {
  std::mutex filed_mutex;
  std::set<std::string> filed;
  std::mutex failed_mutex;
  std::set<std::string> failed;
  std::mutex failure_mutex;
  std::optional<LastFailure> last_failure;
};

ArchiveState& archive_state() {
  static auto* state = new ArchiveState;
  return *state;
}

// True for the minute after a recorded failure: one at 5,000 ms blocks filings up to 64,999 ms and
// lets them through at 65,000. A clock reading earlier than the failure does not block, as the
// difference would be negative and otherwise count as recent.
bool backing_off() {
  auto& state = archive_state();
  std::lock_guard lock(state.failure_mutex);
  if (!state.last_failure) return false;
  const int64_t now = unlock_clock().now_ms();
  return now >= state.last_failure->at && now - state.last_failure->at < kArchiveBackoffMs;
}

// Links the damaged archive under the first free "damaged" name and removes it. Answers the new
// path, or the failure text.
std::expected<Path, std::string> keep_damaged_aside(const Path& archive) {
  const int64_t ms = wall_clock().now_ms();
  const Path folder = archive.parent_path();
  for (int n = 0; n <= kKeepAsideNumbers; ++n) {
    const std::string name = n == 0 ? fmt::format("note-key-archive.damaged-{}.json", ms)
                                    : fmt::format("note-key-archive.damaged-{}-{}.json", ms, n);
    const Path aside = folder / name;
    // link() refuses an existing target where a rename would replace it, so a copy kept earlier is
    // not overwritten; a taken name just moves on to the next number.
    if (::link(archive.c_str(), aside.c_str()) != 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(fmt::format("keeping {} as {}: {}", archive.string(), aside.string(), io_error_text(errno)));
    }
    // The content already has its second name here. If the removal fails it stays under both, and
    // the caller gives up without writing a new archive.
    if (::unlink(archive.c_str()) != 0) {
      return std::unexpected(fmt::format("removing {} after keeping it as {}: {}", archive.string(), aside.string(),
                                         io_error_text(errno)));
    }
    return aside;
  }
  return std::unexpected(fmt::format("no free name to keep {} aside", archive.string()));
}

// Reads the archive and appends the pairs not in it yet; answers the failure text.
std::expected<void, std::string> file_pairs(const Path& archive, const Path& vault, const std::vector<Json>& pairs) {
  std::vector<Json> blocks;
  auto read = read_key_archive(archive);
  // A missing file reads as an empty list, so this is a file that may exist and hold pairs;
  // stopping here keeps it from being replaced by a nearly empty one.
  if (auto* failure = std::get_if<ArchiveReadFailure>(&read)) return std::unexpected(failure->text);
  if (auto* damaged = std::get_if<ArchiveDamaged>(&read)) {
    // A damaged archive may still hold the only copy of a pair: it is never overwritten before it
    // has a second name.
    auto aside = keep_damaged_aside(archive);
    if (!aside) return std::unexpected(damaged->text + "; " + aside.error());
    diag_line(fmt::format("[note-lock] {}; kept as {}", damaged->text, aside->string()));
  } else {
    blocks = std::move(std::get<std::vector<Json>>(read));
  }

  // Digests cover only the inner "block", not "seen" or "vault", so a pair already filed from
  // another vault counts as present.
  std::set<std::string> present;
  for (const auto& block : blocks) {
    if (!block.is_object()) continue;
    auto it = block.find("block");
    if (it != block.end() && it->is_object()) present.insert(json_sha256_hex(*it));
  }
  const std::string vault_text = vault_key_text(vault);
  bool appended = false;
  for (const auto& pair : pairs) {
    // The insert also catches a pair that occurs twice within `pairs`.
    if (!present.insert(json_sha256_hex(pair)).second) continue;
    blocks.push_back(Json{{"block", pair}, {"seen", wall_clock().now_ms()}, {"vault", vault_text}});
    appended = true;
  }
  if (!appended) return {};
  // New blocks were appended at the end, so cutting from the front drops the oldest: with 203
  // blocks the first 3 go and 200 remain.
  if (blocks.size() > kKeyArchiveMaxBlocks) {
    blocks.erase(blocks.begin(), blocks.end() - static_cast<std::ptrdiff_t>(kKeyArchiveMaxBlocks));
  }
  Json file = Json::object();
  file["blocks"] = std::move(blocks);
  if (auto written = write_json_file(archive, file, AtomicWriteOptions{.mode = 0600}); !written) {
    return std::unexpected(fmt::format("writing {}: {}", archive.string(), written.error()));
  }
  return {};
}

}  // namespace

void set_note_key_pins_path(const Path& path) {
  auto& cell = pins_cell();
  std::lock_guard lock(cell.mutex);
  if (!cell.value) cell.value = path;
}

std::optional<Path> note_key_pins_path() {
  auto& cell = pins_cell();
  std::lock_guard lock(cell.mutex);
  return cell.value;
}

void set_note_key_pins_path_for_testing(std::optional<Path> path) {
  auto& cell = pins_cell();
  std::lock_guard lock(cell.mutex);
  cell.value = std::move(path);
}

std::optional<Path> key_archive_path() {
  auto pins = note_key_pins_path();
  // A bare file name has no parent folder and so gives no archive.
  if (!pins || !pins->has_parent_path()) return std::nullopt;
  return pins->parent_path() / "note-key-archive.json";
}

// A vault opened through a symbolic link gets the same text as its real folder, so both routes
// share one pin.
std::string vault_key_text(const Path& vault) {
  char resolved[PATH_MAX];
  if (::realpath(vault.c_str(), resolved)) return utf8_lossy(resolved);
  return utf8_lossy(vault.string());
}

KeyArchiveRead read_key_archive(const Path& path) {
  auto raw = read_file_raw(path);
  if (!raw) {
    if (raw.error() == ENOENT) return std::vector<Json>();
    return ArchiveReadFailure{fmt::format("reading {}: {}", path.string(), io_error_text(raw.error()))};
  }
  auto parsed = parse_json_text(*raw);
  if (!parsed || !parsed->is_object()) return ArchiveDamaged{fmt::format("{} is damaged", path.string())};
  auto blocks = parsed->find("blocks");
  if (blocks == parsed->end() || !blocks->is_array()) return ArchiveDamaged{fmt::format("{} is damaged", path.string())};
  return blocks->get<std::vector<Json>>();
}

std::vector<Json> key_archive_blocks() {
  auto path = key_archive_path();
  if (!path) return {};
  auto read = read_key_archive(*path);
  if (auto* blocks = std::get_if<std::vector<Json>>(&read)) return std::move(*blocks);
  return {};
}

void archive_key_pairs(const Path& vault, const Json& vault_json) {
  if (backing_off()) return;
  auto archive = key_archive_path();
  if (!archive) return;
  std::vector<Json> pairs = vault_key_pairs(vault_json);
  if (pairs.empty()) return;

  auto& state = archive_state();
  // Held across the file's read and write; otherwise two threads could start from the same old
  // archive and the later write would lose the other's blocks.
  std::unique_lock filed_lock(state.filed_mutex);
  std::vector<Json> fresh;
  std::vector<std::string> digests;
  for (auto& pair : pairs) {
    std::string digest = json_sha256_hex(pair);
    // `digests` and `fresh` are filled together, so the digests recorded below are exactly those
    // of the pairs handed to file_pairs.
    if (state.filed.contains(digest)) continue;
    digests.push_back(std::move(digest));
    fresh.push_back(std::move(pair));
  }
  if (fresh.empty()) return;

  auto filed = file_pairs(*archive, vault, fresh);
  bool failed_set_empty = false;
  {
    std::lock_guard failed_lock(state.failed_mutex);
    for (const auto& digest : digests) {
      if (filed) {
        state.failed.erase(digest);
      } else {
        state.failed.insert(digest);
      }
    }
    failed_set_empty = state.failed.empty();
  }
  // Recorded only after success, so failed pairs are tried again by a later call.
  if (filed) state.filed.insert(digests.begin(), digests.end());
  // Released before the failure mutex is taken, so those two are not held together.
  filed_lock.unlock();

  std::lock_guard failure_lock(state.failure_mutex);
  if (filed) {
    // Success with one pair does not clear the failure of another: if A failed and B is then
    // filed, the error stays until A is filed too.
    if (failed_set_empty) state.last_failure.reset();
    return;
  }
  diag_line(fmt::format("[note-lock] the device archive of key pairs: {}", filed.error()));
  // Starts the back-off minute anew and replaces any earlier failure text.
  state.last_failure = LastFailure{filed.error(), unlock_clock().now_ms()};
}

// The end of the back-off minute does not clear the text; a later filing that leaves no failed
// digest does.
std::optional<std::string> archive_error() {
  auto& state = archive_state();
  std::lock_guard lock(state.failure_mutex);
  if (!state.last_failure) return std::nullopt;
  return state.last_failure->text;
}

void set_key_archive_clock(const Clock* clock) { g_wall_clock.store(clock); }

void reset_key_archive_state_for_testing() {
  auto& state = archive_state();
  {
    // Takes the filed mutex before the failed one, the same order as archive_key_pairs, so the two
    // cannot deadlock.
    std::lock_guard lock(state.filed_mutex);
    state.filed.clear();
    std::lock_guard failed_lock(state.failed_mutex);
    state.failed.clear();
  }
  std::lock_guard lock(state.failure_mutex);
  state.last_failure.reset();
}

}  // namespace orvik
