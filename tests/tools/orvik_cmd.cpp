// orvik-cmd: the headless command runner. It starts the program on the in-process shell for the
// current HOME (and XDG folders) as the desktop would, minus windows, then reads one JSON object
// per line from standard input and answers each with one line on standard output, flushed, before
// it reads the next:
//
//   {"cmd": "<name>", "args": {...}}   invokes the command as a page would (through the shell's
//                                      invoke handler and the dispatcher); prints {"ok": <value>}
//                                      or {"err": "<text>"} once it has answered
//   {"parallel": [<cmd line>, ...]}    starts the commands at once; prints their answers in the
//                                      order given, one line each
//   {"wait": <ms>}                     lets background work run for that long; {"ok": null}
//   {"run_event": "opened", "urls": [...]} | {"run_event": "reopen"} | {"run_event": "exit_requested"}
//                                      delivers a run event as the system would; {"ok": null}
//   {"shortcut": "<text>", "state": "pressed"|"released"}
//                                      a global shortcut; {"ok": true} when it was registered and
//                                      so delivered, {"ok": false} otherwise
//   {"menu": "<item id>"}              activates a menu item; {"ok": null}
//   {"secret": {"op": "set"|"get"|"remove", "service": "<s>", "account": "<a>",
//               "synchronised": <bool, default false>, "hex": "<bytes as hex, for set>"}}
//                                      works on the runner's secret store, which lives in memory
//                                      for the life of the process: set answers {"ok": null}, get
//                                      {"ok": "<hex>"} or {"ok": null}, remove {"ok": <whether
//                                      there was an item>}
//   {"uri": "<scheme>:<rest>"}         sends a GET request to the URI scheme the program registered
//                                      under that name; prints {"ok": {"status", "headers" (an
//                                      object), "length", "sha256"}} of the answer, so flows can
//                                      check what a scheme serves without printing its bytes
//   {"secure_open": {"notebook": "<id>", "password": "<pw>"}}
//                                      opens the encrypted notebook of the open vault with its
//                                      password, as the commands that would do so in the program
//                                      would (none has a handler); {"ok": null} or {"err": "<text>"}
//
// Events the program emits are printed as {"event": "<name>", "payload": <value>} lines when they
// are emitted. A line that is not one of the above is answered {"err": "orvik-cmd: <why>"}, one
// nested deeper than the JSON reader takes as the page bridge answers such a call ({"err":
// "arguments nested deeper than 512 levels: recursion limit"}); empty lines are skipped. Diagnostic lines go where they always go (mostly standard error). The runner
// exits 0 when input ends; every command it started has answered by then. A sync engine still
// running is stopped first, and the runner does not wait for a long poll in flight.
//
// ORVIK_CMD_KILL_AT=<point>[#<n>] ends the runner with SIGKILL when the program passes the named
// crash point (util/crash_points.hpp) for the n-th time (the first without "#<n>"), as a kill -9
// at that moment would, so that crash tests can stop a write between two of its steps.
//
// The converter page is played by one `node` child running web/scripts/clip-convert-child.mjs,
// started at the first `clipper-convert` request: each request goes to it on a line, and each
// answer it gives comes back as `clipper_convert_done` from the window "clipper", so flows save
// clips as the program does. `orvik-cmd --no-converter` leaves the requests unanswered.
//
// `orvik-cmd --app-version V` runs as version V instead of the built one, so that flows can play an
// older or a newer program (update transactions compare versions).
//
// `orvik-cmd --updater-config FILE` configures the updater plug-in with FILE's object in place of
// the compiled-in `plugins.updater`, so flows check and download from a local server. Channel
// messages of plug-in commands come out as `vessa://channel` event lines.
//
// `orvik-cmd --pdf-text <file>` is the PDF-text child, as `orvik-archive --pdf-text <file>` is, so
// scripted flows extract PDF text through the same child protocol. Text recognition of images is
// looked for in `resources/tavlen-ocr` beside the executable.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/app_context.hpp"
#include "app/lib.hpp"
#include "app/lib_hooks.hpp"
#include "commands/app_state.hpp"
#include "pdf_text.hpp"
#include "platform/executable.hpp"
#include "platform/secret_store.hpp"
#include "shell/fake/fake_shell.hpp"
#include "util/crash_points.hpp"
#include "util/digest.hpp"
#include "util/hex.hpp"
#include "secure/opening.hpp"
#include "util/json.hpp"
#include "util/process_env.hpp"
#include "vault/session.hpp"

namespace orvik {
namespace {

std::mutex g_output_mutex;

// The crash point ORVIK_CMD_KILL_AT names and how many passes remain before it kills.
std::string g_kill_point;
std::atomic<long> g_kill_countdown{0};

void kill_at_point(std::string_view name) {
  if (name != g_kill_point) return;
  if (g_kill_countdown.fetch_sub(1) != 1) return;
  std::raise(SIGKILL);
}

void arm_kill_point() {
  const char* value = std::getenv("ORVIK_CMD_KILL_AT");
  if (!value || !*value) return;
  std::string spec(value);
  long count = 1;
  if (auto hash = spec.rfind('#'); hash != std::string::npos) {
    count = std::strtol(spec.c_str() + hash + 1, nullptr, 10);
    spec.resize(hash);
  }
  if (count < 1) count = 1;
  g_kill_point = spec;
  g_kill_countdown = count;
  set_crash_point_hook(kill_at_point);
}

// Plays the hidden converter page: requests are handed over by the emit listener (which may not
// call back into the app) and written to the node child by a thread of its own; another thread
// reads the child's answers and invokes `clipper_convert_done` with them.
class ConverterStandIn {
 public:
  explicit ConverterStandIn(FakeApp& app) : app_(app) {}

  void take(const OrderedJson& payload) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(payload.dump(-1, ' ', false, OrderedJson::error_handler_t::replace));
      if (!started_) {
        started_ = true;
        std::thread([this] { write_loop(); }).detach();
      }
    }
    wake_.notify_one();
  }

 private:
  bool start_child() {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return false;
    if (::pipe2(out, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string script = ORVIK_CLIP_CONVERT_CHILD;
    std::vector<char*> argv = {const_cast<char*>("node"), const_cast<char*>("--no-warnings"), script.data(), nullptr};
    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, "node", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    if (spawned != 0) {
      std::fprintf(stderr, "orvik-cmd: node: %s\n", std::strerror(spawned));
      ::close(in[1]);
      ::close(out[0]);
      return false;
    }
    to_child_ = in[1];
    const int from_child = out[0];
    std::thread([this, from_child] { read_loop(from_child); }).detach();
    return true;
  }

  void write_loop() {
    if (!start_child()) return;
    for (;;) {
      std::string line;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return !queue_.empty(); });
        line = std::move(queue_.front());
        queue_.pop_front();
      }
      line.push_back('\n');
      for (size_t done = 0; done < line.size();) {
        const ssize_t n = ::write(to_child_, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
      }
    }
  }

  void read_loop(int fd) {
    std::string buffer;
    char chunk[65536];
    for (;;) {
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      buffer.append(chunk, static_cast<size_t>(n));
      for (size_t nl = buffer.find('\n'); nl != std::string::npos; nl = buffer.find('\n')) {
        auto answer = parse_json_text(std::string_view(buffer).substr(0, nl));
        buffer.erase(0, nl + 1);
        if (answer && answer->is_object()) (void)app_.invoke("clipper_convert_done", *answer, "clipper");
      }
    }
  }

  FakeApp& app_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::string> queue_;
  bool started_ = false;
  int to_child_ = -1;
};

// Answers keep their keys in the order the handler set them.
void print_line(const OrderedJson& value) {
  std::string text = value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
  text.push_back('\n');
  std::lock_guard lock(g_output_mutex);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

OrderedJson ok_line(OrderedJson value) { return OrderedJson{{"ok", std::move(value)}}; }
OrderedJson err_line(std::string text) { return OrderedJson{{"err", std::move(text)}}; }

OrderedJson answer_line(const InvokeAnswer& answer) {
  return answer ? ok_line(*answer) : err_line(answer.error());
}

class Runner {
 public:
  Runner(FakeApp& app, MemorySecretStore& secrets) : app_(app), secrets_(secrets) {}

  void handle(const std::string& line) {
    // Answered as the page bridge answers a call whose arguments are too deep to read.
    if (json_text_too_deep(line)) return print_line(err_line(arguments_too_deep().error()));
    auto parsed = parse_json_text(line);
    if (!parsed) return print_line(err_line("orvik-cmd: " + parsed.error()));
    const Json& request = *parsed;
    if (!request.is_object()) return print_line(err_line("orvik-cmd: a line must be a JSON object"));

    if (request.contains("cmd")) {
      auto future = start_command(request);
      if (!future) return print_line(err_line(future.error()));
      print_line(answer_line(wait_for(*future)));
    } else if (auto parallel = request.find("parallel"); parallel != request.end()) {
      run_parallel(*parallel);
    } else if (auto wait = request.find("wait"); wait != request.end()) {
      if (!wait->is_number() || wait->get<double>() < 0) {
        return print_line(err_line("orvik-cmd: wait needs a number of milliseconds"));
      }
      pump_for(std::chrono::milliseconds(wait->get<int64_t>()));
      print_line(ok_line(nullptr));
    } else if (request.contains("run_event")) {
      deliver_run_event(request);
    } else if (auto shortcut = request.find("shortcut"); shortcut != request.end()) {
      press_shortcut(request, *shortcut);
    } else if (auto menu = request.find("menu"); menu != request.end()) {
      if (!menu->is_string()) return print_line(err_line("orvik-cmd: menu needs an item id"));
      app_.activate_menu_item(menu->get<std::string>());
      print_line(ok_line(nullptr));
    } else if (auto uri = request.find("uri"); uri != request.end()) {
      request_uri(*uri);
    } else if (auto secret = request.find("secret"); secret != request.end()) {
      run_secret(*secret);
    } else if (auto secure = request.find("secure_open"); secure != request.end()) {
      open_secure(*secure);
    } else {
      print_line(err_line(
          "orvik-cmd: a line needs cmd, parallel, wait, run_event, shortcut, menu, secret, uri or secure_open"));
    }
  }

 private:
  std::expected<std::future<InvokeAnswer>, std::string> start_command(const Json& request) {
    auto cmd = request.find("cmd");
    if (cmd == request.end() || !cmd->is_string()) return std::unexpected("orvik-cmd: cmd must be a text");
    auto args = request.find("args");
    return app_.invoke(cmd->get<std::string>(), args == request.end() ? Json::object() : *args);
  }

  void run_parallel(const Json& commands) {
    if (!commands.is_array()) return print_line(err_line("orvik-cmd: parallel needs a list of commands"));
    std::vector<std::expected<std::future<InvokeAnswer>, std::string>> started;
    for (const auto& command : commands) {
      if (!command.is_object()) {
        started.push_back(std::unexpected("orvik-cmd: a parallel entry must be a JSON object"));
      } else {
        started.push_back(start_command(command));
      }
    }
    for (auto& future : started) {
      print_line(future ? answer_line(wait_for(*future)) : err_line(future.error()));
    }
  }

  void deliver_run_event(const Json& request) {
    const Json& kind = request["run_event"];
    RunEvent event;
    if (kind == "opened") {
      event.kind = RunEvent::Kind::Opened;
      auto urls = request.find("urls");
      if (urls == request.end() || !urls->is_array()) {
        return print_line(err_line("orvik-cmd: an opened event needs urls"));
      }
      for (const auto& url : *urls) {
        if (!url.is_string()) return print_line(err_line("orvik-cmd: urls must be texts"));
        event.urls.push_back(url.get<std::string>());
      }
    } else if (kind == "reopen") {
      event.kind = RunEvent::Kind::Reopen;
    } else if (kind == "exit_requested") {
      event.kind = RunEvent::Kind::ExitRequested;
    } else {
      return print_line(err_line("orvik-cmd: run_event is opened, reopen or exit_requested"));
    }
    app_.deliver_run_event(event);
    print_line(ok_line(nullptr));
  }

  void press_shortcut(const Json& request, const Json& text) {
    if (!text.is_string()) return print_line(err_line("orvik-cmd: shortcut needs a text"));
    auto shortcut = parse_shortcut(text.get<std::string>());
    if (!shortcut) return print_line(err_line("orvik-cmd: " + shortcut.error()));
    auto state = request.find("state");
    bool released = state != request.end() && *state == "released";
    bool delivered = app_.press_shortcut(*shortcut, released ? ShortcutState::Released : ShortcutState::Pressed);
    print_line(ok_line(delivered));
  }

  void request_uri(const Json& uri) {
    if (!uri.is_string()) return print_line(err_line("orvik-cmd: uri needs a text"));
    const std::string text = uri.get<std::string>();
    const auto colon = text.find(':');
    if (colon == std::string::npos || colon == 0) return print_line(err_line("orvik-cmd: uri needs a scheme"));
    UriSchemeRequest request;
    request.method = "GET";
    request.uri = text;
    request.window_label = "main";
    auto response = app_.request_uri(text.substr(0, colon), request);
    if (!response) return print_line(err_line("orvik-cmd: no scheme " + text.substr(0, colon) + " is registered"));
    OrderedJson headers = OrderedJson::object();
    for (const auto& [name, value] : response->headers) headers[name] = value;
    OrderedJson out = OrderedJson::object();
    out["status"] = response->status;
    out["headers"] = std::move(headers);
    out["length"] = response->body.size();
    out["sha256"] = sha256_hex(response->body);
    print_line(ok_line(std::move(out)));
  }

  void run_secret(const Json& spec) {
    auto text = [&spec](const char* key) -> std::optional<std::string> {
      const std::string* value = json_string_member(spec, key);
      return value ? std::optional<std::string>(*value) : std::nullopt;
    };
    auto op = text("op");
    auto service = text("service");
    auto account = text("account");
    if (!op || !service || !account) return print_line(err_line("orvik-cmd: secret needs op, service and account"));
    auto synchronised = spec.find("synchronised");
    if (synchronised != spec.end() && !synchronised->is_boolean())
      return print_line(err_line("orvik-cmd: synchronised must be a boolean"));
    const SecretItem item{*service, *account, synchronised != spec.end() && synchronised->get<bool>()};
    if (*op == "set") {
      auto hex = text("hex");
      auto bytes = hex ? from_hex(*hex) : std::nullopt;
      if (!bytes) return print_line(err_line("orvik-cmd: secret set needs hex"));
      auto set = secrets_.set(item, *bytes);
      return print_line(set ? ok_line(nullptr) : err_line(set.error()));
    }
    if (*op == "get") {
      auto got = secrets_.get(item);
      if (!got) return print_line(err_line(got.error()));
      return print_line(ok_line(*got ? OrderedJson(to_hex((*got)->view())) : OrderedJson(nullptr)));
    }
    if (*op == "remove") {
      auto removed = secrets_.remove(item);
      return print_line(removed ? ok_line(*removed) : err_line(removed.error()));
    }
    print_line(err_line("orvik-cmd: secret op is set, get or remove"));
  }

  void open_secure(const Json& spec) {
    const std::string* notebook = json_string_member(spec, "notebook");
    const std::string* password = json_string_member(spec, "password");
    if (!notebook || !password) return print_line(err_line("orvik-cmd: secure_open needs notebook and password"));
    auto state = app_.state().get<AppState>();
    if (!state) return print_line(err_line("orvik-cmd: the program has no state"));
    auto vault = current_vault(*state);
    if (!vault) return print_line(err_line(vault.error()));
    auto opened = unlock_secure_notebook((*vault)->vault_root, *notebook, *password);
    print_line(opened ? ok_line(nullptr) : err_line(opened.error()));
  }

  // Waits for an answer while running what handlers hand to the main thread.
  InvokeAnswer wait_for(std::future<InvokeAnswer>& future) {
    for (;;) {
      app_.pump();
      if (future.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready) return future.get();
    }
  }

  void pump_for(std::chrono::milliseconds span) {
    auto until = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < until) {
      app_.pump();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    app_.pump();
  }

  FakeApp& app_;
  MemorySecretStore& secrets_;
};

int run_command_runner(int argc, char** argv) {
  auto context = app_context();
  if (!context) {
    std::fprintf(stderr, "orvik-cmd: %s\n", context.error().c_str());
    return 1;
  }
  context->windows.clear();  // headless: no declared windows
  bool converter = true;
  for (int i = 1; i < argc; ++i) {
    std::string_view option = argv[i];
    if (option == "--app-version" && i + 1 < argc) {
      context->version = argv[++i];
    } else if (option == "--updater-config" && i + 1 < argc) {
      use_updater_config_file(argv[++i]);
    } else if (option == "--no-converter") {
      converter = false;
    } else {
      std::fprintf(stderr, "orvik-cmd: unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  // Never the user's keyring: flows seed and inspect this store through "secret" lines.
  auto secrets = std::make_shared<MemorySecretStore>();
  use_secret_store(secrets);
  FakeShell shell;
  auto app = shell.build_fake(make_app_builder(), std::move(*context));
  if (!app) {
    std::fprintf(stderr, "orvik-cmd: %s\n", app.error().c_str());
    return 1;
  }
  // Its threads wait and read for the life of the process: it is never destroyed.
  ConverterStandIn* stand_in = converter ? new ConverterStandIn(**app) : nullptr;
  (*app)->on_emit([stand_in](const EmittedEvent& e) {
    print_line(OrderedJson{{"event", e.event}, {"payload", e.payload}});
    if (stand_in && e.event == "clipper-convert" && e.target == "clipper") stand_in->take(e.payload);
  });
  if (auto started = (*app)->start(on_run_event); !started) {
    std::fprintf(stderr, "%s\n", setup_failed_text(started.error()).c_str());
    return 1;
  }
  Runner runner(**app, *secrets);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    runner.handle(line);
  }
  // As the program does when its loop ends: the engine's threads notice the stop on their own and
  // the process ends without waiting for them, but none of them reaches the application once it
  // is gone.
  shut_down_app(**app);
  // The clipper's retry thread and the converter's stand-in use the application until the process
  // ends, so it is left standing.
  (void)app->release();
  return 0;
}

}  // namespace
}  // namespace orvik

int main(int argc, char** argv) {
  // As the program does: the executable's path and the environment copy, before anything else.
  orvik::capture_executable_path();
  orvik::capture_process_env();
  // Started as the PDF-text child (by the attachment text extraction, which runs the running
  // executable), it is that child and nothing else, like the program.
  if (auto status = orvik::pdf_text_child_main(argc, argv)) return *status;
  orvik::arm_kill_point();
  int status = orvik::run_command_runner(argc, argv);
  // Background threads of the program may still run; end without tearing down what they use.
  {
    std::lock_guard lock(orvik::g_output_mutex);
    std::fflush(stdout);
  }
  std::fflush(stderr);
  std::_Exit(status);
}
