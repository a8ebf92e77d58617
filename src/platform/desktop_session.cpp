#include "platform/desktop_session.hpp"

#include <mutex>

namespace orvik {
namespace {

struct DesktopCell {
  std::mutex mutex;
  std::shared_ptr<DesktopSession> session;
};

DesktopCell& desktop_cell() {
  static auto* cell = new DesktopCell;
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
  DesktopCell& cell = desktop_cell();
  std::lock_guard lock(cell.mutex);
  if (!cell.session) cell.session = std::make_shared<NoDesktop>();
  return cell.session;
}

void use_desktop_session(std::shared_ptr<DesktopSession> session) {
  DesktopCell& cell = desktop_cell();
  std::lock_guard lock(cell.mutex);
  cell.session = std::move(session);
}

}  // namespace orvik
