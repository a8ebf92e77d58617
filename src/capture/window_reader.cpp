/*
 * Reads the selection of the window in front, or the page of a browser's current tab, and answers
 * it as one JSON record. Except in terminals, it sends key presses and watches the clipboard
 * change counter for the result. `source` steers the flow: while it is empty after the selection
 * attempt, a browser is asked for its address and `fetch_page` downloads the page. What could not
 * be read is told in `missing` and `warnings`. A final pass derives the counts, picture addresses
 * and preview, and the calling thread is blocked throughout.
 */
#include "capture/window_reader.hpp"

#include <array>
#include <initializer_list>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "capture/capture_state.hpp"
#include "capture/page_fetch.hpp"
#include "capture/page_html.hpp"
#include "platform/capture_access.hpp"
#include "util/ascii.hpp"
#include "util/diag.hpp"

namespace orvik {
namespace {

// Every text the user reads about a window capture.
constexpr std::string_view kNothingSelected = "Nothing is selected in the window.";
constexpr std::string_view kNoTabAddress = "{}: the window has no tab with a URL";
// The first placeholder takes the browser's display name, the second the error from `fetch_page`.
constexpr std::string_view kPageNotDownloaded = "{}: the page could not be downloaded ({}); only the address and title are saved.";

// Keys must be lower case, since the window class is lowered before the comparison. The array size
// must equal the number of entries: a spare one would have an empty name and match an empty window
// class.
constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kBrowsers{{
    {"firefox", "Firefox"},
    {"firefox-esr", "Firefox"},
    {"chromium", "Chromium"},
    {"chromium-browser", "Chromium"},
    {"google-chrome", "Google Chrome"},
    {"brave-browser", "Brave Browser"},
    {"microsoft-edge", "Microsoft Edge"},
    {"vivaldi-stable", "Vivaldi"},
    {"opera", "Opera"},
    {"yandex-browser", "Yandex Browser"},
}};

// The same two rules hold here: lower-case names, and a size that matches the list.
constexpr std::array<std::string_view, 20> kTerminals{
    "xterm",        "uxterm",       "urxvt",      "gnome-terminal-server", "org.gnome.console",
    "konsole",      "xfce4-terminal", "mate-terminal", "lxterminal",       "qterminal",
    "tilix",        "terminator",   "kitty",      "alacritty",             "wezterm",
    "foot",         "st-256color",  "terminology", "sakura",               "guake",
};

bool window_reader_blank(std::string_view text) { return trim_ascii_white_space(text).empty(); }

bool is_web_address(std::string_view text) {
  const std::string lower = ascii_lower(text.substr(0, 8));
  return lower.starts_with("http://") || lower.starts_with("https://");
}

// The user may still hold the capture shortcut's modifiers: a copy key sent meanwhile would reach
// the window as another combination.
void wait_for_modifiers_released(DesktopSession& desktop, const CopyTimings& timings) {
  // When the limit passes with a key still held, the copy goes ahead anyway.
  const auto deadline = std::chrono::steady_clock::now() + timings.modifiers_limit;
  while (desktop.modifiers_down() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(timings.modifiers_poll);
  }
}

// Sends `keys` to the window in front and takes what it copied. The clipboard is put back as it
// was only when the copy changed it, so a copy that did nothing leaves the user's clipboard alone.
std::optional<ClipboardContent> copy_from_front(DesktopSession& desktop, std::initializer_list<std::string_view> keys,
                                                const CopyTimings& timings) {
  // Both the snapshot and the counter are taken before any key is sent; a quick copy would
  // otherwise slip into the baseline and never show as a change.
  const ClipboardSnapshot before = desktop.clipboard_snapshot();
  const uint64_t changes = desktop.clipboard_changes();
  wait_for_modifiers_released(desktop, timings);
  // The result of sending is ignored because a key that did not arrive shows up below as a
  // clipboard that did not change.
  for (std::string_view key : keys) (void)desktop.send_keys(key);
  const auto start = std::chrono::steady_clock::now();
  bool changed = false;
  while (std::chrono::steady_clock::now() - start < timings.change_limit) {
    if (desktop.clipboard_changes() != changes) {
      changed = true;
      break;
    }
    std::this_thread::sleep_for(timings.change_poll);
  }
  if (!changed) return std::nullopt;
  // The counter moves at the first change; this pause gives the window time to finish its copy
  // before the content is read.
  std::this_thread::sleep_for(timings.settle);
  ClipboardContent content = desktop.clipboard_read();
  desktop.clipboard_restore(before);
  return content;
}

size_t word_count(std::string_view text) {
  size_t words = 0;
  bool inside = false;
  for (char c : text) {
    const bool space = is_ascii_white_space(c);
    // A word is counted at its first byte, where white space ends: " a  bc" gives 2.
    if (!space && !inside) ++words;
    inside = !space;
  }
  return words;
}

}  // namespace

// The whole class must match, not a part of it. The answer points to a literal in the table and
// stays valid after the call.
std::optional<std::string_view> known_browser_name(std::string_view window_class) {
  const std::string lower = ascii_lower(window_class);
  for (const auto& [name, display] : kBrowsers) {
    if (lower == name) return display;
  }
  return std::nullopt;
}

bool is_terminal_class(std::string_view window_class) {
  const std::string lower = ascii_lower(window_class);
  for (std::string_view name : kTerminals) {
    if (lower == name) return true;
  }
  return false;
}

std::string tab_title_of(std::string_view window_title) {
  const size_t dash = window_title.rfind(" - ");
  const size_t long_dash = window_title.rfind(" \u2014 ");
  size_t cut = std::string_view::npos;
  if (dash != std::string_view::npos) cut = dash;
  if (long_dash != std::string_view::npos && (cut == std::string_view::npos || long_dash > cut)) cut = long_dash;
  return std::string(cut == std::string_view::npos ? window_title : window_title.substr(0, cut));
}

Json read_frontmost_window(DesktopSession& desktop, const std::optional<FrontWindow>& front,
                           const CopyTimings& timings) {
  Json record = Json::object();
  record["kind"] = "window";
  record["application"] = front ? Json(front->name) : Json(nullptr);
  record["bundleId"] = front ? Json(front->bundle_id) : Json(nullptr);
  record["pid"] = front && front->pid ? Json(*front->pid) : Json(nullptr);
  // Each key is set up front, so the record has the same shape however far the reading gets.
  for (const char* key : {"windowTitle", "url", "tabTitle", "filePath", "html", "text", "imagePath"}) record[key] = nullptr;
  record["isPdf"] = false;
  record["jsBlocked"] = false;
  record["imageUrls"] = Json::array();
  record["tableCount"] = 0;
  Json missing = Json::array();
  Json warnings = Json::array();

  const SessionKind session = desktop.session();
  diagf("[capture]", "accessibility: session={}", session_kind_name(session));
  // In other sessions no key is sent and the clipboard is not touched; the record only gets an
  // entry in `missing`.
  const bool readable = session == SessionKind::X11;
  // Without a front window the class is empty and matches neither table, so the plain copy is
  // tried.
  const std::string window_class = front ? front->bundle_id : std::string();
  const std::optional<std::string_view> browser = known_browser_name(window_class);

  if (readable && front && !window_reader_blank(front->title)) record["windowTitle"] = front->title;

  std::optional<std::string> source;
  if (!readable) {
    missing.push_back(capture_warning("accessibility", capture_missing_label(desktop, "accessibility")));
  } else if (is_terminal_class(window_class)) {
    // In a terminal Ctrl+C interrupts the running program instead of copying, so the primary
    // selection is read without sending any key.
    if (auto selected = desktop.primary_text(); selected && !window_reader_blank(*selected)) {
      record["text"] = *selected;
      source = "selection";
    }
  } else if (auto copied = copy_from_front(desktop, {"ctrl+c"}, timings)) {
    if (copied->html && !window_reader_blank(*copied->html)) record["html"] = *copied->html;
    if (copied->text) record["text"] = *copied->text;
    // A copy of nothing but white space leaves `source` empty, so the browser's address is still
    // tried.
    if ((copied->html && !window_reader_blank(*copied->html)) || (copied->text && !window_reader_blank(*copied->text))) {
      source = "selection";
      if (copied->source_url && is_web_address(trim_ascii_white_space(*copied->source_url))) {
        record["url"] = std::string(trim_ascii_white_space(*copied->source_url));
      }
    }
  }

  if (readable && !source) {
    if (browser) {
      // Nothing selected in a browser: the address of its tab, from the address bar.
      auto copied = copy_from_front(desktop, {"ctrl+l", "ctrl+c", "Escape"}, timings);
      // A copy that failed gives an empty address and ends in the warning about the missing tab
      // address.
      const std::string address =
          copied && copied->text ? std::string(trim_ascii_white_space(*copied->text)) : std::string();
      // Inner white space rules out other text from the address bar, such as typed search words.
      if (!address.empty() && address.find_first_of(" \t\r\n") == std::string::npos && is_web_address(address)) {
        // Address and title are recorded before the download, so they remain when it fails.
        record["url"] = address;
        record["tabTitle"] = front ? tab_title_of(front->title) : std::string();
        if (auto page = fetch_page(address)) {
          record["html"] = page->html;
          record["text"] = page->text;
          source = "page";
        } else {
          warnings.push_back(fmt::format(fmt::runtime(kPageNotDownloaded), *browser, page.error()));
        }
      } else {
        warnings.push_back(fmt::format(fmt::runtime(kNoTabAddress), *browser));
      }
    } else {
      warnings.push_back(std::string(kNothingSelected));
    }
  }

  // Finishing: one address per picture, the counts and the preview.
  record["selection"] = source == "selection";
  record["source"] = source ? Json(*source) : Json(nullptr);
  if (record["html"].is_string()) {
    std::optional<std::string> base;
    // Without an address in the record there is no base, and relative picture addresses stay as
    // written.
    if (record["url"].is_string()) base = record["url"].get<std::string>();
    RewrittenHtml rewritten = rewrite_img_tags(record["html"].get<std::string>(), base);
    record["tableCount"] = count_html_tag(rewritten.html, "table");
    record["imageUrls"] = rewritten.image_urls;
    // Moved last, because the table count and the picture list are still read from `rewritten`
    // above.
    record["html"] = std::move(rewritten.html);
  }
  size_t words = 0;
  // The HTML is reduced to text for counting only when the record has no text of its own or a
  // blank one.
  if (record["text"].is_string() && !window_reader_blank(record["text"].get<std::string>())) {
    words = word_count(record["text"].get<std::string>());
  } else if (record["html"].is_string()) {
    words = word_count(html_to_text(record["html"].get<std::string>()));
  }
  record["words"] = words;
  // The preview is drawn from the text alone; a record with only HTML gets an empty one.
  record["preview"] = record["text"].is_string() ? capture_preview_text(record["text"].get<std::string>()) : std::string();
  record["missing"] = std::move(missing);
  record["warnings"] = std::move(warnings);
  return record;
}

}  // namespace orvik
