/*
 * Builds the menu bar as a tree of items in English, Romanian or Russian and turns a clicked
 * item's id into the event the pages hear. app_menu_tree gets each translated text from menu_text,
 * which looks it up by its English wording, and leaves installing the tree to its caller. The
 * tables are constant; the current menu language is the only state that changes. That makes order
 * matter: install_app_menu stores the language first, and build_app_menu then reads it back. A
 * separate path renders a finished tree as indented text.
 */
#include "app/menu.hpp"
#include "util/guarded.hpp"

#include <array>
#include <mutex>

#include <fmt/format.h>

namespace orvik {
namespace {

// The views point into string literals, so a row stays valid for the whole process.
struct Translation {
  // Matched byte for byte with the wording used in app_menu_tree, including the "…" character and
  // the {name} mark.
  std::string_view en;
  std::string_view ro;
  std::string_view ru;
};

// Every text of the menu; the English text is the key. The words are those of the page's
// tables (web/src/i18n/GLOSSARY.md), so the menu and the window name things alike.
constexpr std::array<Translation, 37> kTexts = {{
    {"File", "Fișier", "Файл"},
    {"Edit", "Editare", "Правка"},
    {"View", "Vizualizare", "Вид"},
    {"Window", "Fereastră", "Окно"},
    {"Help", "Ajutor", "Справка"},
    {"Settings…", "Setări…", "Настройки…"},
    {"New Note", "Notă nouă", "Новая заметка"},
    {"Save", "Salvează", "Сохранить"},
    {"Print…", "Tipărește…", "Печать…"},
    {"Open Vault…", "Deschide seiful…", "Открыть хранилище…"},
    {"Import from Evernote (ENEX)…", "Importă din Evernote (ENEX)…", "Импортировать из Evernote (ENEX)…"},
    {"Import Folder…", "Importă un dosar…", "Импортировать папку…"},
    {"Export Archive…", "Exportă arhiva…", "Экспортировать архив…"},
    {"Reindex", "Reindexează", "Переиндексировать"},
    {"Empty Trash…", "Golește Coșul…", "Очистить Корзину…"},
    {"Close Window", "Închide fereastra", "Закрыть окно"},
    {"Undo", "Anulează", "Отменить"},
    {"Redo", "Refă", "Повторить"},
    {"Undo Last Action", "Anulează ultima acțiune", "Отменить последнее действие"},
    {"Redo Last Action", "Refă ultima acțiune", "Повторить последнее действие"},
    {"Cut", "Decupează", "Вырезать"},
    {"Copy", "Copiază", "Копировать"},
    {"Paste", "Lipește", "Вставить"},
    {"Select All", "Selectează tot", "Выделить всё"},
    {"Toggle Theme", "Schimbă tema", "Сменить тему"},
    {"Format", "Format", "Формат"},
    {"Copy Style", "Copiază stilul", "Скопировать стиль"},
    {"Paste Style", "Lipește stilul", "Вставить стиль"},
    {"Toggle Sidebar", "Arată sau ascunde bara laterală", "Показать или скрыть боковую панель"},
    {"Bigger Note Text", "Text mai mare", "Крупнее текст заметки"},
    {"Smaller Note Text", "Text mai mic", "Мельче текст заметки"},
    {"Note Text Actual Size", "Text la mărimea obișnuită", "Обычный размер текста"},
    {"Minimize", "Minimizează", "Свернуть"},
    {"Quit {name}", "Închide {name}", "Завершить {name}"},
    {"About {name}", "Despre {name}", "О программе {name}"},
    {"Check for Updates…", "Caută actualizări…", "Проверить обновления…"},
    {"{name} Manual", "Manualul {name}", "Руководство {name}"},
}};

// The events are not derived from the ids: the zoom items carry "note".
const std::vector<std::pair<std::string_view, std::string_view>> kEvents = {
    {"help", "menu-help"},
    {"settings", "menu-settings"},
    {"check_updates", "menu-check-updates"},
    {"new_note", "menu-new-note"},
    {"save", "menu-save"},
    {"print", "menu-print"},
    {"open_vault", "menu-open-vault"},
    {"import_enex", "menu-import-enex"},
    {"import_folder", "menu-import-folder"},
    {"export_archive", "menu-export-archive"},
    {"reindex", "menu-reindex"},
    {"empty_trash", "menu-empty-trash"},
    {"toggle_theme", "menu-toggle-theme"},
    {"toggle_sidebar", "menu-toggle-sidebar"},
    {"zoom_in", "menu-note-zoom-in"},
    {"zoom_out", "menu-note-zoom-out"},
    {"zoom_reset", "menu-note-zoom-reset"},
    {"copy_style", "menu-copy-style"},
    {"paste_style", "menu-paste-style"},
    {"undo_action", "menu-undo-action"},
    {"redo_action", "menu-redo-action"},
};

// The search resumes behind the inserted text, so a replacement that itself contains `from` is not
// expanded again. With "Quit {name}" and "Abc", the match at 5 becomes "Quit Abc" and the search
// goes on from 8, the end. `from` must not be empty: it would match at every position and the loop
// would not end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Until a language is set, the cell holds a default string. build_app_menu passes the value
// through menu_language, so anything but "ro" and "ru" still gives an English menu.
Guarded<std::string>& menu_language_cell() {
  static auto* cell = new Guarded<std::string>;  // read by menu builds until the process ends
  return *cell;
}

// These names stay the same in every menu language, so a rendered line identifies a system item
// even when its text is translated.
std::string_view predefined_name(PredefinedMenuItem which) {
  switch (which) {
    case PredefinedMenuItem::About: return "About";
    case PredefinedMenuItem::Services: return "Services";
    case PredefinedMenuItem::Hide: return "Hide";
    case PredefinedMenuItem::HideOthers: return "HideOthers";
    case PredefinedMenuItem::ShowAll: return "ShowAll";
    case PredefinedMenuItem::Quit: return "Quit";
    case PredefinedMenuItem::CloseWindow: return "CloseWindow";
    case PredefinedMenuItem::Undo: return "Undo";
    case PredefinedMenuItem::Redo: return "Redo";
    case PredefinedMenuItem::Cut: return "Cut";
    case PredefinedMenuItem::Copy: return "Copy";
    case PredefinedMenuItem::Paste: return "Paste";
    case PredefinedMenuItem::SelectAll: return "SelectAll";
    case PredefinedMenuItem::Fullscreen: return "Fullscreen";
    case PredefinedMenuItem::Minimize: return "Minimize";
    case PredefinedMenuItem::Maximize: return "Maximize";
    case PredefinedMenuItem::BringAllToFront: return "BringAllToFront";
  }
  // Reached only by a value outside the cases above. The switch has no default, which lets a
  // compiler warn when a new enumerator is left out.
  return "?";
}

// Writes the item's own line before those of its children, so the output follows the menu from top
// to bottom.
void render_into(std::string& out, const MenuItem& item, int depth) {
  // Two spaces per level: depth 2 gives four. The depth must not be negative, as the cast would
  // turn it into a huge count; callers start at 0 and it only grows.
  out.append(static_cast<size_t>(depth) * 2, ' ');
  switch (item.kind) {
    case MenuItem::Kind::Separator:
      out += "separator";
      break;
    case MenuItem::Kind::Predefined:
      out += fmt::format("system {} \"{}\"", predefined_name(item.predefined), item.text);
      // The key is added only when there is one, so lines without a key have no trailing space.
      if (!item.accelerator.empty()) out += " " + item.accelerator;
      break;
    case MenuItem::Kind::Item:
      out += fmt::format("item {} \"{}\"", item.id, item.text);
      if (!item.accelerator.empty()) out += " " + item.accelerator;
      break;
    case MenuItem::Kind::Submenu:
      out += fmt::format("submenu {} \"{}\"", item.id, item.text);
      break;
  }
  out += '\n';
  // Runs for every kind of item; an item without children ends the recursion here.
  for (const auto& child : item.children) render_into(out, child, depth + 1);
}

}  // namespace

// The match is exact, so "RU" and "ro-RO" both give "en". For "ro" and "ru" the result is a view
// of the argument, whose text must outlive it. In build_app_menu the temporary string lives until
// the surrounding app_menu_tree call has finished.
std::string_view menu_language(std::string_view lang) {
  if (lang == "ro" || lang == "ru") return lang;
  return "en";
}

// A text without a row comes back in English and raises no error, so rewording an item in
// app_menu_tree without changing its row silently loses both translations.
std::string menu_text(std::string_view english, std::string_view lang, std::string_view product_name) {
  std::string_view chosen = english;
  for (const auto& row : kTexts) {
    if (row.en != english) continue;
    if (lang == "ro") chosen = row.ro;
    if (lang == "ru") chosen = row.ru;
    break;
  }
  // The name goes in after the language is chosen, so each translation can place it where its
  // grammar needs it: "{name} Manual" in Romanian with "Abc" becomes "Manualul Abc".
  return replace_all(std::string(chosen), "{name}", product_name);
}

// Depends only on its arguments and the constant tables and does not read the current language, so
// the caller decides which language is built. A `lang` other than "ro" or "ru" gives English
// texts.
Menu app_menu_tree(std::string_view lang, const AboutInfo& about) {
  const std::string_view name = about.name;
  auto t = [&](std::string_view english) { return menu_text(english, lang, name); };
  // The id is what on_menu_event later receives. It needs a row in kEvents, otherwise a click on
  // the item does nothing.
  auto own = [&](std::string_view id, std::string_view english, std::string_view accelerator = {}) {
    return MenuItem::item(std::string(id), t(english), std::string(accelerator));
  };
  // A system item's key is bound by the shell, except for the editing items (undo, cut, copy,
  // paste, select all), whose keys the shell only shows: the web view handles those itself.
  auto sys = [&](PredefinedMenuItem which, std::string_view english, std::string_view accelerator = {}) {
    MenuItem item = MenuItem::system(which, t(english));
    item.accelerator = std::string(accelerator);
    return item;
  };
  // The item carries the product details as well as its text, since the shell gets no event id
  // from which to look them up.
  auto about_item = [&] {
    MenuItem item = sys(PredefinedMenuItem::About, "About {name}");
    item.about = about;
    return item;
  };
  using P = PredefinedMenuItem;
  // One separator serves all submenus, because each braced list below takes its own copy.
  const MenuItem sep = MenuItem::separator();

  // The desktop's conventions: no application menu; Quit ends File, the settings end Edit, About
  // and the update check live under Help. macOS-only items (Services, Hide, Show All, Bring All to
  // Front, Zoom, full screen) have no place here. The editing items show their usual keys; the
  // keys themselves stay with the page (its editor has its own undo history).
  Menu menu;
  // Submenu ids stay fixed while titles are translated. The order of these calls is the order of
  // the submenus in the tree.
  menu.submenus.push_back(MenuItem::submenu("file", t("File"),
                                            {
                                                own("new_note", "New Note", "CmdOrCtrl+N"),
                                                own("save", "Save", "CmdOrCtrl+S"),
                                                own("print", "Print…", "CmdOrCtrl+P"),
                                                sep,
                                                own("open_vault", "Open Vault…"),
                                                own("import_enex", "Import from Evernote (ENEX)…"),
                                                own("import_folder", "Import Folder…"),
                                                own("export_archive", "Export Archive…"),
                                                own("reindex", "Reindex"),
                                                own("empty_trash", "Empty Trash…", "CmdOrCtrl+Shift+Backspace"),
                                                sep,
                                                sys(P::CloseWindow, "Close Window"),
                                                sys(P::Quit, "Quit {name}", "CmdOrCtrl+Q"),
                                            }));
  // There are two undo pairs. Undo and Redo are system editing items, while the "Last Action" pair
  // sends events to the pages; the added Alt keeps their keys apart.
  menu.submenus.push_back(MenuItem::submenu("edit", t("Edit"),
                                            {
                                                sys(P::Undo, "Undo", "CmdOrCtrl+Z"),
                                                sys(P::Redo, "Redo", "CmdOrCtrl+Shift+Z"),
                                                own("undo_action", "Undo Last Action", "CmdOrCtrl+Alt+Z"),
                                                own("redo_action", "Redo Last Action", "CmdOrCtrl+Alt+Shift+Z"),
                                                sep,
                                                sys(P::Cut, "Cut", "CmdOrCtrl+X"),
                                                sys(P::Copy, "Copy", "CmdOrCtrl+C"),
                                                sys(P::Paste, "Paste", "CmdOrCtrl+V"),
                                                sys(P::SelectAll, "Select All", "CmdOrCtrl+A"),
                                                sep,
                                                own("settings", "Settings…", "CmdOrCtrl+,"),
                                            }));
  // The keys are those of Copy and Paste with Alt added.
  menu.submenus.push_back(MenuItem::submenu("format", t("Format"),
                                            {
                                                own("copy_style", "Copy Style", "CmdOrCtrl+Alt+C"),
                                                own("paste_style", "Paste Style", "CmdOrCtrl+Alt+V"),
                                            }));
  // The toggles hold no on or off state. Their events go out with a null payload, so the pages
  // must know the current theme and sidebar state themselves.
  menu.submenus.push_back(MenuItem::submenu("view", t("View"),
                                            {
                                                own("toggle_theme", "Toggle Theme", "CmdOrCtrl+Shift+L"),
                                                own("toggle_sidebar", "Toggle Sidebar", "CmdOrCtrl+Alt+S"),
                                                sep,
                                                own("zoom_in", "Bigger Note Text", "CmdOrCtrl+="),
                                                own("zoom_out", "Smaller Note Text", "CmdOrCtrl+-"),
                                                own("zoom_reset", "Note Text Actual Size", "CmdOrCtrl+0"),
                                            }));
  // The last item is the product name, untranslated. on_menu_event handles its id before looking
  // in kEvents and shows the main window, which is how a window hidden by its close button can be
  // brought back.
  menu.submenus.push_back(MenuItem::submenu(std::string(kWindowSubmenuId), t("Window"),
                                            {
                                                sys(P::Minimize, "Minimize"),
                                                sep,
                                                MenuItem::item(std::string(kShowMainItem), std::string(name)),
                                            }));
  menu.submenus.push_back(MenuItem::submenu(std::string(kHelpSubmenuId), t("Help"),
                                            {
                                                own("help", "{name} Manual"),
                                                own("check_updates", "Check for Updates…"),
                                                sep,
                                                about_item(),
                                            }));
  return menu;
}

// An unknown id gives nothing, and on_menu_event then returns without sending. "zoom_in" gives
// "menu-note-zoom-in", a view of a literal that stays valid.
std::optional<std::string_view> menu_event_for(std::string_view item_id) {
  for (const auto& [id, event] : kEvents) {
    if (id == item_id) return event;
  }
  return std::nullopt;
}

// Hands out the table itself, not a copy. It is filled during static initialization, so static
// initializers elsewhere must not rely on it.
const std::vector<std::pair<std::string_view, std::string_view>>& menu_events() { return kEvents; }

std::string current_menu_language() {
  return menu_language_cell().get();
}

// Stores the text as given, so callers normalize it with menu_language first, as install_app_menu
// does. An installed menu does not change until it is built and set again.
void set_current_menu_language(std::string_view lang) {
  menu_language_cell().set(std::string(lang));
}

// Every line ends with a newline, and a menu without submenus gives an empty string. The English
// tree starts with `submenu file "File"`, followed by `item new_note "New Note" CmdOrCtrl+N`
// indented by two spaces.
std::string render_menu(const Menu& menu) {
  std::string out;
  for (const auto& submenu : menu.submenus) render_into(out, submenu, 0);
  return out;
}

}  // namespace orvik
