// Shared pieces of the attachment-queue tests: a vault fixture with the vault's queue, a clock the
// test moves, collected "attach-queue" events, and waits for background threads.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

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

// The system names of the queue's threads that wait on its clock.
inline constexpr std::string_view kWorkerThread = "attach-queue";
inline constexpr std::string_view kPruneThread = "attach-prune";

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
    // The queue's threads see the vault gone at their next turn: move the clock past the wait each
    // one is in, until none runs and none (the catch-up included) still holds the session.
    const bool ended = eventually([&] {
      {
        std::lock_guard lock(queue->mutex);
        if (!queue->worker_running && !queue->prune_running && f.session.use_count() == 1) return true;
      }
      if (clock->blocked(kWorkerThread) || clock->blocked(kPruneThread)) clock->advance(std::chrono::seconds(61));
      return false;
    });
    if (!ended) ADD_FAILURE() << "the attachment queue's threads did not end";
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
  // Ends the queue's service: the handle open_vault made, or the session itself when the test
  // made it the owner (resume_attach_queue).
  void close_vault() {
    open_handle.reset();
    std::lock_guard lock(queue->owner_lock);
    queue->owner.reset();
  }

  // Whether the worker is blocked on the clock, nothing it does next starting before the clock
  // moves; waits for it to get there (false when it does not, e.g. once it has ended).
  bool worker_waits() {
    return eventually([&] { return clock->blocked(kWorkerThread); });
  }
  // Moves the clock once the worker waits on it.
  [[nodiscard]] bool advance(std::chrono::milliseconds span) {
    if (!worker_waits()) return false;
    clock->advance(span);
    return true;
  }
  // Polls `done`; while it is false, moves the clock by `step` each time the worker waits on it.
  // For waits whose length the test does not spell out (the pause after a run, several turns).
  bool moving(const std::function<bool()>& done, std::chrono::milliseconds step = std::chrono::seconds(1)) {
    return eventually([&] {
      if (done()) return true;
      if (clock->blocked(kWorkerThread)) clock->advance(step);
      return false;
    });
  }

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
