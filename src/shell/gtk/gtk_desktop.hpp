// The desktop of an X11 session, on GDK's display: the window in front through the window
// manager's hints (or the input focus), keys through XTest, the clipboard through GtkClipboard.
// Every toolkit and Xlib call runs on the main thread; the methods may be called from any thread
// and wait for it (never call them from the main thread while it waits for something else).
#pragma once

#include <memory>

#include "platform/desktop_session.hpp"

namespace orvik {

// Touches nothing until the first call, so it can be made before the toolkit starts.
std::shared_ptr<DesktopSession> make_gtk_desktop();

}  // namespace orvik
