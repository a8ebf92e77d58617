// Whether the earlier version of the program runs on this desktop.
//
// A single-instance desktop application owns a well-known name on the session bus named after its
// application id while it runs (this program holds "biz.orvik.archive" the same way); the earlier
// version's id is "com.pelmorin.tavlen", or the value of ORVIK_LEGACY_APP_ID when set. Only the
// bus named by DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus, is asked, never one started
// for the question. Thread-safe.
#pragma once

#include <chrono>
#include <functional>

namespace orvik {

// True when the name has an owner on the session bus. Answers within about `limit`; any failure
// (no bus, no answer in time) answers false.
bool is_legacy_running(std::chrono::milliseconds limit = std::chrono::milliseconds(1000));

// Replaces the probe for tests (nullptr restores the bus question).
void set_legacy_running_fake(std::function<bool()> fake);

}  // namespace orvik
