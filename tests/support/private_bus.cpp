/*
 * Starts a message bus for a test and lets a connection claim a name on it. PrivateBus::start
 * launches the daemon through LineProcess and keeps the address it prints. BusNameOwner::own
 * connects to a bus address and requests the name, which stays taken until the destructor closes
 * the connection.
 */
#include "support/private_bus.hpp"

#include <gio/gio.h>

#include <chrono>

#include "support/test_paths.hpp"

namespace orvik::testing {

std::expected<void, std::string> PrivateBus::start(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  const std::string listen = "unix:path=" + (folder / "bus").string();
  // With --nofork the spawned process is the daemon itself, so ending daemon_ ends the bus.
  auto process = LineProcess::start({ORVIK_DBUS_DAEMON, "--session", "--nofork", "--nopidfile", "--print-address=1",
                                     "--address=" + listen},
                                    {}, folder / "dbus-daemon.log");
  if (!process) return std::unexpected(process.error());
  daemon_ = std::move(*process);
  // The daemon prints its address once it listens.
  auto line = daemon_->read_line(std::chrono::seconds(30));
  if (!line || line->empty()) return std::unexpected("dbus-daemon printed no address");
  // The printed address is kept rather than listen, as the daemon adds the server's guid to it.
  address_ = *line;
  return {};
}

BusNameOwner::~BusNameOwner() {
  if (connection_) {
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
}

std::expected<void, std::string> BusNameOwner::own(const std::string& address, const std::string& name) {
  GError* error = nullptr;
  // The message-bus flag makes GIO send the Hello call that a bus demands before any other
  // message.
  connection_ = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!connection_) {
    std::string text = error ? error->message : "no connection";
    g_clear_error(&error);
    return std::unexpected(text);
  }
  // Flag 4: do not queue; answer 1: this connection is the primary owner.
  GVariant* reply = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", name.c_str(), 4u), G_VARIANT_TYPE("(u)"),
                                                G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
  if (!reply) {
    std::string text = error ? error->message : "no reply";
    g_clear_error(&error);
    return std::unexpected(text);
  }
  guint32 answer = 0;
  g_variant_get(reply, "(u)", &answer);
  g_variant_unref(reply);
  // With queueing refused, a name held by another connection yields 3 instead of a place in the
  // queue, and own reports that as an error.
  if (answer != 1) return std::unexpected("RequestName answered " + std::to_string(answer));
  return {};
}

}  // namespace orvik::testing
