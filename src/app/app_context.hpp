// The compiled-in application context and the rules the shell applies with it: who the program
// is, the main window, the content-security policy of the served pages, the asset-scheme scope, the
// updater's configuration and the shell commands each window is granted; and, headless so that
// they can be tested without a display, the checks of the page bridge and of asset paths.
#pragma once

#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.hpp"
#include "util/json.hpp"

namespace orvik {

using Path = std::filesystem::path;

// The scheme our own pages are served under, and their origin.
inline constexpr std::string_view kPageScheme = "vessa";
inline constexpr std::string_view kPageOrigin = "vessa://localhost";
// The scheme that serves local files inside the asset scope.
inline constexpr std::string_view kAssetScheme = "asset";
// The page global of the bridge, defined (frozen, not replaceable) only in the top frame of our own
// pages:
//   invoke(command, args = {})        -> Promise of the answer; rejects with the error text. Own
//                                        commands by name, shell commands as "plugin:<p>|<c>".
//   listen(event, handler)            -> Promise of an unlisten function; the handler receives
//                                        {event, payload}. Events go to every window or to one.
//   convertFileSrc(path, protocol = "asset") -> "<protocol>://localhost/<encoded path>".
//   metadata.currentWindow.label      -> the window's label.
inline constexpr std::string_view kBridgeGlobal = "__VESSA_INTERNALS__";
// A placeholder in served pages, replaced by a fresh nonce per load. There is no style nonce: a
// nonce in style-src makes browsers ignore 'unsafe-inline', which would switch off every style=""
// attribute of notes.
inline constexpr std::string_view kScriptNoncePlaceholder = "__VESSA_SCRIPT_NONCE__";
// The build's list of each page's inline-script hashes, beside the pages:
// {"index.html": ["'sha256-<base64>'", ...]}.
inline constexpr std::string_view kScriptHashesFile = "script-hashes.json";

// The context as compiled in (identity, the window "main", policy, scope, plug-in configuration,
// grants, and the embedded pages).
AppContext make_app_context();

// The policy text served with a page: "<directive> <sources>" in directive-name order, joined by
// "; ". script-src gains the page's inline-script hashes and, for a page that carries the nonce
// placeholder, that nonce. The directives come from web/policy.json, compiled in; the page tests
// assemble the same text from the same file (web/policy.mjs).
std::string content_security_policy(const AppContext& context, std::optional<std::string_view> script_nonce,
                                    const std::vector<std::string>& script_hashes = {});

// The hash sources of `page` in the text of a script-hashes.json. Only well-formed
// "'sha256-<base64>'" sources are taken: the file may come from a pages folder on disk.
std::vector<std::string> page_script_hashes(std::string_view hashes_json, std::string_view page);

// ---- Pages compiled into the program ----

// The bytes of a page or file of the front end by its path below web/ ("index.html"); nothing for
// an unknown path.
std::optional<std::string> embedded_page(std::string_view path);
// The paths of every embedded file, sorted.
std::vector<std::string> embedded_page_paths();
// A served file's content type by its extension ("text/html; charset=utf-8", ...;
// "application/octet-stream" when unknown).
std::string content_type_for(std::string_view path);

// ---- Grants ----

// Whether the window `label` may call the shell command `command` ("plugin:window|set_title").
// A grant entry ending in "|*" grants every command of that plug-in.
bool shell_command_granted(const AppContext& context, std::string_view label, std::string_view command);
// "Command <name> not allowed by ACL".
std::string not_allowed_by_acl_text(std::string_view command);

// ---- The page bridge ----

// One message as the relay in the page's top frame hands it to the shell. `origin` and
// `main_frame` are what the relay observed of the sender; `key` is what the sender presented.
struct BridgeMessage {
  std::optional<std::string> key;
  std::string origin;
  bool main_frame = false;
  int64_t id = 0;
  std::string command;
  // The call's arguments, or the answer to a call whose arguments the JSON reader refuses for
  // their depth (see arguments_too_deep): such a call is answered with it, never handed on.
  std::expected<Json, std::string> args = Json::object();
};

// The refusal of arguments nested deeper than the JSON reader takes: "arguments nested deeper than
// 512 levels: recursion limit". The page's import retries a batch one note at a time on it.
std::unexpected<std::string> arguments_too_deep();

// Parses the relay's JSON text {key, origin, mainFrame, id, cmd, argsJson}, where `argsJson` is the
// arguments' own JSON text: the envelope stays shallow however deep the arguments are, so a call
// whose arguments are too deep is still known by its id and can be answered. Errors name what is
// wrong.
std::expected<BridgeMessage, std::string> parse_bridge_message(std::string_view text);

enum class BridgeVerdict {
  Accept,  // hand the call on
  Drop,    // not from our page: no answer goes back, the reason is logged
  Deny,    // from our page but not granted: answered with the reason
};

struct BridgeDecision {
  BridgeVerdict verdict = BridgeVerdict::Drop;
  std::string reason;
};

// The rules: the key must equal the run key; the sender must be the top frame with our page's
// origin; the view must show a page of our scheme; a shell command ("plugin:...") must be granted
// to the window. The program's own commands are open to every window of ours.
BridgeDecision check_bridge_message(const BridgeMessage& message, std::string_view run_key, std::string_view page_uri,
                                    const AppContext& context, std::string_view window_label);

// ---- The asset scope ----

// The roots below which the asset scheme serves files. Thread-safe.
class AssetScope {
 public:
  AssetScope() = default;
  AssetScope(const AssetScope&) = delete;
  AssetScope& operator=(const AssetScope&) = delete;

  // "$APPDATA/**" and the like, with the variables' values; unknown variables are skipped. The
  // application data folder's private files are refused from then on (see resolve).
  void add_patterns(const std::vector<std::string>& patterns, const Path& app_data, const Path& app_cache,
                    const Path& temp);
  void allow_directory(const Path& folder);
  std::vector<Path> roots() const;

  // The file a request path names, when it is allowed: an absolute path without ".." parts whose
  // canonical form (symbolic links resolved) lies below the canonical form of a root, and is not
  // one of the application data folder's private files (settings, key files, index databases:
  // "config.json*", "clipper.json", "vault-key-*", "vault-keyfile-*", "note-key-*.json",
  // "update-txn*.json", "*.sqlite*"), which no page needs. Errors say why.
  std::expected<Path, std::string> resolve(std::string_view path) const;

 private:
  mutable std::mutex mutex_;
  std::vector<Path> roots_;
  Path app_data_;  // empty: no folder's private files to refuse
};

// Whether a file name is one of the application data folder's private files listed above.
bool is_private_app_data_name(std::string_view name);

// The file path of an asset-scheme address ("asset://localhost/%2Fhome%2Fx.png" or
// "asset://localhost/home/x.png"), percent-decoded; nothing when it is not one.
std::optional<std::string> asset_request_path(std::string_view uri);

}  // namespace orvik
