// The real desktop program on a virtual X display: a test page calls commands through the bridge and
// receives an event, forged calls (of the page and of its frames) never reach the shell, the asset
// scheme refuses what lies outside its scope and the application's private files, the window comes
// back where it is clamped to and saves its geometry when the program quits.
// A screenshot of the display is kept in build/test-artifacts/.
//
// Runs only where an X server can be started (Xvfb); otherwise the test is skipped.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"
#include "util/json.hpp"
#include "support/test_paths.hpp"

namespace orvik {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
namespace fs = std::filesystem;

// ---- Processes ----

std::optional<std::string> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
    fs::path candidate = fs::path(dir.empty() ? "." : dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

// A child process with its own environment; output goes to files. `keep_fd` stays open in the
// child under its own number (for programs that report through a descriptor).
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& out,
        const fs::path& err, int keep_fd = -1) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::dup2(null_fd, 0);
      ::dup2(out_fd, 1);
      ::dup2(err_fd, 2);
      if (keep_fd >= 0) ::fcntl(keep_fd, F_SETFD, 0);
      ::execve(args[0], args.data(), envp.data());
      ::_exit(127);
    }
    ::close(out_fd);
    ::close(err_fd);
    ::close(null_fd);
  }
  ~Child() { stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }

  // The exit status once the child has ended within `limit`; nothing when it still runs.
  std::optional<int> wait_for(std::chrono::seconds limit) {
    if (status_) return status_;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      pid_t got = ::waitpid(pid_, &status, WNOHANG);
      if (got == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return status_;
      }
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }

  // Ends the child (and what it started in its group) when it still runs.
  void stop() {
    if (pid_ <= 0 || status_) return;
    ::kill(-pid_, SIGTERM);
    if (!wait_for(10s)) {
      ::kill(-pid_, SIGKILL);
      wait_for(10s);
    }
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Waits for a file that a page writes, however slowly the machine runs.
std::optional<Json> wait_for_json(const fs::path& path, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto text = read_text(path)) {
      if (auto parsed = parse_json_text(*text)) return *parsed;
    }
    std::this_thread::sleep_for(100ms);
  }
  return std::nullopt;
}

// ---- The screenshot: Xvfb's frame buffer (an XWD image) written as PNG ----

uint32_t crc32_of(const std::string& bytes) {
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : bytes) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

void put_be32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

// An uncompressed ("stored") PNG: large, but needs nothing beyond this file.
std::string png_of_rgb(uint32_t width, uint32_t height, const std::string& rgb) {
  std::string raw;
  raw.reserve((width * 3 + 1) * height);
  for (uint32_t y = 0; y < height; ++y) {
    raw.push_back(0);
    raw.append(rgb, static_cast<size_t>(y) * width * 3, static_cast<size_t>(width) * 3);
  }
  std::string z = "\x78\x01";
  uint32_t a = 1, b = 0;
  for (unsigned char c : raw) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  for (size_t at = 0; at < raw.size() || at == 0; at += 65535) {
    size_t len = std::min<size_t>(65535, raw.size() - at);
    bool last = at + len >= raw.size();
    z.push_back(last ? 1 : 0);
    z.push_back(static_cast<char>(len & 0xFF));
    z.push_back(static_cast<char>(len >> 8));
    z.push_back(static_cast<char>(~len & 0xFF));
    z.push_back(static_cast<char>((~len >> 8) & 0xFF));
    z.append(raw, at, len);
    if (last) break;
  }
  put_be32(z, (b << 16) | a);

  auto chunk = [](std::string& out, const char* type, const std::string& data) {
    put_be32(out, static_cast<uint32_t>(data.size()));
    std::string typed = std::string(type, 4) + data;
    out += typed;
    put_be32(out, crc32_of(typed));
  };
  std::string png = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  put_be32(ihdr, width);
  put_be32(ihdr, height);
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);
  chunk(png, "IHDR", ihdr);
  chunk(png, "IDAT", z);
  chunk(png, "IEND", "");
  return png;
}

struct Screenshot {
  uint32_t width = 0;
  uint32_t height = 0;
  std::string rgb;
  size_t count(uint8_t r, uint8_t g, uint8_t b) const {
    size_t n = 0;
    for (size_t i = 0; i + 2 < rgb.size(); i += 3) {
      if (static_cast<uint8_t>(rgb[i]) == r && static_cast<uint8_t>(rgb[i + 1]) == g &&
          static_cast<uint8_t>(rgb[i + 2]) == b) {
        ++n;
      }
    }
    return n;
  }
};

std::optional<Screenshot> read_xwd(const fs::path& path) {
  auto data = read_text(path);
  if (!data || data->size() < 100) return std::nullopt;
  auto be32 = [&](size_t at) {
    const auto* p = reinterpret_cast<const unsigned char*>(data->data() + at);
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
  };
  uint32_t header = be32(0), width = be32(16), height = be32(20), byte_order = be32(28), bpp = be32(44),
           line = be32(48), red = be32(56), green = be32(60), blue = be32(64), colors = be32(76);
  if (bpp != 32) return std::nullopt;
  size_t offset = header + static_cast<size_t>(colors) * 12;
  if (data->size() < offset + static_cast<size_t>(line) * height) return std::nullopt;
  auto channel = [](uint32_t pixel, uint32_t mask) {
    if (!mask) return uint8_t(0);
    int shift = __builtin_ctz(mask);
    return static_cast<uint8_t>((pixel & mask) >> shift);
  };
  Screenshot shot{width, height, {}};
  shot.rgb.reserve(static_cast<size_t>(width) * height * 3);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      const auto* p = reinterpret_cast<const unsigned char*>(data->data() + offset + static_cast<size_t>(y) * line + x * 4);
      uint32_t pixel = byte_order == 0 ? (uint32_t(p[3]) << 24) | (uint32_t(p[2]) << 16) | (uint32_t(p[1]) << 8) | p[0]
                                       : (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
      shot.rgb.push_back(static_cast<char>(channel(pixel, red)));
      shot.rgb.push_back(static_cast<char>(channel(pixel, green)));
      shot.rgb.push_back(static_cast<char>(channel(pixel, blue)));
    }
  }
  return shot;
}

// ---- The test page ----

// The page paints itself in this colour, so the screenshot shows that it was drawn.
constexpr std::array<uint8_t, 3> kPageColour = {0x1f, 0x7a, 0x4d};

constexpr const char* kIndexHtml = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Bridge test</title>
<style>html,body{margin:0;height:100%;background:#1f7a4d;color:#fff;font:20px sans-serif}
iframe{width:40px;height:40px;border:0}</style>
<script src="config.js"></script>
<script src="forge.js"></script>
<script src="test.js"></script>
</head><body><h1 id="status">starting</h1><iframe id="same" src="frame.html"></iframe><iframe id="foreign"></iframe></body></html>
)";

// A forged call asking for the Russian menu, in the bridge's message and in its call text, fired
// at every node of `doc` it can reach that could be the channel and at the document itself.
constexpr const char* kForgeJs = R"(function forge(target, doc, key, id) {
  target.postMessage({ __vessa: 'call', key, id, cmd: 'menu_set_lang', args: { lang: 'ru' } }, '*');
  const text = JSON.stringify({ key, id, cmd: 'menu_set_lang' }) + '\n' + JSON.stringify({ lang: 'ru' });
  for (const node of [doc, ...doc.childNodes]) {
    if (node.nodeType === Node.COMMENT_NODE) node.data = text;
    node.dispatchEvent(new Event('vessa-call'));
  }
}
)";

// A frame of our own origin: it is given a key and tries the bridge's channels in its parent.
constexpr const char* kFrameHtml = R"(<!doctype html><html><head><meta charset="utf-8"><script src="forge.js"></script><script src="frame.js"></script></head><body></body></html>
)";
constexpr const char* kFrameJs = R"(window.addEventListener('message', (e) => {
  if (!e.data || e.data.give !== 'key') return;
  forge(parent, parent.document, e.data.key, 9001);
  parent.postMessage({ report: 'same', hasBridge: typeof window.__VESSA_INTERNALS__,
    hasHandler: typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vessa) }, '*');
});
)";

// A frame of another origin (a file served through the asset scheme): it cannot reach its parent's
// document, only post to it.
constexpr const char* kForeignHtml = R"(<!doctype html><html><body><script>
window.addEventListener('message', (e) => {
  if (!e.data || e.data.give !== 'key') return;
  parent.postMessage({ __vessa: 'call', key: e.data.key, id: 9002, cmd: 'menu_set_lang', args: { lang: 'ru' } }, '*');
  parent.postMessage({ report: 'foreign', hasBridge: typeof window.__VESSA_INTERNALS__,
    hasHandler: typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vessa) }, '*');
});
</script></body></html>
)";

constexpr const char* kTestJs = R"((() => {
  const bridge = window.__VESSA_INTERNALS__;
  const results = { bridge: typeof bridge };
  // The page's own calls leave no message the page could read their key from.
  let callSeen = false;
  // Both frames' reports, however long the frames take to load.
  let reported;
  const bothReported = new Promise((resolve) => { reported = resolve; });
  window.addEventListener('message', (e) => {
    const d = e.data;
    if (d && d.__vessa === 'call') callSeen = true;
    if (d && d.report) results[d.report] = { hasBridge: d.hasBridge, hasHandler: d.hasHandler };
    if (results.same && results.foreign) reported();
  });
  const settle = (p) => p.then((v) => ({ ok: v }), (e) => ({ err: String(e) }));
  const encode = (obj) => btoa(unescape(encodeURIComponent(JSON.stringify(obj))));
  const write = (path, obj) => bridge.invoke('file_write', { path, data: encode(obj) });
  const asset = async (path) => {
    try {
      const r = await fetch(bridge.convertFileSrc(path));
      return r.ok ? { ok: await r.text() } : { status: r.status };
    } catch (e) { return { err: String(e) }; }
  };

  async function run() {
    results.lang = await settle(bridge.invoke('menu_set_lang', { lang: 'ro' }));
    results.remember = await settle(bridge.invoke('window_state_get'));
    results.notGranted = await settle(bridge.invoke('plugin:window|set_title', { value: 'x' }));
    results.unknown = await settle(bridge.invoke('no_such_command'));
    results.version = await settle(bridge.invoke('plugin:app|version'));
    // Arguments 600 levels deep: more than the shell's reader takes, answered all the same.
    let deep = [];
    for (let level = 2; level < 600; level++) deep = [deep];
    results.deep = await settle(bridge.invoke('enex_commit', { notes: deep }));
    results.assetOk = await asset(TEST.appdata + '/asset-ok.txt');
    results.assetDotDot = await asset(TEST.appdata + '/../outside/secret.txt');
    results.assetLink = await asset(TEST.appdata + '/link-out.txt');
    results.assetOutside = await asset(TEST.outside + '/secret.txt');
    results.assetConfig = await asset(TEST.appdata + '/config.json');
    results.assetPicture = await asset(TEST.cache + '/svg/picture.svg');
    results.callSeen = callSeen;

    // Forged calls, each asking for the Russian menu, without a key and with a wrong one: none may
    // be carried out.
    forge(window, document, undefined, 9100);
    forge(window, document, 'f'.repeat(64), 9101);
    // The frame of our origin listens once it has loaded, which the page's load event says.
    if (document.readyState !== 'complete') await new Promise((r) => window.addEventListener('load', r));
    const fakeKey = 'e'.repeat(64);
    document.getElementById('same').contentWindow.postMessage({ give: 'key', key: fakeKey }, '*');
    const foreign = document.getElementById('foreign');
    foreign.addEventListener('load', () => foreign.contentWindow.postMessage({ give: 'key', key: fakeKey }, '*'));
    foreign.src = bridge.convertFileSrc(TEST.appdata + '/frame-asset.html');
    // A frame tries its forged calls before its report: once both reports are here, every forged
    // call has been made, ahead of the writes below.
    await bothReported;

    const opened = new Promise((resolve) => bridge.listen('open-files', (e) => resolve(e)));
    document.getElementById('status').textContent = 'waiting for files';
    await write(TEST.result, results);
    const event = await opened;
    const taken = await settle(bridge.invoke('open_files_take'));
    await write(TEST.result2, { event: event.event, payload: event.payload, taken });
    bridge.invoke('plugin:process|exit', { code: 0 });
  }
  window.addEventListener('DOMContentLoaded', () => {
    if (!bridge) return;
    run().catch((e) => write(TEST.result, { failed: String(e) }));
  });
})();
)";

std::string js_text(const std::string& text) { return Json(text).dump(); }

fs::path artifacts_dir() { return fs::path(ORVIK_ARCHIVE_EXE).parent_path() / "test-artifacts"; }

TEST(DesktopDisplay, PageBridgeAssetsRunEventsAndGeometryOnTheRealProgram) {
  auto xvfb = find_program("Xvfb");
  if (!xvfb) GTEST_SKIP() << "no X server can be started here: Xvfb is not installed (scripts/install-deps adds it)";
  auto dbus = find_program("dbus-daemon");
  ASSERT_TRUE(dbus) << "dbus-daemon is needed for the second launch to reach the first (scripts/install-deps adds it)";

  TempDir dir;
  const fs::path home = dir / "home";
  const fs::path data = home / ".local/share/biz.orvik.archive";
  const fs::path outside = dir / "outside";
  const fs::path pages = dir / "pages";
  const fs::path fb = dir / "fb";
  for (const auto& d : {data, outside, pages, fb}) fs::create_directories(d);

  // The X server picks a free display and tells its number through a pipe.
  int display_pipe[2];
  ASSERT_EQ(::pipe2(display_pipe, O_CLOEXEC), 0);
  Child x({*xvfb, "-displayfd", std::to_string(display_pipe[1]), "-screen", "0", "1600x1000x24", "-nolisten", "tcp",
           "-fbdir", fb.string()},
          {"PATH=/usr/bin:/bin"}, dir / "xvfb.out", dir / "xvfb.err", display_pipe[1]);
  ::close(display_pipe[1]);
  std::string display_number;
  {
    ::fcntl(display_pipe[0], F_SETFL, O_NONBLOCK);
    auto deadline = std::chrono::steady_clock::now() + 60s;
    char c;
    while (std::chrono::steady_clock::now() < deadline && (display_number.empty() || display_number.back() != '\n')) {
      ssize_t n = ::read(display_pipe[0], &c, 1);
      if (n == 1) display_number.push_back(c);
      else if (n == 0) break;
      else std::this_thread::sleep_for(50ms);
    }
    ::close(display_pipe[0]);
  }
  while (!display_number.empty() && display_number.back() == '\n') display_number.pop_back();
  if (display_number.empty()) {
    GTEST_SKIP() << "no X server can be started here: Xvfb did not start: " << read_text(dir / "xvfb.err").value_or("");
  }
  const std::string display = ":" + display_number;

  Child bus({*dbus, "--session", "--nofork", "--nopidfile", "--print-address=1"}, {"PATH=/usr/bin:/bin"},
            dir / "dbus.out", dir / "dbus.err");
  std::string bus_address;
  const auto bus_by = std::chrono::steady_clock::now() + 60s;
  while (bus_address.empty() && std::chrono::steady_clock::now() < bus_by) {
    auto text = read_text(dir / "dbus.out").value_or("");
    if (auto nl = text.find('\n'); nl != std::string::npos) bus_address = text.substr(0, nl);
    else std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(bus_address.empty()) << read_text(dir / "dbus.err").value_or("");

  // The fixture: a page and its frames, files inside and outside the asset scope, and a saved
  // window frame that lies on no monitor.
  const fs::path result = dir / "result.json";
  const fs::path result2 = dir / "result2.json";
  testing::write_bytes(pages / "index.html", kIndexHtml);
  testing::write_bytes(pages / "frame.html", kFrameHtml);
  testing::write_bytes(pages / "forge.js", kForgeJs);
  testing::write_bytes(pages / "frame.js", kFrameJs);
  testing::write_bytes(pages / "test.js", kTestJs);
  testing::write_bytes(pages / "config.js", "window.TEST = { appdata: " + js_text(data.string()) +
                                                ", outside: " + js_text(outside.string()) +
                                                ", cache: " + js_text((home / ".cache/biz.orvik.archive").string()) +
                                                ", result: " +
                                                js_text(result.string()) + ", result2: " + js_text(result2.string()) +
                                                " };\n");
  testing::write_bytes(data / "asset-ok.txt", "asset-ok");
  testing::write_bytes(data / "config.json", R"({"lang": "ro"})");
  testing::write_bytes(home / ".cache/biz.orvik.archive/svg/picture.svg", "<svg/>");
  testing::write_bytes(data / "frame-asset.html", kForeignHtml);
  testing::write_bytes(outside / "secret.txt", "secret");
  fs::create_symlink(outside / "secret.txt", data / "link-out.txt");
  testing::write_bytes(data / "window-state.json", R"({"x":-5000,"y":100,"width":1000,"height":700,"scale":1})");

  const std::vector<std::string> env = {
      "PATH=/usr/bin:/bin",
      "HOME=" + home.string(),
      "XDG_DATA_HOME=" + (home / ".local/share").string(),
      "XDG_CACHE_HOME=" + (home / ".cache").string(),
      "XDG_CONFIG_HOME=" + (home / ".config").string(),
      "XDG_RUNTIME_DIR=" + dir.path().string(),
      "DISPLAY=" + display,
      "GDK_BACKEND=x11",
      "DBUS_SESSION_BUS_ADDRESS=" + bus_address,
      "ORVIK_PAGES_DIR=" + pages.string(),
      "WEBKIT_DISABLE_COMPOSITING_MODE=1",
      "LIBGL_ALWAYS_SOFTWARE=1",
      "NO_AT_BRIDGE=1",
      // Under a sanitizer build the leak checker runs at exit; libraries that keep memory for the
      // life of the process are not our leaks.
      "LSAN_OPTIONS=suppressions=" + (fs::path(ORVIK_TEST_DATA_DIR) / "lsan-suppressions.txt").string(),
  };

  Child app({ORVIK_ARCHIVE_EXE}, env, dir / "app.out", dir / "app.err");
  ASSERT_TRUE(app.started());
  auto first = wait_for_json(result, 180s);
  auto log = [&] { return read_text(dir / "app.err").value_or(""); };
  ASSERT_TRUE(first) << "the page reported nothing; program output:\n" << log();

  // Calls through the bridge.
  const Json& r = *first;
  EXPECT_EQ(r["bridge"], "object");
  EXPECT_EQ(r["lang"], (Json{{"ok", nullptr}}));
  EXPECT_EQ(r["remember"], (Json{{"ok", true}}));
  EXPECT_EQ(r["notGranted"], (Json{{"err", "Command plugin:window|set_title not allowed by ACL"}}));
  EXPECT_EQ(r["unknown"], (Json{{"err", "Command no_such_command not found"}}));
  EXPECT_EQ(r["version"], (Json{{"ok", "3.1.19"}}));
  EXPECT_EQ(r["deep"], (Json{{"err", "arguments nested deeper than 512 levels: recursion limit"}}));
  // The asset scheme: inside the scope served, `..` and a link leading out refused.
  EXPECT_EQ(r["assetOk"], (Json{{"ok", "asset-ok"}}));
  EXPECT_EQ(r["assetDotDot"], (Json{{"status", 403}}));
  EXPECT_EQ(r["assetLink"], (Json{{"status", 403}}));
  EXPECT_EQ(r["assetOutside"], (Json{{"status", 403}}));
  // The settings file is refused although it lies in the scope, while pictures still load.
  EXPECT_EQ(r["assetConfig"], (Json{{"status", 403}}));
  EXPECT_EQ(r["assetPicture"], (Json{{"ok", "<svg/>"}}));
  // Frames get neither the bridge nor the shell's channel.
  EXPECT_FALSE(r["callSeen"].get<bool>());
  EXPECT_EQ(r["same"], (Json{{"hasBridge", "undefined"}, {"hasHandler", "undefined"}}));
  EXPECT_EQ(r["foreign"], (Json{{"hasBridge", "undefined"}, {"hasHandler", "undefined"}}));

  // The screenshot, while the page is up (a slow machine may still be painting it).
  const size_t page_pixels = 1000u * 700u / 2;
  auto shot = read_xwd(fb / "Xvfb_screen0");
  const auto painted_by = std::chrono::steady_clock::now() + 120s;
  while (shot && shot->count(kPageColour[0], kPageColour[1], kPageColour[2]) <= page_pixels &&
         std::chrono::steady_clock::now() < painted_by) {
    std::this_thread::sleep_for(100ms);
    shot = read_xwd(fb / "Xvfb_screen0");
  }
  ASSERT_TRUE(shot) << "no frame buffer to take a screenshot from";
  fs::create_directories(artifacts_dir());
  testing::write_bytes(artifacts_dir() / "desktop-display.png", png_of_rgb(shot->width, shot->height, shot->rgb));
  EXPECT_GT(shot->count(kPageColour[0], kPageColour[1], kPageColour[2]), page_pixels)
      << "the page is not on the screen; see " << (artifacts_dir() / "desktop-display.png");

  // A second launch with a file hands it to the running program: an event, then the command.
  const fs::path opened = dir / "a note file.enex";
  testing::write_bytes(opened, "x");
  {
    Child second({ORVIK_ARCHIVE_EXE, opened.string()}, env, dir / "second.out", dir / "second.err");
    EXPECT_EQ(second.wait_for(120s), 0) << read_text(dir / "second.err").value_or("");
  }
  auto after = wait_for_json(result2, 120s);
  ASSERT_TRUE(after) << "the page did not receive the opened file; program output:\n" << log();
  EXPECT_EQ((*after)["event"], "open-files");
  EXPECT_TRUE((*after)["payload"].is_null());
  EXPECT_EQ((*after)["taken"], (Json{{"ok", Json::array({opened.string()})}}));

  // The page quits the program; quitting saved the window's last frame.
  ASSERT_EQ(app.wait_for(120s), 0) << log();
  auto saved = parse_json_text(read_text(data / "window-state.json").value_or(""));
  ASSERT_TRUE(saved);
  // The saved frame lay on no monitor: it came back at the declared size, centred on the screen.
  EXPECT_EQ((*saved)["x"], 200.0);
  EXPECT_EQ((*saved)["y"], 100.0);
  EXPECT_EQ((*saved)["width"], 1200.0);
  EXPECT_EQ((*saved)["height"], 800.0);
  EXPECT_EQ((*saved)["scale"], 1.0);

  // No forged call was carried out: the menu language is the page's own. None even reached the
  // shell to be refused: only the page's bridge holds the channel.
  EXPECT_EQ(read_text(data / "ui-lang").value_or(""), "ro");
  const std::string err = log();
  EXPECT_EQ(err.find("refused menu_set_lang"), std::string::npos) << err;
}

}  // namespace
}  // namespace orvik
