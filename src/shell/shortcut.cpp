/*
 * Turns a typed shortcut into modifier bits plus one canonical key name, and turns that form back
 * into text. parse_shortcut splits the trimmed text at the plus signs, lower-cases a part and
 * offers it first to modifier_of and then to key_of, so a part is a modifier, the key or an error.
 * The helpers report no match through 0 or an empty string, and the error texts are worded in
 * parse_shortcut alone. The only shared data is the constant key table.
 */
#include "shell/shortcut.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>
#include <vector>

namespace orvik {
namespace {

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  // tolower accepts unsigned char values or EOF, so a negative char, such as a UTF-8 byte, must be
  // cast first.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

uint8_t modifier_of(const std::string& name) {
  if (name == "shift") return kModShift;
  if (name == "ctrl" || name == "control") return kModControl;
  if (name == "alt" || name == "option") return kModAlt;
  if (name == "cmd" || name == "command" || name == "super" || name == "meta") return kModSuper;
  // "CmdOrCtrl" and its spellings name the everyday shortcut key, which on Linux is Control.
  if (name == "cmdorctrl" || name == "commandorcontrol" || name == "cmdorcontrol" ||
      name == "commandorctrl") {
    return kModControl;
  }
  // The flags are all non-zero, so 0 can stand for "not a modifier" in the caller's test.
  return 0;
}

// Named keys by their lower-case spellings, with the punctuation characters they stand for.
constexpr std::array<std::pair<std::string_view, std::string_view>, 44> kNamedKeys{{
    {"space", "Space"},       {"enter", "Enter"},         {"return", "Enter"},
    {"tab", "Tab"},           {"escape", "Escape"},       {"esc", "Escape"},
    {"backspace", "Backspace"}, {"delete", "Delete"},     {"del", "Delete"},
    {"insert", "Insert"},     {"home", "Home"},           {"end", "End"},
    {"pageup", "PageUp"},     {"pagedown", "PageDown"},   {"up", "ArrowUp"},
    {"arrowup", "ArrowUp"},   {"down", "ArrowDown"},      {"arrowdown", "ArrowDown"},
    {"left", "ArrowLeft"},    {"arrowleft", "ArrowLeft"}, {"right", "ArrowRight"},
    {"arrowright", "ArrowRight"}, {"=", "Equal"},         {"equal", "Equal"},
    {"plus", "Equal"},        {"-", "Minus"},             {"minus", "Minus"},
    {",", "Comma"},           {"comma", "Comma"},         {".", "Period"},
    {"period", "Period"},     {"/", "Slash"},             {"slash", "Slash"},
    {";", "Semicolon"},       {"semicolon", "Semicolon"}, {"'", "Quote"},
    {"quote", "Quote"},       {"[", "BracketLeft"},       {"bracketleft", "BracketLeft"},
    {"]", "BracketRight"},    {"bracketright", "BracketRight"}, {"\\", "Backslash"},
    {"backslash", "Backslash"}, {"`", "Backquote"},
}};

// Expects a lower-case name and returns an empty string when nothing matches. The prefixed
// spellings recurse on their last character: "keya" becomes "a" and then "KeyA", which lets the
// letter and digit names printed by shortcut_text be parsed again.
std::string key_of(const std::string& name) {
  if (name.size() == 1 && name[0] >= 'a' && name[0] <= 'z') {
    return std::string("Key") + static_cast<char>(name[0] - 'a' + 'A');
  }
  if (name.size() == 1 && name[0] >= '0' && name[0] <= '9') return std::string("Digit") + name[0];
  if (name.size() == 4 && name.starts_with("key") && name[3] >= 'a' && name[3] <= 'z') {
    return key_of(name.substr(3));
  }
  if (name.size() == 6 && name.starts_with("digit") && name[5] >= '0' && name[5] <= '9') {
    return key_of(name.substr(5));
  }
  if (name.size() >= 2 && name.size() <= 3 && name[0] == 'f' &&
      std::all_of(name.begin() + 1, name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // At most two digits reach stoi, so it cannot throw. "f05" gives 5 and then "F5", while "f0"
    // and "f25" drop through to the table and end as unknown.
    int n = std::stoi(name.substr(1));
    if (n >= 1 && n <= 24) return "F" + std::to_string(n);
  }
  for (const auto& [spelling, canonical] : kNamedKeys) {
    if (name == spelling) return std::string(canonical);
  }
  return {};
}

}  // namespace

std::expected<Shortcut, std::string> parse_shortcut(std::string_view text) {
  std::string whole(trim_blanks(text));
  if (whole.empty()) return std::unexpected("empty shortcut");
  // "Ctrl++" names the plus key itself.
  if (whole.size() >= 2 && whole.ends_with("++")) whole.replace(whole.size() - 1, 1, "plus");

  std::vector<std::string_view> parts;
  // The parts are views into whole, so whole must not change from here on.
  std::string_view rest = whole;
  for (;;) {
    size_t plus = rest.find('+');
    // With no plus left, substr takes the whole rest, so parts holds at least one entry and
    // "Ctrl+" ends in an empty one.
    parts.push_back(trim_blanks(rest.substr(0, plus)));
    if (plus == std::string_view::npos) break;
    rest.remove_prefix(plus + 1);
  }

  Shortcut shortcut;
  for (size_t i = 0; i < parts.size(); ++i) {
    bool last = i + 1 == parts.size();
    std::string name = lower_ascii(parts[i]);
    if (name.empty()) return std::unexpected(last ? "shortcut has no key" : "empty modifier");
    if (uint8_t mod = modifier_of(name)) {
      // Repeats merge, so "Ctrl+Control+C" has the same bits as "Ctrl+C".
      shortcut.modifiers |= mod;
      continue;
    }
    std::string key = key_of(name);
    if (key.empty()) {
      return std::unexpected((last ? "unknown key: " : "unknown modifier: ") + std::string(parts[i]));
    }
    if (!shortcut.key.empty()) return std::unexpected("more than one key: " + std::string(parts[i]));
    shortcut.key = std::move(key);
  }
  // Reached without a key when the text holds modifiers alone, as in "Ctrl+Shift".
  if (shortcut.key.empty()) return std::unexpected("shortcut has no key");
  return shortcut;
}

std::string shortcut_text(const Shortcut& shortcut) {
  std::string out;
  if (shortcut.modifiers & kModShift) out += "Shift+";
  if (shortcut.modifiers & kModControl) out += "Control+";
  if (shortcut.modifiers & kModAlt) out += "Alt+";
  if (shortcut.modifiers & kModSuper) out += "Super+";
  return out + shortcut.key;
}

}  // namespace orvik
