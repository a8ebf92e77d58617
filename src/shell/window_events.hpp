// The window-event handlers of one window, shared by every shell's window type: handlers are added
// from any thread and called in the order added.
#pragma once

#include <vector>

#include "shell/shell.hpp"
#include "util/guarded.hpp"

namespace orvik {

class WindowEventHandlers {
 public:
  void add(WindowEventHandler handler) {
    handlers_.with([&](std::vector<WindowEventHandler>& all) { all.push_back(std::move(handler)); });
  }

  // Delivers an event of `kind` to the handlers as they are now (called outside the lock, so a
  // handler may add another); answers whether one of them prevented a close.
  bool fire(WindowEventKind kind) {
    std::vector<WindowEventHandler> handlers = handlers_.get();
    WindowEvent event(kind);
    for (auto& handler : handlers) handler(event);
    return event.close_prevented();
  }

 private:
  Guarded<std::vector<WindowEventHandler>> handlers_;
};

}  // namespace orvik
