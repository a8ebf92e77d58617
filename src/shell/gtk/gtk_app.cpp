// The application: a single-instance GtkApplication, its run events, the URI schemes, the menu bar,
// global shortcuts and monitors.
#include <glib-unix.h>
#include <keybinder.h>
#include <libsoup/soup.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "app/app_state.hpp"
#include "app_icon.hpp"
#include "shell/gtk/gtk_internal.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "shell/user_agent.hpp"
#include "util/diag.hpp"
#include "util/executor.hpp"
#include "util/fs.hpp"
#include "util/hex.hpp"
#include "util/random.hpp"

namespace orvik::gtk {
namespace {

std::thread::id g_main_thread_id = std::this_thread::get_id();

// Pages are served from this folder instead of the compiled-in ones when it is set: for working on
// the front end and for the display tests. Only canonical files below the folder are served.
constexpr const char* kPagesDirVariable = "ORVIK_PAGES_DIR";

struct PostedTask {
  std::function<void()> task;
};

gboolean run_posted(gpointer data) {
  // Ownership moves here first, so the task is freed once it has run. G_SOURCE_REMOVE then keeps
  // it from running again; a continuing source would come back to freed memory.
  std::unique_ptr<PostedTask> posted(static_cast<PostedTask*>(data));
  posted->task();
  return G_SOURCE_REMOVE;
}

std::string new_run_key() {
  unsigned char bytes[32];
  random_bytes(bytes, sizeof bytes);
  return to_hex(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

std::string random_nonce() {
  unsigned char bytes[16];
  random_bytes(bytes, sizeof bytes);
  return to_hex(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search goes on behind the inserted text, so a replacement that contains `from` is not
  // replaced again. `from` must not be empty: an empty string is found at every position and the
  // loop would not end.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// ---- Answering scheme requests ----

void finish_request(WebKitURISchemeRequest* request, const UriSchemeResponse& response) {
  // g_bytes_new copies the body, so the response may go away while WebKit still reads the stream.
  // Each object keeps its own reference to the one inside it, which is why the local references
  // are dropped as soon as the next object holds them.
  GBytes* bytes = g_bytes_new(response.body.data(), response.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* answer = webkit_uri_scheme_response_new(stream, static_cast<gint64>(response.body.size()));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(answer, static_cast<guint>(response.status), nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  std::string content_type = "application/octet-stream";
  for (const auto& [name, value] : response.headers) {
    if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0) content_type = value;
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_content_type(answer, content_type.c_str());
  webkit_uri_scheme_response_set_http_headers(answer, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, answer);
  g_object_unref(answer);
}

UriSchemeResponse plain_response(int status, std::string text) {
  UriSchemeResponse response;
  response.status = status;
  response.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
  response.body = std::move(text);
  return response;
}

// The data of one registered scheme, handed to on_scheme_request() with each of its requests. Pool
// threads read it while requests are in flight, so it must not change or go away after
// registration.
struct SchemeRoute {
  GtkApp* app;
  std::string name;
  std::function<UriSchemeResponse(GtkApp&, const UriSchemeRequest&)> handler;
};

// Copies what a handler needs into plain strings while still on the main thread, so that the
// handler, which runs on the blocking pool, gets no WebKit object. The window label is left alone
// when the view belongs to no known window.
UriSchemeRequest request_of(GtkApp& app, WebKitURISchemeRequest* request) {
  UriSchemeRequest out;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  out.method = method ? method : "GET";
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  out.uri = uri ? uri : "";
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    SoupMessageHeadersIter iter;
    soup_message_headers_iter_init(&iter, headers);
    const char* name = nullptr;
    const char* value = nullptr;
    while (soup_message_headers_iter_next(&iter, &name, &value)) out.headers.emplace_back(name, value);
  }
  if (auto window = app.window_of_view(webkit_uri_scheme_request_get_web_view(request))) out.window_label = window->label();
  return out;
}

// Scheme handlers may block: they run on the blocking pool and the answer goes back on the main
// thread, the only one that may finish a request.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* route = static_cast<SchemeRoute*>(data);
  UriSchemeRequest copy = request_of(*route->app, request);
  // This reference keeps the request alive across the pool and back; it is released on the main
  // thread after the answer.
  g_object_ref(request);
  blocking_pool().submit([route, request, copy = std::move(copy)] {
    UriSchemeResponse response;
    try {
      response = route->handler(*route->app, copy);
    } catch (const std::exception& e) {
      response = plain_response(500, e.what());
    }
    post_main([request, response = std::move(response)] {
      finish_request(request, response);
      g_object_unref(request);
    });
  });
}

// Strips the origin, cuts the query, reads the bytes, then adds the headers. HTML alone gets a
// Content-Security-Policy, built for this very answer from its nonce and the hashes listed for its
// path.
UriSchemeResponse serve_page(GtkApp& app, const UriSchemeRequest& request) {
  const std::string prefix = std::string(kPageOrigin) + "/";
  if (!request.uri.starts_with(prefix)) return plain_response(404, "not found");
  std::string path = request.uri.substr(prefix.size());
  // For "index.html?x=1#top" the cut is at 10 and leaves "index.html"; without '?' or '#' the
  // position is npos and substr keeps the whole path.
  path = path.substr(0, path.find_first_of("?#"));
  if (path.empty()) path = "index.html";

  // A page and the build's list of inline-script hashes come from the same place: the pages folder
  // when one is set, else the compiled-in pages.
  std::function<std::optional<std::string>(const std::string&)> read;
  if (const char* dir = std::getenv(kPagesDirVariable); dir && *dir) {
    read = [root = std::string(dir)](const std::string& rel) -> std::optional<std::string> {
      // The scope is made anew on each request and holds the pages folder alone, apart from the
      // app's asset scope. A path it refuses, such as one leading out through "..", reads as
      // missing and ends as 404.
      AssetScope pages;
      pages.allow_directory(root);
      auto file = pages.resolve((std::filesystem::path(root) / rel).string());
      if (!file) return std::nullopt;
      auto bytes = read_file_bytes(*file);
      if (!bytes) return std::nullopt;
      return std::move(*bytes);
    };
  } else {
    read = [&app](const std::string& rel) -> std::optional<std::string> {
      return app.context().asset ? app.context().asset(rel) : std::nullopt;
    };
  }
  std::optional<std::string> bytes = read(path);
  if (!bytes) return plain_response(404, "not found");

  UriSchemeResponse response;
  const std::string type = content_type_for(path);
  response.headers.emplace_back("Content-Type", type);
  if (type.starts_with("text/html")) {
    std::optional<std::string> script_nonce;
    // The nonce must be the same in the page and in its policy, and new for each answer, so it is
    // drawn here and goes to both. A page without the placeholder gets no nonce in its policy.
    if (bytes->find(kScriptNoncePlaceholder) != std::string::npos) {
      script_nonce = random_nonce();
      replace_all(*bytes, kScriptNoncePlaceholder, *script_nonce);
    }
    std::vector<std::string> hashes;
    if (auto list = read(std::string(kScriptHashesFile))) hashes = page_script_hashes(*list, path);
    response.headers.emplace_back("Content-Security-Policy", content_security_policy(app.context(), script_nonce, hashes));
  }
  response.headers.emplace_back("Cache-Control", "no-store");
  response.body = std::move(*bytes);
  return response;
}

// Answers 404 when the address yields no path or the file cannot be read, and 403 when the asset
// scope refuses it. Reading uses the resolved path, the one that was checked, not the one asked
// for.
UriSchemeResponse serve_asset(GtkApp& app, const UriSchemeRequest& request) {
  auto path = asset_request_path(request.uri);
  if (!path) return plain_response(404, "not found");
  auto file = app.asset_scope().resolve(*path);
  if (!file) {
    diag("[shell]", fmt::format("asset refused: {}: {}", *path, file.error()));
    // The page may learn that it was refused, not what lies there.
    UriSchemeResponse refused = plain_response(403, "forbidden");
    refused.headers.emplace_back("Access-Control-Allow-Origin", std::string(kPageOrigin));
    return refused;
  }
  auto bytes = read_file_bytes(*file);
  if (!bytes) return plain_response(404, "not found");
  UriSchemeResponse response;
  // The page has another scheme than the asset and so another origin; without the second header
  // the page's scripts could not read the answer.
  response.headers = {{"Content-Type", content_type_for(file->string())},
                      {"Access-Control-Allow-Origin", std::string(kPageOrigin)}};
  response.body = std::move(*bytes);
  return response;
}

// ---- Keys ----

struct KeyName {
  std::string_view key;
  std::string_view gtk;
};

// Keys that the rules in gtk_accelerator() do not cover: it works out letters, digits and function
// keys itself. A key in neither group gets no accelerator.
constexpr KeyName kKeyNames[] = {
    {"Space", "space"},     {"Enter", "Return"},        {"Tab", "Tab"},           {"Escape", "Escape"},
    {"Backspace", "BackSpace"}, {"Delete", "Delete"},   {"Insert", "Insert"},     {"Home", "Home"},
    {"End", "End"},         {"PageUp", "Page_Up"},      {"PageDown", "Page_Down"}, {"ArrowUp", "Up"},
    {"ArrowDown", "Down"},  {"ArrowLeft", "Left"},      {"ArrowRight", "Right"},  {"Equal", "equal"},
    {"Minus", "minus"},     {"Comma", "comma"},         {"Period", "period"},     {"Slash", "slash"},
    {"Semicolon", "semicolon"}, {"Quote", "apostrophe"}, {"BracketLeft", "bracketleft"},
    {"BracketRight", "bracketright"}, {"Backslash", "backslash"}, {"Backquote", "grave"},
};

// Made for one registered shortcut and held by keybinder once bound: the destroy callback given in
// register_global_shortcut() frees it when the shortcut is unbound.
struct ShortcutBinding {
  GtkApp* app;
  Shortcut shortcut;
};

// Reports Pressed alone: keybinder calls this on a press, and nothing here sends Released. Each
// plug-in named kGlobalShortcutPlugin that has a handler is told.
void on_keybinder_press(const char*, void* data) {
  auto* binding = static_cast<ShortcutBinding*>(data);
  for (const auto& plugin : binding->app->builder().plugins) {
    if (plugin.name == kGlobalShortcutPlugin && plugin.on_shortcut) {
      plugin.on_shortcut(*binding->app, binding->shortcut, ShortcutState::Pressed);
    }
  }
}

// GDK counts in application pixels, so each rectangle is multiplied by the monitor's scale:
// 1920x1080 at (1920, 0) with scale 2 becomes 3840x2160 at (3840, 0). Negative sizes are set to 0
// before the cast, which would turn them into huge unsigned numbers.
Monitor monitor_of(GdkMonitor* monitor) {
  Monitor out;
  const char* model = gdk_monitor_get_model(monitor);
  out.name = model ? model : "";
  int scale = gdk_monitor_get_scale_factor(monitor);
  out.scale_factor = scale;
  GdkRectangle area, work;
  gdk_monitor_get_geometry(monitor, &area);
  gdk_monitor_get_workarea(monitor, &work);
  auto physical = [scale](const GdkRectangle& r) {
    return PhysicalRect{{r.x * scale, r.y * scale},
                        {static_cast<uint32_t>(std::max(r.width, 0) * scale), static_cast<uint32_t>(std::max(r.height, 0) * scale)}};
  };
  out.area = physical(area);
  out.work_area = physical(work);
  return out;
}

}  // namespace

RunEvent run_event(RunEvent::Kind kind) {
  RunEvent event;
  event.kind = kind;
  return event;
}

bool is_main_thread() { return std::this_thread::get_id() == g_main_thread_id; }

// Hands the task to GLib's default context. A thread that already owns the context, as the main
// thread does inside the loop, runs the task at once, before post_main() returns; from other
// threads it is queued. Callers must therefore hold no lock that the task takes.
void post_main(std::function<void()> task) {
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_posted, new PostedTask{std::move(task)}, nullptr);
}

// Builds GTK's accelerator text and lets GTK judge it. Control and Shift with "KeyK" yield the
// Shift and Control marks followed by k; menus pass true and get Primary in place of Control.
// Nothing is returned for a key GTK cannot name.
std::optional<std::string> gtk_accelerator(const Shortcut& shortcut, bool primary_for_control) {
  std::string out;
  if (shortcut.modifiers & kModShift) out += "<Shift>";
  if (shortcut.modifiers & kModControl) out += primary_for_control ? "<Primary>" : "<Control>";
  if (shortcut.modifiers & kModAlt) out += "<Alt>";
  if (shortcut.modifiers & kModSuper) out += "<Super>";
  const std::string& key = shortcut.key;
  if (key.size() == 4 && key.starts_with("Key")) {
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(key[3])));
  } else if (key.size() == 6 && key.starts_with("Digit")) {
    out += key[5];
  } else if (key.size() >= 2 && key[0] == 'F' && std::isdigit(static_cast<unsigned char>(key[1]))) {
    // "F5" and "F12" are GTK names already. A name such as "F99" gets through here too and is
    // refused below, where parsing leaves keyval at 0.
    out += key;
  } else {
    const KeyName* found = nullptr;
    for (const auto& name : kKeyNames) {
      if (name.key == key) found = &name;
    }
    if (!found) return std::nullopt;
    out += found->gtk;
  }
  guint keyval = 0;
  GdkModifierType mods = GdkModifierType(0);
  gtk_accelerator_parse(out.c_str(), &keyval, &mods);
  if (keyval == 0) return std::nullopt;
  return out;
}

// ---- GtkApp ----

GtkApp::GtkApp(AppBuilder builder, AppContext context, int argc, char** argv)
    : builder_(std::move(builder)), context_(std::move(context)), argc_(argc), argv_(argv), run_key_(new_run_key()) {
  g_main_thread_id = std::this_thread::get_id();
  g_set_application_name(context_.product_name.c_str());
  // The identifier makes the program single-instance, since a second launch finds the first one by
  // it, and it must be a valid application ID. With G_APPLICATION_HANDLES_OPEN, files and
  // addresses on the command line arrive through on_open() instead of on_activate().
  gtk_app_ = gtk_application_new(context_.identifier.c_str(), G_APPLICATION_HANDLES_OPEN);
  g_signal_connect(gtk_app_, "startup", G_CALLBACK(on_startup), this);
  g_signal_connect(gtk_app_, "activate", G_CALLBACK(on_activate), this);
  g_signal_connect(gtk_app_, "open", G_CALLBACK(on_open), this);

  automation_allowed_ = test_automation_requested(std::getenv(kTestAutomationVariable));
  AppFolders folders = app_folders(context_.identifier, current_folder_inputs());
  cache_dir_ = folders.cache_dir;
  if (folders.data_dir) data_dir_ = *folders.data_dir;
  asset_scope_.add_patterns(context_.asset_scope, folders.data_dir.value_or(Path()), folders.cache_dir,
                            std::filesystem::temp_directory_path());
}

GtkApp::~GtkApp() {
  if (web_context_) g_object_unref(web_context_);
  if (gtk_app_) g_object_unref(gtk_app_);
}

WebKitWebContext* GtkApp::web_context() {
  // Made on first use and shared by later callers, with one reference that the destructor drops.
  // No lock guards this check, so calls must come from the main thread.
  if (web_context_) return web_context_;
  // Left to itself, WebKit keeps local storage and caches in folders named after the executable,
  // beside the program's own; they belong inside the program's data and cache folders.
  const std::filesystem::path data = data_dir_ ? *data_dir_ / "webkit" : cache_dir_ / "webkit-data";
  const std::filesystem::path cache = cache_dir_ / "webkit";
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  web_context_ = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  return web_context_;
}

std::expected<void, std::string> GtkApp::build_start() {
  // Called from build(), before the application runs, when GTK cannot take a menu bar yet: the
  // menu is only kept in start_menu_, and start_primary() installs it. Plug-ins are set up after
  // it in list order, and the first error ends the build.
  if (builder_.menu) {
    auto menu = builder_.menu(*this);
    if (!menu) return std::unexpected(menu.error());
    start_menu_ = std::move(*menu);
  }
  for (const auto& plugin : builder_.plugins) {
    if (!plugin.setup) continue;
    if (auto done = plugin.setup(*this); !done) return std::unexpected(done.error());
  }
  return {};
}

// In a further launch g_application_run() passes the activation to the running instance and
// returns without "startup", so started_ is false and no Exit is delivered. Otherwise Exit comes
// after the loop has ended. A code given to exit() wins over GApplication's own status, which
// knows nothing of it.
int GtkApp::run(RunEventHandler on_event) {
  on_event_ = std::move(on_event);
  int status = g_application_run(G_APPLICATION(gtk_app_), argc_, argv_);
  if (started_) {
    RunEvent exited = run_event(RunEvent::Kind::Exit);
    exited.exit_code = exit_code_.value_or(status);
    deliver_run_event(exited);
  }
  return exit_code_.value_or(status);
}

void GtkApp::deliver_run_event(const RunEvent& event) {
  if (on_event_) on_event_(*this, event);
}

void GtkApp::on_startup(GApplication*, gpointer self) {
  static_cast<GtkApp*>(self)->start_primary();
}

namespace {

// Every window's icon and the About dialog's logo. Without an SVG loader for GdkPixbuf the
// windows keep the desktop's generic icon; nothing else depends on it.
void install_default_icon() {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("svg", nullptr);
  if (!loader) return;
  gdk_pixbuf_loader_set_size(loader, 128, 128);
  const auto* bytes = reinterpret_cast<const guchar*>(kAppIconSvg);
  const bool written = gdk_pixbuf_loader_write(loader, bytes, sizeof(kAppIconSvg) - 1, nullptr);
  // The loader must be closed before its last reference goes, even after a failed write, so both
  // calls run and the results are joined only afterwards.
  const bool closed = gdk_pixbuf_loader_close(loader, nullptr);
  if (written && closed) {
    // The loader owns the pixbuf, so it has to be handed to GTK, which takes a reference of its
    // own, before the loader is released.
    if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_default_icon(icon);
  }
  g_object_unref(loader);
}

}  // namespace

// The first instance: the loop is ready. Schemes, the menu, the declared windows, then the setup
// hook; a failure of either ends the program as a failed start.
void GtkApp::start_primary() {
  // Set before anything else: from here on set_menu() installs menus at once, also when the setup
  // hook calls it, and run() will deliver Exit.
  started_ = true;
  // Keeps the loop running while no window is open or all are hidden; exit() releases it.
  g_application_hold(G_APPLICATION(gtk_app_));
  install_default_icon();
  // Delivered through the main loop and not inside a signal handler, so on_terminate_signal() is
  // not bound to async-signal-safe calls.
  g_unix_signal_add(SIGTERM, on_terminate_signal, this);
  g_unix_signal_add(SIGINT, on_terminate_signal, this);
  // Schemes go first, since the pages of the windows created below are served through them.
  register_schemes();
  if (start_menu_) install_menu_now(*start_menu_);
  for (const auto& declared : context_.windows) {
    if (!declared.create_at_start) continue;
    if (auto created = create_window(declared); !created) {
      std::fprintf(stderr, "%s\n", setup_failed_text(created.error()).c_str());
      // Ends the process with 101 on the spot: no destructors or exit handlers run, the loop is
      // not unwound and no Exit event is sent. A failed setup hook below ends the same way.
      std::_Exit(101);
    }
  }
  if (builder_.setup) {
    if (auto done = builder_.setup(*this); !done) {
      std::fprintf(stderr, "%s\n", setup_failed_text(done.error()).c_str());
      std::_Exit(101);
    }
  }
  deliver_run_event(run_event(RunEvent::Kind::Ready));
}

void GtkApp::on_activate(GApplication*, gpointer self) {
  auto* app = static_cast<GtkApp*>(self);
  // The first activation is the start itself; later ones are further launches.
  if (!app->first_activation_seen_) {
    app->first_activation_seen_ = true;
    return;
  }
  app->deliver_run_event(run_event(RunEvent::Kind::Reopen));
}

void GtkApp::on_open(GApplication*, GFile** files, gint n_files, const gchar*, gpointer self) {
  auto* app = static_cast<GtkApp*>(self);
  // A launch with files gets "open" and no "activate". Without setting the flag here, the next
  // plain launch would pass for the first activation and its Reopen would be lost.
  app->first_activation_seen_ = true;
  RunEvent event = run_event(RunEvent::Kind::Opened);
  for (gint i = 0; i < n_files; ++i) {
    gchar* uri = g_file_get_uri(files[i]);
    if (uri) event.urls.emplace_back(uri);
    g_free(uri);
  }
  app->deliver_run_event(event);
}

gboolean GtkApp::on_terminate_signal(gpointer self) {
  static_cast<GtkApp*>(self)->exit(0);
  // The source stays installed: removing it would restore the default action, and a second signal
  // would kill the program in the middle of its orderly end. exit() ignores the repeated call.
  return G_SOURCE_CONTINUE;
}

// WebDriver (WebKitWebDriver) starts this program and asks the web context for an automation
// session; only a test run allows it. The session's first browsing context is the main window's
// view, so a journey drives the real page with its bridge.
void GtkApp::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
  auto* app = static_cast<GtkApp*>(self);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, app->context_.product_name.c_str());
  unsigned major = 0, minor = 0, micro = 0;
  // The numbers start at 0, so a part that sscanf does not reach stays 0: "2.1" gives 2, 1, 0 and
  // "2.1.4-beta" gives 2, 1, 4.
  std::sscanf(app->context_.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(info, static_cast<guint64>(major), static_cast<guint64>(minor),
                                      static_cast<guint64>(micro));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), self);
  diag("[shell]", "a WebDriver session started");
}

WebKitWebView* GtkApp::on_automation_create_view(WebKitAutomationSession*, gpointer self) {
  auto* app = static_cast<GtkApp*>(self);
  auto main = std::static_pointer_cast<GtkShellWindow>(app->get_window("main"));
  if (!main || !main->view()) return nullptr;
  if (main->gtk_window()) gtk_widget_show(GTK_WIDGET(main->gtk_window()));
  return main->view();
}

void GtkApp::register_schemes() {
  WebKitWebContext* web = web_context();
  if (automation_allowed_) {
    webkit_web_context_set_automation_allowed(web, TRUE);
    g_signal_connect(web, "automation-started", G_CALLBACK(on_automation_started), this);
    diag("[shell]", fmt::format("WebDriver automation is on ({}=1); never set it outside tests", kTestAutomationVariable));
  }
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  auto route = [&](std::string name, std::function<UriSchemeResponse(GtkApp&, const UriSchemeRequest&)> handler) {
    auto* r = new SchemeRoute{this, name, std::move(handler)};  // lives as long as the process
    webkit_web_context_register_uri_scheme(web, name.c_str(), on_scheme_request, r, nullptr);
  };
  // The page scheme is registered as secure, so that pages count as a secure context. The asset
  // scheme and the builder's schemes are CORS-enabled as well, because pages reach them from
  // another origin and WebKit would otherwise turn such fetches down.
  route(std::string(kPageScheme), serve_page);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kPageScheme).c_str());
  route(std::string(kAssetScheme), serve_asset);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kAssetScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kAssetScheme).c_str());
  for (const auto& scheme : builder_.uri_schemes) {
    UriSchemeHandler handler = scheme.handler;
    route(scheme.name, [handler](GtkApp& app, const UriSchemeRequest& request) { return handler(app, request); });
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.name.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.name.c_str());
  }
}

// ---- Windows ----

std::shared_ptr<Window> GtkApp::get_window(std::string_view label) {
  std::lock_guard lock(windows_mutex_);
  for (const auto& w : windows_) {
    if (w->label() == label) return w;
  }
  return nullptr;
}

std::vector<std::shared_ptr<Window>> GtkApp::windows() {
  std::lock_guard lock(windows_mutex_);
  return {windows_.begin(), windows_.end()};
}

std::shared_ptr<GtkShellWindow> GtkApp::window_of_view(WebKitWebView* view) {
  std::lock_guard lock(windows_mutex_);
  for (const auto& w : windows_) {
    if (w->view() == view) return w;
  }
  return nullptr;
}

std::shared_ptr<GtkShellWindow> GtkApp::active_window() {
  std::lock_guard lock(windows_mutex_);
  // Chooses the visible window focused last, which need not have the focus now. The first visible
  // one is taken even if it was never focused, and on equal focused_at() values the one created
  // earlier stays.
  std::shared_ptr<GtkShellWindow> best;
  for (const auto& w : windows_) {
    if (!w->gtk_window() || !gtk_widget_get_visible(GTK_WIDGET(w->gtk_window()))) continue;
    if (!best || w->focused_at() > best->focused_at()) best = w;
  }
  return best;
}

void GtkApp::forget_window(GtkShellWindow* window) {
  // The label is read before the erase, which may drop the last reference and destroy the window.
  resources_.forget(window->label());
  std::lock_guard lock(windows_mutex_);
  std::erase_if(windows_, [window](const auto& w) { return w.get() == window; });
}

std::shared_ptr<ResourceTable> GtkApp::resources(std::string_view label) { return resources_.table(label); }

void GtkApp::forget_resources(std::string_view label) { resources_.forget(label); }

std::expected<std::shared_ptr<Window>, std::string> GtkApp::create_window(const WindowConfig& config) {
  // Creation runs on the main thread, so two callers with the same label cannot both pass the
  // check. get_window() takes windows_mutex_ itself, so the lock is taken only after build();
  // until the push_back, emit() and get_window() do not see the window.
  return on_main([this, config]() -> std::expected<std::shared_ptr<Window>, std::string> {
    if (get_window(config.label)) return std::unexpected(fmt::format("a window with label `{}` already exists", config.label));
    auto window = std::make_shared<GtkShellWindow>(*this, config);
    window->build(gtk_app_, run_key_);
    std::lock_guard lock(windows_mutex_);
    windows_.push_back(window);
    return std::shared_ptr<Window>(window);
  });
}

std::expected<void, std::string> GtkApp::emit(std::string_view event, const OrderedJson& payload) {
  // The event name and payload are copied because the task may run after the caller has returned.
  // Success means handed over, not delivered, and the windows reached are those that exist when
  // the task runs.
  post_main([this, event = std::string(event), payload] {
    std::vector<std::shared_ptr<GtkShellWindow>> targets;
    {
      std::lock_guard lock(windows_mutex_);
      // Copied under the lock and used without it, so that delivering an event may call back into
      // windows() or forget_window(); the shared pointers keep each window alive until its turn.
      targets = windows_;
    }
    for (const auto& w : targets) w->deliver_event(event, payload);
  });
  return {};
}

std::expected<void, std::string> GtkApp::emit_to(std::string_view label, std::string_view event, const OrderedJson& payload) {
  post_main([this, label = std::string(label), event = std::string(event), payload] {
    std::vector<std::shared_ptr<GtkShellWindow>> targets;
    {
      std::lock_guard lock(windows_mutex_);
      targets = windows_;
    }
    // A label that no window has is no error: nothing is delivered and the caller gets success all
    // the same.
    for (const auto& w : targets) {
      if (w->label() == label) w->deliver_event(event, payload);
    }
  });
  return {};
}

// ---- Menu ----

void GtkApp::ensure_action(const std::string& name, std::function<void()> activate) {
  // The first callback given for a name stays, also when the menu is refilled. Menu items with an
  // id can live with that because they capture just the id, which is part of the name.
  if (actions_.contains(name)) return;
  actions_.insert(name);
  GSimpleAction* action = g_simple_action_new(name.c_str(), nullptr);
  auto* callback = new std::function<void()>(std::move(activate));  // lives as long as the action
  g_signal_connect_data(
      action, "activate",
      G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer data) { (*static_cast<std::function<void()>*>(data))(); }),
      callback, [](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); }, GConnectFlags(0));
  g_action_map_add_action(G_ACTION_MAP(gtk_app_), G_ACTION(action));
  g_object_unref(action);
}

// One menu model serves for the life of the program and is refilled in place: windows follow a
// model's changes, not a model that replaces it.
void GtkApp::install_menu_now(const Menu& menu) {
  const bool first = menubar_ == nullptr;
  if (first) menubar_ = g_menu_new();
  GMenu* bar = menubar_;
  g_menu_remove_all(bar);
  for (const auto& submenu : menu.submenus) {
    GMenu* items = g_menu_new();
    GMenu* section = g_menu_new();
    // GTK draws the line between sections, so a separator closes the current section and opens the
    // next. Empty sections are dropped: Open, separator, separator, Quit yields just two sections,
    // one with Open and one with Quit. Our reference is released once the parent model holds its
    // own.
    auto close_section = [&] {
      if (g_menu_model_get_n_items(G_MENU_MODEL(section)) > 0) g_menu_append_section(items, nullptr, G_MENU_MODEL(section));
      g_object_unref(section);
      section = g_menu_new();
    };
    for (const auto& item : submenu.children) {
      if (item.kind == MenuItem::Kind::Separator) {
        close_section();
        continue;
      }
      std::string action;
      if (item.kind == MenuItem::Kind::Item) {
        // The prefix keeps ids apart from the predefined actions: an item with the id "sys-quit"
        // becomes "item-sys-quit" and cannot collide with Quit.
        action = "item-" + item.id;
        ensure_action(action, [this, id = item.id] {
          if (builder_.on_menu_event) builder_.on_menu_event(*this, id);
        });
        if (auto shortcut = parse_shortcut(item.accelerator); shortcut && !item.accelerator.empty()) {
          if (auto accel = gtk_accelerator(*shortcut, true)) {
            const gchar* accels[] = {accel->c_str(), nullptr};
            gtk_application_set_accels_for_action(gtk_app_, ("app." + action).c_str(), accels);
          }
        }
      } else if (item.kind == MenuItem::Kind::Predefined) {
        using P = PredefinedMenuItem;
        // Wraps a window operation as a menu callback. The window is looked up when the item is
        // chosen, not when the menu is built; with no visible window nothing happens.
        auto on_active = [this](void (GtkShellWindow::*op)()) {
          return [this, op] {
            if (auto w = active_window()) ((*w).*op)();
          };
        };
        switch (item.predefined) {
          case P::About: {
            action = "sys-about";
            AboutInfo about = item.about.value_or(AboutInfo{context_.product_name, context_.version, "", ""});
            ensure_action(action, [this, about] {
              auto w = active_window();
              GList* icons = gtk_window_get_default_icon_list();
              GdkPixbuf* logo = icons ? GDK_PIXBUF(icons->data) : nullptr;
              gtk_show_about_dialog(w ? w->gtk_window() : nullptr, "program-name", about.name.c_str(), "version",
                                    about.version.c_str(), "copyright",
                                    about.copyright.empty() ? nullptr : about.copyright.c_str(), "logo", logo,
                                    nullptr);
              g_list_free(icons);
            });
            break;
          }
          case P::Quit:
            action = "sys-quit";
            ensure_action(action, [this] { exit(0); });
            break;
          case P::CloseWindow:
            action = "sys-close-window";
            ensure_action(action, on_active(&GtkShellWindow::close));
            break;
          case P::Fullscreen:
            action = "sys-fullscreen";
            ensure_action(action, on_active(&GtkShellWindow::toggle_fullscreen));
            break;
          case P::Minimize:
            action = "sys-minimize";
            ensure_action(action, on_active(&GtkShellWindow::minimize));
            break;
          case P::Maximize:
            action = "sys-maximize";
            ensure_action(action, on_active(&GtkShellWindow::toggle_maximize));
            break;
          case P::Hide:
            action = "sys-hide";
            ensure_action(action, [this] {
              for (const auto& w : windows()) (void)w->hide();
            });
            break;
          case P::ShowAll:
          case P::BringAllToFront:
            action = "sys-show-all";
            ensure_action(action, [this] {
              for (const auto& w : windows()) {
                auto shell_window = std::static_pointer_cast<GtkShellWindow>(w);
                if (shell_window->gtk_window() && gtk_widget_get_visible(GTK_WIDGET(shell_window->gtk_window()))) {
                  gtk_window_present(shell_window->gtk_window());
                }
              }
            });
            break;
          case P::Undo:
          case P::Redo:
          case P::Cut:
          case P::Copy:
          case P::Paste:
          case P::SelectAll: {
            // Pairs each editing item with WebKit's command. The action name is built from the
            // command, Undo giving "sys-edit-Undo", and its prefix is what marks these items
            // below, where their keys are shown but not bound.
            static constexpr std::pair<P, const char*> kEditing[] = {
                {P::Undo, WEBKIT_EDITING_COMMAND_UNDO}, {P::Redo, WEBKIT_EDITING_COMMAND_REDO},
                {P::Cut, WEBKIT_EDITING_COMMAND_CUT},   {P::Copy, WEBKIT_EDITING_COMMAND_COPY},
                {P::Paste, WEBKIT_EDITING_COMMAND_PASTE}, {P::SelectAll, WEBKIT_EDITING_COMMAND_SELECT_ALL}};
            for (const auto& [which, command] : kEditing) {
              if (which != item.predefined) continue;
              action = std::string("sys-edit-") + command;
              ensure_action(action, [this, command = std::string(command)] {
                if (auto w = active_window(); w && w->view()) webkit_web_view_execute_editing_command(w->view(), command.c_str());
              });
            }
            break;
          }
          case P::Services:
          case P::HideOthers:
            break;  // no counterpart on this system
        }
        if (action.empty()) continue;
      } else {
        continue;
      }
      GMenuItem* entry = g_menu_item_new(item.text.c_str(), ("app." + action).c_str());
      if (item.kind == MenuItem::Kind::Predefined && !item.accelerator.empty()) {
        if (auto shortcut = parse_shortcut(item.accelerator)) {
          if (auto accel = gtk_accelerator(*shortcut, true)) {
            if (action.starts_with("sys-edit-")) {
              // Shown only: bound here, the key would never reach the page, whose editor keeps
              // its own undo history and clipboard handling.
              g_menu_item_set_attribute(entry, "accel", "s", accel->c_str());
            } else {
              const gchar* accels[] = {accel->c_str(), nullptr};
              gtk_application_set_accels_for_action(gtk_app_, ("app." + action).c_str(), accels);
            }
          }
        }
      }
      g_menu_append_item(section, entry);
      g_object_unref(entry);
    }
    // The last group has no separator after it, so it is closed by hand; the call leaves a fresh
    // empty section, which is released next.
    close_section();
    g_object_unref(section);
    g_menu_append_submenu(bar, submenu.text.c_str(), G_MENU_MODEL(items));
    g_object_unref(items);
  }
  // GTK accepts a menu bar only from startup on, which is why set_menu() holds an earlier menu
  // back. Later calls need no second hand-over, since the same model was refilled.
  if (first) gtk_application_set_menubar(gtk_app_, G_MENU_MODEL(bar));
}

std::expected<void, std::string> GtkApp::set_menu(Menu menu) {
  // `menu` can be captured by reference because on_main() waits for the task, as the methods that
  // return its result also rely on. Before the start the new menu takes the place of the one
  // build_start() stored.
  on_main([this, &menu] {
    if (started_) install_menu_now(menu);
    else start_menu_ = menu;
  });
  return {};
}

// ---- Global shortcuts ----

std::expected<void, std::string> GtkApp::register_global_shortcut(const Shortcut& shortcut) {
  return on_main([this, shortcut]() -> std::expected<void, std::string> {
    GdkDisplay* display = gdk_display_get_default();
    // keybinder grabs keys through the X server, so another kind of display, such as a Wayland
    // one, is refused with an error rather than given a shortcut that stays silent.
    if (!display || g_strcmp0(G_OBJECT_TYPE_NAME(display), "GdkX11Display") != 0) {
      return std::unexpected(std::string("global shortcuts need an X11 session"));
    }
    if (!keybinder_ready_) {
      keybinder_init();
      // Raw accelerators (set after the start-up, which picks the cooked mode itself): in the
      // cooked mode a shortcut of Shift and a digit ("Cmd+Shift+6") never fires, since the key
      // then reads as the shifted symbol.
      keybinder_set_use_cooked_accelerators(FALSE);
      keybinder_ready_ = true;
    }
    auto accel = gtk_accelerator(shortcut, false);
    if (!accel) return std::unexpected(fmt::format("{} has no key on this system", shortcut_text(shortcut)));
    std::lock_guard lock(shortcuts_mutex_);
    for (const auto& [known, text] : shortcuts_) {
      if (known == shortcut) return std::unexpected(fmt::format("{} is already registered", shortcut_text(shortcut)));
    }
    auto* binding = new ShortcutBinding{this, shortcut};
    if (!keybinder_bind_full(accel->c_str(), on_keybinder_press, binding,
                             [](void* data) { delete static_cast<ShortcutBinding*>(data); })) {
      return std::unexpected(fmt::format("{} is taken by another program", shortcut_text(shortcut)));
    }
    // The accelerator text is kept with the shortcut because unbinding goes by that text. The
    // entry is added only after keybinder has accepted the key, so a refused shortcut can be tried
    // again.
    shortcuts_.emplace_back(shortcut, *accel);
    return {};
  });
}

std::expected<void, std::string> GtkApp::unregister_global_shortcut(const Shortcut& shortcut) {
  return on_main([this, shortcut]() -> std::expected<void, std::string> {
    std::lock_guard lock(shortcuts_mutex_);
    for (auto it = shortcuts_.begin(); it != shortcuts_.end(); ++it) {
      if (it->first != shortcut) continue;
      // Unbinding goes by the stored text, and the binding's deleter runs with it. The loop must
      // not go on after erase() has made `it` invalid, hence the return.
      keybinder_unbind_all(it->second.c_str());
      shortcuts_.erase(it);
      return {};
    }
    return std::unexpected(fmt::format("{} is not registered", shortcut_text(shortcut)));
  });
}

// ---- Monitors ----

std::vector<Monitor> GtkApp::available_monitors() {
  return on_main([] {
    std::vector<Monitor> out;
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return out;
    for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
      out.push_back(monitor_of(gdk_display_get_monitor(display, i)));
    }
    return out;
  });
}

std::optional<Monitor> GtkApp::primary_monitor() {
  return on_main([]() -> std::optional<Monitor> {
    GdkDisplay* display = gdk_display_get_default();
    // Without a display, or when GDK names no primary monitor, the caller gets nothing rather than
    // a guess.
    GdkMonitor* primary = display ? gdk_display_get_primary_monitor(display) : nullptr;
    if (!primary) return std::nullopt;
    return monitor_of(primary);
  });
}

std::expected<void, std::string> GtkApp::allow_asset_directory(const std::filesystem::path& folder) {
  asset_scope_.allow_directory(folder);
  return {};
}

std::expected<void, std::string> GtkApp::open_url(std::string_view url) {
  if (!url_is_openable(url)) return std::unexpected(url_not_openable_text(url));
  return on_main([address = std::string(url)]() -> std::expected<void, std::string> {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(address.c_str(), nullptr, &error)) {
      std::string text = error ? error->message : "cannot open";
      g_clear_error(&error);
      return std::unexpected(text);
    }
    return {};
  });
}

void GtkApp::run_on_main_thread(std::function<void()> task) { post_main(std::move(task)); }

// The pages hear nothing more once the windows go; the main window's last geometry is saved by the
// ExitRequested handler while it still exists.
void GtkApp::exit(int code) {
  post_main([this, code] {
    // The first call decides the code. Later ones are dropped, including those made while
    // ExitRequested is handled or windows close, so the steps below run once.
    if (exiting_) return;
    exiting_ = true;
    exit_code_ = code;
    RunEvent requested = run_event(RunEvent::Kind::ExitRequested);
    requested.exit_code = code;
    deliver_run_event(requested);
    std::vector<std::shared_ptr<GtkShellWindow>> all;
    {
      std::lock_guard lock(windows_mutex_);
      // Destroying a window can lead to forget_window(), which locks windows_mutex_ and erases
      // from windows_; the copy lets that happen during the loop and keeps each window alive
      // through it.
      all = windows_;
    }
    for (const auto& w : all) {
      if (w->gtk_window()) gtk_widget_destroy(GTK_WIDGET(w->gtk_window()));
    }
    // Undoes the hold from start_primary(), then ends the loop; g_application_run() returns in
    // run(), which delivers Exit with exit_code_.
    g_application_release(G_APPLICATION(gtk_app_));
    g_application_quit(G_APPLICATION(gtk_app_));
  });
}

}  // namespace orvik::gtk

namespace orvik {

namespace {

// Builds the app from the command line it was given. argv is kept by pointer and must outlive both
// the shell and the app.
class GtkShell final : public Shell {
 public:
  GtkShell(int argc, char** argv) : argc_(argc), argv_(argv) {}

  std::expected<std::unique_ptr<App>, std::string> build(AppBuilder builder, AppContext context) override {
    // Without a display the toolkit would only warn and end the process: say what is missing.
    if (!gtk_init_check(&argc_, &argv_)) {
      return std::unexpected(std::string(
          "no graphical session: the desktop program needs a display (set DISPLAY or WAYLAND_DISPLAY)"));
    }
    auto app = std::make_unique<gtk::GtkApp>(std::move(builder), std::move(context), argc_, argv_);
    // A failed menu or plug-in setup destroys the app here and passes just the error to the
    // caller, before any loop has run.
    if (auto started = app->build_start(); !started) return std::unexpected(started.error());
    return std::unique_ptr<App>(std::move(app));
  }

 private:
  int argc_;
  char** argv_;
};

}  // namespace

std::unique_ptr<Shell> make_gtk_shell(int argc, char** argv) { return std::make_unique<GtkShell>(argc, argv); }

}  // namespace orvik
