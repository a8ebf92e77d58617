// What capture may do in each kind of session, and the texts that say what would help.
#include "platform/capture_access.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/fake_desktop.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace orvik {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// Expected for a Wayland session and for no session alike, since neither lets the other windows be
// read.
constexpr char kNeedsX11[] = "this needs an X11 session; Wayland lets no program read other windows";

TEST(CaptureAccess, PermissionsFollowTheSessionAndTheTool) {
  TempDir dir;
  // The tool has to be an executable file, hence the mode set next; what the script does is of no
  // interest here.
  testing::write_bytes(dir / "shot", "#!/bin/sh\n");
  ::chmod((dir / "shot").c_str(), 0755);
  // One session with or without the screenshot tool. An empty fix means that the permission is in
  // place and there is nothing to do.
  struct Case {
    SessionKind session;
    bool tool;
    Json permissions;
    std::expected<void, std::string> accessibility_fix;
    std::expected<void, std::string> screen_fix;
    std::string screen_label;
  };
  // The label depends on the session alone: under X11 it names the program even when the tool is
  // there.
  const std::string x11_label = "Screenshots of an area need the screenshot program maim";
  const std::string other_label = "Screenshots of an area need an X11 session";
  // The tool matters only under X11, where its absence denies screen recording and leaves
  // accessibility granted. Under Wayland having the tool does not help.
  const Case cases[] = {
      {SessionKind::X11, true,
       {{"supported", true}, {"accessibility", "granted"}, {"screenRecording", "granted"}, {"automation", Json::array()}},
       {}, {}, x11_label},
      {SessionKind::X11, false,
       {{"supported", true}, {"accessibility", "granted"}, {"screenRecording", "denied"}, {"automation", Json::array()}},
       {}, std::unexpected("install the screenshot program maim"), x11_label},
      {SessionKind::Wayland, true,
       {{"supported", false}, {"accessibility", "denied"}, {"screenRecording", "denied"}, {"automation", Json::array()}},
       std::unexpected(kNeedsX11), std::unexpected(kNeedsX11), other_label},
      {SessionKind::None, false,
       {{"supported", false}, {"accessibility", "denied"}, {"screenRecording", "denied"}, {"automation", Json::array()}},
       std::unexpected(kNeedsX11), std::unexpected(kNeedsX11), other_label},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(session_kind_name(c.session)) + (c.tool ? " with the tool" : " without the tool"));
    // Without the tool the variable names a file that was not created, so a screenshot program
    // installed on the machine cannot change the result.
    ScopedEnv tool("ORVIK_SCREENSHOT_TOOL", c.tool ? (dir / "shot").c_str() : (dir / "none").c_str());
    FakeDesktop desktop(c.session);
    EXPECT_EQ(capture_permissions(desktop), c.permissions);
    EXPECT_EQ(capture_permission_fix(desktop, "accessibility"), c.accessibility_fix);
    EXPECT_EQ(capture_permission_fix(desktop, "screenRecording"), c.screen_fix);
    // An unknown permission is reported as such in every session, ahead of any advice about X11.
    EXPECT_EQ(capture_permission_fix(desktop, "automation:com.apple.Safari"),
              std::unexpected(std::string("unknown permission: automation:com.apple.Safari")));
    EXPECT_EQ(capture_missing_label(desktop, "screenRecording"), c.screen_label);
    EXPECT_EQ(capture_missing_label(desktop, "accessibility"),
              "Reading other windows needs an X11 session: in this session ORVIK Archive cannot read the window "
              "title or copy the selection");
  }
}

TEST(CaptureAccess, ProcessHasNoDesktopUntilOneIsHanded) {
  // The default is an object and not a null pointer, so callers can ask it without a check: it
  // reports no session and no frontmost window.
  EXPECT_EQ(desktop_session()->session(), SessionKind::None);
  EXPECT_EQ(desktop_session()->frontmost(), std::nullopt);
  auto fake = std::make_shared<FakeDesktop>();
  use_desktop_session(fake);
  EXPECT_EQ(desktop_session(), fake);
  // Null brings the default back. The desktop is shared by the whole process, so leaving the fake
  // in place would reach tests that run later.
  use_desktop_session(nullptr);
  EXPECT_EQ(desktop_session()->session(), SessionKind::None);
}

}  // namespace
}  // namespace orvik
