/*
 * Keeps secrets in a map under one mutex, for use without a keyring. Each operation first looks
 * for a failure scripted for its kind and returns it before touching the items, so a failed set or
 * remove leaves the stored secrets as they were.
 */
#include "platform/secret_store.hpp"

namespace orvik {

std::expected<std::optional<SecureBytes>, std::string> MemorySecretStore::get(const SecretItem& item) const {
  std::lock_guard lock(mutex_);
  if (auto f = failures_.find(Op::Get); f != failures_.end()) return std::unexpected(f->second);
  auto it = items_.find(item);
  if (it == items_.end()) return std::optional<SecureBytes>{};
  // The caller gets a clone, so the stored bytes stay in place for the next get.
  return std::optional<SecureBytes>(it->second.clone());
}

std::expected<void, std::string> MemorySecretStore::set(const SecretItem& item, std::string_view secret) {
  std::lock_guard lock(mutex_);
  if (auto f = failures_.find(Op::Set); f != failures_.end()) return std::unexpected(f->second);
  items_.insert_or_assign(item, SecureBytes(secret));
  return {};
}

std::expected<bool, std::string> MemorySecretStore::remove(const SecretItem& item) {
  std::lock_guard lock(mutex_);
  if (auto f = failures_.find(Op::Remove); f != failures_.end()) return std::unexpected(f->second);
  // erase answers 1 or 0, since a key occurs at most once in the map.
  return items_.erase(item) > 0;
}

void MemorySecretStore::fail(Op op, std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  if (error)
    failures_.insert_or_assign(op, std::move(*error));
  else
    failures_.erase(op);
}

size_t MemorySecretStore::size() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

}  // namespace orvik
