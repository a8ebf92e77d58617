// What this session lets capture do, and what to tell the user when it does not. Reading other
// windows (their title, a copy of their selection) needs an X11 session: Wayland keeps every
// window's contents to its own program. Screenshots of an area need X11 and the screenshot program.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "platform/desktop_session.hpp"
#include "util/json.hpp"

namespace orvik {

// {supported, accessibility, screenRecording, automation: []}: supported and accessibility from an
// X11 session, screenRecording from an X11 session with the screenshot program on the path; each
// state "granted" or "denied". No program is scripted here, so automation stays empty.
Json capture_permissions(const DesktopSession& desktop);

// Why a permission cannot be had and what would help; nothing when it is there already. Kinds as
// the capture window names them ("accessibility", "screenRecording"); any other kind:
// "unknown permission: <kind>".
std::expected<void, std::string> capture_permission_fix(const DesktopSession& desktop, std::string_view kind);

// The label shown for a missing permission of `kind` on this desktop (empty for an unknown kind).
std::string capture_missing_label(const DesktopSession& desktop, std::string_view kind);

}  // namespace orvik
