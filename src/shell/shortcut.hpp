// Global keyboard shortcuts: the parsed form of a shortcut text such as "Ctrl+Cmd+C".
//
// A text is a "+"-separated list of modifiers followed by exactly one key; names are matched
// without regard to case and blanks around each part are ignored. On this platform the Command key
// of the texts ("Cmd", "Command", "Super", "Meta") is the Super key, and "CmdOrCtrl" is Control.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace orvik {

enum ShortcutModifier : uint8_t {
  kModShift = 1,
  kModControl = 2,
  kModAlt = 4,
  kModSuper = 8,
};

struct Shortcut {
  uint8_t modifiers = 0;
  // Canonical key name: "KeyA".."KeyZ", "Digit0".."Digit9", "F1".."F24", or a named key such as
  // "Space", "Enter", "Backspace", "ArrowUp", "Equal", "Minus", "Comma".
  std::string key;

  friend bool operator==(const Shortcut&, const Shortcut&) = default;
};

enum class ShortcutState { Pressed, Released };

// Errors: "empty shortcut", "empty modifier", "shortcut has no key", "unknown key: <part>",
// "unknown modifier: <part>", "more than one key: <part>".
std::expected<Shortcut, std::string> parse_shortcut(std::string_view text);

// The canonical text of a shortcut ("Control+Super+KeyC"): modifiers in a fixed order, then the key.
std::string shortcut_text(const Shortcut& shortcut);

}  // namespace orvik
