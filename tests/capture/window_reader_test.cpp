// Reading the window in front on a scripted desktop: the copied selection (and the address a
// browser adds to it), nothing copied, a terminal's primary selection, a browser's address bar
// with the page downloaded from a local server, and a session that reads no windows.
#include "capture/window_reader.hpp"

#include <gtest/gtest.h>

#include "capture/local_server.hpp"
#include "platform/fake_desktop.hpp"
#include "util/diag.hpp"

namespace orvik {
namespace {

using testing::LocalServer;

// Reader puts this on the clipboard before each test's first read, so finding it there afterwards
// shows that the user's content was restored or never touched.
const ClipboardSnapshot kBefore{{{"UTF8_STRING", "before"}}};

FrontWindow window(const std::string& window_class, const std::string& title) {
  return FrontWindow{window_class, window_class, 4242, title};
}

// Joins a scripted desktop with the diagnostics of its latest read. The clipboard is filled in the
// constructor, so a change count taken by a test afterwards covers only the read itself. The
// desktop outlives a single read, which lets a test script it anew and read again; the keys sent
// are then checked over both reads.
struct Reader {
  explicit Reader(SessionKind kind = SessionKind::X11) : desktop(kind) { desktop.take_clipboard(kBefore); }
  Json read(const FrontWindow& front) {
    std::vector<std::string> lines;
    // The sink is shared by the whole program and refers to the local vector, so it has to be
    // removed before this method returns. Each line is copied into a string because a view need
    // not outlive the call.
    set_diag_sink([&](std::string_view line, bool) { lines.emplace_back(line); });
    Json record = read_frontmost_window(desktop, front);
    set_diag_sink(nullptr);
    // Replaces the lines of an earlier read instead of adding to them.
    diagnostics = lines;
    return record;
  }
  FakeDesktop desktop;
  std::vector<std::string> diagnostics;
};

// The conversion throws on null, so a list that is null fails the test instead of passing as
// empty.
std::vector<std::string> strings(const Json& list) { return list.get<std::vector<std::string>>(); }

TEST(WindowReader, ABrowserSelectionKeepsItsSourceAddressAndAPictureAloneCounts) {
  Reader reader;
  reader.desktop.set_copy(ClipboardSnapshot{{{"text/html", "<img src=\"/pics/a.png\">"},
                                             {"chromium/x-source-url", "https://e.test/news/page"}}});
  const Json record = reader.read(window("Chromium", "News - Chromium"));
  EXPECT_EQ(record["source"], "selection");
  EXPECT_EQ(record["selection"], true);
  EXPECT_EQ(record["url"], "https://e.test/news/page");
  EXPECT_EQ(strings(record["imageUrls"]), std::vector<std::string>{"https://e.test/pics/a.png"});
  // No text was copied, yet the picture is enough for the record to count as a selection without a
  // warning.
  EXPECT_TRUE(record["text"].is_null());
  EXPECT_EQ(record["windowTitle"], "News - Chromium");
  EXPECT_TRUE(record["filePath"].is_null());
  EXPECT_TRUE(record["warnings"].empty());
  // One copy key only: a selection means no address bar; the user's clipboard is back.
  EXPECT_EQ(reader.desktop.keys_sent(), std::vector<std::string>{"ctrl+c"});
  EXPECT_EQ(reader.desktop.clipboard(), kBefore);
  EXPECT_EQ(reader.diagnostics, std::vector<std::string>{"[capture] accessibility: session=x11"});
}

TEST(WindowReader, NothingCopiedLeavesTheClipboardAloneAndSaysSo) {
  Reader reader;
  // Comparing contents alone would miss a clipboard that was rewritten with the same data; the
  // unchanged count shows that nothing was written at all.
  const uint64_t changes = reader.desktop.clipboard_changes();
  const Json record = reader.read(window("Gedit", "notes.txt"));
  EXPECT_EQ(strings(record["warnings"]), std::vector<std::string>{"Nothing is selected in the window."});
  EXPECT_TRUE(record["source"].is_null());
  EXPECT_EQ(record["selection"], false);
  // With nothing captured, the count and the preview are 0 and an empty string, while the source
  // is null.
  EXPECT_EQ(record["words"], 0);
  EXPECT_EQ(record["preview"], "");
  EXPECT_EQ(reader.desktop.clipboard_changes(), changes);
  EXPECT_EQ(reader.desktop.clipboard(), kBefore);
}

TEST(WindowReader, ATerminalGetsNoKeyItsPrimarySelectionIsRead) {
  Reader reader;
  // This is a trap: a ctrl+c sent to the terminal would bring this text into the record in place
  // of the primary selection.
  reader.desktop.set_copy(ClipboardSnapshot{{{"UTF8_STRING", "must not be taken"}}});
  reader.desktop.set_primary("ls -la\ntotal 12");
  const Json record = reader.read(window("Gnome-terminal-server", "user@host: ~"));
  EXPECT_TRUE(reader.desktop.keys_sent().empty());
  EXPECT_EQ(record["text"], "ls -la\ntotal 12");
  EXPECT_EQ(record["source"], "selection");
  // The line break separates words as a space does: ls, -la, total, 12.
  EXPECT_EQ(record["words"], 4);
  EXPECT_EQ(record["preview"], "ls -la\ntotal 12");

  // An absent primary selection gives the usual warning; there is no fallback to the copy key,
  // although the scripted copy is still in place.
  reader.desktop.set_primary(std::nullopt);
  EXPECT_EQ(strings(reader.read(window("kitty", "shell"))["warnings"]),
            std::vector<std::string>{"Nothing is selected in the window."});
  EXPECT_TRUE(reader.desktop.keys_sent().empty());
}

TEST(WindowReader, ABrowserWithNothingSelectedGivesItsAddressAndThePage) {
  LocalServer server;
  server.routes().Get("/article", [](const httplib::Request&, httplib::Response& res) {
    // The picture's relative "pot.png" is expected as "/pot.png" on the server, resolved against
    // the page address "/article".
    res.set_content("<html><body><article><h1>Soup</h1><p>Hot soup for two.</p><img src=\"pot.png\"></article></body></html>",
                    "text/html; charset=utf-8");
  });
  server.routes().Get("/gone", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  server.start();

  struct Case {
    std::optional<std::string> address;  // what the address bar copies
    std::string window_title;
    // An empty url, tab_title or source stands for null in the record, and an empty warning for an
    // empty list.
    std::string url, tab_title, source, warning;
  };
  // The second address is padded with spaces and a newline, which the record must not keep; its
  // 404 costs only the page text, so the address and title remain. "about:blank" and an address
  // bar that copies nothing end alike, with no address, no tab title and the same warning.
  const Case cases[] = {
      {server.url("/article"), "Soup - Mozilla Firefox", server.url("/article"), "Soup", "page", ""},
      {"  " + server.url("/gone") + "\n", "Gone \u2014 Mozilla Firefox", server.url("/gone"), "Gone", "",
       "Firefox: the page could not be downloaded (the site answered 404); only the address and title are saved."},
      {"about:blank", "New Tab - Mozilla Firefox", "", "", "", "Firefox: the window has no tab with a URL"},
      {std::nullopt, "Mozilla Firefox", "", "", "", "Firefox: the window has no tab with a URL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.window_title);
    Reader reader;
    if (c.address) reader.desktop.set_address_copy(ClipboardSnapshot{{{"UTF8_STRING", *c.address}}});
    const Json record = reader.read(window("firefox-esr", c.window_title));
    // The first ctrl+c looks for a selection and finds none, ctrl+l moves to the address bar, the
    // second ctrl+c copies the address and Escape leaves the bar. The four keys are the same in
    // every case, so Escape is sent even when no address was copied.
    EXPECT_EQ(reader.desktop.keys_sent(), (std::vector<std::string>{"ctrl+c", "ctrl+l", "ctrl+c", "Escape"}));
    EXPECT_EQ(reader.desktop.clipboard(), kBefore);
    EXPECT_EQ(record["url"], c.url.empty() ? Json(nullptr) : Json(c.url));
    EXPECT_EQ(record["tabTitle"], c.url.empty() ? Json(nullptr) : Json(c.tab_title));
    EXPECT_EQ(record["source"], c.source.empty() ? Json(nullptr) : Json(c.source));
    EXPECT_EQ(strings(record["warnings"]), c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning});
    if (c.source == "page") {
      EXPECT_EQ(record["text"], "Soup\nHot soup for two.");
      EXPECT_EQ(strings(record["imageUrls"]), std::vector<std::string>{server.url("/pot.png")});
      // Soup, Hot, soup, for, two: the heading counts along with the paragraph.
      EXPECT_EQ(record["words"], 5);
    }
  }
}

TEST(WindowReader, ASessionThatReadsNoWindowsAsksForAccessAndSendsNothing) {
  Reader reader(SessionKind::Wayland);
  // A browser window would otherwise get four keys, so the empty key list below shows that the
  // session is checked before anything is sent.
  const Json record = reader.read(window("firefox", "Soup - Mozilla Firefox"));
  // Stops the test here if the list is empty, as the next lines index its first entry.
  ASSERT_EQ(record["missing"].size(), 1u);
  EXPECT_EQ(record["missing"][0]["kind"], "accessibility");
  EXPECT_FALSE(record["missing"][0]["label"].get<std::string>().empty());
  // The title is left out even though the front window passed in has one.
  EXPECT_TRUE(record["windowTitle"].is_null());
  EXPECT_TRUE(record["warnings"].empty());
  EXPECT_TRUE(reader.desktop.keys_sent().empty());
  EXPECT_EQ(reader.diagnostics, std::vector<std::string>{"[capture] accessibility: session=wayland"});
}

TEST(WindowReader, TheCopyWaitsForTheShortcutsModifiersToBeLetGo) {
  Reader reader;
  // The modifiers stay down for the first five polls, so a copy that did not wait would leave some
  // of them unused.
  reader.desktop.hold_modifiers(5);
  reader.desktop.set_copy(ClipboardSnapshot{{{"UTF8_STRING", "picked"}}});
  const Json record = reader.read(window("Gedit", "notes.txt"));
  EXPECT_EQ(record["text"], "picked");
  // Every held poll was used up before the key went out.
  EXPECT_FALSE(reader.desktop.modifiers_down());
}

TEST(WindowReader, ClassTables) {
  EXPECT_EQ(known_browser_name("Google-chrome"), "Google Chrome");
  EXPECT_EQ(known_browser_name("firefox"), "Firefox");
  // An unlisted class gives no name at all; the class itself is not handed back.
  EXPECT_EQ(known_browser_name("Navigator"), std::nullopt);
  EXPECT_TRUE(is_terminal_class("XTerm"));
  EXPECT_TRUE(is_terminal_class("org.gnome.Console"));
  EXPECT_FALSE(is_terminal_class("Gedit"));
  const std::pair<std::string, std::string> titles[] = {
      {"Soup - Mozilla Firefox", "Soup"},
      {"A - B \u2014 Chromium", "A - B"},
      {"A \u2014 B - Chromium", "A \u2014 B"},
      {"Plain", "Plain"},
  };
  for (const auto& [title, tab] : titles) EXPECT_EQ(tab_title_of(title), tab) << title;
}

}  // namespace
}  // namespace orvik
