// The process-wide event slot: replacing or closing it while another thread sends.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "util/events.hpp"

namespace orvik {
namespace {

using namespace std::chrono_literals;

// Spins (yielding) until `condition` holds or a generous bound passes; whether it held.
template <typename F>
bool events_eventually(F condition) {
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(EventSlot, ClosingWaitsForASendInFlightAndKeepsLaterEventsAndOffersOut) {
  // The "held" event stays in the sender until released, as a send to an application whose lock is
  // busy would; "probe" events only count.
  std::mutex mutex;
  std::condition_variable cv;
  bool entered = false;
  bool released = false;
  std::atomic<int> probes{0};
  std::atomic<int> order{0};
  std::atomic<int> send_finished_at{0};
  std::atomic<int> close_returned_at{0};
  set_event_sender([&](std::string name, OrderedJson) {
    if (name == "probe") {
      ++probes;
      return;
    }
    std::unique_lock lock(mutex);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
    send_finished_at = ++order;
  });

  std::thread sender([] { emit_event("held", nullptr); });
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return entered; }));
  }
  std::thread closer([&] {
    close_event_sender();
    close_returned_at = ++order;
  });
  // Once an event no longer reaches the sender, the closer has emptied the slot.
  EXPECT_TRUE(events_eventually([&] {
    const int before = probes.load();
    emit_event("probe", nullptr);
    return probes.load() == before;
  }));
  {
    std::lock_guard lock(mutex);
    released = true;
  }
  cv.notify_all();
  sender.join();
  closer.join();
  EXPECT_LT(send_finished_at.load(), close_returned_at.load()) << "the slot closed while a send was running";

  // Closed: events are dropped and an application's offer is refused, until the slot is set again.
  const int before = probes.load();
  emit_event("probe", nullptr);
  EXPECT_EQ(probes.load(), before);
  EXPECT_FALSE(offer_event_sender([&](std::string, OrderedJson) { ++probes; }));
  emit_event("probe", nullptr);
  EXPECT_EQ(probes.load(), before);
  set_event_sender({});
  EXPECT_TRUE(offer_event_sender([&](std::string, OrderedJson) { ++probes; }));
  emit_event("probe", nullptr);
  EXPECT_EQ(probes.load(), before + 1);
  set_event_sender({});
}

TEST(EventSlot, ASenderThatReplacesTheSlotOrThrowsDoesNotLeaveItWaiting) {
  // A sender that empties the slot itself would wait for its own send.
  set_event_sender([](std::string, OrderedJson) { set_event_sender({}); });
  emit_event("once", nullptr);
  int reached = 0;
  EXPECT_TRUE(offer_event_sender([&](std::string, OrderedJson) { ++reached; }));
  emit_event("again", nullptr);
  EXPECT_EQ(reached, 1);

  // A send that threw is over: replacing the sender does not wait for it.
  set_event_sender([](std::string, OrderedJson) { throw std::runtime_error("no window"); });
  EXPECT_THROW(emit_event("fails", nullptr), std::runtime_error);
  std::thread replacer([] { set_event_sender({}); });
  replacer.join();
  emit_event("dropped", nullptr);
  EXPECT_EQ(reached, 1);
}

}  // namespace
}  // namespace orvik
