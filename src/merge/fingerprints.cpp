/*
 * Reads note files against a byte budget, turns their bytes into fingerprints, and keeps the list
 * that tells how a merge ended. One fingerprinting passes a single budget by reference through its
 * reads, and the first failure ends it. The outcome functions work on a list handed to them:
 * lookup and recording expect its mutex to be held already, while building the answer takes the
 * mutex itself.
 */
#include "merge/fingerprints.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "util/digest.hpp"
#include "util/fs.hpp"

namespace orvik {
namespace {

constexpr size_t kReadChunk = 1 << 16;

// Closes a descriptor when the read is done, however it ends.
class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() { ::close(fd_); }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;

 private:
  int fd_;
};

// Reads at most `limit` bytes from the descriptor; the error is the failing call's errno.
std::expected<std::string, int> read_at_most(int fd, uint64_t limit) {
  std::string bytes;
  const int err = read_chunks(fd, kReadChunk, [&](std::string_view chunk) {
    // The chunk is cut to the room left: with a limit of 100,000 and full chunks, the first gives
    // 65,536 bytes and the second 34,464. The callback then answers false, asking for no more.
    bytes.append(chunk.substr(0, static_cast<size_t>(std::min<uint64_t>(chunk.size(), limit - bytes.size()))));
    return bytes.size() < limit;
  });
  if (err != 0) return std::unexpected(err);
  return bytes;
}

const char* state_name(MergeState state) {
  switch (state) {
    case MergeState::running: return "running";
    case MergeState::done: return "done";
    case MergeState::refused: return "refused";
  }
  return "running";
}

}  // namespace

std::string merge_limit_text() {
  return fmt::format("at most {} notes can be merged at once", kMergeNoteLimit);
}

std::expected<std::string, std::string> read_note_budgeted(const Path& vault, std::string_view id, uint64_t& budget) {
  auto folder = note_dir(vault, id);
  if (!folder) return std::unexpected(folder.error());
  int fd = ::open((*folder / "note.json").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(fmt::format("note {}: {}", id, io_error_text(errno)));
  FdCloser closer(fd);
  // One byte past the budget is enough to tell a file that fits from one that does not: with 10
  // bytes left, a 10-byte file passes, while a huge one yields 11 bytes and is refused.
  auto bytes = read_at_most(fd, budget + 1);
  if (!bytes) return std::unexpected(fmt::format("note {}: {}", id, io_error_text(bytes.error())));
  if (bytes->size() > budget) {
    return std::unexpected(fmt::format("the selected notes are larger than {} MB together", kMergeReadBudget >> 20));
  }
  budget -= bytes->size();
  return std::move(*bytes);
}

std::expected<std::string, std::string> note_fingerprint(std::string_view bytes) {
  // The reader skips one leading byte-order mark; the digest below still covers it.
  auto parsed = parse_json_text(bytes);
  if (!parsed) return std::unexpected(fmt::format("note.json: {}", parsed.error()));
  int64_t updated = 0;
  if (const Json* member = json_member(*parsed, "updated")) updated = json_int64(*member).value_or(0);
  return fmt::format("{}:{}", updated, sha256_hex(bytes));
}

std::expected<OrderedJson, std::string> notes_fingerprints(const Path& vault, const std::vector<std::string>& ids) {
  if (ids.size() > kMergeNoteLimit) return std::unexpected(merge_limit_text());
  uint64_t budget = kMergeReadBudget;
  OrderedJson answer = OrderedJson::object();
  for (const auto& id : ids) {
    // A repeated id is read and charged to the budget again, although it fills one member of the
    // answer.
    auto bytes = read_note_budgeted(vault, id, budget);
    if (!bytes) return std::unexpected(bytes.error());
    auto fingerprint = note_fingerprint(*bytes);
    if (!fingerprint) return std::unexpected(fingerprint.error());
    answer[id] = std::move(*fingerprint);
  }
  return answer;
}

// ---- Merge outcomes ----

MergeOutcomes& merge_outcomes() {
  // Allocated once and not destroyed, so a thread still running at process exit can use the list
  // and its mutex.
  static MergeOutcomes* list = new MergeOutcomes;
  return *list;
}

const MergeOutcome* find_merge_outcome(MergeOutcomes& list, std::string_view op) {
  for (const auto& entry : list.entries) {
    if (entry.op == op) return &entry;
  }
  return nullptr;
}

void record_merge_outcome(MergeOutcomes& list, const std::string& op, const std::string& signature,
                          MergeOutcome state) {
  for (auto& entry : list.entries) {
    if (entry.op != op) continue;
    entry.state = state.state;
    entry.result = std::move(state.result);
    entry.error = std::move(state.error);
    return;
  }
  if (list.entries.size() >= MergeOutcomes::kKept) {
    // Entries are appended at the back, so the first finished one found from the front is the
    // oldest. The erase invalidates the iterator, hence the immediate break; at most one entry
    // leaves per recording.
    for (auto it = list.entries.begin(); it != list.entries.end(); ++it) {
      if (it->state != MergeState::running) {
        list.entries.erase(it);
        break;
      }
    }
  }
  state.op = op;
  state.signature = signature;
  list.entries.push_back(std::move(state));
}

OrderedJson merge_outcome_answer(MergeOutcomes& list, std::string_view op) {
  // Held until the return, because the entry pointer leads into the list and its result or error
  // is copied from there.
  MutexLock lock(list.mutex);
  const MergeOutcome* entry = find_merge_outcome(list, op);
  OrderedJson answer = OrderedJson::object();
  if (!entry) {
    answer["state"] = "unknown";
    return answer;
  }
  answer["state"] = state_name(entry->state);
  if (entry->state == MergeState::done) answer["result"] = entry->result;
  if (entry->state == MergeState::refused) answer["error"] = entry->error;
  return answer;
}

}  // namespace orvik
