/*
 * Plays the windowing shell in memory, so application code can run without a real desktop.
 * FakeShell builds a FakeApp, running the plugins' setup and making the menu; start then creates
 * the declared windows, runs the application's setup and sends Ready, and run or pump works
 * through the tasks posted for the main thread. Calls change plain fields or are added to lists
 * that getters copy out, and errors set in advance make chosen calls fail. Methods hold mutex_
 * while they touch this recorded state but release it before running tasks, plugins or run event
 * handlers, so these can call back in.
 */
#include "shell/fake/fake_shell.hpp"
#include "shell/resource_ids.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <fmt/format.h>

namespace orvik {

// ---- FakeWindow -------------------------------------------------------------------------------

FakeWindow::FakeWindow(const WindowConfig& config) : config_(config), visible_(config.visible) {
  // The configured size is taken as physical pixels without applying a scale, rounded to the
  // nearest whole number: a width of 800.5 becomes 801.
  size_ = PhysicalSize{static_cast<uint32_t>(std::lround(config.width)),
                       static_cast<uint32_t>(std::lround(config.height))};
}

// Callers must hold mutex_, as calls_ and failure_ are touched here without locking. The call is
// noted before the failure is looked up, so a call that was made to fail still appears in calls().
std::expected<void, std::string> FakeWindow::record(const char* call) {
  calls_.emplace_back(call);
  if (failure_) return std::unexpected(*failure_);
  return {};
}

// The calls that go through record share this pattern: lock, record, and change the field only on
// success. After a refused show the window is as visible as it was before.
std::expected<void, std::string> FakeWindow::show() {
  std::lock_guard lock(mutex_);
  auto r = record("show");
  if (r) visible_ = true;
  return r;
}

std::expected<void, std::string> FakeWindow::hide() {
  std::lock_guard lock(mutex_);
  auto r = record("hide");
  if (r) visible_ = false;
  return r;
}

std::expected<void, std::string> FakeWindow::unminimize() {
  std::lock_guard lock(mutex_);
  auto r = record("unminimize");
  if (r) minimized_ = false;
  return r;
}

std::expected<void, std::string> FakeWindow::set_focus() {
  std::lock_guard lock(mutex_);
  auto r = record("set_focus");
  if (r) focused_ = true;
  return r;
}

std::expected<void, std::string> FakeWindow::set_title(std::string_view title) {
  std::lock_guard lock(mutex_);
  auto r = record("set_title");
  if (r) config_.title = std::string(title);
  return r;
}

// The queries from here to is_visible also fail with the set error but are not added to calls(),
// so looking at the window does not disturb the list of calls.
std::expected<double, std::string> FakeWindow::scale_factor() {
  std::lock_guard lock(mutex_);
  if (failure_) return std::unexpected(*failure_);
  return scale_;
}

std::expected<PhysicalPosition, std::string> FakeWindow::outer_position() {
  std::lock_guard lock(mutex_);
  if (failure_) return std::unexpected(*failure_);
  return position_;
}

std::expected<PhysicalSize, std::string> FakeWindow::inner_size() {
  std::lock_guard lock(mutex_);
  if (failure_) return std::unexpected(*failure_);
  return size_;
}

std::expected<bool, std::string> FakeWindow::is_fullscreen() {
  std::lock_guard lock(mutex_);
  if (failure_) return std::unexpected(*failure_);
  return fullscreen_;
}

std::expected<bool, std::string> FakeWindow::is_minimized() {
  std::lock_guard lock(mutex_);
  if (failure_) return std::unexpected(*failure_);
  return minimized_;
}

// No field stands behind this answer: the window is never maximized, and only a set error changes
// the result.
std::expected<bool, std::string> FakeWindow::is_maximized() {
  std::lock_guard lock(mutex_);
  if (failure_) return std::unexpected(*failure_);
  return false;
}

std::expected<bool, std::string> FakeWindow::is_visible() {
  std::lock_guard lock(mutex_);
  if (failure_) return std::unexpected(*failure_);
  return visible_;
}

std::expected<void, std::string> FakeWindow::set_outer_position(LogicalPosition position) {
  std::lock_guard lock(mutex_);
  auto r = record("set_outer_position");
  // Logical units become pixels by the current scale. At 1.5 the position (100, 33) is stored as
  // (150, 50), since lround takes 49.5 away from zero.
  if (r) {
    position_ = PhysicalPosition{static_cast<int32_t>(std::lround(position.x * scale_)),
                                 static_cast<int32_t>(std::lround(position.y * scale_))};
  }
  return r;
}

std::expected<void, std::string> FakeWindow::set_inner_size(LogicalSize size) {
  std::lock_guard lock(mutex_);
  auto r = record("set_inner_size");
  // The same conversion as for the position: 800 by 600 at scale 1.25 is stored as 1000 by 750.
  if (r) {
    size_ = PhysicalSize{static_cast<uint32_t>(std::lround(size.width * scale_)),
                         static_cast<uint32_t>(std::lround(size.height * scale_))};
  }
  return r;
}

void FakeWindow::on_window_event(WindowEventHandler handler) { handlers_.add(std::move(handler)); }

std::vector<std::string> FakeWindow::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

// mutex_ is not taken here, so a handler may call the window's own methods while it runs.
bool FakeWindow::fire(WindowEventKind kind) { return handlers_.fire(kind); }

// Only later conversions use the new scale. The stored position and size are pixels already and
// stay as they are.
void FakeWindow::set_scale_factor(double scale) {
  std::lock_guard lock(mutex_);
  scale_ = scale;
}

// Sets pixels directly, past the scale and the list of calls, and works even while operations are
// set to fail.
void FakeWindow::set_physical_frame(PhysicalPosition position, PhysicalSize size) {
  std::lock_guard lock(mutex_);
  position_ = position;
  size_ = size;
}

void FakeWindow::set_minimized(bool minimized) {
  std::lock_guard lock(mutex_);
  minimized_ = minimized;
}

void FakeWindow::set_fullscreen(bool fullscreen) {
  std::lock_guard lock(mutex_);
  fullscreen_ = fullscreen;
}

// The error stays in force for each recorded call and query until it is replaced; std::nullopt
// lets them succeed again.
void FakeWindow::fail_operations(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(error);
}

// ---- FakeApp ----------------------------------------------------------------------------------

FakeApp::FakeApp(AppBuilder builder, AppContext context)
    : builder_(std::move(builder)), context_(std::move(context)) {}

// The order matters: the handler is in place before an event can be delivered, the windows exist
// before the setup may look them up by label, and Ready comes last. The first error ends the start
// without Ready, and windows created up to then stay in the list.
std::expected<void, std::string> FakeApp::start(RunEventHandler on_event) {
  {
    std::lock_guard lock(mutex_);
    on_event_ = std::move(on_event);
  }
  for (const auto& declared : context_.windows) {
    if (!declared.create_at_start) continue;
    auto created = create_window(declared);
    if (!created) return std::unexpected(created.error());
  }
  if (builder_.setup) {
    auto done = builder_.setup(*this);
    if (!done) return std::unexpected(done.error());
  }
  deliver_run_event(RunEvent{RunEvent::Kind::Ready});
  return {};
}

// Blocks the calling thread, which thereby serves as the main thread for posted tasks. If the
// start fails, the error is printed and 1 is answered without any of the exit events.
int FakeApp::run(RunEventHandler on_event) {
  auto started = start(std::move(on_event));
  if (!started) {
    std::fprintf(stderr, "%s\n", setup_failed_text(started.error()).c_str());
    return 1;
  }
  int code = 0;
  for (;;) {
    std::vector<std::function<void()>> tasks;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return !main_tasks_.empty() || exit_code_.has_value(); });
      // The exit code counts only once the queue is empty. Tasks posted before exit(3) still run
      // and the loop then ends with 3; a task that posts another one puts the end off by a round.
      if (main_tasks_.empty()) {
        code = *exit_code_;
        break;
      }
      // The whole batch is taken out under the lock and run after its release, in the order of
      // posting. Tasks can therefore post more tasks or call exit.
      tasks.swap(main_tasks_);
    }
    for (auto& task : tasks) task();
  }
  // Both events carry the code settled above. A handler that calls exit or posts a task on
  // ExitRequested no longer changes this run.
  RunEvent requested{RunEvent::Kind::ExitRequested};
  requested.exit_code = code;
  deliver_run_event(requested);
  RunEvent exited{RunEvent::Kind::Exit};
  exited.exit_code = code;
  deliver_run_event(exited);
  return code;
}

void FakeApp::deliver_run_event(const RunEvent& event) {
  RunEventHandler handler;
  {
    std::lock_guard lock(mutex_);
    // The handler is copied out so that it runs without the lock and can use the app. An empty
    // handler is allowed and skips the event.
    handler = on_event_;
  }
  if (handler) handler(*this, event);
}

std::shared_ptr<Window> FakeApp::get_window(std::string_view label) { return fake_window(label); }

std::shared_ptr<FakeWindow> FakeApp::fake_window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  for (const auto& w : windows_) {
    if (w->label() == label) return w;
  }
  return nullptr;
}

std::vector<std::shared_ptr<Window>> FakeApp::windows() {
  std::lock_guard lock(mutex_);
  return {windows_.begin(), windows_.end()};
}

std::vector<std::string> FakeApp::window_labels() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> labels;
  for (const auto& w : windows_) labels.push_back(w->label());
  return labels;
}

std::expected<std::shared_ptr<Window>, std::string> FakeApp::create_window(const WindowConfig& config) {
  std::lock_guard lock(mutex_);
  // A failure set for the label comes before the check for duplicates, so its text is the one the
  // caller sees. Labels stay unique, which the lookup in fake_window relies on when it returns the
  // first match.
  if (auto failure = window_failures_.find(config.label); failure != window_failures_.end()) {
    return std::unexpected(failure->second);
  }
  for (const auto& w : windows_) {
    if (w->label() == config.label) {
      return std::unexpected(fmt::format("a window with label `{}` already exists", config.label));
    }
  }
  auto window = std::make_shared<FakeWindow>(config);
  windows_.push_back(window);
  return window;
}

std::expected<void, std::string> FakeApp::record_emit(std::optional<std::string> target, std::string_view event,
                                                      const OrderedJson& payload) {
  // Recording and telling the listener happen under one lock, so listeners see emission order.
  EmittedEvent record{std::move(target), std::string(event), payload};
  std::lock_guard lock(mutex_);
  // With a failure set, the event is neither kept nor passed to the listener. The listener is
  // called with mutex_ held, so it must not wait for another thread that needs this app.
  if (emit_failure_) return std::unexpected(*emit_failure_);
  emitted_.push_back(record);
  if (emit_listener_) emit_listener_(record);
  return {};
}

std::expected<void, std::string> FakeApp::emit(std::string_view event, const OrderedJson& payload) {
  return record_emit(std::nullopt, event, payload);
}

// The label is recorded as given; whether a window of that name exists is not checked.
std::expected<void, std::string> FakeApp::emit_to(std::string_view label, std::string_view event,
                                                  const OrderedJson& payload) {
  return record_emit(std::string(label), event, payload);
}

std::expected<void, std::string> FakeApp::set_menu(Menu menu) {
  std::lock_guard lock(mutex_);
  menu_ = std::move(menu);
  return {};
}

std::expected<void, std::string> FakeApp::register_global_shortcut(const Shortcut& shortcut) {
  std::lock_guard lock(mutex_);
  // Refusals set in advance are looked at first, then duplicates. Either error leaves the list of
  // shortcuts unchanged.
  for (const auto& [refused, error] : refused_shortcuts_) {
    if (refused == shortcut) return std::unexpected(error);
  }
  if (std::find(shortcuts_.begin(), shortcuts_.end(), shortcut) != shortcuts_.end()) {
    return std::unexpected(fmt::format("{} is already registered", shortcut_text(shortcut)));
  }
  shortcuts_.push_back(shortcut);
  return {};
}

std::expected<void, std::string> FakeApp::unregister_global_shortcut(const Shortcut& shortcut) {
  std::lock_guard lock(mutex_);
  auto it = std::find(shortcuts_.begin(), shortcuts_.end(), shortcut);
  if (it == shortcuts_.end()) return std::unexpected(fmt::format("{} is not registered", shortcut_text(shortcut)));
  shortcuts_.erase(it);
  return {};
}

std::vector<Monitor> FakeApp::available_monitors() {
  std::lock_guard lock(mutex_);
  return monitors_;
}

std::optional<Monitor> FakeApp::primary_monitor() {
  std::lock_guard lock(mutex_);
  // The index is checked here and not in set_monitors, so a primary of 2 with only two monitors
  // gives no primary monitor.
  if (!primary_monitor_ || *primary_monitor_ >= monitors_.size()) return std::nullopt;
  return monitors_[*primary_monitor_];
}

std::expected<void, std::string> FakeApp::allow_asset_directory(const std::filesystem::path& folder) {
  std::lock_guard lock(mutex_);
  asset_directories_.push_back(folder);
  return {};
}

std::expected<void, std::string> FakeApp::open_url(std::string_view url) {
  // An address that may not be opened is answered with an error and not recorded, so opened_urls()
  // lists accepted addresses only. Nothing is actually opened.
  if (!url_is_openable(url)) return std::unexpected(url_not_openable_text(url));
  std::lock_guard lock(mutex_);
  opened_urls_.emplace_back(url);
  return {};
}

// The task is only queued, even when the caller is already on the main thread; it runs on the
// thread that is in run or pump. The notify wakes a run that is waiting.
void FakeApp::run_on_main_thread(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  main_tasks_.push_back(std::move(task));
  wake_.notify_all();
}

void FakeApp::exit(int code) {
  std::lock_guard lock(mutex_);
  // The first code wins: exit(2) followed by exit(0) leaves 2.
  if (!exit_code_) exit_code_ = code;
  wake_.notify_all();
}

// Runs posted tasks on the calling thread without waiting, for callers that do not use run. It
// goes on until a round finds the queue empty, so two tasks of which one posts a third give 3. An
// exit code does not stop it.
size_t FakeApp::pump() {
  size_t ran = 0;
  for (;;) {
    std::vector<std::function<void()>> tasks;
    {
      std::lock_guard lock(mutex_);
      tasks.swap(main_tasks_);
    }
    if (tasks.empty()) return ran;
    for (auto& task : tasks) task();
    ran += tasks.size();
  }
}

std::future<InvokeAnswer> FakeApp::invoke(std::string command, Json args, std::string window) {
  return invoke_body(std::move(command), InvokeBody(std::move(args)), std::move(window));
}

// Sends a command the way a page would and answers a future that becomes ready when the responder
// is used, which may be after this method has returned. The promise sits in a shared_ptr because
// it can only be moved, while the answering function has to keep it alive for that long.
std::future<InvokeAnswer> FakeApp::invoke_body(std::string command, InvokeBody body, std::string window) {
  auto promise = std::make_shared<std::promise<InvokeAnswer>>();
  auto future = promise->get_future();
  InvokeMessage message;
  // `command` is copied here and not moved, since the string views below point into it and the
  // full name is needed again at the end.
  message.command = command;
  message.body = std::move(body);
  message.window_label = window;
  message.page_url = "fake://localhost/index.html";
  message.app = this;
  message.responder =
      InvokeResponder(command, [promise](InvokeAnswer answer) { promise->set_value(std::move(answer)); });
  bool taken = false;
  if (command.starts_with("plugin:")) {
    const std::string_view rest = std::string_view(command).substr(std::string_view("plugin:").size());
    const size_t bar = rest.find('|');
    // For "plugin:notes|list" the plugin name is "notes" and the command handed on is "list".
    // Without a bar the whole rest becomes the name.
    const std::string_view plugin_name = rest.substr(0, bar);
    // Closing a resource is answered here, before the plugins are asked, from the table that
    // belongs to the calling window. A body that is not JSON, a missing `rid` and one that does
    // not fit are rejected alike.
    if (bar != std::string_view::npos && command == "plugin:resources|close") {
      const Json* args = std::get_if<Json>(&message.body);
      const Json* rid = args ? json_member(*args, "rid") : nullptr;
      const auto id = rid ? u32_of(*rid) : std::nullopt;
      if (!id) {
        message.responder.reject("invalid args `rid` for command `close`: expected a resource id");
        return future;
      }
      auto closed = resources(window)->close(*id);
      closed ? message.responder.resolve(nullptr) : message.responder.reject(closed.error());
      return future;
    }
    for (const auto& plugin : builder_.plugins) {
      // A name without a bar matches no plugin. Among plugins of the same name only the first with
      // a command handler is asked, because the loop ends after it.
      if (bar == std::string_view::npos || plugin.name != plugin_name || !plugin.on_command) continue;
      message.command = std::string(rest.substr(bar + 1));
      taken = plugin.on_command(std::move(message));
      break;
    }
  } else if (builder_.invoke_handler) {
    taken = builder_.invoke_handler(std::move(message));
  }
  if (!taken) message.responder.reject(command_not_found_text(command));
  return future;
}

std::shared_ptr<ResourceTable> FakeApp::resources(std::string_view label) { return resources_.table(label); }

void FakeApp::reload_page(std::string_view label) { resources_.forget(label); }

// Answers whether the shortcut is registered, not whether a plugin reacted to it. The lock covers
// only the lookup, so a plugin may register or remove shortcuts while it handles the press.
bool FakeApp::press_shortcut(const Shortcut& shortcut, ShortcutState state) {
  {
    std::lock_guard lock(mutex_);
    if (std::find(shortcuts_.begin(), shortcuts_.end(), shortcut) == shortcuts_.end()) return false;
  }
  for (const auto& plugin : builder_.plugins) {
    if (plugin.name == kGlobalShortcutPlugin && plugin.on_shortcut) plugin.on_shortcut(*this, shortcut, state);
  }
  return true;
}

void FakeApp::activate_menu_item(std::string_view id) {
  if (builder_.on_menu_event) builder_.on_menu_event(*this, id);
}

// The first scheme registered under the name answers. std::nullopt means that no such scheme
// exists, which differs from a response in which the handler reports an error.
std::optional<UriSchemeResponse> FakeApp::request_uri(std::string_view scheme, const UriSchemeRequest& request) {
  for (const auto& registered : builder_.uri_schemes) {
    if (registered.name == scheme) return registered.handler(*this, request);
  }
  return std::nullopt;
}

std::vector<EmittedEvent> FakeApp::emitted() const {
  std::lock_guard lock(mutex_);
  return emitted_;
}

// Replaces the earlier listener, as there is only one. Events emitted before this call are not
// repeated to it but can be read from emitted().
void FakeApp::on_emit(std::function<void(const EmittedEvent&)> listener) {
  std::lock_guard lock(mutex_);
  emit_listener_ = std::move(listener);
}

std::vector<std::string> FakeApp::plugin_names() const {
  std::vector<std::string> names;
  for (const auto& plugin : builder_.plugins) names.push_back(plugin.name);
  return names;
}

std::vector<std::string> FakeApp::uri_scheme_names() const {
  std::vector<std::string> names;
  for (const auto& scheme : builder_.uri_schemes) names.push_back(scheme.name);
  return names;
}

std::vector<Shortcut> FakeApp::registered_shortcuts() const {
  std::lock_guard lock(mutex_);
  return shortcuts_;
}

std::optional<Menu> FakeApp::menu() const {
  std::lock_guard lock(mutex_);
  return menu_;
}

std::vector<std::filesystem::path> FakeApp::asset_directories() const {
  std::lock_guard lock(mutex_);
  return asset_directories_;
}

std::vector<std::string> FakeApp::opened_urls() const {
  std::lock_guard lock(mutex_);
  return opened_urls_;
}

std::optional<int> FakeApp::exit_code() const {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

// The error holds for each following emit until std::nullopt clears it.
void FakeApp::fail_emits(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  emit_failure_ = std::move(error);
}

void FakeApp::refuse_shortcut(const Shortcut& shortcut, std::string error) {
  std::lock_guard lock(mutex_);
  // Entries are appended and the first match is used, so a second refusal of the same shortcut
  // does not replace the text of the first.
  refused_shortcuts_.emplace_back(shortcut, std::move(error));
}

void FakeApp::fail_window_creation(std::string label, std::string error) {
  std::lock_guard lock(mutex_);
  // Unlike refused shortcuts, a later error for the same label replaces the earlier one.
  window_failures_[std::move(label)] = std::move(error);
}

void FakeApp::set_monitors(std::vector<Monitor> monitors, std::optional<size_t> primary) {
  std::lock_guard lock(mutex_);
  monitors_ = std::move(monitors);
  primary_monitor_ = primary;
}

// ---- FakeShell --------------------------------------------------------------------------------

std::expected<std::unique_ptr<FakeApp>, std::string> FakeShell::build_fake(AppBuilder builder, AppContext context) {
  // The app lives on the heap from the start, so a reference that a plugin keeps from its setup
  // stays valid when the pointer is handed to the caller.
  auto app = std::make_unique<FakeApp>(std::move(builder), std::move(context));
  // Plugins are set up before the menu is made and before any declared window exists, since
  // windows come only with start. An error here ends the build and destroys the app; it is
  // prefixed with the plugin's name, while a menu error is passed on unchanged.
  for (const auto& plugin : app->builder_.plugins) {
    if (!plugin.setup) continue;
    auto done = plugin.setup(*app);
    if (!done) return std::unexpected(fmt::format("plugin {}: {}", plugin.name, done.error()));
  }
  if (app->builder_.menu) {
    auto menu = app->builder_.menu(*app);
    if (!menu) return std::unexpected(menu.error());
    app->menu_ = std::move(*menu);
  }
  return app;
}

// The same build behind the general interface; callers that need the fake's own controls use
// build_fake.
std::expected<std::unique_ptr<App>, std::string> FakeShell::build(AppBuilder builder, AppContext context) {
  auto app = build_fake(std::move(builder), std::move(context));
  if (!app) return std::unexpected(app.error());
  return std::unique_ptr<App>(std::move(*app));
}

}  // namespace orvik
