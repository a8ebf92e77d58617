// A session bus of the test's own: a dbus-daemon child listening on a socket in a temporary
// folder, and a connection of the test process that owns a name on it. Dropping either ends it.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "support/line_process.hpp"
#include "support/temp_dir.hpp"

typedef struct _GDBusConnection GDBusConnection;

namespace orvik::testing {

class PrivateBus {
 public:
  // Starts the daemon on <folder>/bus (the folder is made when missing); the address it printed.
  std::expected<void, std::string> start(const std::filesystem::path& folder);
  const std::string& address() const { return address_; }

 private:
  std::unique_ptr<LineProcess> daemon_;
  std::string address_;
};

// Holds `name` on the bus at `address` while it lives.
class BusNameOwner {
 public:
  ~BusNameOwner();
  std::expected<void, std::string> own(const std::string& address, const std::string& name);

 private:
  GDBusConnection* connection_ = nullptr;
};

}  // namespace orvik::testing
