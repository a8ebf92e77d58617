#include "vault/memory_blobs.hpp"

#include <map>
#include <memory>
#include <mutex>

#include "util/digest.hpp"

namespace orvik {
namespace {

struct MemoryBlobMap {
  std::mutex mutex;
  // Absent until the first registration and again after a clear, so an idle process holds nothing.
  std::unique_ptr<std::map<std::string, SecureBytes, std::less<>>> blobs;
};

MemoryBlobMap& memory_blobs() {
  static MemoryBlobMap* map = new MemoryBlobMap;
  return *map;
}

}  // namespace

std::string register_memory_blob(std::string_view bytes) {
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

}  // namespace orvik
