// One window: a toolkit window holding a web view with our page, the bridge scripts in it, and the
// window's events.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include <fmt/format.h>

#include "shell/gtk/gtk_internal.hpp"
#include "shell/user_agent.hpp"
#include "util/diag.hpp"

namespace orvik::gtk {
namespace {

// Microseconds of the monotonic clock: they don't jump when the system time is set, so two focus
// moments can be compared. They are no date. focused_at_ starts at 0, so a window that never had
// the focus ranks behind one that did.
int64_t now_us() { return g_get_monotonic_time(); }

// Our pages may navigate among themselves; a link to the web or to mail opens in the system's
// application instead, and nothing else loads in the top frame.
bool is_our_page(std::string_view uri) { return uri.starts_with(std::string(kPageOrigin) + "/"); }

// A plain prefix test on these three schemes; any other text, the empty one included, answers
// false.
bool opens_outside(std::string_view uri) {
  return uri.starts_with("http://") || uri.starts_with("https://") || uri.starts_with("mailto:");
}

}  // namespace

// Makes no toolkit object. Until build has run, window_ is null and the methods that check it
// answer as for a destroyed window. The object must be owned by a shared_ptr before signals
// arrive, since the signal handlers call shared_from_this.
GtkShellWindow::GtkShellWindow(GtkApp& app, WindowConfig config) : app_(app), config_(std::move(config)) {}

// The toolkit objects are let go in on_destroy, not here.
GtkShellWindow::~GtkShellWindow() = default;

// Order matters here: the scripts and the message handler are in place before the view exists, the
// view's signals are connected before the page starts to load, and showing the window comes last.
// The signals get a bare `this`, so the object has to outlive the toolkit window; the
// application's list holds it until on_destroy calls forget_window.
void GtkShellWindow::build(GtkApplication* application, const std::string& run_key) {
  GtkWidget* window = gtk_application_window_new(application);
  window_ = GTK_WINDOW(window);
  gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(window), config_.label == "main");
  gtk_window_set_title(window_, config_.title.c_str());
  // Sizes are logical units and may be fractions; lround takes the nearest whole one, so 799.5
  // becomes 800.
  gtk_window_set_default_size(window_, static_cast<int>(std::lround(config_.width)),
                              static_cast<int>(std::lround(config_.height)));
  // One limit may be given alone: a minimum width of 800 without a height gives the hints 800 and
  // 0, which leaves the height without a lower limit.
  if (config_.min_width || config_.min_height) {
    GdkGeometry hints{};
    hints.min_width = static_cast<int>(std::lround(config_.min_width.value_or(0)));
    hints.min_height = static_cast<int>(std::lround(config_.min_height.value_or(0)));
    gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_resizable(window_, config_.resizable);
  gtk_window_set_decorated(window_, config_.decorations);
  gtk_window_set_keep_above(window_, config_.always_on_top);
  if (config_.visible_on_all_workspaces) gtk_window_stick(window_);
  if (config_.center) gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
  // Read when the window is mapped, so it has to be set before the window is first shown at the
  // end of this method.
  gtk_window_set_focus_on_map(window_, config_.focused);

  // The bridge: the page's global in the main world, and the relay that alone can reach the shell,
  // in an isolated world. Both go only into the top frame, and only into our own pages.
  content_ = webkit_user_content_manager_new();
  // A null list would let the scripts into pages of every origin, so both scripts get this one
  // pattern. The array ends with a null pointer, as the toolkit expects.
  const std::string allow_pattern = std::string(kPageOrigin) + "/*";
  const gchar* allow[] = {allow_pattern.c_str(), nullptr};
  // Injected at document start, so the bridge global is there before the page's own scripts run.
  WebKitUserScript* main_script = webkit_user_script_new(
      bridge_main_world_script(run_key, config_.label).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  // The world name must be the one the message handler is registered under below; otherwise the
  // relay would not find the handler.
  WebKitUserScript* relay = webkit_user_script_new_for_world(bridge_relay_script().c_str(),
                                                             WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld,
                                                             allow, nullptr);
  webkit_user_content_manager_add_script(content_, main_script);
  webkit_user_content_manager_add_script(content_, relay);
  // The manager holds its own references to both scripts by now; these calls drop ours.
  webkit_user_script_unref(main_script);
  webkit_user_script_unref(relay);
  // Connected before the handler is registered, so no message can arrive without a listener. The
  // part after the two colons limits the signal to messages of our handler's name.
  g_signal_connect(content_, (std::string("script-message-received::") + kBridgeHandler).c_str(),
                   G_CALLBACK(on_script_message), this);
  webkit_user_content_manager_register_script_message_handler_in_world(content_, kBridgeHandler, kBridgeWorld);

  // Under test automation every view of ours may be driven by WebDriver (the session's first
  // browsing context is the main window's view, see GtkApp::on_automation_started).
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content_, "web-context",
                                       app_.web_context(), "is-controlled-by-automation",
                                       app_.automation_allowed() ? TRUE : FALSE, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  // When the function answers nothing, the engine's own user agent stays.
  if (auto linux_agent = non_apple_user_agent(webkit_settings_get_user_agent(settings))) {
    webkit_settings_set_user_agent(settings, linux_agent->c_str());
  }
  // Test runs read the pages' console in the program's output.
  if (app_.automation_allowed()) webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  // Scripts can't open windows by themselves; requests for a new window that still come up are
  // settled in on_decide_policy.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  // Without this the view handles drags in its own way and the page gets no drag events from the
  // shell.
  if (config_.drag_and_drop) install_file_drop(this, view_);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view_));
  // Showing the toplevel doesn't show its children, so the view is shown by itself, even when the
  // window stays hidden for now.
  gtk_widget_show(GTK_WIDGET(view_));

  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state), this);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_in), this);
  g_signal_connect(window, "notify::scale-factor", G_CALLBACK(on_scale_changed), this);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), this);

  // An empty page name means index.html. on_load_changed builds the same address when it has to
  // bring the window's page back; keep the two alike.
  const std::string page = fmt::format("{}/{}", kPageOrigin, config_.page.empty() ? "index.html" : config_.page);
  webkit_web_view_load_uri(view_, page.c_str());
  // A window configured as hidden still loads its page and only waits for show().
  if (config_.visible) gtk_widget_show(window);
}

// Carries no value, only the error. Methods with another result type take error() out of it,
// because an expected<void> doesn't convert to theirs.
std::expected<void, std::string> GtkShellWindow::gone() const {
  return std::unexpected(fmt::format("window `{}` is gone", config_.label));
}

// The pattern of the public methods below: the null check runs inside the task, on the main
// thread, because the window can be destroyed while a call from another thread is still queued.
// The lambda captures a bare `this`, so the caller must hold its shared_ptr until the call
// returns.
std::expected<void, std::string> GtkShellWindow::show() {
  return on_main([this]() -> std::expected<void, std::string> {
    if (!window_) return gone();
    gtk_widget_show(GTK_WIDGET(window_));
    return {};
  });
}

// Only takes the window off the screen; the page keeps living and show() brings it back.
std::expected<void, std::string> GtkShellWindow::hide() {
  return on_main([this]() -> std::expected<void, std::string> {
    if (!window_) return gone();
    gtk_widget_hide(GTK_WIDGET(window_));
    return {};
  });
}

// A request to the window manager. is_minimized reads the last reported state, so it may still
// answer true right after this.
std::expected<void, std::string> GtkShellWindow::unminimize() {
  return on_main([this]() -> std::expected<void, std::string> {
    if (!window_) return gone();
    gtk_window_deiconify(window_);
    return {};
  });
}

// Presenting also shows a hidden window and restores a minimized one, besides asking for the
// focus.
std::expected<void, std::string> GtkShellWindow::set_focus() {
  return on_main([this]() -> std::expected<void, std::string> {
    if (!window_) return gone();
    gtk_window_present(window_);
    return {};
  });
}

std::expected<void, std::string> GtkShellWindow::set_title(std::string_view title) {
  // Copied because a string_view need not end in a null character, which the toolkit's C string
  // needs.
  return on_main([this, t = std::string(title)]() -> std::expected<void, std::string> {
    if (!window_) return gone();
    gtk_window_set_title(window_, t.c_str());
    return {};
  });
}

// The monitor is the window's own once it has a toolkit surface on screen, else the one under the
// pointer (where the user is working), else the primary one. Positions are logical, like the work
// area the toolkit reports.
std::expected<void, std::string> GtkShellWindow::center() {
  return on_main([this]() -> std::expected<void, std::string> {
    if (!window_) return gone();
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
    if (!display) return {};
    GdkMonitor* monitor = nullptr;
    GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window_));
    // A window that was hidden can keep its surface, so the surface alone doesn't prove that the
    // window is on screen; the mapped check does.
    if (surface && gtk_widget_get_mapped(GTK_WIDGET(window_))) monitor = gdk_display_get_monitor_at_window(display, surface);
    if (!monitor) {
      GdkSeat* seat = gdk_display_get_default_seat(display);
      GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
      if (pointer) {
        int px = 0, py = 0;
        gdk_device_get_position(pointer, nullptr, &px, &py);
        monitor = gdk_display_get_monitor_at_point(display, px, py);
      }
    }
    if (!monitor) monitor = gdk_display_get_primary_monitor(display);
    // Some displays name no primary monitor; the first one stands in. With no monitor at all the
    // call succeeds and moves nothing.
    if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return {};
    GdkRectangle work{};
    gdk_monitor_get_workarea(monitor, &work);
    int width = 0, height = 0;
    gtk_window_get_size(window_, &width, &height);
    // With a work area of 1920 by 1048 at (0, 32) and a window of 1200 by 800, x is 0 + 360 and y
    // is 32 + 124 = 156. A window 2000 wide would give -40; the lower bound of 0 keeps its left
    // and top edges inside the work area.
    const int x = work.x + std::max(0, (work.width - width) / 2);
    const int y = work.y + std::max(0, (work.height - height) / 2);
    gtk_window_move(window_, x, y);
    // The toolkit skips a move to the place it asked for last time, even when the user has since
    // dragged the window elsewhere: the window itself is moved too.
    if (surface) gdk_window_move(surface, x, y);
    return {};
  });
}

// The toolkit's factor is a whole number, so the answer is 1.0 or 2.0, not 1.5.
std::expected<double, std::string> GtkShellWindow::scale_factor() {
  return on_main([this]() -> std::expected<double, std::string> {
    if (!window_) return std::unexpected(gone().error());
    return static_cast<double>(gtk_widget_get_scale_factor(GTK_WIDGET(window_)));
  });
}

// The toolkit counts in logical units; the interface speaks physical pixels.
std::expected<PhysicalPosition, std::string> GtkShellWindow::outer_position() {
  return on_main([this]() -> std::expected<PhysicalPosition, std::string> {
    if (!window_) return std::unexpected(gone().error());
    int x = 0, y = 0;
    gtk_window_get_position(window_, &x, &y);
    // At a scale of 2, the logical position (100, 50) is answered as (200, 100).
    int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
    return PhysicalPosition{x * scale, y * scale};
  });
}

std::expected<PhysicalSize, std::string> GtkShellWindow::inner_size() {
  return on_main([this]() -> std::expected<PhysicalSize, std::string> {
    if (!window_) return std::unexpected(gone().error());
    int w = 0, h = 0;
    gtk_window_get_size(window_, &w, &h);
    int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
    // Negative sizes are cut to 0 before the cast, which would otherwise turn them into huge
    // unsigned numbers. A window of 800 by 600 at scale 2 gives 1600 by 1200.
    return PhysicalSize{static_cast<uint32_t>(std::max(w, 0) * scale), static_cast<uint32_t>(std::max(h, 0) * scale)};
  });
}

std::expected<bool, std::string> GtkShellWindow::is_fullscreen() {
  return on_main([this]() -> std::expected<bool, std::string> {
    if (!window_) return std::unexpected(gone().error());
    // Answers from the state on_window_state stored last, so a change just asked for shows only
    // after the toolkit has reported it.
    return (state_ & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  });
}

std::expected<bool, std::string> GtkShellWindow::is_minimized() {
  return on_main([this]() -> std::expected<bool, std::string> {
    if (!window_) return std::unexpected(gone().error());
    return (state_ & GDK_WINDOW_STATE_ICONIFIED) != 0;
  });
}

std::expected<bool, std::string> GtkShellWindow::is_maximized() {
  return on_main([this]() -> std::expected<bool, std::string> {
    if (!window_) return std::unexpected(gone().error());
    // Asks the toolkit instead of state_, as toggle_maximize does.
    return gtk_window_is_maximized(window_) != FALSE;
  });
}

std::expected<bool, std::string> GtkShellWindow::is_visible() {
  return on_main([this]() -> std::expected<bool, std::string> {
    if (!window_) return std::unexpected(gone().error());
    // Tells whether the window is shown as a widget; a minimized or covered window still counts as
    // visible.
    return gtk_widget_get_visible(GTK_WIDGET(window_)) != FALSE;
  });
}

std::expected<void, std::string> GtkShellWindow::set_outer_position(LogicalPosition position) {
  return on_main([this, position]() -> std::expected<void, std::string> {
    if (!window_) return gone();
    // Takes logical units while outer_position answers physical ones: at scale 2, setting x to 100
    // reads back as 200. Convert before passing a read position back in.
    gtk_window_move(window_, static_cast<int>(std::lround(position.x)), static_cast<int>(std::lround(position.y)));
    return {};
  });
}

std::expected<void, std::string> GtkShellWindow::set_inner_size(LogicalSize size) {
  return on_main([this, size]() -> std::expected<void, std::string> {
    if (!window_) return gone();
    // The toolkit wants sizes above zero, so 0.4, which rounds to 0, becomes 1. Units are logical,
    // unlike those of inner_size.
    gtk_window_resize(window_, std::max(1, static_cast<int>(std::lround(size.width))),
                      std::max(1, static_cast<int>(std::lround(size.height))));
    return {};
  });
}

// Does not go through on_main and needs no live window, so handlers can be added before build.
void GtkShellWindow::on_window_event(WindowEventHandler handler) { handlers_.add(std::move(handler)); }

// The answer counts only for CloseRequested, in on_delete; the other callers drop it.
bool GtkShellWindow::fire(WindowEventKind kind) { return handlers_.fire(kind); }

void GtkShellWindow::run_script(const std::string& script) {
  // on_destroy clears view_, so late events and answers for a closed window end here. The null
  // arguments after the length choose the main world and no callback: the script's result and its
  // errors are not reported.
  if (!view_) return;
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

// Name and payload go in as JSON, which quotes them for the script. The leading test makes the
// script do nothing in a page without the bridge global, so the event is lost there, not queued.
// Broken UTF-8 in the payload is replaced, since dump would throw otherwise.
void GtkShellWindow::deliver_event(std::string_view event, const OrderedJson& payload) {
  run_script(fmt::format("window.{0}&&window.{0}.__event({1},{2});", kBridgeGlobal, Json(std::string(event)).dump(),
                         payload.dump(-1, ' ', false, OrderedJson::error_handler_t::replace)));
}

void GtkShellWindow::settle(int64_t id, const InvokeAnswer& answer) {
  // Success sends the value with true, failure the error with false: call 7 answered with {"a":1}
  // ends in __settle(7,true,{"a":1}). The id has to be the one the page gave its call.
  std::string value = answer ? answer->dump(-1, ' ', false, OrderedJson::error_handler_t::replace)
                             : Json(answer.error()).dump(-1, ' ', false, Json::error_handler_t::replace);
  run_script(fmt::format("window.{0}&&window.{0}.__settle({1},{2},{3});", kBridgeGlobal, id,
                         answer ? "true" : "false", value));
}

void GtkShellWindow::toggle_fullscreen() {
  if (!window_) return;
  // Decides by the last reported state, so a second toggle before the toolkit's report asks for
  // the same thing again.
  if (state_ & GDK_WINDOW_STATE_FULLSCREEN) gtk_window_unfullscreen(window_);
  else gtk_window_fullscreen(window_);
}

void GtkShellWindow::toggle_maximize() {
  if (!window_) return;
  if (gtk_window_is_maximized(window_)) gtk_window_unmaximize(window_);
  else gtk_window_maximize(window_);
}

void GtkShellWindow::minimize() {
  if (window_) gtk_window_iconify(window_);
}

void GtkShellWindow::close() {
  // Takes the same path as the user's close button, through on_delete, so a handler can still keep
  // the window open.
  if (window_) gtk_window_close(window_);
}

// ---- Toolkit signals (main thread) ----

gboolean GtkShellWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<GtkShellWindow*>(self);
  // A handler may lead the application to drop this window; the extra reference keeps the object
  // alive until the method returns. The other signal handlers that fire events do the same.
  auto keep = w->shared_from_this();
  // TRUE stops the toolkit's default, which is to destroy the window; FALSE lets it go on to
  // on_destroy.
  return w->fire(WindowEventKind::CloseRequested) ? TRUE : FALSE;
}

gboolean GtkShellWindow::on_configure(GtkWidget*, GdkEventConfigure*, gpointer self) {
  auto* w = static_cast<GtkShellWindow*>(self);
  auto keep = w->shared_from_this();
  int x = 0, y = 0, width = 0, height = 0;
  gtk_window_get_position(w->window_, &x, &y);
  gtk_window_get_size(w->window_, &width, &height);
  // The toolkit sends this event for moves, resizes and repeats alike, so the kinds are told apart
  // by comparing. Going from (100, 100) to (120, 100) at the same size fires Moved alone. The
  // starting values are out of range, so the first event normally fires both.
  bool moved = x != w->last_x_ || y != w->last_y_;
  bool resized = width != w->last_w_ || height != w->last_h_;
  // Stored before firing, so a configure event set off by a handler is compared with the new
  // values.
  w->last_x_ = x;
  w->last_y_ = y;
  w->last_w_ = width;
  w->last_h_ = height;
  if (moved) w->fire(WindowEventKind::Moved);
  if (resized) w->fire(WindowEventKind::Resized);
  return FALSE;
}

gboolean GtkShellWindow::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self) {
  auto* w = static_cast<GtkShellWindow*>(self);
  // The full new state, not just the bits that changed; is_fullscreen, is_minimized and
  // toggle_fullscreen read it.
  w->state_ = event->new_window_state;
  return FALSE;
}

gboolean GtkShellWindow::on_focus_in(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<GtkShellWindow*>(self);
  auto keep = w->shared_from_this();
  // Set before firing, so a handler that compares focus moments already sees this one.
  w->focused_at_ = now_us();
  w->fire(WindowEventKind::Focused);
  // The toolkit's own handler must still run: it passes the keyboard focus on to the view.
  return FALSE;
}

void GtkShellWindow::on_scale_changed(GObject*, GParamSpec*, gpointer self) {
  auto* w = static_cast<GtkShellWindow*>(self);
  auto keep = w->shared_from_this();
  w->fire(WindowEventKind::ScaleFactorChanged);
}

void GtkShellWindow::on_destroy(GtkWidget*, gpointer self) {
  auto* w = static_cast<GtkShellWindow*>(self);
  // Needed to the last line: forget_window may drop the application's reference, which can be the
  // final one.
  auto keep = w->shared_from_this();
  // Cleared before anything is fired, so handlers of Destroyed that call back get the "is gone"
  // error instead of a dying widget.
  w->window_ = nullptr;
  w->view_ = nullptr;
  if (w->content_) {
    // The view holds its own reference to the manager, which may outlive this object; without the
    // disconnect a late message would reach freed memory.
    g_signal_handlers_disconnect_by_data(w->content_, w);
    g_object_unref(w->content_);
    w->content_ = nullptr;
  }
  // Handlers hear of the end while the application still lists the window; it is forgotten only
  // afterwards.
  w->fire(WindowEventKind::Destroyed);
  w->app_.forget_window(w);
}

void GtkShellWindow::on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
  auto* w = static_cast<GtkShellWindow*>(self);
  auto keep = w->shared_from_this();
  // Belongs to the result, so it isn't released here.
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) {
    diag("[shell]", fmt::format("refused a message of window `{}`: not a text", w->config_.label));
    return;
  }
  // A fresh allocation of the toolkit's; it is copied into the string before it is freed.
  gchar* text = jsc_value_to_string(value);
  std::string message(text ? text : "");
  g_free(text);
  w->app_.handle_page_message(keep, message);
}

// Frames load what the page's policy lets them; a link the user follows to the web or to mail opens
// in the system's application instead of replacing a page.
gboolean GtkShellWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                          WebKitPolicyDecisionType type, gpointer) {
  // Other decisions, such as those on responses, stay with the engine's default; FALSE says
  // nothing was decided here.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  std::string uri = webkit_uri_request_get_uri(request) ? webkit_uri_request_get_uri(request) : "";
  // Both must hold: a real user action, and a link as its cause. A redirect or a navigation by
  // script doesn't count as a followed link.
  const bool followed_link = webkit_navigation_action_is_user_gesture(action) &&
                             webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  // Lets through every navigation except a followed link to the outside, frames included. A
  // foreign page in the top frame is dealt with later, in on_load_changed.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && !(followed_link && opens_outside(uri))) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // What remains is a followed outside link or a request for a new window. An outside address goes
  // to the system; a new window for one of our own pages matches nothing here and is just ignored
  // below.
  if ((followed_link || type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) && opens_outside(uri)) {
    GError* error = nullptr;
    // A failure is only logged; the navigation is dropped all the same and the current page stays.
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
      diag("[shell]", fmt::format("opening {}: {}", uri, error ? error->message : "failed"));
      g_clear_error(&error);
    }
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// The top frame shows only our pages: a page of anything else is replaced by the window's own.
void GtkShellWindow::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
  auto* w = static_cast<GtkShellWindow*>(self);
  // At commit the view's address is that of the page really being shown, after any redirects. The
  // earlier and later stages are of no use here.
  if (event != WEBKIT_LOAD_COMMITTED) return;
  // A new page never reaches the native objects the page before it held.
  w->app_.forget_resources(w->config_.label);
  const char* uri = webkit_web_view_get_uri(view);
  if (uri && is_our_page(uri)) return;
  diag("[shell]", fmt::format("window `{}` may not show {}", w->config_.label, uri ? uri : "(nothing)"));
  // The load started next commits in turn and comes back here, but its address passes is_our_page,
  // so this doesn't loop.
  webkit_web_view_stop_loading(view);
  const std::string page = fmt::format("{}/{}", kPageOrigin, w->config_.page.empty() ? "index.html" : w->config_.page);
  webkit_web_view_load_uri(view, page.c_str());
}

}  // namespace orvik::gtk
