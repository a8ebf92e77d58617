/*
 * Asks the session bus whether the earlier program's name has an owner, without letting a stuck
 * bus hold up the caller. The test fake is consulted first; otherwise an address is worked out
 * from the environment and a detached thread connects and asks. The caller waits on a state shared
 * with that thread, and on a timeout cancels the thread's calls and answers false.
 */
#include "platform/legacy_probe.hpp"

#include <gio/gio.h>

#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "util/guarded.hpp"

namespace orvik {
namespace {

constexpr const char* kLegacyAppId = "com.pelmorin.tavlen";

// Allocated once and never freed, so no destructor at exit can take it away from a thread still
// probing.
Guarded<std::function<bool()>>& fake_probe() {
  static auto* fake = new Guarded<std::function<bool()>>;
  return *fake;
}

// The session bus address this process may use, or nothing (no autolaunch: a bus started just to
// be asked would own no name).
std::optional<std::string> session_bus_address() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return std::string(address);
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    // Escaping is needed because characters such as commas and semicolons separate parts of a
    // D-Bus address. A runtime folder of /run/user/1000 gives unix:path=/run/user/1000/bus.
    g_autofree gchar* escaped = g_dbus_address_escape_value((std::string(runtime) + "/bus").c_str());
    return std::string("unix:path=") + escaped;
  }
  return std::nullopt;
}

// Blocks in both the connection and the call; `timeout_ms` bounds only the call, so `cancel` is
// what can end a stuck handshake. Any failure reads as "not owned".
bool name_has_owner(const std::string& address, const std::string& name, GCancellable* cancel, int timeout_ms) {
  GError* error = nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, cancel, &error);
  if (!bus) {
    g_clear_error(&error);
    return false;
  }
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name.c_str()),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, timeout_ms, cancel, &error);
  bool owned = false;
  if (reply) {
    gboolean has = FALSE;
    g_variant_get(reply, "(b)", &has);
    owned = has;
    g_variant_unref(reply);
  }
  g_clear_error(&error);
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  return owned;
}

// Held through a shared_ptr by both the caller and the detached thread, so it outlives whichever
// of them leaves first.
struct ProbeState {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  bool owned = false;
};

}  // namespace

void set_legacy_running_fake(std::function<bool()> fake) { fake_probe().set(std::move(fake)); }

bool is_legacy_running(std::chrono::milliseconds limit) {
  if (auto fake = fake_probe().get()) return fake();
  auto address = session_bus_address();
  if (!address) return false;
  const char* override_id = std::getenv("ORVIK_LEGACY_APP_ID");
  const std::string name = override_id && *override_id ? override_id : kLegacyAppId;

  // The connection's handshake has no time limit of its own: it runs on a thread of its own, and
  // a bus that does not answer in time is abandoned (the thread ends when its calls fail or the
  // cancellation reaches them).
  auto state = std::make_shared<ProbeState>();
  GCancellable* cancel = g_cancellable_new();
  // The second reference belongs to the thread, the first to this function; each side drops its
  // own.
  g_object_ref(cancel);
  const int timeout_ms = static_cast<int>(limit.count());
  try {
    std::thread([state, cancel, address = *address, name, timeout_ms] {
      const bool owned = name_has_owner(address, name, cancel, timeout_ms);
      g_object_unref(cancel);
      std::lock_guard lock(state->mutex);
      state->owned = owned;
      state->done = true;
      state->done_cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    // The thread never started, so its reference has to be dropped here along with ours.
    g_object_unref(cancel);
    g_object_unref(cancel);
    return false;
  }
  std::unique_lock lock(state->mutex);
  // The predicate covers a thread that finished before the wait began, as well as spurious
  // wake-ups.
  const bool finished = state->done_cv.wait_for(lock, limit, [&] { return state->done; });
  const bool owned = finished && state->owned;
  lock.unlock();
  if (!finished) g_cancellable_cancel(cancel);
  g_object_unref(cancel);
  return owned;
}

}  // namespace orvik
