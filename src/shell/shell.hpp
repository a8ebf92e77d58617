// The web-view application shell, as the program sees it.
//
// The program describes what it hangs on the shell in an AppBuilder (menu, plug-ins, URI schemes,
// the invoke handler, the setup hook), hands it with the compiled-in AppContext to a Shell, and
// runs the App it builds. Two implementations exist: the desktop one on GTK and WebKitGTK
// (src/shell/gtk, linked only into the desktop executable) and an in-process fake
// (src/shell/fake) that records everything and lets tests and the headless command runner drive
// it. Nothing outside src/shell/gtk includes GTK or WebKit headers.
//
// Threads. The shell has one main (event-loop) thread. It calls the invoke handler, the run-event
// handler, the menu-event handler, the global-shortcut handler, window-event handlers and the
// setup hook there. AppHandle and Window may be used from any thread: an implementation whose
// toolkit is single-threaded hands the work to the main thread and waits for it. URI scheme
// handlers run off the main thread and may block.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/invoke.hpp"
#include "shell/resources.hpp"
#include "shell/shortcut.hpp"
#include "shell/state_store.hpp"
#include "util/json.hpp"

namespace orvik {

// ---- Geometry -------------------------------------------------------------------------------

struct PhysicalPosition {
  int32_t x = 0;
  int32_t y = 0;
  friend bool operator==(const PhysicalPosition&, const PhysicalPosition&) = default;
};

struct PhysicalSize {
  uint32_t width = 0;
  uint32_t height = 0;
  friend bool operator==(const PhysicalSize&, const PhysicalSize&) = default;
};

struct LogicalPosition {
  double x = 0;
  double y = 0;
  friend bool operator==(const LogicalPosition&, const LogicalPosition&) = default;
};

struct LogicalSize {
  double width = 0;
  double height = 0;
  friend bool operator==(const LogicalSize&, const LogicalSize&) = default;
};

struct PhysicalRect {
  PhysicalPosition position;
  PhysicalSize size;
  friend bool operator==(const PhysicalRect&, const PhysicalRect&) = default;
};

// One display as the system reports it, in physical pixels.
struct Monitor {
  std::string name;
  PhysicalRect area;
  double scale_factor = 1.0;
  // The area not taken by panels and docks, when the system reports one.
  std::optional<PhysicalRect> work_area;
};

// ---- Windows --------------------------------------------------------------------------------

// How a window is created: the declared windows of the context and those the program opens.
// Sizes and positions are logical points.
struct WindowConfig {
  std::string label;
  std::string page;   // a page of the compiled-in front end, e.g. "index.html"
  std::string title;
  double width = 800;
  double height = 600;
  std::optional<double> min_width;
  std::optional<double> min_height;
  bool visible = true;
  bool center = false;
  bool focused = true;
  bool resizable = true;
  bool decorations = true;
  bool transparent = false;
  bool always_on_top = false;
  bool visible_on_all_workspaces = false;
  bool title_hidden = false;
  bool drag_and_drop = true;
  // Declared windows only: created by the shell when the event loop is ready, before the setup hook.
  bool create_at_start = true;
};

enum class WindowEventKind {
  Resized,
  Moved,
  ScaleFactorChanged,
  CloseRequested,
  Focused,
  Destroyed,
  Other,
};

// A window event as handlers see it. A handler of CloseRequested may keep the window open.
class WindowEvent {
 public:
  explicit WindowEvent(WindowEventKind kind) : kind_(kind) {}
  WindowEventKind kind() const { return kind_; }
  void prevent_close() { close_prevented_ = true; }
  bool close_prevented() const { return close_prevented_; }

 private:
  WindowEventKind kind_;
  bool close_prevented_ = false;
};

using WindowEventHandler = std::function<void(WindowEvent& event)>;

// A web-view window. Operations fail with the shell's error text, e.g. when the window is gone.
class Window {
 public:
  virtual ~Window() = default;

  virtual const std::string& label() const = 0;

  virtual std::expected<void, std::string> show() = 0;
  virtual std::expected<void, std::string> hide() = 0;
  virtual std::expected<void, std::string> unminimize() = 0;
  virtual std::expected<void, std::string> set_focus() = 0;
  virtual std::expected<void, std::string> set_title(std::string_view title) = 0;
  // Places the window in the middle of the work area of the monitor it is on (the one under the
  // pointer while it has never been shown).
  virtual std::expected<void, std::string> center() = 0;

  virtual std::expected<double, std::string> scale_factor() = 0;
  // The outer frame's top-left corner and the content area's size, in physical pixels.
  virtual std::expected<PhysicalPosition, std::string> outer_position() = 0;
  virtual std::expected<PhysicalSize, std::string> inner_size() = 0;
  virtual std::expected<bool, std::string> is_fullscreen() = 0;
  virtual std::expected<bool, std::string> is_minimized() = 0;
  virtual std::expected<bool, std::string> is_maximized() = 0;
  virtual std::expected<bool, std::string> is_visible() = 0;
  virtual std::expected<void, std::string> set_outer_position(LogicalPosition position) = 0;
  virtual std::expected<void, std::string> set_inner_size(LogicalSize size) = 0;

  // Adds a handler; every handler sees every event of this window, in the order they were added.
  virtual void on_window_event(WindowEventHandler handler) = 0;
};

// ---- Menus ----------------------------------------------------------------------------------

// The system's own menu items; their behaviour is the system's.
enum class PredefinedMenuItem {
  About,
  Services,
  Hide,
  HideOthers,
  ShowAll,
  Quit,
  CloseWindow,
  Undo,
  Redo,
  Cut,
  Copy,
  Paste,
  SelectAll,
  Fullscreen,
  Minimize,
  Maximize,
  BringAllToFront,
};

// What the system About panel shows.
struct AboutInfo {
  std::string name;
  std::string version;
  std::string copyright;
  std::string authors;
};

struct MenuItem {
  enum class Kind { Item, Predefined, Separator, Submenu };

  Kind kind = Kind::Item;
  std::string id;            // own items and submenus; reported to the menu-event handler
  std::string text;
  std::string accelerator;   // shell notation ("CmdOrCtrl+Shift+L"); empty for none
  bool enabled = true;
  PredefinedMenuItem predefined = PredefinedMenuItem::About;
  std::optional<AboutInfo> about;  // for PredefinedMenuItem::About
  std::vector<MenuItem> children;  // for submenus

  static MenuItem item(std::string id, std::string text, std::string accelerator = {}) {
    MenuItem m;
    m.id = std::move(id);
    m.text = std::move(text);
    m.accelerator = std::move(accelerator);
    return m;
  }
  static MenuItem system(PredefinedMenuItem which, std::string text) {
    MenuItem m;
    m.kind = Kind::Predefined;
    m.predefined = which;
    m.text = std::move(text);
    return m;
  }
  static MenuItem separator() {
    MenuItem m;
    m.kind = Kind::Separator;
    return m;
  }
  static MenuItem submenu(std::string id, std::string text, std::vector<MenuItem> children) {
    MenuItem m;
    m.kind = Kind::Submenu;
    m.id = std::move(id);
    m.text = std::move(text);
    m.children = std::move(children);
    return m;
  }
};

// Submenus created with these ids become the application's Window and Help menus.
inline constexpr std::string_view kWindowSubmenuId = "__window_submenu";
inline constexpr std::string_view kHelpSubmenuId = "__help_submenu";

// The menu bar: its submenus in order.
struct Menu {
  std::vector<MenuItem> submenus;
};

// ---- URI schemes ----------------------------------------------------------------------------

struct UriSchemeRequest {
  std::string method;
  std::string uri;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string window_label;  // the window whose page made the request
};

struct UriSchemeResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

class AppHandle;

// Answers one request of a custom scheme; called off the main thread, may block.
using UriSchemeHandler = std::function<UriSchemeResponse(AppHandle& app, const UriSchemeRequest& request)>;

struct UriScheme {
  std::string name;  // e.g. "notelock"
  UriSchemeHandler handler;
};

// ---- Run events and handlers ----------------------------------------------------------------

struct RunEvent {
  enum class Kind {
    Ready,          // the loop is ready; declared windows exist and the setup hook has run
    Reopen,         // the program was launched again while running
    Opened,         // files were opened with the program; `urls` holds their addresses
    ExitRequested,  // the program is about to end; `exit_code` holds the code asked for
    Exit,           // the loop has ended
    Other,
  };
  Kind kind = Kind::Other;
  std::vector<std::string> urls;
  int exit_code = 0;
};

using RunEventHandler = std::function<void(AppHandle& app, const RunEvent& event)>;
// Takes the message over and returns true when a command arm accepted it; returns false, leaving
// the message untouched, when no command has its name (the shell then answers
// command_not_found_text).
using InvokeHandler = std::function<bool(InvokeMessage&& message)>;
using SetupHook = std::function<std::expected<void, std::string>(AppHandle& app)>;
using MenuBuilder = std::function<std::expected<Menu, std::string>(AppHandle& app)>;
using MenuEventHandler = std::function<void(AppHandle& app, std::string_view item_id)>;
using GlobalShortcutHandler =
    std::function<void(AppHandle& app, const Shortcut& shortcut, ShortcutState state)>;

// ---- Plug-ins -------------------------------------------------------------------------------

// Names of the shell's standard plug-ins; the shell implements their commands (called by pages as
// "plugin:<name>|<command>") itself.
inline constexpr std::string_view kGlobalShortcutPlugin = "global-shortcut";
inline constexpr std::string_view kUpdaterPlugin = "updater";
inline constexpr std::string_view kOpenerPlugin = "opener";
inline constexpr std::string_view kDialogPlugin = "dialog";
inline constexpr std::string_view kProcessPlugin = "process";

struct Plugin {
  std::string name;
  // The plug-in's settings (the updater's come from the context's plug-in configuration).
  Json settings = Json::object();
  // Runs once when the application is built, on the main thread; an error stops the build.
  std::function<std::expected<void, std::string>(AppHandle& app)> setup;
  // Only for the global-shortcut plug-in: called for every press and release of a registered
  // shortcut.
  GlobalShortcutHandler on_shortcut;
  // The plug-in's own commands: a page's call "plugin:<name>|<command>" that the window is granted
  // arrives here with `command` set to the part after "|". Returns false, leaving the message
  // untouched, for a command the plug-in does not have (the shell answers command_not_found_text
  // with the whole name). Called on the main thread; a long command answers from elsewhere.
  std::function<bool(InvokeMessage&& message)> on_command;
};

// ---- Application context --------------------------------------------------------------------

// The compiled-in configuration the shell reads at start. Read-only once built.
struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;      // the bundle identifier; it names the data and caches folders
  std::string copyright;       // legal notice, empty when not declared
  std::string publisher;       // empty when not declared
  std::vector<WindowConfig> windows;
  // Content-security policy: directive -> its sources.
  std::map<std::string, std::string> csp;
  // Asset-scheme scope patterns ("$APPDATA/**", ...); the vault folder is added at run time.
  std::vector<std::string> asset_scope;
  // Plug-in configuration by plug-in name.
  Json plugin_config = Json::object();
  // Shell commands granted per window label ("plugin:window|set_title", ...).
  std::map<std::string, std::vector<std::string>> grants;
  // The compiled-in pages: returns a page's bytes, or nothing for an unknown path.
  std::function<std::optional<std::string>(std::string_view path)> asset;

  const WindowConfig* window(std::string_view label) const {
    for (const auto& w : windows) {
      if (w.label == label) return &w;
    }
    return nullptr;
  }
};

// ---- Application --------------------------------------------------------------------------

// The running application, handed to every handler.
class AppHandle {
 public:
  virtual ~AppHandle() = default;

  virtual const AppContext& context() const = 0;
  virtual StateStore& state() = 0;

  // Windows by label; nullptr when there is none.
  virtual std::shared_ptr<Window> get_window(std::string_view label) = 0;
  virtual std::vector<std::shared_ptr<Window>> windows() = 0;
  // Fails with the shell's error, e.g. when a window of that label exists.
  virtual std::expected<std::shared_ptr<Window>, std::string> create_window(const WindowConfig& config) = 0;

  // Events to the pages: to every window, or to the window with `label`. The payload reaches the
  // page with its keys in the order they were set.
  virtual std::expected<void, std::string> emit(std::string_view event, const OrderedJson& payload) = 0;
  virtual std::expected<void, std::string> emit_to(std::string_view label, std::string_view event,
                                                   const OrderedJson& payload) = 0;

  // Replaces the application's menu bar.
  virtual std::expected<void, std::string> set_menu(Menu menu) = 0;

  // Global shortcuts through the global-shortcut plug-in; presses reach its handler.
  virtual std::expected<void, std::string> register_global_shortcut(const Shortcut& shortcut) = 0;
  virtual std::expected<void, std::string> unregister_global_shortcut(const Shortcut& shortcut) = 0;

  virtual std::vector<Monitor> available_monitors() = 0;
  virtual std::optional<Monitor> primary_monitor() = 0;

  // Lets pages load files below `folder` through the asset scheme (the open vault).
  virtual std::expected<void, std::string> allow_asset_directory(const std::filesystem::path& folder) = 0;

  // Opens an address in the user's default browser. Only http and https are opened; anything else
  // fails with url_not_openable_text.
  virtual std::expected<void, std::string> open_url(std::string_view url) = 0;

  // Runs `task` on the main thread, later; never blocks.
  virtual void run_on_main_thread(std::function<void()> task) = 0;

  // The resource table of the page in the window `label` (resources.hpp).
  virtual std::shared_ptr<ResourceTable> resources(std::string_view label) = 0;

  // Ends the event loop with `code` (after ExitRequested and Exit reach the run-event handler).
  virtual void exit(int code) = 0;
};

class App {
 public:
  virtual ~App() = default;
  virtual AppHandle& handle() = 0;
  // Runs the event loop on the calling (main) thread. When the loop is ready the shell creates the
  // declared windows, then runs the setup hook; if either fails it writes setup_failed_text to
  // standard error and ends the process. Returns the exit code when the loop ends.
  virtual int run(RunEventHandler on_event) = 0;
};

// Everything the program hangs on the shell, in registration order.
struct AppBuilder {
  MenuBuilder menu;
  MenuEventHandler on_menu_event;
  std::vector<Plugin> plugins;
  std::vector<UriScheme> uri_schemes;
  InvokeHandler invoke_handler;
  SetupHook setup;
};

class Shell {
 public:
  virtual ~Shell() = default;
  // Builds the application: creates the per-run invoke key that authenticates the pages' calls,
  // builds the start menu, runs the plug-ins' setup steps. Errors are the shell's texts.
  virtual std::expected<std::unique_ptr<App>, std::string> build(AppBuilder builder, AppContext context) = 0;
};

// "Failed to setup app: <error>", the shell's message when a declared window or the setup hook
// fails.
std::string setup_failed_text(std::string_view error);

// Whether AppHandle::open_url may open the address: its scheme (any case) is http or https.
bool url_is_openable(std::string_view url);
// "not allowed to open url <url>".
std::string url_not_openable_text(std::string_view url);

}  // namespace orvik
