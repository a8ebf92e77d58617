#include "vault/session.hpp"

#include "util/digest.hpp"
#include "util/utf8.hpp"

namespace orvik {

void VaultSession::set_rebuild_running(bool running) {
  {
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
