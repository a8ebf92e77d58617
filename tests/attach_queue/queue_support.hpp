// Shared pieces of the attachment-queue tests: a vault fixture with the vault's queue, a clock the
// test moves, collected "attach-queue" events, and waits for background threads.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "attach_queue/clock.hpp"
#include "attach_queue/queue.hpp"
#include "util/events.hpp"
#include "support/vault_session.hpp"
#include "util/json.hpp"

namespace orvik::testing {

// Polls `done` every few real milliseconds for up to `limit`; answers whether it came true.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  return true;
}

class QueueFixture {
 public:
  QueueFixture() : clock(std::make_shared<ManualAttachClock>(kStartMs)) {
    set_attach_clock(clock);
    set_event_sender([this](std::string name, OrderedJson payload) {
      std::lock_guard lock(events_mutex_);
      if (name.starts_with("attach-queue")) events_.push_back(Json::parse(payload.dump()));
    });
    queue = attach_queue_for_vault(f.vault());
  }

  ~QueueFixture() {
    close_vault();
    // Threads that still wait on the moved clock see the vault gone and end.
    eventually([&] {
      clock->advance(std::chrono::seconds(61));
      std::lock_guard lock(queue->mutex);
      return !queue->worker_running && !queue->prune_running;
    });
    set_event_sender({});
    set_attach_clock(nullptr);
  }

  // Makes the queue serve the fixture's session through a handle of its own, which close_vault
  // drops (the fixture keeps its session for the test's own reads).
  void open_vault() {
    open_handle = std::shared_ptr<VaultSession>(f.session.get(), [keep = f.session](VaultSession*) {});
    std::lock_guard lock(queue->owner_lock);
    queue->owner = open_handle;
  }
  void close_vault() { open_handle.reset(); }

  std::vector<Json> events() {
    std::lock_guard lock(events_mutex_);
    return events_;
  }

  static constexpr int64_t kStartMs = 1'800'000'000'000;

  VaultFixture f;
  std::shared_ptr<ManualAttachClock> clock;
  std::shared_ptr<AttachQueue> queue;
  std::shared_ptr<VaultSession> open_handle;

 private:
  std::mutex events_mutex_;
  std::vector<Json> events_;
};

}  // namespace orvik::testing
