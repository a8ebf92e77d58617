/*
 * Stores attachments under the digest of their bytes and keeps a removal from deleting one whose
 * note is still being saved. Storing takes a hold first and then writes the file if needed; saving
 * the note gives the hold back; a removal goes ahead only when no live hold is found. The write
 * lock makes hold-and-test and lookup-and-delete exclude each other, while the hold map has its
 * own mutex for the short updates. Apart from this, the code collects the attachment names in a
 * note's JSON and keeps pending bytes in a memory map that has neither holds nor expiry.
 */
#include "vault/blobs.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <sys/stat.h>
#include <unistd.h>

#include "util/digest.hpp"
#include "util/fs.hpp"
#include "vault/atomic_write.hpp"
#include "vault/journal.hpp"
#include "vault/paths.hpp"

namespace orvik {
namespace {

// A regular file of exactly `size` bytes at `path` (following a symbolic link). The content is not
// compared: the name is its digest, and a torn write shows as a different size.
bool blobs_blob_file_present(const Path& path, uint64_t size) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) == size;
}

// The transparent comparison std::less<> lets get_pending_blob look up a string_view without
// building a string.
struct PendingBlobMap {
  std::mutex mutex;
  std::map<std::string, SecureBytes, std::less<>> blobs;
};

PendingBlobMap& pending_blobs() {
  static PendingBlobMap* map = new PendingBlobMap;
  return *map;
}

}  // namespace

int64_t MonotonicClock::now_ms() const {
  using namespace std::chrono;
  // The steady clock never jumps with changes of the system time, so setting the date neither ends
  // nor prolongs a hold.
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

const MonotonicClock& MonotonicClock::instance() {
  static const MonotonicClock clock;
  return clock;
}

void BlobStore::drop_expired_holds(int64_t now) {
  // An entry goes as a whole, whatever its count. A hold taken at 0 is live at 3,599,999 ms and
  // dropped at 3,600,000 ms.
  std::erase_if(holds_, [&](const auto& entry) { return now - entry.second.last_hold_ms >= kHoldLifetimeMs; });
}

void BlobStore::hold_new_blob(const Path& vault, std::string_view name) {
  std::lock_guard lock(hold_mutex_);
  int64_t now = clock_.now_ms();
  // Must come before the lookup: otherwise an expired entry with count 2 would come back to life
  // as 3 instead of starting again at 1.
  drop_expired_holds(now);
  // The key uses the vault path's text as given, so "/v" and "/v/" are different vaults here.
  // Holding, releasing and removing must use the same spelling.
  auto& hold = holds_[Key{vault.native(), std::string(name)}];
  // One time serves all holds on the name, so a new hold renews the earlier ones: holds taken at
  // minute 0 and minute 50 both last until minute 110.
  hold.last_hold_ms = now;
  hold.count += 1;
}

uint32_t BlobStore::hold_count(const Path& vault, std::string_view name) const {
  std::lock_guard lock(hold_mutex_);
  auto it = holds_.find(Key{vault.native(), std::string(name)});
  // Expired entries are tested for, not erased, since this method is const. The limit is the same
  // as in drop_expired_holds.
  if (it == holds_.end() || clock_.now_ms() - it->second.last_hold_ms >= kHoldLifetimeMs) return 0;
  return it->second.count;
}

std::expected<StoredBlob, std::string> BlobStore::put_blob(const Path& vault, std::string_view bytes) {
  StoredBlob blob{sha256_hex(bytes), bytes.size()};
  auto path = blob_file_path(vault, blob.name);
  if (!path) return std::unexpected(path.error());
  bool present;
  {
    // Hold and test form one step against remove_blob_unless_held. If the removal gets the lock
    // first, the file is gone and `present` is false, so it is written again; if this block comes
    // first, the removal finds the hold and leaves the file.
    auto lock = lock_writes();
    hold_new_blob(vault, blob.name);
    present = blobs_blob_file_present(*path, blob.size);
  }
  if (!present) {
    // Runs without the write lock, so a large attachment does not block other writers; the hold
    // already protects the name. Two calls with the same bytes may both write, and the atomic
    // rename leaves one complete file.
    if (auto written = write_file_atomic(*path, bytes); !written) return std::unexpected(written.error());
  }
  return blob;
}

void BlobStore::release_blob_holds(const Path& vault, const Json& new_note, const Json* old_note) {
  // Only newly named attachments count. With an old note naming a and a new one naming a, b and c,
  // one hold each on b and c is released; a was not stored for this write.
  std::vector<std::string> old_shas = old_note ? note_resource_shas(*old_note) : std::vector<std::string>{};
  std::vector<std::string> added;
  for (auto& sha : note_resource_shas(new_note))
    if (std::find(old_shas.begin(), old_shas.end(), sha) == old_shas.end()) added.push_back(std::move(sha));
  if (added.empty()) return;

  std::lock_guard lock(hold_mutex_);
  for (const auto& sha : added) {
    auto it = holds_.find(Key{vault.native(), sha});
    if (it == holds_.end()) continue;
    // The last hold removes the entry instead of leaving a zero, because remove_blob_unless_held
    // takes the mere presence of an entry as held. It also keeps the unsigned count from wrapping.
    if (it->second.count <= 1) {
      holds_.erase(it);
    } else {
      it->second.count -= 1;
    }
  }
}

void BlobStore::release_blob_hold(const Path& vault, std::string_view name) {
  std::lock_guard lock(hold_mutex_);
  auto it = holds_.find(Key{vault.native(), std::string(name)});
  if (it == holds_.end()) return;
  if (it->second.count <= 1) {
    holds_.erase(it);
  } else {
    it->second.count -= 1;
  }
}

std::expected<BlobRemoval, std::string> BlobStore::remove_blob_unless_held(const Path& vault, std::string_view name) {
  auto path = blob_file_path(vault, name);
  if (!path) return std::unexpected(path.error());

  // Held from the hold lookup until the file is gone, so no put can hold the name and find the
  // file present in between.
  auto write_lock = lock_writes();
  bool held;
  {
    std::lock_guard lock(hold_mutex_);
    // Needed before the lookup, which tests only for presence: an expired entry would otherwise
    // still block the removal.
    drop_expired_holds(clock_.now_ms());
    held = holds_.contains(Key{vault.native(), std::string(name)});
  }
  if (held) return BlobRemoval::Held;
  if (::unlink(path->c_str()) != 0) {
    // Saved at once, since later calls may change errno.
    int err = errno;
    if (err == ENOENT) return BlobRemoval::Absent;
    return std::unexpected(io_error_text(err));
  }
  journal_changed_path(*path);
  return BlobRemoval::Removed;
}

BlobStore& blob_store() {
  // Never destroyed, so threads that outlive main can still use its locks.
  static BlobStore* store = new BlobStore;
  return *store;
}

std::expected<StoredBlob, std::string> put_blob(const Path& vault, std::string_view bytes) {
  return blob_store().put_blob(vault, bytes);
}

void hold_new_blob(const Path& vault, std::string_view name) { blob_store().hold_new_blob(vault, name); }

void release_blob_holds(const Path& vault, const Json& new_note, const Json* old_note) {
  blob_store().release_blob_holds(vault, new_note, old_note);
}

void release_blob_hold(const Path& vault, std::string_view name) { blob_store().release_blob_hold(vault, name); }

std::expected<BlobRemoval, std::string> remove_blob_unless_held(const Path& vault, std::string_view name) {
  return blob_store().remove_blob_unless_held(vault, name);
}

// Duplicates and malformed names stay in the list, unlike in note_blob_refs. A note or `resources`
// of the wrong type gives an empty list.
std::vector<std::string> note_resource_shas(const Json& note) {
  std::vector<std::string> out;
  if (!note.is_object()) return out;
  auto resources = note.find("resources");
  if (resources == note.end() || !resources->is_array()) return out;
  for (const auto& r : *resources) {
    if (!r.is_object()) continue;
    auto sha = r.find("sha256");
    if (sha != r.end() && sha->is_string()) out.push_back(sha->get<std::string>());
  }
  return out;
}

namespace {

void add_ref(std::vector<std::string>& refs, const std::string& name) {
  // The linear search keeps the order of first appearance, which a set would lose.
  if (std::find(refs.begin(), refs.end(), name) == refs.end()) refs.push_back(name);
}

// Depth first, each node before its children. An explicit stack, since a note file from outside
// may nest arbitrarily deep.
void collect_doc_refs(const Json& doc, std::vector<std::string>& refs) {
  std::vector<const Json*> stack{&doc};
  while (!stack.empty()) {
    const Json& node = *stack.back();
    stack.pop_back();
    if (!node.is_object()) continue;
    if (auto attrs = node.find("attrs"); attrs != node.end() && attrs->is_object()) {
      if (auto blob = attrs->find("blob"); blob != attrs->end() && blob->is_string()) {
        const auto& name = blob->get_ref<const std::string&>();
        if (is_blob_name(name)) add_ref(refs, name);
      }
    }
    // Children are pushed last to first, so the first is popped next. For content [p1, p2], p1 and
    // everything below it are visited before p2.
    if (auto content = node.find("content"); content != node.end() && content->is_array())
      for (auto child = content->rbegin(); child != content->rend(); ++child) stack.push_back(&*child);
  }
}

}  // namespace

std::vector<std::string> note_blob_refs(const Json& note) {
  std::vector<std::string> refs;
  if (!note.is_object()) return refs;
  if (auto resources = note.find("resources"); resources != note.end() && resources->is_array()) {
    for (const auto& r : *resources) {
      if (!r.is_object()) continue;
      // Only a boolean true skips the entry; an absent or differently typed `missing` does not. A
      // name skipped here is still listed if a node of `doc` refers to it.
      if (auto missing = r.find("missing"); missing != r.end() && missing->is_boolean() && missing->get<bool>())
        continue;
      if (auto sha = r.find("sha256"); sha != r.end() && sha->is_string()) {
        const auto& name = sha->get_ref<const std::string&>();
        if (is_blob_name(name)) add_ref(refs, name);
      }
    }
  }
  if (auto doc = note.find("doc"); doc != note.end()) collect_doc_refs(*doc, refs);
  return refs;
}

std::string put_pending_blob(std::string_view bytes) {
  // Hashing and copying happen before the mutex is taken, so large bytes do not hold up other
  // threads.
  std::string name = sha256_hex(bytes);
  SecureBytes copy(bytes);
  auto& map = pending_blobs();
  std::lock_guard lock(map.mutex);
  // Assigning over an earlier copy wipes it before its memory is released.
  map.blobs.insert_or_assign(name, std::move(copy));
  return name;
}

void forget_pending_blobs(std::span<const std::string> names) {
  auto& map = pending_blobs();
  std::lock_guard lock(map.mutex);
  for (const auto& name : names) map.blobs.erase(name);
}

std::optional<SecureBytes> get_pending_blob(std::string_view name) {
  auto& map = pending_blobs();
  std::lock_guard lock(map.mutex);
  auto it = map.blobs.find(name);
  if (it == map.blobs.end()) return std::nullopt;
  // Cloned while the mutex is held, so the caller's bytes stay valid even if forget_pending_blobs
  // wipes the entry right afterwards.
  return it->second.clone();
}

}  // namespace orvik
