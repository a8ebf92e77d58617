#include "util/events.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

namespace orvik {
namespace {

// A sender in the slot and how many sends through it are running (under the slot's mutex).
struct HeldSender {
  EventSender send;
  size_t sending = 0;
};

struct SenderCounts {
  std::mutex mutex;
  std::condition_variable idle;  // a sender's count dropped to zero
  std::shared_ptr<HeldSender> held;
  bool closed = false;
};

// Never destroyed: threads the program does not wait for may still send while the process ends.
SenderCounts& sender_counts() {
  static SenderCounts* s = new SenderCounts;
  return *s;
}

// How many sends the calling thread is inside of.
thread_local int t_send_depth = 0;

void replace_sender(EventSender sender, bool close) {
  std::shared_ptr<HeldSender> next;
  if (sender) next = std::make_shared<HeldSender>(HeldSender{std::move(sender)});
  SenderCounts& s = sender_counts();
  std::unique_lock lock(s.mutex);
  std::shared_ptr<HeldSender> old = std::exchange(s.held, std::move(next));
  s.closed = close;
  if (old && t_send_depth == 0) s.idle.wait(lock, [&] { return old->sending == 0; });
  lock.unlock();
  // Dropped outside the lock: what the sender captured may take locks as it goes.
  old.reset();
}

}  // namespace

void set_event_sender(EventSender sender) { replace_sender(std::move(sender), false); }

void close_event_sender() { replace_sender({}, true); }

bool offer_event_sender(EventSender sender) {
  if (!sender) return false;
  auto next = std::make_shared<HeldSender>(HeldSender{std::move(sender)});
  SenderCounts& s = sender_counts();
  std::lock_guard lock(s.mutex);
  if (s.held || s.closed) return false;
  s.held = std::move(next);
  return true;
}

void emit_event(std::string name, OrderedJson payload) {
  SenderCounts& s = sender_counts();
  std::shared_ptr<HeldSender> held;
  {
    std::lock_guard lock(s.mutex);
    if (!s.held) return;
    held = s.held;
    ++held->sending;
  }
  // Counted until the sender returns (or throws), so that replacing it waits for this send.
  struct Done {
    SenderCounts& s;
    HeldSender& held;
    ~Done() {
      --t_send_depth;
      std::lock_guard lock(s.mutex);
      if (--held.sending == 0) s.idle.notify_all();
    }
  };
  ++t_send_depth;
  Done done{s, *held};
  held->send(std::move(name), std::move(payload));
}

namespace {

bool is_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

OrderedJson progress_json(const Progress& progress) {
  OrderedJson out = OrderedJson::object();
  out["done"] = progress.done;
  out["total"] = progress.total;
  out["rebuild"] = progress.rebuild;
  return out;
}

std::expected<void, std::string> emit_progress(std::string_view event, const Progress& progress) {
  if (!is_event_name(event)) return std::unexpected("invalid event name: " + std::string(event));
  emit_event(std::string(event), progress_json(progress));
  return {};
}

}  // namespace orvik
