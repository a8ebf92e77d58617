// Inside the GTK shell: the application, its windows, and the page bridge. GTK and WebKit are
// single-threaded: every toolkit call happens on the main thread; calls from other threads are
// handed to it (see on_main / post_main).
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/app_context.hpp"
#include "shell/shell.hpp"
#include "shell/window_events.hpp"

namespace orvik::gtk {

// ---- The main thread ----

bool is_main_thread();
// Runs `task` on the main thread later; never blocks.
void post_main(std::function<void()> task);
// Runs `fn` on the main thread and waits for its result (directly when already there).
template <typename F>
auto on_main(F fn) -> decltype(fn()) {
  using R = decltype(fn());
  if (is_main_thread()) return fn();
  auto promise = std::make_shared<std::promise<R>>();
  auto future = promise->get_future();
  post_main([promise, fn = std::move(fn)]() mutable {
    if constexpr (std::is_void_v<R>) {
      fn();
      promise->set_value();
    } else {
      promise->set_value(fn());
    }
  });
  return future.get();
}

class GtkApp;

// ---- Windows ----

class GtkShellWindow final : public Window, public std::enable_shared_from_this<GtkShellWindow> {
 public:
  GtkShellWindow(GtkApp& app, WindowConfig config);
  ~GtkShellWindow() override;

  // Builds the toolkit window and its web view and starts loading the page (main thread).
  void build(GtkApplication* application, const std::string& run_key);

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

  // ---- Inside the shell (main thread) ----
  GtkWindow* gtk_window() const { return window_; }
  WebKitWebView* view() const { return view_; }
  const WindowConfig& config() const { return config_; }
  // Hands a script to the page's main world of the top frame; does nothing once the view is gone.
  void run_script(const std::string& script);
  // Delivers an event to the page's listeners.
  void deliver_event(std::string_view event, const OrderedJson& payload);
  // Settles the page's call `id`.
  void settle(int64_t id, const InvokeAnswer& answer);
  // Tells every handler; answers whether one of them kept the window open.
  bool fire(WindowEventKind kind);
  void toggle_fullscreen();
  void toggle_maximize();
  void minimize();
  void close();
  // The last keyboard focus moment, for "the active window".
  int64_t focused_at() const { return focused_at_; }

 private:
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer self);
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState*, gpointer self);
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self);
  static void on_scale_changed(GObject*, GParamSpec*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);

  std::expected<void, std::string> gone() const;

  GtkApp& app_;
  WindowConfig config_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  WindowEventHandlers handlers_;
  // Toolkit state, read and written on the main thread only.
  GdkWindowState state_ = GdkWindowState(0);
  int last_x_ = INT32_MIN, last_y_ = INT32_MIN, last_w_ = -1, last_h_ = -1;
  int64_t focused_at_ = 0;
};

// Takes files dragged onto the window from other programs (gtk_drop.cpp); once per window, with
// its view.
void install_file_drop(GtkShellWindow* window, WebKitWebView* view);

// ---- The application ----

class GtkApp final : public App, public AppHandle {
 public:
  GtkApp(AppBuilder builder, AppContext context, int argc, char** argv);
  ~GtkApp() override;

  // ---- App ----
  AppHandle& handle() override { return *this; }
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
  std::expected<void, std::string> open_url(std::string_view url) override;
  void run_on_main_thread(std::function<void()> task) override;
  std::shared_ptr<ResourceTable> resources(std::string_view label) override;
  void exit(int code) override;

  // ---- Inside the shell ----
  std::expected<void, std::string> build_start();  // the builder's menu and plug-in setups
  const AppBuilder& builder() const { return builder_; }
  const std::string& run_key() const { return run_key_; }
  AssetScope& asset_scope() { return asset_scope_; }
  std::shared_ptr<GtkShellWindow> window_of_view(WebKitWebView* view);
  std::shared_ptr<GtkShellWindow> active_window();
  void forget_window(GtkShellWindow* window);
  // The window's page loaded again: the objects its earlier page held are dropped.
  void forget_resources(std::string_view label);
  // A page's message, as the relay handed it over (main thread).
  void handle_page_message(const std::shared_ptr<GtkShellWindow>& window, std::string_view text);
  // Paths the user chose in a dialog of this run; the opener opens only those (and exports).
  void remember_chosen_path(const std::string& path);
  bool path_was_chosen(const std::string& path);
  const std::filesystem::path& cache_dir() const { return cache_dir_; }
  // The web context of every page: its own website data under "webkit" in the program's data and
  // cache folders (created on first use, main thread).
  WebKitWebContext* web_context();
  // Whether WebDriver may drive our views: only when the test variable is set at start.
  bool automation_allowed() const { return automation_allowed_; }

 private:
  static void on_startup(GApplication*, gpointer self);
  static void on_activate(GApplication*, gpointer self);
  static void on_open(GApplication*, GFile** files, gint n_files, const gchar* hint, gpointer self);
  static gboolean on_terminate_signal(gpointer self);
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);
  static WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer self);
  void start_primary();
  void deliver_run_event(const RunEvent& event);
  void register_schemes();
  void install_menu_now(const Menu& menu);
  void ensure_action(const std::string& name, std::function<void()> activate);
  void shell_command(const std::shared_ptr<GtkShellWindow>& window, const std::string& command, const Json& args,
                     std::function<void(InvokeAnswer)> answer);
  std::optional<Json> dialog_command(const std::shared_ptr<GtkShellWindow>& window, const std::string& name,
                                     const Json& args, std::function<void(InvokeAnswer)>& answer);

  AppBuilder builder_;
  AppContext context_;
  StateStore state_;
  int argc_;
  char** argv_;
  std::string run_key_;
  GtkApplication* gtk_app_ = nullptr;
  RunEventHandler on_event_;
  bool started_ = false;
  bool first_activation_seen_ = false;
  bool exiting_ = false;
  std::optional<int> exit_code_;
  AssetScope asset_scope_;
  std::filesystem::path cache_dir_;
  std::optional<std::filesystem::path> data_dir_;
  WebKitWebContext* web_context_ = nullptr;
  bool automation_allowed_ = false;

  std::mutex windows_mutex_;
  std::vector<std::shared_ptr<GtkShellWindow>> windows_;

  std::optional<Menu> start_menu_;
  GMenu* menubar_ = nullptr;
  std::set<std::string> actions_;

  std::mutex shortcuts_mutex_;
  std::vector<std::pair<Shortcut, std::string>> shortcuts_;  // with their keybinder texts
  bool keybinder_ready_ = false;

  std::mutex chosen_mutex_;
  std::set<std::string> chosen_paths_;

  ResourceTables resources_;
};

// ---- Page bridge scripts ----

// The main-world script of a page: defines the bridge global for the window `label`.
std::string bridge_main_world_script(const std::string& run_key, const std::string& label);
// The relay in an isolated world of the top frame: hands our page's calls to the shell.
std::string bridge_relay_script();
inline constexpr const char* kBridgeWorld = "vessa-bridge";
inline constexpr const char* kBridgeHandler = "vessa";
// The comment node the two bridge scripts share, and the event a call fires at it.
inline constexpr const char* kBridgeChannel = "vessa-bridge-channel";
inline constexpr const char* kBridgeCallEvent = "vessa-call";

// The toolkit's accelerator text of a shortcut ("<Primary><Shift>BackSpace"), or nothing.
std::optional<std::string> gtk_accelerator(const Shortcut& shortcut, bool primary_for_control);

}  // namespace orvik::gtk
