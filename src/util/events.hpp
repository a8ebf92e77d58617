// The process-wide event sender: how back-end components send named events (`index-progress`,
// `attach-queue`, ...) to the front end without knowing about the web-view shell.
//
// The application fills the slot once it has a shell handle to send through; until then, and in
// tests that leave it empty, events are dropped. Sending never fails for the caller: a sender that
// cannot deliver drops the event. Thread-safe; the sender is called outside the slot's lock, so it
// may run concurrently from several threads and may itself take locks.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace orvik {

// The payload of `index-progress` and `bulk-progress`: {done, total, rebuild}.
struct Progress {
  uint64_t done = 0;
  uint64_t total = 0;
  bool rebuild = false;  // a rebuild of the index in a side file runs for the session

  friend bool operator==(const Progress&, const Progress&) = default;
};

// Payload keys keep the order in which they were set, as the page receives them.
using EventSender = std::function<void(std::string name, OrderedJson payload)>;

// Puts `sender` in the slot, replacing what it held; an empty function empties the slot. Returns
// once no send through the sender it replaced is still running, so whatever that sender reaches
// may go away afterwards. The caller must not hold a lock the sender takes; called from within a
// send, it does not wait (it would wait for itself).
void set_event_sender(EventSender sender);

// Puts `sender` in the slot only when the slot is empty and not closed; answers whether it was
// taken. The slot then keeps that sender: the first application handle offered is the one events
// go through.
bool offer_event_sender(EventSender sender);

// Empties the slot and closes it until set_event_sender fills it again: later offers are refused
// and events dropped. Waits as set_event_sender does. The program calls it before its application
// goes, as background threads (a stopping sync engine's last cycle, the attachment queue) may still
// send events then.
void close_event_sender();

// Sends the event through the slot's sender; does nothing when the slot is empty.
void emit_event(std::string name, OrderedJson payload);

// {done, total, rebuild}, in that order: the payload of the progress events.
OrderedJson progress_json(const Progress& progress);

// Sends a progress event through the slot. Error "invalid event name: <name>" for a name that is
// empty or holds other characters than letters, digits, '-', '/', ':' and '_' (nothing is sent).
std::expected<void, std::string> emit_progress(std::string_view event, const Progress& progress);

}  // namespace orvik
