// What makes a merge of notes safe to repeat and to check: the fingerprint of a note file, the
// budgeted reader that bounds the memory one request spends on note files, and the in-memory list
// of merge outcomes by operation number, from which a caller that lost an answer learns how its
// merge ended.
//
// A fingerprint is "<updated>:<SHA-256 of the file's bytes>"; callers only compare fingerprints
// byte for byte, they never take one apart. Nothing here takes the note write lock: every note file
// is replaced atomically, so a read sees either the old or the new file whole.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/thread_annotations.hpp"
#include "vault/paths.hpp"

namespace orvik {

// The bytes of note files one request may read: all notes of one fingerprinting or of the reading
// pass of one merge together.
inline constexpr uint64_t kMergeReadBudget = 0x4000000;  // 64 MiB
// The most notes one merge (and one fingerprinting) takes.
inline constexpr size_t kMergeNoteLimit = 1000;

// "at most 1000 notes can be merged at once"
std::string merge_limit_text();

// The bytes of the note's note.json, charged to `budget`. Reads at most budget + 1 bytes, so an
// oversized file is never read whole; a file exactly as large as the budget passes and leaves 0.
// Errors: "invalid note id: <id>", "note <id>: <system error text>", "the selected notes are larger
// than 64 MB together" (the budget is then left as it was).
std::expected<std::string, std::string> read_note_budgeted(const Path& vault, std::string_view id, uint64_t& budget);

// The fingerprint of a note file's bytes: <updated> is the top-level "updated" when the file is an
// object whose "updated" is an integer that fits 64 signed bits, else 0; the digest covers every
// byte, a leading byte-order mark included (it is skipped only for parsing). Error "note.json:
// <parse error>" when the bytes are not JSON.
std::expected<std::string, std::string> note_fingerprint(std::string_view bytes);

// The fingerprints of the notes, as {id: fingerprint} in the order of `ids` (a repeated id keeps
// its first place). More than 1000 ids are refused before any file is read; one budget covers all
// notes; the first failure is the answer, with no partial result. Blocking.
std::expected<OrderedJson, std::string> notes_fingerprints(const Path& vault, const std::vector<std::string>& ids);

// ---- Merge outcomes ----

enum class MergeState { running, done, refused };

// How the merge started under one operation number ended (or that it still runs).
struct MergeOutcome {
  std::string op;         // the caller's operation number, compared byte for byte
  std::string signature;  // the request signature of the merge that first used the number
  MergeState state = MergeState::running;
  OrderedJson result;     // done: the merge's answer
  std::string error;      // refused: the refusal text
};

// The outcome list: at most 32 entries while finished ones can make room (an entry still running
// is never pushed out), oldest first. It lives in memory only. The mutex is held for one lookup or
// one recording, never across file access or another lock.
struct MergeOutcomes {
  static constexpr size_t kKept = 32;

  Mutex mutex;
  std::deque<MergeOutcome> entries GUARDED_BY(mutex);
};

// The process-wide list (MERGE_OUTCOMES).
MergeOutcomes& merge_outcomes();

// The entry recorded under `op`, or nullptr. The caller holds the list's mutex; the pointer is
// valid until the mutex is released.
const MergeOutcome* find_merge_outcome(MergeOutcomes& list, std::string_view op) REQUIRES(list.mutex);

// Records a state under `op`. An existing entry takes the new state and keeps its signature;
// otherwise, with 32 or more entries held, the oldest finished one goes first (none when every
// entry still runs), and the new entry is appended. The caller holds the list's mutex, so that a
// lookup and the recording of "running" form one critical section.
void record_merge_outcome(MergeOutcomes& list, const std::string& op, const std::string& signature,
                          MergeOutcome state) REQUIRES(list.mutex);

// The answer of the outcome command for `op`: {"state": "unknown"}, {"state": "running"},
// {"state": "done", "result": …} or {"state": "refused", "error": …}. Takes the list's mutex.
OrderedJson merge_outcome_answer(MergeOutcomes& list, std::string_view op);

}  // namespace orvik
