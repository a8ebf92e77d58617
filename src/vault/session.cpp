/*
 * Keeps the session's connections, sync path and rebuild flag behind the mutex that belongs to
 * each. Of these functions only lock_both takes two locks, and it gives the first back whenever
 * the second is busy, so it never blocks on one while holding the other. The rebuild flag is
 * atomic for free reading and paired with a condition variable for waiting.
 */
#include "vault/session.hpp"

#include <thread>

#include "util/digest.hpp"
#include "util/utf8.hpp"

namespace orvik {
namespace {

// How long the read lock is left to its reader before the pair is tried again.
constexpr std::chrono::milliseconds kBothLocksRetry{5};

}  // namespace

void VaultSession::set_connections(SqliteConnection writer, SqliteConnection reader) {
  {
    MutexLock lock(index_lock_);
    index_conn_ = std::move(writer);
  }
  MutexLock lock(read_lock_);
  read_conn_ = std::move(reader);
}

bool VaultSession::try_with_reader(const std::function<void(SqliteConnection&)>& fn) {
  if (!read_lock_.try_lock()) return false;
  fn(read_conn_);
  read_lock_.unlock();
  return true;
}

void VaultSession::lock_both(std::unique_lock<Mutex>& index, std::unique_lock<Mutex>& read) {
  for (;;) {
    index.lock();
    if (read.try_lock()) return;
    index.unlock();
    std::this_thread::sleep_for(kBothLocksRetry);
  }
}

std::optional<std::filesystem::path> VaultSession::sync_db() const {
  MutexLock lock(sync_db_lock_);
  return sync_db_path_;
}

void VaultSession::set_sync_db(std::optional<std::filesystem::path> path) {
  MutexLock lock(sync_db_lock_);
  sync_db_path_ = std::move(path);
}

void VaultSession::set_rebuild_running(bool running) {
  {
    // Changing the flag under the mutex keeps the change from falling between a waiter's check and
    // its sleep, where the notification would be lost.
    std::lock_guard lock(rebuild_wait_mutex_);
    rebuild_running = running;
  }
  if (!running) rebuild_end_.notify_all();
}

bool VaultSession::wait_rebuild_end(std::chrono::milliseconds timeout) {
  std::unique_lock lock(rebuild_wait_mutex_);
  return rebuild_end_.wait_for(lock, timeout, [this] { return !rebuild_running.load(); });
}

std::expected<void, std::string> announce_records_changed(VaultSession& session) {
  if (!session.on_records_changed) return {};
  return session.on_records_changed(session);
}

std::string vault_id(std::string_view vault_root) { return sha1_hex(utf8_lossy(vault_root)).substr(0, 12); }

}  // namespace orvik
