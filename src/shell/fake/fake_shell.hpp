// The in-process shell: everything the program asks of the shell is recorded, and tests (and the
// headless command runner) play the system's part: they deliver run events, invoke commands as a
// page would, press shortcuts and activate menu items.
//
// The thread that calls start(), deliver_run_event(), invoke(), press_shortcut(),
// activate_menu_item() and pump() plays the main thread. Tasks handed to run_on_main_thread wait
// until pump() (or the loop of run()) runs them. Every method is thread-safe; handlers are called
// without the fake's lock held.
#pragma once

#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/shell.hpp"
#include "shell/window_events.hpp"

namespace orvik {

class FakeWindow final : public Window {
 public:
  explicit FakeWindow(const WindowConfig& config);

  const std::string& label() const override { return config_.label; }
  std::expected<void, std::string> show() override;
  std::expected<void, std::string> hide() override;
  std::expected<void, std::string> unminimize() override;
  std::expected<void, std::string> set_focus() override;
  std::expected<void, std::string> set_title(std::string_view title) override;
  std::expected<void, std::string> center() override;
  std::expected<double, std::string> scale_factor() override;
  std::expected<PhysicalPosition, std::string> outer_position() override;
  std::expected<PhysicalSize, std::string> inner_size() override;
  std::expected<bool, std::string> is_fullscreen() override;
  std::expected<bool, std::string> is_minimized() override;
  std::expected<bool, std::string> is_maximized() override;
  std::expected<bool, std::string> is_visible() override;
  std::expected<void, std::string> set_outer_position(LogicalPosition position) override;
  std::expected<void, std::string> set_inner_size(LogicalSize size) override;
  void on_window_event(WindowEventHandler handler) override;

  // ---- Test side ----
  const WindowConfig& config() const { return config_; }
  // The operations asked of the window, by name ("show", "hide", "unminimize", "set_focus",
  // "set_title", "center", "set_outer_position", "set_inner_size"), in order.
  std::vector<std::string> calls() const;
  // Delivers a window event to the handlers; returns whether one of them prevented a close.
  bool fire(WindowEventKind kind);
  // The system's side of the window's state.
  void set_scale_factor(double scale);
  void set_physical_frame(PhysicalPosition position, PhysicalSize size);
  void set_minimized(bool minimized);
  void set_fullscreen(bool fullscreen);
  // Makes every later operation fail with `error` (nothing: succeed again).
  void fail_operations(std::optional<std::string> error);

 private:
  std::expected<void, std::string> record(const char* call);

  mutable std::mutex mutex_;
  WindowConfig config_;
  std::vector<std::string> calls_;
  WindowEventHandlers handlers_;
  std::optional<std::string> failure_;
  bool visible_;
  bool minimized_ = false;
  bool focused_ = false;
  bool fullscreen_ = false;
  double scale_ = 1.0;
  PhysicalPosition position_;
  PhysicalSize size_;
};

struct EmittedEvent {
  std::optional<std::string> target;  // nothing: sent to every window
  std::string event;
  OrderedJson payload;  // keys in the order the sender set them
};

class FakeApp final : public App, public AppHandle {
 public:
  FakeApp(AppBuilder builder, AppContext context);

  // ---- App ----
  AppHandle& handle() override { return *this; }
  // start(), then runs main-thread tasks until exit() is called; then ExitRequested and Exit reach
  // the run-event handler. When start() fails it writes setup_failed_text to standard error and
  // returns 1 (the desktop shell ends the process instead).
  int run(RunEventHandler on_event) override;

  // ---- AppHandle ----
  const AppContext& context() const override { return context_; }
  StateStore& state() override { return state_; }
  std::shared_ptr<Window> get_window(std::string_view label) override;
  std::vector<std::shared_ptr<Window>> windows() override;
  std::expected<std::shared_ptr<Window>, std::string> create_window(const WindowConfig& config) override;
  std::expected<void, std::string> emit(std::string_view event, const OrderedJson& payload) override;
  std::expected<void, std::string> emit_to(std::string_view label, std::string_view event,
                                           const OrderedJson& payload) override;
  std::expected<void, std::string> set_menu(Menu menu) override;
  std::expected<void, std::string> register_global_shortcut(const Shortcut& shortcut) override;
  std::expected<void, std::string> unregister_global_shortcut(const Shortcut& shortcut) override;
  std::vector<Monitor> available_monitors() override;
  std::optional<Monitor> primary_monitor() override;
  std::expected<void, std::string> allow_asset_directory(const std::filesystem::path& folder) override;
  // Records the address instead of starting a browser (refusing what the desktop refuses).
  std::expected<void, std::string> open_url(std::string_view url) override;
  void run_on_main_thread(std::function<void()> task) override;
  std::shared_ptr<ResourceTable> resources(std::string_view label) override;
  void exit(int code) override;

  // ---- Playing the system ----

  // What the loop does when it is ready: creates the declared windows, runs the setup hook, then
  // delivers Ready. Returns the window's or the hook's error. `on_event` becomes the run-event
  // handler for deliver_run_event.
  std::expected<void, std::string> start(RunEventHandler on_event = {});
  void deliver_run_event(const RunEvent& event);
  // A page's call, as the shell's bridge would pass it on: "plugin:<name>|<command>" goes to the
  // command handler of the plug-in of that name, "plugin:resources|close" {rid} closes a resource
  // of the window, everything else goes to the invoke handler; a call nobody takes is answered
  // command_not_found_text. The future is ready once answered.
  std::future<InvokeAnswer> invoke(std::string command, Json args = Json::object(),
                                   std::string window = "main");
  std::future<InvokeAnswer> invoke_body(std::string command, InvokeBody body, std::string window = "main");
  // A press or release of a registered shortcut reaches the global-shortcut plug-in's handler;
  // returns false (and delivers nothing) when the shortcut is not registered.
  bool press_shortcut(const Shortcut& shortcut, ShortcutState state = ShortcutState::Pressed);
  void activate_menu_item(std::string_view id);
  // The window's page loaded again or the window went: its resources are dropped.
  void reload_page(std::string_view label);
  // A request of a registered URI scheme; nothing when no such scheme is registered.
  std::optional<UriSchemeResponse> request_uri(std::string_view scheme, const UriSchemeRequest& request);
  // Runs the main-thread tasks queued so far (and those they queue); returns how many ran.
  size_t pump();

  // ---- Records ----
  std::vector<EmittedEvent> emitted() const;
  // Called for every emitted event, on the emitting thread, in emission order, under the fake's
  // lock: the listener must not call back into the app.
  void on_emit(std::function<void(const EmittedEvent&)> listener);
  std::vector<std::string> plugin_names() const;
  std::vector<std::string> uri_scheme_names() const;
  std::vector<Shortcut> registered_shortcuts() const;
  std::optional<Menu> menu() const;
  std::vector<std::filesystem::path> asset_directories() const;
  // The addresses open_url accepted, in order.
  std::vector<std::string> opened_urls() const;
  std::optional<int> exit_code() const;
  std::shared_ptr<FakeWindow> fake_window(std::string_view label) const;
  // Labels of the windows created, in order of creation.
  std::vector<std::string> window_labels() const;

  // ---- Injected conditions ----
  void fail_emits(std::optional<std::string> error);
  void refuse_shortcut(const Shortcut& shortcut, std::string error);
  void fail_window_creation(std::string label, std::string error);
  void set_monitors(std::vector<Monitor> monitors, std::optional<size_t> primary);

 private:
  std::expected<void, std::string> record_emit(std::optional<std::string> target, std::string_view event,
                                               const OrderedJson& payload);

  AppBuilder builder_;
  AppContext context_;
  StateStore state_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  RunEventHandler on_event_;
  std::vector<std::shared_ptr<FakeWindow>> windows_;
  std::vector<EmittedEvent> emitted_;
  std::function<void(const EmittedEvent&)> emit_listener_;
  std::optional<std::string> emit_failure_;
  std::vector<Shortcut> shortcuts_;
  std::vector<std::pair<Shortcut, std::string>> refused_shortcuts_;
  std::map<std::string, std::string> window_failures_;
  std::optional<Menu> menu_;
  std::vector<Monitor> monitors_;
  std::optional<size_t> primary_monitor_;
  std::vector<std::filesystem::path> asset_directories_;
  std::vector<std::string> opened_urls_;
  std::vector<std::function<void()>> main_tasks_;
  std::optional<int> exit_code_;
  ResourceTables resources_;

  friend class FakeShell;
};

class FakeShell final : public Shell {
 public:
  std::expected<std::unique_ptr<App>, std::string> build(AppBuilder builder, AppContext context) override;
  // The same, typed for tests.
  std::expected<std::unique_ptr<FakeApp>, std::string> build_fake(AppBuilder builder, AppContext context);
};

}  // namespace orvik
