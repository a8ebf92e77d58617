/*
 * Builds the compiled-in context and applies its rules to what pages ask for. make_app_context
 * fills in the policy, scope patterns and grants; the other functions take that context, or values
 * from it, as arguments and keep no state of their own. A page's message is first parsed and then
 * checked, with the grants consulted only once the sender has passed. A file request goes from
 * address to decoded path and then through AssetScope, whose mutex-guarded list of roots is the
 * one piece of state here that changes at run time.
 */
#include "app/app_context.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <system_error>

#include <fmt/format.h>

#include "util/percent.hpp"
#include "util/fs.hpp"

namespace orvik {

// The front end's files, generated at configure time from web/ (see CMakeLists.txt).
namespace embedded {
// The bytes run from begin up to, but not including, end. The path has no leading slash, since
// embedded_page strips slashes from a request before comparing.
struct File {
  const char* path;
  const unsigned char* begin;
  const unsigned char* end;
};
const File* files(size_t* count);
}  // namespace embedded

namespace {

constexpr std::string_view kIpcHttp = "http://ipc.localhost";
constexpr std::string_view kAssetHttp = "http://asset.localhost";
constexpr std::string_view kNotelockHttp = "http://notelock.localhost";

// The map keeps directives in name order, which is the order content_security_policy writes them
// in. script-src lists no 'unsafe-inline', so an inline script runs only if something added when
// the page is served, such as the nonce, admits it.
std::map<std::string, std::string> policy_directives() {
  const std::string local_schemes =
      fmt::format("asset: {} notelock: {}", kAssetHttp, kNotelockHttp);
  return {
      {"default-src", fmt::format("'self' ipc: {}", kIpcHttp)},
      {"connect-src", fmt::format("'self' ipc: {} ws://localhost:1420 {}", kIpcHttp, local_schemes)},
      {"font-src", "'self' data: blob:"},
      {"frame-src", fmt::format("'self' {} blob: http://127.0.0.1:* https://www.youtube.com "
                                "https://www.youtube-nocookie.com",
                                local_schemes)},
      {"img-src", fmt::format("'self' {} blob: data:", local_schemes)},
      {"media-src", fmt::format("'self' {} blob: data:", local_schemes)},
      {"object-src", fmt::format("'self' {} blob:", local_schemes)},
      {"script-src", "'self' 'wasm-unsafe-eval'"},
      {"style-src", "'self' 'unsafe-inline'"},
      {"worker-src", "'self' blob:"},
  };
}

// The shell commands by window label. Every window of ours gets the core set; the main window
// also dialogs, the opener, the process, the updater and two window commands; the capture window
// its own title.
std::map<std::string, std::vector<std::string>> window_grants() {
  std::vector<std::string> core = {
      "plugin:app|bundle_type", "plugin:app|identifier", "plugin:app|name", "plugin:app|version",
      "plugin:app|vessa_version", "plugin:app|supports_multiple_windows", "plugin:app|register_listener",
      "plugin:app|remove_listener",
      "plugin:event|emit", "plugin:event|emit_to", "plugin:event|listen", "plugin:event|unlisten",
      "plugin:image|new", "plugin:image|from_bytes", "plugin:image|from_path", "plugin:image|rgba",
      "plugin:image|size",
      "plugin:menu|*",
      "plugin:path|basename", "plugin:path|dirname", "plugin:path|extname", "plugin:path|is_absolute",
      "plugin:path|join", "plugin:path|normalize", "plugin:path|resolve", "plugin:path|resolve_directory",
      "plugin:resources|close",
      "plugin:tray|*",
      "plugin:webview|get_all_webviews", "plugin:webview|webview_position", "plugin:webview|webview_size",
      "plugin:webview|internal_toggle_devtools",
  };
  for (std::string_view query : {"activity_name", "available_monitors", "current_monitor", "cursor_position",
                                 "get_all_windows", "inner_position", "inner_size", "outer_position", "outer_size",
                                 "internal_toggle_maximize", "is_always_on_top", "is_closable", "is_decorated",
                                 "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
                                 "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point",
                                 "primary_monitor", "scale_factor", "scene_identifier", "theme", "title"}) {
    // Grants are matched by full command name, so "theme" becomes "plugin:window|theme".
    core.push_back(fmt::format("plugin:window|{}", query));
  }
  // main and capture start as copies, so anything meant for every window must be in core before
  // this point.
  std::vector<std::string> main = core;
  for (std::string_view extra :
       {"plugin:dialog|message", "plugin:dialog|open", "plugin:dialog|save", "plugin:opener|open_url",
        "plugin:opener|open_path", "plugin:opener|reveal_item_in_dir", "plugin:process|exit", "plugin:process|restart",
        "plugin:updater|check", "plugin:updater|download", "plugin:updater|install",
        "plugin:updater|download_and_install", "plugin:window|set_theme", "plugin:window|start_dragging"}) {
    main.emplace_back(extra);
  }
  std::vector<std::string> capture = core;
  capture.emplace_back("plugin:window|set_title");
  // The keys are window labels. A window whose label is not here is refused every shell command,
  // because shell_command_granted finds no entry for it.
  return {{"main", main}, {"capture", capture}, {"clipper", core}};
}

// CRYPTO_memcmp takes the same time wherever the first difference lies, so timing does not show
// how much of a key matched. It reads the same number of bytes from both sides, which is why
// unequal sizes must return first.
bool keys_equal(std::string_view presented, std::string_view expected) {
  if (presented.size() != expected.size()) return false;
  return CRYPTO_memcmp(presented.data(), expected.data(), expected.size()) == 0;
}

// Resolves symbolic links and "." or ".." parts. The path has to exist: a missing file, like any
// other file system error, gives nothing.
std::optional<Path> canonical_of(const Path& path) {
  std::error_code ec;
  Path canonical = std::filesystem::canonical(path, ec);
  if (ec) return std::nullopt;
  return canonical;
}

}  // namespace

AppContext make_app_context() {
  AppContext context;
  context.product_name = "ORVIK Archive";
  context.version = "3.1.19";
  context.identifier = "biz.orvik.archive";

  WindowConfig main;
  main.label = "main";
  main.page = "index.html";
  main.title = "ORVIK Archive";
  main.width = 1200;
  main.height = 800;
  main.min_width = 480;
  main.min_height = 400;
  main.visible = false;  // start-up shows it once its frame is restored
  main.focused = true;
  main.resizable = true;
  main.decorations = true;
  main.transparent = true;
  main.title_hidden = true;
  main.drag_and_drop = true;
  context.windows.push_back(main);

  context.csp = policy_directives();
  // The variables stay unexpanded here; AssetScope::add_patterns puts in the real folders and
  // knows just these three names.
  context.asset_scope = {"$APPDATA/**", "$APPCACHE/**", "$TEMP/orvik-archive-capture/**"};
  // The release process fills in the update channel's manifest address and signing key. Until
  // then the address is one that can never resolve (.invalid is reserved) and the key is empty,
  // so an updater finds nothing and could verify nothing.
  context.plugin_config = Json::object();
  context.plugin_config["updater"] =
      Json{{"endpoints", Json::array({"https://updates.invalid/orvik-archive/latest.json"})}, {"pubkey", ""}};
  context.grants = window_grants();
  context.asset = [](std::string_view path) { return embedded_page(path); };
  return context;
}

// Joins the directives and puts each nonce at the end of its own directive: with script nonce abc,
// the script part reads "script-src 'self' 'wasm-unsafe-eval' 'nonce-abc'". A nonce for a
// directive missing from the map is silently left out.
std::string content_security_policy(const AppContext& context, std::optional<std::string_view> script_nonce,
                                    std::optional<std::string_view> style_nonce) {
  std::string out;
  for (const auto& [directive, sources] : context.csp) {
    if (!out.empty()) out += "; ";
    out += directive;
    out += ' ';
    out += sources;
    if (directive == "script-src" && script_nonce) out += fmt::format(" 'nonce-{}'", *script_nonce);
    if (directive == "style-src" && style_nonce) out += fmt::format(" 'nonce-{}'", *style_nonce);
  }
  return out;
}

// ---- Pages compiled into the program ----

std::optional<std::string> embedded_page(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  // Paths are compared whole and case-sensitively, so "/index.html" finds "index.html" but a path
  // still carrying a query finds nothing. The caller gets its own copy of the bytes.
  size_t count = 0;
  const embedded::File* files = embedded::files(&count);
  for (size_t i = 0; i < count; ++i) {
    if (path == files[i].path) {
      return std::string(reinterpret_cast<const char*>(files[i].begin), files[i].end - files[i].begin);
    }
  }
  return std::nullopt;
}

std::vector<std::string> embedded_page_paths() {
  size_t count = 0;
  const embedded::File* files = embedded::files(&count);
  std::vector<std::string> paths;
  for (size_t i = 0; i < count; ++i) paths.emplace_back(files[i].path);
  std::sort(paths.begin(), paths.end());
  return paths;
}

std::string content_type_for(std::string_view path) {
  // The array size is written out, so a new entry needs the number raised or the table no longer
  // compiles. Extensions must be lower case with their dot, because the lookup lowers the path's
  // extension first.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 26> kTypes = {{
      {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"}, {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"}, {".json", "application/json"},
      {".svg", "image/svg+xml"}, {".png", "image/png"}, {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"},
      {".gif", "image/gif"}, {".webp", "image/webp"}, {".ico", "image/x-icon"}, {".bmp", "image/bmp"},
      {".woff", "font/woff"}, {".woff2", "font/woff2"}, {".ttf", "font/ttf"}, {".wasm", "application/wasm"},
      {".pdf", "application/pdf"}, {".txt", "text/plain; charset=utf-8"}, {".md", "text/markdown; charset=utf-8"},
      {".mp4", "video/mp4"}, {".webm", "video/webm"}, {".mp3", "audio/mpeg"}, {".bcmap", "application/octet-stream"},
      {".map", "application/json"},
  }};
  size_t dot = path.rfind('.');
  size_t slash = path.rfind('/');
  // The dot has to come after the last slash, or a folder name would supply the extension:
  // "v1.js/readme" is served as application/octet-stream, while "img/A.PNG" becomes ".png" and
  // matches.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    std::string ext(path.substr(dot));
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const auto& [known, type] : kTypes) {
      if (known == ext) return std::string(type);
    }
  }
  return "application/octet-stream";
}

// ---- Grants ----

bool shell_command_granted(const AppContext& context, std::string_view label, std::string_view command) {
  auto grants = context.grants.find(std::string(label));
  if (grants == context.grants.end()) return false;
  for (const auto& grant : grants->second) {
    if (grant == command) return true;
    // Only the star is cut off and the bar stays in the prefix: "plugin:menu|*" grants what starts
    // with "plugin:menu|", but not "plugin:menubar|new".
    if (grant.ends_with("|*") && command.starts_with(std::string_view(grant).substr(0, grant.size() - 1))) {
      return true;
    }
  }
  return false;
}

std::string not_allowed_by_acl_text(std::string_view command) {
  return fmt::format("Command {} not allowed by ACL", command);
}

// ---- The page bridge ----

std::expected<BridgeMessage, std::string> parse_bridge_message(std::string_view text) {
  auto parsed = parse_json_text(text);
  if (!parsed) return std::unexpected(fmt::format("not JSON: {}", parsed.error()));
  if (!parsed->is_object()) return std::unexpected(std::string("not an object"));
  const Json& o = *parsed;
  BridgeMessage message;
  // A key, origin or mainFrame that is absent or of the wrong type is not a parse error. The field
  // keeps its default of no key, empty origin or false, and check_bridge_message then drops the
  // message.
  if (auto key = o.find("key"); key != o.end() && key->is_string()) message.key = key->get<std::string>();
  if (auto origin = o.find("origin"); origin != o.end() && origin->is_string()) message.origin = origin->get<std::string>();
  if (auto main = o.find("mainFrame"); main != o.end() && main->is_boolean()) message.main_frame = main->get<bool>();
  auto id = o.find("id");
  // The id must be a JSON integer; 1.5 and "1" are both refused.
  if (id == o.end() || !id->is_number_integer()) return std::unexpected(std::string("no call id"));
  message.id = id->get<int64_t>();
  auto cmd = o.find("cmd");
  if (cmd == o.end() || !cmd->is_string() || cmd->get_ref<const std::string&>().empty()) {
    return std::unexpected(std::string("no command name"));
  }
  message.command = cmd->get<std::string>();
  // Absent or null arguments leave the empty object that BridgeMessage starts with, so handlers
  // can look up names without testing for null.
  if (auto args = o.find("args"); args != o.end() && !args->is_null()) {
    if (!args->is_object()) return std::unexpected(std::string("arguments are not an object"));
    message.args = *args;
  }
  return message;
}

// The order matters: every test of the sender comes before the grant test, so only a sender that
// passed them all gets Deny, whose reason is sent back as an answer. All earlier failures are
// Drop.
BridgeDecision check_bridge_message(const BridgeMessage& message, std::string_view run_key, std::string_view page_uri,
                                    const AppContext& context, std::string_view window_label) {
  auto drop = [](std::string reason) { return BridgeDecision{BridgeVerdict::Drop, std::move(reason)}; };
  if (!message.key) return drop("no key");
  // Without the test for an empty run key, an empty presented key would compare equal to it and
  // pass.
  if (run_key.empty() || !keys_equal(*message.key, run_key)) return drop("wrong key");
  if (!message.main_frame) return drop("not from the top frame");
  if (message.origin != kPageOrigin) return drop(fmt::format("origin {} is not ours", message.origin));
  // The slash after the origin ends the host name, so a page whose host merely begins with
  // "localhost" does not match.
  const std::string page_prefix = fmt::format("{}/", kPageOrigin);
  if (!page_uri.starts_with(page_prefix)) return drop(fmt::format("page {} is not ours", page_uri));
  if (message.command.starts_with("plugin:") && !shell_command_granted(context, window_label, message.command)) {
    return BridgeDecision{BridgeVerdict::Deny, not_allowed_by_acl_text(message.command)};
  }
  return BridgeDecision{BridgeVerdict::Accept, {}};
}

// ---- The asset scope ----

void AssetScope::add_patterns(const std::vector<std::string>& patterns, const Path& app_data, const Path& app_cache,
                              const Path& temp) {
  for (std::string pattern : patterns) {
    // The suffix must go before rest is taken below, because rest is a view into this string. The
    // loop copies each pattern so that it can be shortened.
    if (pattern.ends_with("/**")) pattern.resize(pattern.size() - 3);
    Path base;
    std::string_view rest;
    for (auto [name, value] : {std::pair<std::string_view, const Path*>{"$APPDATA", &app_data},
                               {"$APPCACHE", &app_cache}, {"$TEMP", &temp}}) {
      if (std::string_view(pattern).starts_with(name)) {
        base = *value;
        rest = std::string_view(pattern).substr(name.size());
      }
    }
    // The base stays empty for a pattern that starts with no known variable, and also when the
    // variable's folder is itself empty. Skipping both keeps a relative path from becoming a root.
    if (base.empty()) continue;
    while (rest.starts_with('/')) rest.remove_prefix(1);
    allow_directory(rest.empty() ? base : base / Path(rest));
  }
}

// The folder is stored as given and duplicates are found by that spelling alone. It need not exist
// yet, because resolve works out its canonical form anew on each request.
void AssetScope::allow_directory(const Path& folder) {
  std::lock_guard lock(mutex_);
  if (std::find(roots_.begin(), roots_.end(), folder) == roots_.end()) roots_.push_back(folder);
}

// Returns a copy, so resolve can do its file system work without holding the lock. The mutex is
// not recursive: do not call this with it held.
std::vector<Path> AssetScope::roots() const {
  std::lock_guard lock(mutex_);
  return roots_;
}

std::expected<Path, std::string> AssetScope::resolve(std::string_view path) const {
  // System calls end a path at the first NUL, so the file opened could differ from the path that
  // was checked.
  if (path.find('\0') != std::string_view::npos) return std::unexpected(std::string("path holds a NUL byte"));
  if (!path.starts_with('/')) return std::unexpected(std::string("path is not absolute"));
  // Parts are compared whole, so a file called "a..b" passes while "/a/../b" is refused.
  for (const auto& part : Path(path)) {
    if (part == "..") return std::unexpected(std::string("path climbs with .."));
  }
  auto canonical = canonical_of(Path(path));
  if (!canonical) return std::unexpected(std::string("no such file"));
  for (const auto& root : roots()) {
    // Roots are compared in their canonical form too, so a root reached through a link still works
    // and a link inside a root cannot lead out of it.
    auto canonical_root = canonical_of(root);
    // The canonical path is returned rather than the requested one, so the caller opens the very
    // path that was compared with the root. A root that does not exist at the moment matches
    // nothing.
    if (canonical_root && path_is_within(*canonical, *canonical_root)) return *canonical;
  }
  return std::unexpected(std::string("outside the asset scope"));
}

std::optional<std::string> asset_request_path(std::string_view uri) {
  for (std::string_view prefix : {std::string_view("asset://localhost"), kAssetHttp}) {
    if (!uri.starts_with(prefix)) continue;
    std::string_view rest = uri.substr(prefix.size());
    // Text straight after the prefix other than a slash means the host is a longer name, not ours.
    if (!rest.empty() && rest[0] != '/') continue;
    // The query and fragment are cut before decoding, so a file name holding an encoded "?" or "#"
    // stays whole. Encoded dots are decoded here as well, which lets resolve see a ".." written as
    // "%2E%2E".
    rest = rest.substr(0, rest.find_first_of("?#"));
    std::string decoded = percent_decode(rest);
    // An address made from an encoded whole path starts with "/%2F": one leading slash is enough.
    size_t slashes = decoded.find_first_not_of('/');
    if (slashes == std::string::npos) return std::nullopt;
    return "/" + decoded.substr(slashes);
  }
  return std::nullopt;
}

}  // namespace orvik
