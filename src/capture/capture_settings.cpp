/*
 * Reads, normalises and stores the capture preferences kept in the clipper's settings, and
 * registers the two shortcuts they name with the desktop. store_capture_settings writes values as
 * given, so the type checks and defaults sit on the reading side, in capture_settings_from.
 * Storing does not register anything: register_capture_shortcuts loads the settings afresh and has
 * to run after a store for new shortcuts to take effect. Its results go into two lists in Capture,
 * each behind its own mutex.
 */
#include "capture/capture_settings.hpp"

#include <algorithm>
#include <map>
#include <memory>

#include <fmt/format.h>

#include "capture/capture_state.hpp"
#include "clipper/clipper_state.hpp"
#include "shell/shell.hpp"
#include "shell/shortcut.hpp"
#include "util/ascii.hpp"
#include "util/diag.hpp"

namespace orvik {
namespace {

// Expects lower case, which normalize_shortcut provides. A piece not in the table is taken as the
// key by the caller.
std::optional<std::string_view> modifier_name(std::string_view piece) {
  static const std::map<std::string_view, std::string_view> kNames = {
      {"cmd", "cmd"},   {"meta", "cmd"},    {"super", "cmd"},  {"command", "cmd"}, {"cmdorctrl", "cmd"},
      {"commandorcontrol", "cmd"},          {"alt", "alt"},    {"option", "alt"},  {"ctrl", "ctrl"},
      {"control", "ctrl"},                  {"shift", "shift"},
  };
  auto found = kNames.find(piece);
  if (found == kNames.end()) return std::nullopt;
  return found->second;
}

// Makes "keyc" and "c" equal, and likewise "digit6" and "6". A piece that is just "key" becomes
// empty.
std::string strip_prefixes(std::string key) {
  while (key.starts_with("key")) key.erase(0, 3);
  while (key.starts_with("digit")) key.erase(0, 5);
  return key;
}

}  // namespace

std::optional<NormalizedShortcut> normalize_shortcut(std::string_view text) {
  std::vector<std::string> modifiers;
  std::optional<std::string> key;
  size_t start = 0;
  // The bound includes text.size(), where substr still gives an empty piece, so an empty text or a
  // closing "+" is handled like other empty pieces. `end` is at least `start`, so each round moves
  // forward.
  while (start <= text.size()) {
    size_t end = text.find('+', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string piece = ascii_lower(trim_ascii_white_space(text.substr(start, end - start)));
    start = end + 1;
    if (piece.empty()) continue;
    if (auto modifier = modifier_name(piece)) {
      modifiers.emplace_back(*modifier);
    } else {
      // A later key replaces an earlier one: "A+B" keeps "b".
      key = strip_prefixes(piece);
    }
  }
  if (!key) return std::nullopt;
  // unique drops only neighbouring repeats, so sorting must come first. "Super+Ctrl+Cmd+KeyC"
  // becomes {cmd, ctrl} with "c", the same as "ctrl+cmd+c".
  std::sort(modifiers.begin(), modifiers.end());
  modifiers.erase(std::unique(modifiers.begin(), modifiers.end()), modifiers.end());
  return NormalizedShortcut{std::move(modifiers), std::move(*key)};
}

Json capture_settings_from(const Json& clipper_settings) {
  // `file` and `stored` may refer to this object, so it has to outlive both. Neither copies the
  // settings; they point into the caller's value or here.
  static const Json kEmpty = Json::object();
  const Json& file = clipper_settings.is_object() ? clipper_settings : kEmpty;
  const Json* stored = &kEmpty;
  if (auto found = file.find("capture"); found != file.end() && found->is_object()) stored = &*found;
  // Gives null for a missing key, so each use below tests for presence and type together.
  auto value = [&](const char* key) -> const Json* {
    auto found = stored->find(key);
    return found == stored->end() ? nullptr : &*found;
  };

  Json out = Json::object();
  const Json* hotkey = value("hotkey");
  std::string hotkey_text = hotkey && hotkey->is_string() ? hotkey->get<std::string>() : "";
  // Compared in normal form, so "option+command+KeyC" is also recognised as the earlier shortcut.
  // Only the answer changes; the stored file is left alone.
  if (auto normal = normalize_shortcut(hotkey_text); normal && normal == normalize_shortcut(kEarlierCaptureHotkey))
    hotkey_text = std::string(kDefaultCaptureHotkey);
  // A missing or wrongly typed hotkey is answered as empty text, which registration skips. The
  // defaults are separate keys and are not filled in here.
  out["hotkey"] = hotkey_text;
  const Json* area = value("areaHotkey");
  out["areaHotkey"] = area && area->is_string() ? area->get<std::string>() : "";
  out["defaultHotkey"] = std::string(kDefaultCaptureHotkey);
  out["defaultAreaHotkey"] = std::string(kDefaultAreaHotkey);
  const Json* quick = value("quick");
  out["quick"] = quick && quick->is_boolean() ? quick->get<bool>() : false;
  const Json* attach = value("attachPdf");
  out["attachPdf"] = attach && attach->is_boolean() ? attach->get<bool>() : true;
  const Json* mode = value("captureMode");
  std::string mode_text = "full";
  if (mode && mode->is_string() && (*mode == "text" || *mode == "link")) mode_text = mode->get<std::string>();
  out["captureMode"] = mode_text;
  const Json* tags = value("tags");
  out["tags"] = tags && tags->is_array() ? *tags : Json::array();
  auto notebook = file.find("notebook");
  // Passed on with whatever type it has; only its absence becomes null.
  out["notebook"] = notebook == file.end() ? Json(nullptr) : *notebook;
  return out;
}

Json load_capture_settings(AppHandle& app) {
  auto clipper = app.state().get<ClipperState>();
  if (!clipper) return capture_settings_from(Json::object());
  return capture_settings_from(read_clipper_settings(clipper->data_dir));
}

void register_capture_shortcuts(AppHandle& app, Capture& capture) {
  // Passes run one at a time. The list's own lock is never held while the desktop is asked: the
  // desktop answers on the event loop, where the press handler reads the list.
  std::lock_guard pass(capture.registration_mutex);
  std::vector<std::pair<std::string, std::string>> previous;
  {
    std::lock_guard lock(capture.shortcuts_mutex);
    // The swap leaves the shared list empty during the pass, so a press meanwhile finds no
    // shortcut there. A failed undo below does not stop the pass.
    previous.swap(capture.shortcuts);
  }
  for (const auto& [id, text] : previous) {
    if (auto parsed = parse_shortcut(text)) (void)app.unregister_global_shortcut(*parsed);
  }

  const Json settings = load_capture_settings(app);
  std::map<std::string, std::string> errors;
  std::vector<std::pair<std::string, std::string>> done_list;
  // A clash counts only with a shortcut this pass did register: one the desktop refused leaves
  // its keys free for the other.
  std::vector<Shortcut> registered;
  // The order decides a clash: if both settings name the same keys, "hotkey" gets them and
  // "areaHotkey" gets the error.
  for (const char* id : {"hotkey", "areaHotkey"}) {
    const std::string text(trim_ascii_white_space(settings.value(id, std::string())));
    if (text.empty()) continue;
    std::string error;
    auto parsed = parse_shortcut(text);
    if (!parsed) {
      error = fmt::format("{}: {}", text, parsed.error());
    } else if (std::find(registered.begin(), registered.end(), *parsed) != registered.end()) {
      error = fmt::format("{}: already used by the other capture shortcut", text);
    } else if (auto done = app.register_global_shortcut(*parsed); !done) {
      error = fmt::format("{}: {}", text, done.error());
    }
    if (error.empty()) {
      registered.push_back(*parsed);
      done_list.emplace_back(id, text);
    } else {
      // Written out before the move on the next line, which gives the text away to the map.
      diag("[capture]", error);
      errors[id] = std::move(error);
    }
  }
  {
    std::lock_guard lock(capture.shortcuts_mutex);
    capture.shortcuts = std::move(done_list);
  }
  std::lock_guard errors_lock(capture.shortcut_errors_mutex);
  // The map is replaced whole, so errors of the pass before vanish. The registration lock is still
  // held, so a second pass cannot mix its results in.
  capture.shortcut_errors = std::move(errors);
}

void register_capture_shortcuts(AppHandle& app) {
  if (auto capture = app.state().get<Capture>()) register_capture_shortcuts(app, *capture);
}

}  // namespace orvik

namespace orvik {

std::expected<void, std::string> store_capture_settings(const std::filesystem::path& data_dir, const Json& given) {
  // Input that is no object counts as success and leaves the file untouched, as does an object
  // with none of the known keys.
  if (!given.is_object()) return {};
  bool changed = false;
  Json stored = Json::object();
  for (const char* key : {"hotkey", "areaHotkey", "quick", "attachPdf", "captureMode", "tags"}) {
    if (auto value = given.find(key); value != given.end()) {
      stored[key] = *value;
      changed = true;
    }
  }
  const auto notebook = given.find("notebook");
  if (!changed && notebook == given.end()) return {};
  // One read and one write: the capture keys over those the file holds, and the clips' notebook.
  return update_clipper_settings(data_dir, [&](Json& settings) {
    if (changed) {
      Json& capture = settings["capture"];
      // A "capture" of another type is replaced by an empty object. Otherwise keys that were not
      // given keep their stored values.
      if (!capture.is_object()) capture = Json::object();
      for (const auto& [key, value] : stored.items()) capture[key] = value;
    }
    // Tests for presence, not for a value, so a given null is stored and clears the notebook.
    if (notebook != given.end()) settings["notebook"] = *notebook;
  });
}

}  // namespace orvik
