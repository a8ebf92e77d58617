/*
 * Answers what capture may do from two facts asked afresh on each call: whether the session is
 * X11, and whether area_tool_path finds the screenshot program. capture_permissions reports the
 * resulting states, capture_permission_fix gives the reason for one missing state, and
 * capture_missing_label gives its label.
 */
#include "platform/capture_access.hpp"

#include <fmt/format.h>

#include "platform/screen_capture.hpp"

namespace orvik {
namespace {

// Every text the user reads about capture permissions on this system.
constexpr std::string_view kAccessibilityLabel =
    "Reading other windows needs an X11 session: in this session ORVIK Archive cannot read the window title or copy "
    "the selection";
constexpr std::string_view kAreaNeedsX11 = "Screenshots of an area need an X11 session";
constexpr std::string_view kAreaNeedsTool = "Screenshots of an area need the screenshot program maim";

const char* state(bool granted) { return granted ? "granted" : "denied"; }

}  // namespace

Json capture_permissions(const DesktopSession& desktop) {
  const bool x11 = desktop.session() == SessionKind::X11;
  // The tool is looked up only under X11, so with maim installed on Wayland screenRecording is
  // still "denied".
  const bool tool = x11 && area_tool_path().has_value();
  return Json{{"supported", x11},
              {"accessibility", state(x11)},
              {"screenRecording", state(tool)},
              {"automation", Json::array()}};
}

std::expected<void, std::string> capture_permission_fix(const DesktopSession& desktop, std::string_view kind) {
  const bool x11 = desktop.session() == SessionKind::X11;
  // The kind is checked before the session, so an unknown kind gets the same error on any desktop.
  if (kind != "accessibility" && kind != "screenRecording") {
    return std::unexpected(fmt::format("unknown permission: {}", kind));
  }
  if (!x11) return std::unexpected("this needs an X11 session; Wayland lets no program read other windows");
  if (kind == "screenRecording" && !area_tool_path()) return std::unexpected("install the screenshot program maim");
  return {};
}

std::string capture_missing_label(const DesktopSession& desktop, std::string_view kind) {
  if (kind == "accessibility") return std::string(kAccessibilityLabel);
  if (kind == "screenRecording") {
    // The tool is not looked up here: on X11 the label names maim even when it is installed, so
    // ask only for a permission known to be missing.
    return std::string(desktop.session() == SessionKind::X11 ? kAreaNeedsTool : kAreaNeedsX11);
  }
  return {};
}

}  // namespace orvik
