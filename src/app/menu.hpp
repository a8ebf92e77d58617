// The native application menu: its tree in English, Romanian and Russian, the events the
// program's own items send to the pages, and the process-wide menu language.
//
// The tree is plain data (shell/shell.hpp's Menu); the shell renders it with the system's menus.
// Building it needs no display, so tests compare it with a golden text per language.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/shell.hpp"

namespace orvik {

// The item `show_main` shows the main window instead of sending an event.
inline constexpr std::string_view kShowMainItem = "show_main";

// One of the menu languages: "ro" and "ru" as given, anything else "en".
std::string_view menu_language(std::string_view lang);

// The text of a menu entry in `lang` ("ro", "ru"; anything else is English), with every "{name}"
// replaced by `product_name`. A text missing from the table stays English.
std::string menu_text(std::string_view english, std::string_view lang, std::string_view product_name);

// The whole menu bar in `lang`: seven submenus (application, File, Edit, Format, View, Window, Help).
// The About items carry `about`; its name titles the application submenu and `show_main`.
Menu app_menu_tree(std::string_view lang, const AboutInfo& about);

// The event an own item sends, by item id ("zoom_in" -> "menu-note-zoom-in"); nothing for
// `show_main`, for system items and for unknown ids.
std::optional<std::string_view> menu_event_for(std::string_view item_id);

// The 21 (item id, event) pairs in the order the pages list the events.
const std::vector<std::pair<std::string_view, std::string_view>>& menu_events();

// The process-wide menu language, under its own lock; empty at process start (which means English).
std::string current_menu_language();
void set_current_menu_language(std::string_view lang);

// A readable rendering of a menu, one line per entry, indented two spaces per level: the form of
// the golden files. Lines: `submenu <id> "<text>"`, `item <id> "<text>" [<accelerator>]`,
// `system <Kind> "<text>"` and `separator`.
std::string render_menu(const Menu& menu);

}  // namespace orvik
