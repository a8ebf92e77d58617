/*
 * Gives the shell its view of an X11 desktop: which window is in front, raising another program's
 * window, typing key chords, and reading, saving and restoring the clipboard. GtkDesktop's public
 * methods hand their Xlib and GTK work to the main thread through on_main and return its result,
 * while the free functions above it do the work and expect to be there already. x_display is the
 * gate: when GDK runs on something other than X11, such as Wayland, it yields null, and the
 * methods other than session() answer with empty, false or zero. The clipboard methods share one
 * change counter, which starts counting once the first of them has run.
 */
#include "shell/gtk/gtk_desktop.hpp"

// Xlib defines None as a macro; the session kind of that name is taken before its headers.
namespace orvik {
namespace {
constexpr SessionKind kNoSession = SessionKind::None;
}  // namespace
}  // namespace orvik

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <thread>

#include "shell/gtk/gtk_internal.hpp"
#include "util/ascii.hpp"
#include "util/charset.hpp"

#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

namespace orvik {
namespace {

using gtk::on_main;
// Xlib's window id (the shell has a Window of its own).
using XWindow = ::Window;

// Taken after every key event, down or up, so a chord of two keys makes four events and takes
// about 60 ms.
constexpr auto kKeyPause = std::chrono::milliseconds(15);

// Targets that describe the clipboard rather than hold its contents; a snapshot leaves them out.
constexpr std::string_view kMetaTargets[] = {"TARGETS", "TIMESTAMP", "MULTIPLE", "SAVE_TARGETS", "DELETE"};

Display* x_display() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return nullptr;
  return GDK_DISPLAY_XDISPLAY(display);
}

// ---- XWindow properties (main thread, inside an error trap) ----

std::vector<unsigned char> property_bytes(Display* dpy, XWindow window, Atom property, Atom type, int* format,
                                          unsigned long* items) {
  // A missing property or a failed request gives an empty result and leaves *format as it was, so
  // callers start it at 0 and can test it afterwards.
  Atom actual_type = None;
  int actual_format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned char> out;
  *items = 0;
  // The length is counted in 32-bit units, so 1 << 20 reads at most 4 MiB. False keeps the
  // property on the window.
  if (XGetWindowProperty(dpy, window, property, 0, 1 << 20, False, type, &actual_type, &actual_format, &count, &after,
                         &data) != Success) {
    return out;
  }
  // When the property exists with a type other than the one asked for, Xlib reports the real type
  // and format but zero items, so the result is empty.
  if (data && actual_type != None) {
    // Xlib returns 32-bit items as an array of long, whatever the size of long. With 8-byte longs,
    // three window ids fill 24 bytes, and counting 4 bytes each would cut the list in half.
    size_t unit = actual_format == 32 ? sizeof(long) : actual_format == 16 ? sizeof(short) : 1;
    out.assign(data, data + count * unit);
    *format = actual_format;
    *items = count;
  }
  if (data) XFree(data);
  return out;
}

// Reads a list of 32-bit values (numbers, atoms or window ids). The result is empty when the
// property is missing, has another type or isn't in format 32, so callers must test for empty
// before taking the first value.
std::vector<unsigned long> cardinals(Display* dpy, XWindow window, const char* name, Atom type) {
  int format = 0;
  unsigned long items = 0;
  auto bytes = property_bytes(dpy, window, XInternAtom(dpy, name, False), type, &format, &items);
  std::vector<unsigned long> out;
  // The cast below holds just for format 32, where property_bytes has copied whole longs.
  if (format != 32) return out;
  const auto* values = reinterpret_cast<const unsigned long*>(bytes.data());
  out.assign(values, values + items);
  return out;
}

bool has_property(Display* dpy, XWindow window, const char* name) {
  int count = 0;
  Atom* atoms = XListProperties(dpy, window, &count);
  // True asks for an existing atom without creating one. If the server has never seen the name, no
  // window can carry it, and None skips the loop.
  Atom wanted = XInternAtom(dpy, name, True);
  bool found = false;
  for (int i = 0; i < count && wanted != None; ++i) found = found || atoms[i] == wanted;
  if (atoms) XFree(atoms);
  return found;
}

// Looks the hint up in the list that the window manager publishes on the root window. Without such
// a list the answer is false, and callers take their plain Xlib path.
bool wm_supports(Display* dpy, const char* hint) {
  Atom wanted = XInternAtom(dpy, hint, False);
  for (unsigned long atom : cardinals(dpy, DefaultRootWindow(dpy), "_NET_SUPPORTED", XA_ATOM)) {
    if (atom == wanted) return true;
  }
  return false;
}

// The top-level client holding `window`: the nearest window up the tree carrying WM_STATE, else
// the root's child it lies in.
XWindow top_level_client(Display* dpy, XWindow window) {
  // Climbs from parent to parent. child_of_root trails one step behind current, so when the climb
  // reaches the root it holds the last window below it. Starting at the root itself, or a failed
  // query on the way, gives 0.
  XWindow root = DefaultRootWindow(dpy);
  XWindow child_of_root = window;
  for (XWindow current = window; current && current != root;) {
    if (has_property(dpy, current, "WM_STATE")) return current;
    XWindow found_root = 0, parent = 0;
    XWindow* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(dpy, current, &found_root, &parent, &children, &count)) return 0;
    if (children) XFree(children);
    child_of_root = current;
    current = parent;
  }
  return child_of_root == root ? 0 : child_of_root;
}

// Prefers the UTF-8 title and falls back to the older WM_NAME, which Xlib converts to UTF-8. With
// neither, the title is empty.
std::string window_title(Display* dpy, XWindow window) {
  int format = 0;
  unsigned long items = 0;
  auto utf8 = property_bytes(dpy, window, XInternAtom(dpy, "_NET_WM_NAME", False),
                             XInternAtom(dpy, "UTF8_STRING", False), &format, &items);
  if (format == 8 && !utf8.empty()) return std::string(utf8.begin(), utf8.end());
  XTextProperty text{};
  std::string title;
  if (XGetWMName(dpy, window, &text) && text.value) {
    char** list = nullptr;
    int count = 0;
    // A positive result counts characters that couldn't be converted, and the list is still
    // usable; errors are negative. Hence >= rather than ==.
    if (Xutf8TextPropertyToTextList(dpy, &text, &list, &count) >= Success && list && count > 0) title = list[0];
    if (list) XFreeStringList(list);
    XFree(text.value);
  }
  return title;
}

// Missing properties leave their fields at the defaults, so a window without _NET_WM_PID is still
// described. The window class stands in for both the name and the bundle id.
std::optional<FrontWindow> describe(Display* dpy, XWindow window) {
  FrontWindow front;
  auto pid = cardinals(dpy, window, "_NET_WM_PID", XA_CARDINAL);
  if (!pid.empty()) front.pid = static_cast<int64_t>(pid[0]);
  XClassHint hint{};
  if (XGetClassHint(dpy, window, &hint)) {
    if (hint.res_class) front.name = hint.res_class;
    // Xlib allocates the two strings separately, so both are freed, including the one not used
    // here.
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
  }
  front.bundle_id = front.name;
  front.title = window_title(dpy, window);
  return front;
}

std::optional<FrontWindow> front_window(Display* dpy) {
  XWindow window = 0;
  if (wm_supports(dpy, "_NET_ACTIVE_WINDOW")) {
    auto active = cardinals(dpy, DefaultRootWindow(dpy), "_NET_ACTIVE_WINDOW", XA_WINDOW);
    if (!active.empty()) window = active[0];
  }
  // Reached when the window manager doesn't support the hint or names no active window. The input
  // focus may be PointerRoot, a constant and not a real window, so it is turned into 0.
  if (!window) {
    int revert = 0;
    XGetInputFocus(dpy, &window, &revert);
    if (window == PointerRoot) window = 0;
  }
  if (!window) return std::nullopt;
  // The focus can sit on an inner window, while the title, class and pid belong on the client's
  // top-level window.
  XWindow client = top_level_client(dpy, window);
  if (!client) return std::nullopt;
  return describe(dpy, client);
}

// Activates the first viewable window whose _NET_WM_PID equals pid. True means the request was
// sent, not that the window manager granted it; the caller's XSync and error trap catch X errors.
bool activate_pid(Display* dpy, int64_t pid) {
  XWindow root = DefaultRootWindow(dpy);
  std::vector<unsigned long> candidates = cardinals(dpy, root, "_NET_CLIENT_LIST", XA_WINDOW);
  // Without a client list from the window manager, the root's direct children are tried instead.
  if (candidates.empty()) {
    XWindow found_root = 0, parent = 0;
    XWindow* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(dpy, root, &found_root, &parent, &children, &count) && children) {
      candidates.assign(children, children + count);
      XFree(children);
    }
  }
  for (unsigned long window : candidates) {
    auto owner = cardinals(dpy, window, "_NET_WM_PID", XA_CARDINAL);
    if (owner.empty() || static_cast<int64_t>(owner[0]) != pid) continue;
    XWindowAttributes attributes{};
    // Unmapped windows are passed over; XSetInputFocus raises an error for a window that isn't
    // viewable.
    if (!XGetWindowAttributes(dpy, window, &attributes) || attributes.map_state != IsViewable) continue;
    if (wm_supports(dpy, "_NET_ACTIVE_WINDOW")) {
      XEvent event{};
      event.xclient.type = ClientMessage;
      event.xclient.window = window;
      event.xclient.message_type = XInternAtom(dpy, "_NET_ACTIVE_WINDOW", False);
      event.xclient.format = 32;
      event.xclient.data.l[0] = 2;  // on the user's behalf, as a task switcher asks
      event.xclient.data.l[1] = CurrentTime;
      // The message names the target window but goes to the root with the substructure masks,
      // which is where a window manager listens for such requests.
      XSendEvent(dpy, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    } else {
      XRaiseWindow(dpy, window);
      XSetInputFocus(dpy, window, RevertToParent, CurrentTime);
    }
    XFlush(dpy);
    return true;
  }
  return false;
}

// Compares the keys physically down with the keys mapped to Shift, Control, Mod1 and Mod4. Lock is
// left out, so Caps Lock doesn't count as held.
bool modifiers_held(Display* dpy) {
  char keys[32] = {};
  XQueryKeymap(dpy, keys);
  XModifierKeymap* map = XGetModifierMapping(dpy);
  if (!map) return false;
  bool held = false;
  for (int index : {ShiftMapIndex, ControlMapIndex, Mod1MapIndex, Mod4MapIndex}) {
    for (int i = 0; i < map->max_keypermod; ++i) {
      // The map has one row of max_keypermod slots per modifier: with 4 slots, Control (index 2)
      // takes entries 8 to 11. Unused slots hold 0.
      KeyCode code = map->modifiermap[index * map->max_keypermod + i];
      // The keymap is 256 bits, one per key code: code 37 is bit 5 of byte 4.
      if (code && (keys[code / 8] & (1 << (code % 8)))) held = true;
    }
  }
  XFreeModifiermap(map);
  return held;
}

// "ctrl+c" → the key symbols to press in order (modifiers first); empty when a name is unknown.
std::vector<KeySym> key_symbols(std::string_view sequence) {
  std::vector<KeySym> out;
  while (!sequence.empty()) {
    // Searching from index 1 keeps a name from being empty, so the loop always moves forward.
    // "ctrl+c" gives "ctrl", then "c".
    size_t plus = sequence.find('+', 1);
    std::string name(sequence.substr(0, plus));
    sequence = plus == std::string_view::npos ? std::string_view() : sequence.substr(plus + 1);
    const std::string lower = ascii_lower(name);
    KeySym sym = NoSymbol;
    if (lower == "ctrl" || lower == "control") sym = XK_Control_L;
    else if (lower == "shift") sym = XK_Shift_L;
    else if (lower == "alt") sym = XK_Alt_L;
    else if (lower == "super" || lower == "cmd") sym = XK_Super_L;
    else sym = XStringToKeysym(name.c_str());
    if (sym == NoSymbol) return {};
    out.push_back(sym);
  }
  return out;
}

// ---- Clipboard (main thread) ----

std::vector<std::string> offered_targets(GtkClipboard* clipboard) {
  // The gtk_clipboard_wait_ calls here and below run the main loop until the owner answers, so
  // other main-thread events may be handled before they return.
  GdkAtom* atoms = nullptr;
  gint count = 0;
  std::vector<std::string> out;
  if (!gtk_clipboard_wait_for_targets(clipboard, &atoms, &count)) return out;
  for (gint i = 0; i < count; ++i) {
    gchar* name = gdk_atom_name(atoms[i]);
    if (name) out.emplace_back(name);
    g_free(name);
  }
  g_free(atoms);
  return out;
}

// Keeps failure apart from empty data: nullopt means the target couldn't be fetched, while a zero
// length gives an empty string.
std::optional<std::string> target_bytes(GtkClipboard* clipboard, const std::string& target) {
  GtkSelectionData* data = gtk_clipboard_wait_for_contents(clipboard, gdk_atom_intern(target.c_str(), FALSE));
  if (!data) return std::nullopt;
  std::optional<std::string> out;
  gint length = 0;
  const guchar* bytes = gtk_selection_data_get_data_with_length(data, &length);
  if (length >= 0) out = std::string(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length));
  gtk_selection_data_free(data);
  return out;
}

bool contains(const std::vector<std::string>& list, std::string_view item) {
  for (const auto& entry : list) {
    if (entry == item) return true;
  }
  return false;
}

std::string first_line(std::string text) {
  size_t end = text.find_first_of("\r\n");
  if (end != std::string::npos) text.resize(end);
  return text;
}

// A heap copy of the snapshot that outlives the restoring call, since GTK asks for the bytes
// later, whenever a program pastes.
struct ServedSnapshot {
  ClipboardSnapshot snapshot;
};

// GTK calls this when a program requests one of the restored targets. info is the index that
// clipboard_restore put in the target entry; an index out of range leaves the selection unset.
void serve_snapshot(GtkClipboard*, GtkSelectionData* selection, guint info, gpointer owner) {
  auto* served = static_cast<ServedSnapshot*>(owner);
  if (info >= served->snapshot.targets.size()) return;
  const std::string& bytes = served->snapshot.targets[info].second;
  gtk_selection_data_set(selection, gtk_selection_data_get_target(selection), 8,
                         reinterpret_cast<const guchar*>(bytes.data()), static_cast<gint>(bytes.size()));
}

// GTK calls this when the clipboard gets new contents or another owner, which ends the life of the
// served copy.
void drop_snapshot(GtkClipboard*, gpointer owner) { delete static_cast<ServedSnapshot*>(owner); }

class GtkDesktop final : public DesktopSession {
 public:
  SessionKind session() const override {
    return on_main([] {
      GdkDisplay* display = gdk_display_get_default();
      if (!display) return kNoSession;
      if (GDK_IS_X11_DISPLAY(display)) return SessionKind::X11;
#ifdef GDK_WINDOWING_WAYLAND
      if (GDK_IS_WAYLAND_DISPLAY(display)) return SessionKind::Wayland;
#endif
      return kNoSession;
    });
  }

  std::optional<FrontWindow> frontmost() override {
    return on_main([]() -> std::optional<FrontWindow> {
      Display* dpy = x_display();
      if (!dpy) return std::nullopt;
      GdkDisplay* display = gdk_display_get_default();
      // A window may go away while we read it; its errors are trapped, not fatal.
      gdk_x11_display_error_trap_push(display);
      auto front = front_window(dpy);
      // The pop waits for the server to process the requests, so late errors count too. After an
      // error the description may be half filled and is dropped.
      if (gdk_x11_display_error_trap_pop(display) != 0) return std::nullopt;
      return front;
    });
  }

  bool activate(int64_t pid) override {
    return on_main([pid] {
      Display* dpy = x_display();
      if (!dpy) return false;
      GdkDisplay* display = gdk_display_get_default();
      gdk_x11_display_error_trap_push(display);
      bool done = activate_pid(dpy, pid);
      XSync(dpy, False);
      // The pop stands first in the condition so that it runs even when done is false; the other
      // way round, the trap would stay pushed.
      return gdk_x11_display_error_trap_pop(display) == 0 && done;
    });
  }

  bool modifiers_down() override {
    return on_main([] {
      Display* dpy = x_display();
      return dpy && modifiers_held(dpy);
    });
  }

  bool send_keys(std::string_view sequence) override {
    // The whole chord is resolved before anything is pressed, so an unknown name or a key missing
    // from the keyboard returns false with no key left down.
    auto codes = on_main([sequence = std::string(sequence)] {
      std::vector<KeyCode> out;
      Display* dpy = x_display();
      int event_base = 0, error_base = 0, version_major = 0, version_minor = 0;
      if (!dpy || !XTestQueryExtension(dpy, &event_base, &error_base, &version_major, &version_minor)) return out;
      for (KeySym sym : key_symbols(sequence)) {
        // The key code stands for the physical key, without its shift level: "C" and "c" press the
        // same key, and a capital needs "shift" in the sequence.
        KeyCode code = XKeysymToKeycode(dpy, sym);
        if (!code) return std::vector<KeyCode>{};
        out.push_back(code);
      }
      return out;
    });
    if (codes.empty()) return false;
    // Down in order, up in reverse; the pauses are taken here, so the main loop runs meanwhile.
    auto press = [](KeyCode code, bool down) {
      on_main([code, down] {
        if (Display* dpy = x_display()) {
          // The last argument is a delay in milliseconds; CurrentTime is 0, so the event goes out
          // at once.
          XTestFakeKeyEvent(dpy, code, down ? True : False, CurrentTime);
          XFlush(dpy);
        }
      });
      std::this_thread::sleep_for(kKeyPause);
    };
    // For "ctrl+c" this sends Ctrl down, C down, C up, Ctrl up, so the modifier covers the whole
    // stroke.
    for (KeyCode code : codes) press(code, true);
    for (auto it = codes.rbegin(); it != codes.rend(); ++it) press(*it, false);
    return true;
  }

  ClipboardSnapshot clipboard_snapshot() override {
    return on_main([this] {
      ClipboardSnapshot snapshot;
      GtkClipboard* clipboard = watched_clipboard();
      if (!clipboard) return snapshot;
      for (const std::string& target : offered_targets(clipboard)) {
        bool meta = false;
        for (std::string_view skip : kMetaTargets) meta = meta || target == skip;
        if (meta) continue;
        // A target whose owner doesn't deliver is skipped, so a snapshot can hold fewer targets
        // than were offered.
        if (auto bytes = target_bytes(clipboard, target)) snapshot.targets.emplace_back(target, std::move(*bytes));
      }
      return snapshot;
    });
  }

  // Meant for comparing two readings. The first clipboard call connects the handler, so earlier
  // changes aren't counted, and a change shows up once the main loop has delivered its signal.
  uint64_t clipboard_changes() override {
    on_main([this] { watched_clipboard(); });
    return changes_.load();
  }

  ClipboardContent clipboard_read() override {
    return on_main([this] {
      ClipboardContent content;
      GtkClipboard* clipboard = watched_clipboard();
      if (!clipboard) return content;
      auto targets = offered_targets(clipboard);
      // Each field is filled independently, and one whose target is missing keeps its default.
      if (contains(targets, "text/html")) {
        if (auto html = target_bytes(clipboard, "text/html")) content.html = decode_page_bytes(*html);
      }
      if (gchar* text = gtk_clipboard_wait_for_text(clipboard)) {
        content.text = text;
        g_free(text);
      }
      // The Chromium target wins when both are offered; if fetching it fails, the Firefox one
      // isn't tried.
      if (contains(targets, "chromium/x-source-url")) {
        if (auto url = target_bytes(clipboard, "chromium/x-source-url")) content.source_url = first_line(*url);
      } else if (contains(targets, "text/x-moz-url-priv")) {
        if (auto url = target_bytes(clipboard, "text/x-moz-url-priv")) {
          // Firefox writes UTF-16 without a mark; a zero byte tells it from UTF-8.
          bool wide = url->find('\0') != std::string::npos;
          // Decoding comes before the cut, because in UTF-16 a 0A byte may be half of another
          // character, such as U+010A.
          content.source_url = first_line(wide ? decode_with_encoding(*url, "UTF-16LE") : *url);
        }
      }
      return content;
    });
  }

  void clipboard_restore(const ClipboardSnapshot& snapshot) override {
    on_main([this, snapshot] {
      GtkClipboard* clipboard = watched_clipboard();
      if (!clipboard) return;
      // An empty snapshot means there was nothing to save, so restoring it empties the clipboard.
      if (snapshot.targets.empty()) {
        gtk_clipboard_clear(clipboard);
        if (Display* dpy = x_display()) {
          // gtk_clipboard_clear gives up ownership held by this process; setting the owner to None
          // on the server also drops another program's.
          XSetSelectionOwner(dpy, XInternAtom(dpy, "CLIPBOARD", False), None, CurrentTime);
          XFlush(dpy);
        }
        return;
      }
      std::vector<GtkTargetEntry> entries;
      for (size_t i = 0; i < snapshot.targets.size(); ++i) {
        // The names point into the lambda's copy of the snapshot, which lives through the call
        // below. The index becomes the info value that serve_snapshot looks up.
        entries.push_back(GtkTargetEntry{const_cast<gchar*>(snapshot.targets[i].first.c_str()), 0,
                                         static_cast<guint>(i)});
      }
      auto* served = new ServedSnapshot{snapshot};
      // The entries' names are copied by GTK; the bytes stay with `served` until the clipboard
      // is taken over.
      if (!gtk_clipboard_set_with_data(clipboard, entries.data(), static_cast<guint>(entries.size()), serve_snapshot,
                                       drop_snapshot, served)) {
        // When the call fails GTK ignores both callbacks, so drop_snapshot won't run and the copy
        // is freed here.
        delete served;
      }
    });
  }

  // Reads the text currently selected with the mouse or keyboard, which X11 offers without a copy
  // command. It leaves CLIPBOARD and its change counter alone.
  std::optional<std::string> primary_text() override {
    return on_main([]() -> std::optional<std::string> {
      if (!x_display()) return std::nullopt;
      GtkClipboard* primary = gtk_clipboard_get(GDK_SELECTION_PRIMARY);
      gchar* text = gtk_clipboard_wait_for_text(primary);
      if (!text) return std::nullopt;
      std::string out = text;
      g_free(text);
      return out;
    });
  }

 private:
  static void on_owner_change(GtkClipboard*, GdkEvent*, gpointer self) {
    static_cast<GtkDesktop*>(self)->changes_.fetch_add(1);
  }

  // The CLIPBOARD selection with its change counter connected (main thread); nothing without an
  // X11 display.
  GtkClipboard* watched_clipboard() {
    if (!x_display()) return nullptr;
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    // The handler is connected once; a second connection would count each change twice.
    if (!watching_) {
      g_signal_connect(clipboard, "owner-change", G_CALLBACK(on_owner_change), this);
      watching_ = true;
    }
    return clipboard;
  }

  // Raised by the signal handler on the main thread and read on the caller's thread in
  // clipboard_changes, hence atomic.
  std::atomic<uint64_t> changes_{0};
  bool watching_ = false;  // main thread only
};

}  // namespace

// Construction touches neither the display nor the clipboard; both are looked up when a method is
// called.
std::shared_ptr<DesktopSession> make_gtk_desktop() { return std::make_shared<GtkDesktop>(); }

}  // namespace orvik
