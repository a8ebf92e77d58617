// Whether the earlier application runs, asked of a session bus the test starts itself: the name
// owned, not owned, the bus found through XDG_RUNTIME_DIR, and no bus at all.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <unistd.h>

#include "platform/legacy_probe.hpp"
#include "support/private_bus.hpp"
#include "support/temp_dir.hpp"

namespace orvik {
namespace {

// Sets or unsets an environment variable for the scope.
class ProbeEnv {
 public:
  // The old value is copied into a string before anything changes, since a later setenv may
  // overwrite the text getenv points to. An empty string is still set as a value; only nullopt
  // unsets the variable.
  ProbeEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ProbeEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Kept as a bare pointer, so the caller's text must outlive the object; the uses below pass
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(LegacyProbe, AsksTheSessionBusWhetherTheNameHasAnOwner) {
  testing::TempDir dir;
  testing::PrivateBus bus;
  auto started = bus.start(dir / "runtime");
  ASSERT_TRUE(started) << started.error();
  // The process id keeps the names of test processes running at the same time apart.
  const std::string name = "org.orvik.test.Earlier" + std::to_string(::getpid());
  testing::BusNameOwner owner;
  auto owned = owner.own(bus.address(), name);
  ASSERT_TRUE(owned) << owned.error();
  ProbeEnv app_id("ORVIK_LEGACY_APP_ID", name);

  struct Case {
    const char* what;
    std::optional<std::string> address;
    std::optional<std::string> runtime;
    bool running;
  };
  const Case cases[] = {
      {"the bus of DBUS_SESSION_BUS_ADDRESS", bus.address(), std::nullopt, true},
      {"the bus in XDG_RUNTIME_DIR", std::nullopt, (dir / "runtime").string(), true},
      {"no bus socket there", std::nullopt, (dir / "elsewhere").string(), false},
      {"no address at all", std::nullopt, std::nullopt, false},
      {"an address nobody listens on", "unix:path=" + (dir / "nobody").string(), std::nullopt, false},
      {"a malformed address", "not an address", std::nullopt, false},
  };
  for (const auto& c : cases) {
    // Both variables are set for each case and put back at the end of the pass, so no case sees
    // the settings of another.
    ProbeEnv address("DBUS_SESSION_BUS_ADDRESS", c.address);
    ProbeEnv runtime("XDG_RUNTIME_DIR", c.runtime);
    EXPECT_EQ(is_legacy_running(), c.running) << c.what;
  }

  ProbeEnv address("DBUS_SESSION_BUS_ADDRESS", bus.address());
  {
    // Hides app_id for this block: the bus answers, but nobody owns this name. The destructor then
    // restores the owned name, which the last expectation needs.
    ProbeEnv other("ORVIK_LEGACY_APP_ID", name + ".Other");
    EXPECT_FALSE(is_legacy_running());
  }
  // The name is still owned, so a false answer can only come from the fake. Passing nullptr goes
  // back to asking the bus.
  set_legacy_running_fake([] { return false; });
  EXPECT_FALSE(is_legacy_running());
  set_legacy_running_fake(nullptr);
  EXPECT_TRUE(is_legacy_running());
}

}  // namespace
}  // namespace orvik
