// The page bridge: the scripts that give our pages `__VESSA_INTERNALS__`, the shell's side of a
// call, and the shell commands pages may call ("plugin:<plug-in>|<command>").
#include <unistd.h>

#include <filesystem>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "app/lib.hpp"
#include "shell/resource_ids.hpp"
#include "shell/gtk/gtk_internal.hpp"
#include "platform/executable.hpp"
#include "util/diag.hpp"
#include "util/fs.hpp"
#include "util/process_env.hpp"

namespace orvik::gtk {
namespace {

std::string js_string(std::string_view text) { return Json(std::string(text)).dump(); }

// ---- Arguments of shell commands ----

std::string text_arg(const Json& args, const char* key, std::string fallback = {}) {
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : fallback;
}

bool flag_arg(const Json& args, const char* key) {
  auto it = args.find(key);
  return it != args.end() && it->is_boolean() && it->get<bool>();
}

// Dialog arguments may sit at the top level or under `options`.
const Json& options_of(const Json& args) {
  auto it = args.find("options");
  return it != args.end() && it->is_object() ? *it : args;
}

void add_filters(GtkFileChooser* chooser, const Json& options) {
  auto filters = options.find("filters");
  if (filters == options.end() || !filters->is_array()) return;
  for (const auto& entry : *filters) {
    if (!entry.is_object()) continue;
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, text_arg(entry, "name", "Files").c_str());
    auto extensions = entry.find("extensions");
    if (extensions != entry.end() && extensions->is_array()) {
      for (const auto& ext : *extensions) {
        if (!ext.is_string()) continue;
        std::string pattern = "*." + ext.get<std::string>();
        // Extensions match in any letter case.
        std::string any_case;
        for (char c : pattern) {
          if (std::isalpha(static_cast<unsigned char>(c))) {
            any_case += fmt::format("[{}{}]", static_cast<char>(std::tolower(c)), static_cast<char>(std::toupper(c)));
          } else {
            any_case += c;
          }
        }
        gtk_file_filter_add_pattern(filter, any_case.c_str());
      }
    }
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

std::string file_path_of(GFile* file) {
  gchar* path = g_file_get_path(file);
  std::string out = path ? path : "";
  g_free(path);
  return out;
}

struct DialogCall {
  GtkApp* app;
  std::function<void(InvokeAnswer)> answer;
  bool multiple = false;
};

void on_chooser_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<DialogCall> call(static_cast<DialogCall*>(data));
  OrderedJson result = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(dialog));
    OrderedJson paths = OrderedJson::array();
    for (GSList* it = files; it; it = it->next) {
      std::string path = file_path_of(G_FILE(it->data));
      if (path.empty()) continue;
      call->app->remember_chosen_path(path);
      paths.push_back(path);
    }
    g_slist_free_full(files, g_object_unref);
    if (call->multiple) result = paths;
    else if (!paths.empty()) result = paths[0];
  }
  g_object_unref(dialog);
  call->answer(InvokeAnswer(std::move(result)));
}

void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<DialogCall> call(static_cast<DialogCall*>(data));
  gtk_widget_destroy(GTK_WIDGET(dialog));
  call->answer(InvokeAnswer(OrderedJson(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES)));
}

std::string uri_scheme_of(std::string_view uri) {
  size_t colon = uri.find(':');
  if (colon == std::string_view::npos) return {};
  std::string scheme(uri.substr(0, colon));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme;
}

std::expected<void, std::string> launch_uri(const std::string& uri) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    std::string text = error ? error->message : "cannot open";
    g_clear_error(&error);
    return std::unexpected(text);
  }
  return {};
}

std::string file_uri_of(const std::string& path) {
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  std::string out = uri ? uri : "";
  g_free(uri);
  return out;
}

// Starts a copy of this program once this process has ended: a single-instance application would
// otherwise hand the new launch to us and end it at once. The script gets its values as positional
// parameters, never inside its text.
//
// The program is the executable path read at start, not /proc/self/exe: after an update swapped
// the bundle, that names the old binary in the previous copy's folder. The environment is the
// program's copy, so the new process inherits what the program set for its children.
std::expected<void, std::string> relaunch_after_exit() {
  auto exe = executable_path();
  if (!exe) return std::unexpected(fmt::format("finding the program: {}", exe.error()));
  const std::string pid = std::to_string(::getpid());
  const std::string program = exe->string();
  const char* argv[] = {"/bin/sh", "-c", "while kill -0 \"$1\" 2>/dev/null; do sleep 0.1; done; exec \"$2\"", "sh",
                        pid.c_str(), program.c_str(), nullptr};
  const std::vector<std::string> entries = process_env_entries();
  std::vector<char*> envp;
  for (const auto& e : entries) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  GError* error = nullptr;
  if (!g_spawn_async(nullptr, const_cast<char**>(argv), envp.data(), G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, &error)) {
    std::string text = error ? error->message : "spawn failed";
    g_clear_error(&error);
    return std::unexpected(text);
  }
  return {};
}

}  // namespace

// ---- Scripts ----

// The two scripts share one channel: a comment node of their document that no other script holds.
// Whichever runs first puts it into the document, and the other takes it out again before any
// script of the page runs. A call writes its text into the node and fires an event at it, which
// the relay hears at once: the call leaves before the page draws anything it changed meanwhile (a
// message posted to the window would wait behind that drawing). The text is the call's head as
// JSON, a line break, and the arguments as their own JSON text, so that arguments too deep for
// the shell's reader leave the call's id readable and the call can be answered.
namespace {

constexpr const char* kChannelScript = R"JS(
  const channel = (() => {
    for (const node of Array.from(document.childNodes)) {
      if (node.nodeType === Node.COMMENT_NODE && node.data === CHANNEL) {
        node.remove();
        return node;
      }
    }
    const node = document.createComment(CHANNEL);
    document.appendChild(node);
    return node;
  })();)JS";

}  // namespace

std::string bridge_main_world_script(const std::string& run_key, const std::string& label) {
  // The key and the channel live only in this closure: pages call through the frozen global, and
  // frames of other origins cannot reach into this one.
  return fmt::format(R"JS((() => {{
  const KEY = {0};
  const LABEL = {1};
  const CHANNEL = {3};
  const CALL = {4};
  const stringify = JSON.stringify;
  const fire = EventTarget.prototype.dispatchEvent;
  // Taken now, before any script of the page runs: a setter replaced later would see the key.
  const setText = Object.getOwnPropertyDescriptor(CharacterData.prototype, 'data').set;
  const CallEvent = Event;{5}
  const pending = new Map();
  const listeners = new Map();
  let nextCall = 1;
  let nextListener = 1;
  const invoke = (cmd, args) => new Promise((resolve, reject) => {{
    const id = nextCall++;
    const argsJson = stringify(args === undefined ? {{}} : args);
    if (typeof argsJson !== 'string') throw new TypeError('the arguments of ' + String(cmd) + ' are not JSON');
    pending.set(id, {{ resolve, reject }});
    setText.call(channel, stringify({{ key: KEY, id, cmd: String(cmd) }}) + '\n' + argsJson);
    fire.call(channel, new CallEvent(CALL));
    setText.call(channel, '');
  }});
  const listen = (event, handler) => {{
    const name = String(event);
    const id = nextListener++;
    if (!listeners.has(name)) listeners.set(name, new Map());
    listeners.get(name).set(id, handler);
    return Promise.resolve(() => {{ const set = listeners.get(name); if (set) set.delete(id); }});
  }};
  const internals = Object.freeze({{
    invoke,
    listen,
    convertFileSrc: (path, protocol = 'asset') => protocol + '://localhost/' + encodeURIComponent(path),
    metadata: Object.freeze({{ currentWindow: Object.freeze({{ label: LABEL }}) }}),
    __settle(id, ok, value) {{
      const call = pending.get(id);
      if (!call) return;
      pending.delete(id);
      if (ok) call.resolve(value); else call.reject(value);
    }},
    __event(name, payload) {{
      const set = listeners.get(name);
      if (!set) return;
      for (const handler of Array.from(set.values())) {{
        try {{ handler({{ event: name, payload }}); }} catch (e) {{ console.error(e); }}
      }}
    }},
  }});
  Object.defineProperty(window, {2}, {{ value: internals, writable: false, configurable: false, enumerable: false }});
}})();)JS",
                     js_string(run_key), js_string(label), js_string(kBridgeGlobal), js_string(kBridgeChannel),
                     js_string(kBridgeCallEvent), kChannelScript);
}

std::string bridge_relay_script() {
  // Runs in a world of its own: page scripts cannot see or replace it. It reports what it saw of
  // the sender; the shell decides. Only the top frame of our pages has it, and only that frame's
  // bridge holds the channel.
  return fmt::format(R"JS((() => {{
  const handler = window.webkit.messageHandlers.{0};
  const CHANNEL = {1};
  const CALL = {2};{3}
  channel.addEventListener(CALL, () => {{
    const text = String(channel.data);
    const cut = text.indexOf('\n');
    if (cut < 0) return;
    let head;
    try {{ head = JSON.parse(text.slice(0, cut)); }} catch (err) {{ return; }}
    if (!head || typeof head !== 'object') return;
    handler.postMessage(JSON.stringify({{ key: typeof head.key === 'string' ? head.key : null,
      origin: String(location.origin), mainFrame: window === window.top, id: head.id, cmd: head.cmd,
      argsJson: text.slice(cut + 1) }}));
  }});
}})();)JS",
                     kBridgeHandler, js_string(kBridgeChannel), js_string(kBridgeCallEvent), kChannelScript);
}

// ---- A call from a page ----

void GtkApp::handle_page_message(const std::shared_ptr<GtkShellWindow>& window, std::string_view text) {
  auto message = parse_bridge_message(text);
  if (!message) {
    diag("[shell]", fmt::format("refused a message of window `{}`: {}", window->label(), message.error()));
    return;
  }
  const char* uri = window->view() ? webkit_web_view_get_uri(window->view()) : nullptr;
  BridgeDecision decision = check_bridge_message(*message, run_key_, uri ? uri : "", context_, window->label());
  if (decision.verdict == BridgeVerdict::Drop) {
    diag("[shell]", fmt::format("refused {} from window `{}`: {}", message->command, window->label(), decision.reason));
    return;
  }
  std::weak_ptr<GtkShellWindow> weak = window;
  const int64_t id = message->id;
  auto answer = [weak, id](InvokeAnswer result) {
    post_main([weak, id, result = std::move(result)] {
      if (auto w = weak.lock()) w->settle(id, result);
    });
  };
  if (decision.verdict == BridgeVerdict::Deny) {
    answer(std::unexpected(decision.reason));
    return;
  }
  // Arguments too deep to read: answered, so that the page's promise settles and its import can
  // retry the batch note by note.
  if (!message->args) {
    answer(std::unexpected(message->args.error()));
    return;
  }
  if (message->command.starts_with("plugin:")) {
    // A plug-in with commands of its own takes its calls; the rest are the shell's.
    const std::string_view rest = std::string_view(message->command).substr(std::string_view("plugin:").size());
    const size_t bar = rest.find('|');
    for (const auto& plugin : builder_.plugins) {
      if (bar == std::string_view::npos || plugin.name != rest.substr(0, bar) || !plugin.on_command) continue;
      InvokeMessage call;
      call.command = std::string(rest.substr(bar + 1));
      call.body = std::move(*message->args);
      call.window_label = window->label();
      call.page_url = uri ? uri : "";
      call.app = this;
      call.responder = InvokeResponder(message->command, answer);
      if (!plugin.on_command(std::move(call))) call.responder.reject(command_not_found_text(message->command));
      return;
    }
    shell_command(window, message->command, *message->args, answer);
    return;
  }
  InvokeMessage call;
  call.command = message->command;
  call.body = std::move(*message->args);
  call.window_label = window->label();
  call.page_url = uri ? uri : "";
  call.app = this;
  call.responder = InvokeResponder(message->command, answer);
  bool taken = builder_.invoke_handler && builder_.invoke_handler(std::move(call));
  if (!taken) call.responder.reject(command_not_found_text(message->command));
}

// ---- Shell commands ----

void GtkApp::shell_command(const std::shared_ptr<GtkShellWindow>& window, const std::string& command,
                           const Json& args, std::function<void(InvokeAnswer)> answer) {
  // One command's inputs and its two ways to answer.
  struct Call {
    GtkApp& app;
    const std::shared_ptr<GtkShellWindow>& window;
    GtkWindow* gtk_window;
    const std::string& name;
    const Json& args;
    std::function<void(InvokeAnswer)>& answer;

    void ok(OrderedJson value) const { answer(InvokeAnswer(std::move(value))); }
    void fail(std::string error) const { answer(std::unexpected(std::move(error))); }
  };
  using Handler = void (*)(const Call&);

  static const Handler kNothing = [](const Call& c) { c.ok(nullptr); };
  static const Handler kDialog = [](const Call& c) {
    auto immediate = c.app.dialog_command(c.window, c.name, c.args, c.answer);
    if (immediate) c.ok(*immediate);
  };
  static const Handler kTheme = [](const Call& c) {
    GtkSettings* settings = gtk_settings_get_default();
    if (c.name == "window|set_theme") {
      std::string theme = text_arg(c.args, "theme");
      g_object_set(settings, "gtk-application-prefer-dark-theme", theme == "dark" ? TRUE : FALSE, nullptr);
      return c.ok(nullptr);
    }
    gboolean dark = FALSE;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, nullptr);
    c.ok(dark ? "dark" : "light");
  };
  static const Handler kOpenPath = [](const Call& c) {
    std::string path = text_arg(c.args, "path");
    if (path.empty() && c.args.contains("paths") && c.args["paths"].is_array() && !c.args["paths"].empty() &&
        c.args["paths"][0].is_string()) {
      path = c.args["paths"][0].get<std::string>();
    }
    // Only what the user chose in a dialog of this run, and the exported copies of attachments.
    std::error_code ec;
    auto canonical = std::filesystem::canonical(path, ec);
    bool exported = false;
    if (!ec) {
      auto exports = std::filesystem::canonical(c.app.cache_dir_ / "export", ec);
      exported = !ec && path_is_within(canonical, exports);
    }
    bool allowed = !path.empty() && (c.app.path_was_chosen(path) || exported);
    if (!allowed) return c.fail(fmt::format("not allowed to open path {}", path));
    std::string target = c.name == "opener|open_path" ? path : std::filesystem::path(path).parent_path().string();
    auto launched = launch_uri(file_uri_of(target));
    launched ? c.ok(nullptr) : c.fail(launched.error());
  };

  // The shell commands by name ("<plug-in>|<command>"); any other is not found.
  static const std::unordered_map<std::string_view, Handler> kCommands = {
      {"event|listen", kNothing},  // listeners are kept by the page itself
      {"event|unlisten", kNothing},
      {"event|emit",
       [](const Call& c) {
         (void)c.app.emit(text_arg(c.args, "event"), c.args.contains("payload") ? c.args["payload"] : Json());
         c.ok(nullptr);
       }},
      {"event|emit_to",
       [](const Call& c) {
         std::string target = text_arg(c.args, "target");
         if (c.args.contains("target") && c.args["target"].is_object()) target = text_arg(c.args["target"], "label");
         (void)c.app.emit_to(target, text_arg(c.args, "event"), c.args.contains("payload") ? c.args["payload"] : Json());
         c.ok(nullptr);
       }},
      {"app|name", [](const Call& c) { c.ok(c.app.context_.product_name); }},
      {"app|version", [](const Call& c) { c.ok(c.app.context_.version); }},
      {"app|identifier", [](const Call& c) { c.ok(c.app.context_.identifier); }},
      {"app|vessa_version", [](const Call& c) { c.ok("2.0.0"); }},
      {"app|bundle_type", kNothing},
      {"app|supports_multiple_windows", [](const Call& c) { c.ok(true); }},
      {"window|title", [](const Call& c) { c.ok(c.gtk_window ? gtk_window_get_title(c.gtk_window) : ""); }},
      {"window|set_title",
       [](const Call& c) {
         auto set = c.window->set_title(text_arg(c.args, "value", text_arg(c.args, "title")));
         set ? c.ok(nullptr) : c.fail(set.error());
       }},
      {"window|is_visible", [](const Call& c) { c.ok(c.window->is_visible().value_or(false)); }},
      {"window|is_maximized", [](const Call& c) { c.ok(c.window->is_maximized().value_or(false)); }},
      {"window|is_minimized", [](const Call& c) { c.ok(c.window->is_minimized().value_or(false)); }},
      {"window|is_fullscreen", [](const Call& c) { c.ok(c.window->is_fullscreen().value_or(false)); }},
      {"window|scale_factor", [](const Call& c) { c.ok(c.window->scale_factor().value_or(1.0)); }},
      {"window|inner_size",
       [](const Call& c) {
         auto size = c.window->inner_size();
         if (!size) return c.fail(size.error());
         c.ok(OrderedJson{{"width", size->width}, {"height", size->height}});
       }},
      {"window|outer_position",
       [](const Call& c) {
         auto position = c.window->outer_position();
         if (!position) return c.fail(position.error());
         c.ok(OrderedJson{{"x", position->x}, {"y", position->y}});
       }},
      {"window|theme", kTheme},
      {"window|set_theme", kTheme},
      {"window|start_dragging",
       [](const Call& c) {
         // A drag region of the page moves the window: the pointer is where the press happened.
         if (c.gtk_window) {
           GdkDisplay* display = gdk_display_get_default();
           GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
           GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
           int x = 0, y = 0;
           if (pointer) {
             gdk_device_get_position(pointer, nullptr, &x, &y);
             gtk_window_begin_move_drag(c.gtk_window, 1, x, y, GDK_CURRENT_TIME);
           }
         }
         c.ok(nullptr);
       }},
      {"dialog|open", kDialog},
      {"dialog|save", kDialog},
      {"dialog|message", kDialog},
      {"dialog|ask", kDialog},
      {"dialog|confirm", kDialog},
      {"opener|open_url",
       [](const Call& c) {
         std::string url = text_arg(c.args, "url", text_arg(c.args, "path"));
         std::string scheme = uri_scheme_of(url);
         if (scheme != "http" && scheme != "https" && scheme != "mailto") {
           return c.fail(fmt::format("not allowed to open url {}", url));
         }
         auto launched = launch_uri(url);
         launched ? c.ok(nullptr) : c.fail(launched.error());
       }},
      {"opener|open_path", kOpenPath},
      {"opener|reveal_item_in_dir", kOpenPath},
      {"process|exit",
       [](const Call& c) {
         int code = 0;
         if (auto it = c.args.find("code"); it != c.args.end() && it->is_number_integer()) code = it->get<int>();
         c.ok(nullptr);
         c.app.exit(code);
       }},
      {"process|restart",
       [](const Call& c) {
         auto relaunched = relaunch_after_exit();
         if (!relaunched) return c.fail(relaunched.error());
         c.ok(nullptr);
         c.app.exit(0);
       }},
      {"resources|close",
       [](const Call& c) {
         auto rid = c.args.find("rid");
         const auto id = rid == c.args.end() ? std::nullopt : u32_of(*rid);
         if (!id) return c.fail("invalid args `rid` for command `close`: expected a resource id");
         auto closed = c.app.resources(c.window->label())->close(*id);
         closed ? c.ok(nullptr) : c.fail(closed.error());
       }},
  };

  const std::string name = command.substr(std::string_view("plugin:").size());
  const Call call{*this, window, window->gtk_window(), name, args, answer};
  if (auto it = kCommands.find(name); it != kCommands.end()) return it->second(call);
  call.fail(command_not_found_text(command));
}

std::optional<Json> GtkApp::dialog_command(const std::shared_ptr<GtkShellWindow>& window, const std::string& name,
                                           const Json& args, std::function<void(InvokeAnswer)>& answer) {
  const Json& options = options_of(args);
  GtkWindow* parent = window->gtk_window();
  auto* call = new DialogCall{this, answer};
  if (name == "dialog|open" || name == "dialog|save") {
    const bool save = name == "dialog|save";
    const bool directory = flag_arg(options, "directory");
    GtkFileChooserAction action = save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                  : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                              : GTK_FILE_CHOOSER_ACTION_OPEN;
    std::string title = text_arg(options, "title", save ? "Save" : "Open");
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(title.c_str(), parent, action, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    call->multiple = !save && flag_arg(options, "multiple");
    gtk_file_chooser_set_select_multiple(chooser, call->multiple);
    if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (directory || flag_arg(options, "canCreateDirectories")) gtk_file_chooser_set_create_folders(chooser, TRUE);
    std::string default_path = text_arg(options, "defaultPath");
    if (!default_path.empty()) {
      std::filesystem::path p(default_path);
      std::error_code ec;
      if (std::filesystem::is_directory(p, ec)) {
        gtk_file_chooser_set_current_folder(chooser, p.c_str());
      } else if (save) {
        if (p.has_parent_path() && std::filesystem::is_directory(p.parent_path(), ec)) {
          gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
        }
        gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
      }
    }
    add_filters(chooser, options);
    g_signal_connect(dialog, "response", G_CALLBACK(on_chooser_response), call);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    return std::nullopt;
  }
  // A message: with a cancel label (or asked as a question) it has two buttons and answers
  // whether the first was chosen.
  std::string kind = text_arg(options, "kind", "info");
  GtkMessageType type = kind == "warning" ? GTK_MESSAGE_WARNING : kind == "error" ? GTK_MESSAGE_ERROR : GTK_MESSAGE_INFO;
  std::string message = text_arg(args, "message", text_arg(options, "message"));
  std::string ok_label = text_arg(options, "okLabel", text_arg(options, "okButtonLabel", "OK"));
  std::string cancel_label = text_arg(options, "cancelLabel", text_arg(options, "cancelButtonLabel"));
  if (cancel_label.empty() && (name == "dialog|ask" || name == "dialog|confirm")) cancel_label = "Cancel";
  GtkWidget* dialog = gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
                                             GTK_BUTTONS_NONE, "%s", message.c_str());
  std::string title = text_arg(options, "title");
  if (!title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  if (!cancel_label.empty()) gtk_dialog_add_button(GTK_DIALOG(dialog), cancel_label.c_str(), GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dialog), ok_label.c_str(), GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  g_signal_connect(dialog, "response", G_CALLBACK(on_message_response), call);
  gtk_widget_show(dialog);
  return std::nullopt;
}

void GtkApp::remember_chosen_path(const std::string& path) {
  std::lock_guard lock(chosen_mutex_);
  chosen_paths_.insert(path);
}

bool GtkApp::path_was_chosen(const std::string& path) {
  std::lock_guard lock(chosen_mutex_);
  return chosen_paths_.contains(path);
}

}  // namespace orvik::gtk
