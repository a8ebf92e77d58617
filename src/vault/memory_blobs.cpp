/*
 * Keeps two process-wide tables, one from an attachment's SHA-256 name to its bytes and one from a
 * name to the ids that own it. The tables know nothing of each other: withdrawing owners leaves
 * the bytes held until the caller passes the answered names to forget_memory_blobs, and clearing
 * the bytes leaves the owners recorded. Each table has its own mutex, and no function here takes
 * both, so they need no order between them.
 */
#include "vault/memory_blobs.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "util/digest.hpp"

namespace orvik {
namespace {

struct MemoryBlobMap {
  std::mutex mutex;
  // Absent until the first registration and again after a clear, so an idle process holds nothing.
  std::unique_ptr<std::map<std::string, SecureBytes, std::less<>>> blobs;
};

MemoryBlobMap& memory_blobs() {
  // Never deleted, so the mutex and the map stay usable for threads or static destructors that
  // still run while the process exits.
  static MemoryBlobMap* map = new MemoryBlobMap;
  return *map;
}

struct BlobOwnerMap {
  std::mutex mutex;
  // A name is present only with at least one owner: it is added together with its first one and
  // erased with its last.
  std::map<std::string, std::set<std::string>, std::less<>> owners;
};

BlobOwnerMap& blob_owner_map() {
  static BlobOwnerMap* map = new BlobOwnerMap;
  return *map;
}

}  // namespace

std::string register_memory_blob(std::string_view bytes) {
  // Hashing and copying come before the lock, so a large attachment does not hold up other
  // threads.
  std::string name = sha256_hex(bytes);
  SecureBytes copy(bytes);
  auto& map = memory_blobs();
  std::lock_guard lock(map.mutex);
  if (!map.blobs) map.blobs = std::make_unique<std::map<std::string, SecureBytes, std::less<>>>();
  // Assigning over an earlier copy wipes it (SecureBytes wipes what it gives up).
  map.blobs->insert_or_assign(name, std::move(copy));
  return name;
}

bool has_memory_blob(std::string_view name) {
  auto& map = memory_blobs();
  std::lock_guard lock(map.mutex);
  return map.blobs && map.blobs->find(name) != map.blobs->end();
}

std::optional<SecureBytes> get_memory_blob(std::string_view name) {
  auto& map = memory_blobs();
  std::lock_guard lock(map.mutex);
  if (!map.blobs) return std::nullopt;
  auto it = map.blobs->find(name);
  if (it == map.blobs->end()) return std::nullopt;
  // Cloned while the lock is held, since another thread may replace or erase the entry as soon as
  // it is released.
  return it->second.clone();
}

void clear_memory_blobs() {
  std::unique_ptr<std::map<std::string, SecureBytes, std::less<>>> dropped;
  {
    auto& map = memory_blobs();
    std::lock_guard lock(map.mutex);
    dropped = std::move(map.blobs);
  }
  // The entries wipe themselves as `dropped` goes, outside the lock.
}

void forget_memory_blobs(const std::vector<std::string>& names) {
  // Declared before the lock, so it is destroyed after the unlock and the wiping does not keep
  // other threads waiting.
  std::vector<SecureBytes> dropped;
  {
    auto& map = memory_blobs();
    std::lock_guard lock(map.mutex);
    if (!map.blobs) return;
    for (const auto& name : names) {
      auto it = map.blobs->find(name);
      if (it == map.blobs->end()) continue;
      dropped.push_back(std::move(it->second));
      map.blobs->erase(it);
    }
  }
}

void register_blob_owner(std::string_view name, std::string_view owner_id) {
  auto& map = blob_owner_map();
  std::lock_guard lock(map.mutex);
  auto it = map.owners.find(name);
  if (it == map.owners.end()) it = map.owners.emplace(std::string(name), std::set<std::string>()).first;
  it->second.emplace(owner_id);
}

std::optional<std::set<std::string>> blob_owners(std::string_view name) {
  auto& map = blob_owner_map();
  std::lock_guard lock(map.mutex);
  auto it = map.owners.find(name);
  if (it == map.owners.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> withdraw_blob_owners(const std::vector<std::string>& owner_ids) {
  std::vector<std::string> unowned;
  auto& map = blob_owner_map();
  std::lock_guard lock(map.mutex);
  // Walks the whole table, as nothing leads from an owner to its names. With A owned by {n1} and B
  // by {n1, n2}, withdrawing n1 answers A and leaves B with {n2}.
  for (auto it = map.owners.begin(); it != map.owners.end();) {
    for (const auto& id : owner_ids) it->second.erase(id);
    if (it->second.empty()) {
      // The name is copied out first, because the erase destroys the key.
      unowned.push_back(it->first);
      it = map.owners.erase(it);
    } else {
      ++it;
    }
  }
  return unowned;
}

}  // namespace orvik
