/*
 * Merges several notes into a new one and moves the sources to Trash. Requests are first checked
 * without reading the notes; then, under the note write lock, the sources are read and compared
 * with their expected fingerprints, the merged note is stored and read back, and the sources are
 * trashed only if it matches. Reindexing follows after the lock is released. Failures before the
 * merged note is stored are refusals, while later ones are reported inside a successful result.
 * Either ending is recorded under the request's operation number, if it has one.
 */
#include "merge/merge_notes.hpp"

#include <map>
#include <set>

#include <fmt/format.h>

#include "merge/merged_note.hpp"
#include "notelock/notebook_lock.hpp"
#include "notelock/notebook_seal.hpp"
#include "notes/note_save.hpp"
#include "secure/blobs.hpp"
#include "secure/note_write.hpp"
#include "util/clock.hpp"
#include "util/digest.hpp"
#include "util/guarded.hpp"
#include "util/hex.hpp"
#include "util/utf8.hpp"
#include "vault/session.hpp"
#include "vault/writers.hpp"

namespace orvik {
namespace {

constexpr std::string_view kChanged = "a selected note changed after it was read; try again";
constexpr std::string_view kEncrypted = "a selected note or its notebook is encrypted";

using WrittenHook = std::function<void(const Path&, const std::string&)>;

Guarded<WrittenHook>& written_hook() {
  static auto* hook = new Guarded<WrittenHook>;
  return *hook;
}

// Called between the store and the read-back, with the note write lock still held, so a hook can
// change files at that point but must not wait for that lock. Nothing happens when no hook is set.
void run_written_hook(const Path& vault, const std::string& id) {
  if (auto hook = written_hook().get()) hook(vault, id);
}

// The length goes first, as eight bytes with the lowest first, so 300 gives 2C 01 and six zeros.
// Without it the fields "ab", "c" and "a", "bc" would feed the same bytes to the hash.
void add_field(Sha256Stream& hash, std::string_view bytes) {
  uint64_t length = bytes.size();
  uint8_t prefix[8];
  for (int i = 0; i < 8; ++i) prefix[i] = static_cast<uint8_t>(length >> (8 * i));
  hash.update(std::string_view(reinterpret_cast<const char*>(prefix), sizeof prefix));
  hash.update(bytes);
}

// Null when the id has no expected fingerprint or its value is not text; first_pass turns that
// into a refusal, so later steps can dereference the answer.
const std::string* expected_of(const Json& expected, const std::string& id) {
  return json_string_member(expected, id.c_str());
}

// The attachment names a source note needs on this device: the "sha256" of its resources and the
// "blob" attributes of its document, less the names its resources mark as missing. Malformed names
// stay in, so that they refuse the merge rather than pass unchecked.
std::vector<std::string> required_blob_names(const Json& note) {
  std::set<std::string> missing;
  std::vector<std::string> names;
  std::set<std::string> seen;
  if (const Json* resources = json_member(note, "resources"); resources && resources->is_array()) {
    for (const Json& resource : *resources) {
      const std::string* sha = json_string_member(resource, "sha256");
      if (!sha) continue;
      const Json* flag = json_member(resource, "missing");
      if (flag && *flag == true) {
        missing.insert(*sha);
      } else if (seen.insert(*sha).second) {
        names.push_back(*sha);
      }
    }
  }
  for (auto& name : node_blob_attr(json_member(note, "doc"))) {
    if (seen.insert(name).second) names.push_back(std::move(name));
  }
  // Done last, because the document can name an attachment that is marked missing, and an unmarked
  // entry can come before a marked one. With resources A and B, B marked missing, and a document
  // naming B and C, the list is A, B, C before this line and A, C after it.
  std::erase_if(names, [&](const std::string& name) { return missing.contains(name); });
  return names;
}

// The reader skips one leading byte-order mark, as the fingerprint did.
std::expected<Json, std::string> parse_note_file(std::string_view bytes) {
  auto parsed = parse_json_text(bytes);
  if (!parsed) return std::unexpected(fmt::format("note.json: {}", parsed.error()));
  return parsed;
}

// Checks that need no file: the count, the ids' form, open encrypted notebooks, duplicates and the
// expected fingerprints.
std::expected<void, std::string> first_pass(const Path& vault, const MergeRequest& request) {
  if (request.ids.size() < 2) return std::unexpected("fewer than two notes");
  if (request.ids.size() > kMergeNoteLimit) return std::unexpected(merge_limit_text());
  // The views point into the request's ids, which outlive this set.
  std::set<std::string_view> seen;
  for (const auto& id : request.ids) {
    // The form is checked before the id is used for the notebook lookup.
    if (!is_record_id(id)) return std::unexpected(fmt::format("invalid note id: {}", id));
    if (secure_note_lookup(vault, id)) return std::unexpected("not available in encrypted notebooks");
    if (!seen.insert(id).second) return std::unexpected(fmt::format("note {} is selected twice", id));
    if (!expected_of(request.expected, id)) return std::unexpected(std::string(kChanged));
  }
  return {};
}

// One source note read and checked under the locks: the parsed note, or the refusal.
// Whether notes of the notebook count as encrypted: its lock in the vault, or its locking held off.
// Asked once per notebook and merge.
using NotebookLocks = std::map<std::string, bool>;

bool notebook_locked(const Path& vault, const std::string& notebook, NotebookLocks& known) {
  auto found = known.find(notebook);
  if (found != known.end()) return found->second;
  // The second question is asked only when the record shows no lock. The answer is kept for the
  // rest of the merge, so a thousand notes from one notebook cost one lookup.
  bool locked = load_notebook_record(vault, notebook).lock || notebook_lock_held(vault, notebook);
  known.emplace(notebook, locked);
  return locked;
}

std::expected<Json, std::string> checked_source(const Path& vault, const std::string& id, const std::string& expected,
                                                uint64_t& budget, NotebookLocks& locks) {
  auto bytes = read_note_budgeted(vault, id, budget);
  if (!bytes) return std::unexpected(bytes.error());
  auto fingerprint = note_fingerprint(*bytes);
  if (!fingerprint) return std::unexpected(fingerprint.error());
  // Compared before the content is looked at, so a changed note is reported as changed and not by
  // whatever its new content would be refused for. The same bytes are parsed below, so the checks
  // apply to exactly what was fingerprinted.
  if (*fingerprint != expected) return std::unexpected(std::string(kChanged));
  auto note = parse_note_file(*bytes);
  if (!note) return std::unexpected(note.error());
  const Json* locked = json_member(*note, "locked");
  const Json* locked_view = json_member(*note, "lockedView");
  if ((locked && locked->is_object()) || (locked_view && *locked_view == true)) {
    return std::unexpected(std::string(kEncrypted));
  }
  const Json* deleted = json_member(*note, "deletedAt");
  // Only a number marks a note as trashed; a null "deletedAt" passes.
  if (deleted && deleted->is_number()) return std::unexpected("a selected note is in Trash");
  const std::string* notebook_member = json_string_member(*note, "notebook");
  std::string notebook = notebook_member ? *notebook_member : std::string();
  if (notebook_locked(vault, notebook, locks)) return std::unexpected(std::string(kEncrypted));
  for (const auto& name : required_blob_names(*note)) {
    auto path = blob_file_path(vault, name);
    // A malformed name yields no path and is refused with the same text as an absent file.
    if (!path || !is_regular_note_file(*path)) {
      return std::unexpected(fmt::format("a file of a selected note is not on this device ({})", name));
    }
  }
  return note;
}

// Moves one source note to Trash if its file still has the expected fingerprint; the error text
// otherwise. The caller holds the note write lock.
std::optional<std::string> trash_source(const Path& vault, const std::string& id, const std::string& expected) {
  // Each source gets a full budget of its own here, since its bytes are released before the next
  // one is read. The file is read again instead of reusing the checked copy, so a change made
  // since the checking pass keeps the note out of Trash.
  uint64_t budget = kMergeReadBudget;
  auto bytes = read_note_budgeted(vault, id, budget);
  if (!bytes) return bytes.error();
  auto fingerprint = note_fingerprint(*bytes);
  if (!fingerprint) return fingerprint.error();
  if (*fingerprint != expected) return std::string(kChanged);
  auto note = parse_note_file(*bytes);
  if (!note) return note.error();
  if (!note->is_object()) return "note must be an object";
  (*note)["deletedAt"] = now_ms();
  if (auto written = write_note(vault, *note); !written) return written.error();
  return std::nullopt;
}

// What happened once the merged note was stored. With a problem set, both lists are empty because
// no source was touched; otherwise each requested id is in exactly one of them.
struct Written {
  std::string id;
  std::optional<std::string> problem;
  std::vector<std::string> trashed;
  OrderedJson trash_failed = OrderedJson::array();
};

// Everything done under the note write lock: the checking pass, the save, the read-back and the
// trashing. A refusal comes back as the error.
std::expected<Written, std::string> merge_under_lock(const Path& vault, const MergeRequest& request) {
  std::lock_guard write_lock(note_write_lock());
  uint64_t budget = kMergeReadBudget;
  NotebookLocks locks;
  std::vector<Json> notes;
  notes.reserve(request.ids.size());
  // All sources are checked before anything is written, so a refusal in this loop leaves the vault
  // as it was. They share one budget, and their order in the request is the order handed to the
  // builder.
  for (const auto& id : request.ids) {
    auto note = checked_source(vault, id, *expected_of(request.expected, id), budget, locks);
    if (!note) return std::unexpected(note.error());
    notes.push_back(std::move(*note));
  }
  auto merged = build_merged_note(notes, request.untitled);
  if (!merged) return std::unexpected(merged.error());
  auto stored = store_note(vault, std::move(*merged));
  if (!stored) return std::unexpected(stored.error());
  Written written;
  written.id = json_string_member(*stored, "id") ? *json_string_member(*stored, "id") : std::string();
  run_written_hook(vault, written.id);

  // Read from disk again, so the comparison covers what was really saved. From here on the merged
  // note exists, so trouble is put into the result and not returned as an error.
  auto saved = read_note_json(vault, written.id);
  std::expected<void, std::string> verified =
      saved ? verify_merged_note(*saved, *stored)
            : std::unexpected(fmt::format("the saved note cannot be read: {}", saved.error()));
  if (!verified) written.problem = verified.error();
  // The sources stay where they are when the saved note does not match, since they may then hold
  // the only good copy of the text.
  if (written.problem) return written;
  for (const auto& id : request.ids) {
    // One failure does not stop the loop. The sources already trashed are not brought back, and
    // the failed one is listed with its error.
    if (auto error = trash_source(vault, id, *expected_of(request.expected, id))) {
      OrderedJson failed = OrderedJson::object();
      failed["id"] = id;
      failed["error"] = std::move(*error);
      written.trash_failed.push_back(std::move(failed));
    } else {
      written.trashed.push_back(id);
    }
  }
  return written;
}

OrderedJson merge_result(const MergeRequest& request, Written written, std::optional<std::string> index_error,
                         std::optional<std::string> resume_error) {
  auto text_or_null = [](std::optional<std::string> text) { return text ? OrderedJson(*text) : OrderedJson(nullptr); };
  // Worked out before the moves below empty the fields it depends on. Three notes of which one
  // could not be trashed give "partial", with "parts" 3 and two ids in "trashed".
  const char* status = written.problem ? "unverified" : written.trash_failed.empty() ? "merged" : "partial";
  OrderedJson result = OrderedJson::object();
  result["id"] = written.id;
  result["parts"] = request.ids.size();
  result["status"] = status;
  result["problem"] = text_or_null(std::move(written.problem));
  result["trashed"] = written.trashed;
  result["trashFailed"] = std::move(written.trash_failed);
  result["indexError"] = text_or_null(std::move(index_error));
  result["syncResumeError"] = text_or_null(std::move(resume_error));
  return result;
}

// The entry normally exists ("running", recorded by the command); its signature then stays.
void record(MergeOutcomes& list, const Path& vault, const MergeRequest& request, MergeOutcome outcome) {
  // Without an operation number nobody could ask for the outcome, so none is kept. The signature
  // is computed before the mutex is taken, which keeps the hashing out of the critical section.
  if (request.op.empty()) return;
  std::string signature = merge_signature(vault, request);
  MutexLock lock(list.mutex);
  record_merge_outcome(list, request.op, signature, std::move(outcome));
}

// Records the refusal and hands the same text back as the error, so that a caller asking later by
// operation number reads what the direct caller got.
std::expected<OrderedJson, std::string> refuse(MergeOutcomes& list, const Path& vault, const MergeRequest& request,
                                               std::string text) {
  MergeOutcome outcome;
  outcome.state = MergeState::refused;
  outcome.error = text;
  record(list, vault, request, std::move(outcome));
  return std::unexpected(std::move(text));
}

}  // namespace

std::string merge_signature(const Path& vault, const MergeRequest& request) {
  Sha256Stream hash;
  add_field(hash, utf8_lossy(vault.string()));
  add_field(hash, request.untitled);
  // The order of the ids counts, so the same notes in another order give another signature. An id
  // without an expected fingerprint adds an empty field, which keeps the id and fingerprint fields
  // paired. The operation number is not part of the hash.
  for (const auto& id : request.ids) {
    add_field(hash, id);
    const std::string* expected = expected_of(request.expected, id);
    add_field(hash, expected ? std::string_view(*expected) : std::string_view());
  }
  auto digest = hash.finish();
  return to_hex(std::span<const uint8_t>(digest));
}

std::mutex& merge_lock() {
  // One mutex for the process, not destroyed at exit, so a late thread can still lock or release
  // it.
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}

// Reports success each time, so "syncResumeError" in the result is null.
std::optional<std::string> resume_merge_pause(MergePause&) { return std::nullopt; }

std::expected<OrderedJson, std::string> merge_notes(VaultSession& vault, const MergeRequest& request,
                                                    MergeOutcomes& list) {
  const Path& root = vault.vault_root;
  if (auto checked = first_pass(root, request); !checked) return refuse(list, root, request, checked.error());

  std::optional<MergePause> pause(std::in_place);
  auto written = merge_under_lock(root, request);
  // Nothing is paused here, so a refusal never carries a resume failure.
  std::optional<std::string> resume_error = resume_merge_pause(*pause);
  if (!written) {
    pause.reset();
    return refuse(list, root, request, written.error());
  }

  // Only files that really changed are reindexed: the merged note and the sources that reached
  // Trash. The ids are copied here because the written state is moved into the result further
  // down.
  std::vector<std::string> changed = {written->id};
  changed.insert(changed.end(), written->trashed.begin(), written->trashed.end());
  std::optional<std::string> index_error;
  // The files are already in place, so a failed reindexing does not turn the merge into a refusal;
  // its text goes out as "indexError" and the outcome is still recorded as done.
  if (auto indexed = on_notes_changed(vault, changed); !indexed) index_error = indexed.error();

  OrderedJson result = merge_result(request, std::move(*written), std::move(index_error), std::move(resume_error));
  pause.reset();
  MergeOutcome outcome;
  outcome.state = MergeState::done;
  // Copied, because the same result is also returned to the caller.
  outcome.result = result;
  record(list, root, request, std::move(outcome));
  return result;
}

void set_merge_written_hook_for_testing(std::function<void(const Path& vault, const std::string& merged_id)> hook) {
  written_hook().set(std::move(hook));
}

}  // namespace orvik
