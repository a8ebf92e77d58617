// Merging notes: 2 to 1000 notes become one new note and go to Trash. The merge acts only on notes
// whose files still have the fingerprints the caller took (merge/fingerprints.hpp), writes nothing
// when it refuses, reads the new note back before it trashes anything, and records its outcome
// under the caller's operation number, so a repeated request never merges twice.
//
// Locks, outermost first: the merge lock (merges run one at a time), the note write lock
// (vault/writers.hpp), held from the checking pass until every source note is trashed; the
// outcome list's mutex only for one lookup or recording. The index lock is taken by
// on_notes_changed after the note write lock was released.
#pragma once

#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "merge/fingerprints.hpp"
#include "util/json.hpp"
#include "vault/paths.hpp"

namespace orvik {

struct VaultSession;

// One merge request as the command received it. `expected` maps note ids to fingerprints (an
// object of texts); an empty `op` is never recorded.
struct MergeRequest {
  std::vector<std::string> ids;
  Json expected = Json::object();
  std::string untitled;
  std::string op;
};

// The request signature: 64 lower-case hex digits, the SHA-256 over length-prefixed fields (the
// length as 64 bits little-endian, then the bytes): the vault folder's path (invalid UTF-8
// replaced), `untitled`, then per id the id and its expected fingerprint (an id without one adds a
// zero length). It tells a repeated request from a different merge that reuses an operation number.
std::string merge_signature(const Path& vault, const MergeRequest& request);

// The process-wide lock that makes merges run one at a time; taken before the note write lock.
std::mutex& merge_lock();

// The scope of one running merge: it holds the merge lock. A managed sync service whose folder
// sync a merge would pause does not exist here, so no pause is ever held and resuming has nothing
// to do; the seam stays for the service's sake.
class MergePause {
 public:
  MergePause() : lock_(merge_lock()) {}
  MergePause(const MergePause&) = delete;
  MergePause& operator=(const MergePause&) = delete;

 private:
  std::unique_lock<std::mutex> lock_;
};

// Resumes what the merge paused; the error text when that fails. Nothing is ever paused here.
std::optional<std::string> resume_merge_pause(MergePause& pause);

// Runs the merge and answers its MergeResult (keys: id parts status problem trashed trashFailed
// indexError syncResumeError) or the refusal text; either is recorded under `request.op` in `list`
// when the op is not empty. A refusal leaves the vault as it was. Blocking.
std::expected<OrderedJson, std::string> merge_notes(VaultSession& vault, const MergeRequest& request,
                                                    MergeOutcomes& list = merge_outcomes());

// Test hook: runs after the merged note was written, under both locks, with the vault folder and
// the new note's id (a test changes files there to reach the later checks). Empty clears it.
void set_merge_written_hook_for_testing(std::function<void(const Path& vault, const std::string& merged_id)> hook);

}  // namespace orvik
