/*
 * Keeps the process's one desktop in a guarded cell, filled with a NoDesktop on first use when
 * nothing was handed over. Callers get shared ownership, so a session replaced meanwhile lives
 * until its last user lets go.
 */
#include "platform/desktop_session.hpp"

#include "util/guarded.hpp"

namespace orvik {
namespace {

Guarded<std::shared_ptr<DesktopSession>>& desktop_cell() {
  // Never deleted, so it stays usable during program exit.
  static auto* cell = new Guarded<std::shared_ptr<DesktopSession>>;
  return *cell;
}

}  // namespace

std::string_view session_kind_name(SessionKind kind) {
  switch (kind) {
    case SessionKind::X11: return "x11";
    case SessionKind::Wayland: return "wayland";
    case SessionKind::None: break;
  }
  return "none";
}

std::shared_ptr<DesktopSession> desktop_session() {
  return desktop_cell().with([](std::shared_ptr<DesktopSession>& session) {
    if (!session) session = std::make_shared<NoDesktop>();
    return session;
  });
}

void use_desktop_session(std::shared_ptr<DesktopSession> session) { desktop_cell().set(std::move(session)); }

}  // namespace orvik
