// orvik-x11-peer: another program on the X display, for the desktop tests.
//
//   orvik-x11-peer [--title T] [--class C] [--html H] [--utf16-html] [--text T] [--url U]
//                  [--moz-url U] [--own TEXT] [--own-file PATH] [--select TEXT]
//     Shows a window of that title and class (with its pid), takes the input focus, prints
//     "ready", then one line "key <keysym name> <state>" for each key pressed in it. Ctrl+C makes it
//     own CLIPBOARD with the HTML, the text and the source address given (printing "copied"), when
//     it has any of them: without, nothing is selected and Ctrl+C copies nothing. --utf16-html
//     offers the HTML as UTF-16LE with its mark, --moz-url the address as Firefox does (UTF-16LE,
//     address and title on two lines);
//     --own / --own-file own CLIPBOARD with that text at start, --select owns PRIMARY. Losing a
//     selection prints "lost <selection>". Ends when its standard input ends, on SIGTERM, or when
//     its window is destroyed.
//   orvik-x11-peer --print-clipboard
//     Prints the clipboard's UTF-8 text (large transfers included) and exits 0; exits 1 when the
//     clipboard holds no text or nobody answers within 20 s.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Options {
  std::string title = "orvik peer";
  std::string klass = "OrvikPeer";
  std::string html, text, url, moz_url;
  bool utf16_html = false;
  bool own = false;
  std::string own_text;
  bool select = false;
  std::string select_text;
  bool print_clipboard = false;
};

Display* dpy = nullptr;

Atom atom(const char* name) { return XInternAtom(dpy, name, False); }

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// Waits for the next event, at most until `deadline`; false when the time ran out.
bool next_event(XEvent* event, std::chrono::steady_clock::time_point deadline) {
  while (!XPending(dpy)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd fd{ConnectionNumber(dpy), POLLIN, 0};
    ::poll(&fd, 1, static_cast<int>(left.count()));
  }
  XNextEvent(dpy, event);
  return true;
}

std::string read_property(Window window, Atom property, Atom* type) {
  std::string out;
  long offset = 0;
  while (true) {
    Atom actual = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy, window, property, offset, 1 << 16, False, AnyPropertyType, &actual, &format, &count,
                           &after, &data) != Success) {
      break;
    }
    *type = actual;
    if (data) {
      out.append(reinterpret_cast<char*>(data), count * (format / 8));
      XFree(data);
    }
    offset += static_cast<long>(count * (format / 8) / 4);
    if (after == 0) break;
  }
  XDeleteProperty(dpy, window, property);
  return out;
}

int print_clipboard() {
  Window window = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1, 1, 0, 0, 0);
  XSelectInput(dpy, window, PropertyChangeMask);
  Atom property = atom("ORVIK_PEER_PASTE");
  XConvertSelection(dpy, atom("CLIPBOARD"), atom("UTF8_STRING"), property, window, CurrentTime);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  XEvent event;
  while (next_event(&event, deadline)) {
    if (event.type != SelectionNotify) continue;
    if (event.xselection.property == None) return 1;
    Atom type = None;
    std::string bytes = read_property(window, property, &type);
    if (type == atom("INCR")) {
      // The owner sends pieces, each after we delete the last; an empty piece ends it.
      std::string whole;
      while (next_event(&event, deadline)) {
        if (event.type != PropertyNotify || event.xproperty.atom != property ||
            event.xproperty.state != PropertyNewValue) {
          continue;
        }
        std::string piece = read_property(window, property, &type);
        if (piece.empty()) {
          std::fwrite(whole.data(), 1, whole.size(), stdout);
          return 0;
        }
        whole += piece;
      }
      return 1;
    }
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    return 0;
  }
  return 1;
}

struct Offer {
  std::map<Atom, std::string> targets;  // target → bytes
};

void answer_request(const XSelectionRequestEvent& request, const Offer& offer) {
  XSelectionEvent reply{};
  reply.type = SelectionNotify;
  reply.requestor = request.requestor;
  reply.selection = request.selection;
  reply.target = request.target;
  reply.time = request.time;
  reply.property = None;
  Atom property = request.property == None ? request.target : request.property;
  if (request.target == atom("TARGETS")) {
    std::vector<Atom> list{atom("TARGETS")};
    for (const auto& [target, bytes] : offer.targets) list.push_back(target);
    XChangeProperty(dpy, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(list.data()), static_cast<int>(list.size()));
    reply.property = property;
  } else if (auto found = offer.targets.find(request.target); found != offer.targets.end()) {
    XChangeProperty(dpy, request.requestor, property, request.target, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(found->second.data()),
                    static_cast<int>(found->second.size()));
    reply.property = property;
  }
  XSendEvent(dpy, request.requestor, False, 0, reinterpret_cast<XEvent*>(&reply));
  XFlush(dpy);
}

// ASCII and two-byte UTF-8 as UTF-16LE (enough for the tests' texts), with the mark when asked.
std::string utf16le(const std::string& utf8, bool mark) {
  std::string out = mark ? std::string("\xff\xfe", 2) : std::string();
  for (size_t i = 0; i < utf8.size(); ++i) {
    unsigned code = static_cast<unsigned char>(utf8[i]);
    if (code >= 0xc0 && i + 1 < utf8.size()) code = ((code & 0x1f) << 6) | (static_cast<unsigned char>(utf8[++i]) & 0x3f);
    out += static_cast<char>(code & 0xff);
    out += static_cast<char>(code >> 8);
  }
  return out;
}

Offer text_offer(const std::string& text) {
  Offer offer;
  for (const char* target : {"UTF8_STRING", "text/plain;charset=utf-8", "STRING", "TEXT"}) offer.targets[atom(target)] = text;
  return offer;
}

int run_window(const Options& options) {
  Window root = DefaultRootWindow(dpy);
  Window window = XCreateSimpleWindow(dpy, root, 40, 40, 400, 200, 0, BlackPixel(dpy, 0), WhitePixel(dpy, 0));
  XStoreName(dpy, window, options.title.c_str());
  XChangeProperty(dpy, window, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(options.title.data()), static_cast<int>(options.title.size()));
  std::string name = "orvik-x11-peer";
  XClassHint hint{name.data(), const_cast<char*>(options.klass.c_str())};
  XSetClassHint(dpy, window, &hint);
  long pid = static_cast<long>(::getpid());
  XChangeProperty(dpy, window, atom("_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&pid), 1);
  XSelectInput(dpy, window, KeyPressMask | StructureNotifyMask | ExposureMask | FocusChangeMask);
  XMapRaised(dpy, window);

  std::map<Atom, Offer> offers;  // selection → what we serve
  auto own = [&](const char* selection, Offer offer) {
    offers[atom(selection)] = std::move(offer);
    XSetSelectionOwner(dpy, atom(selection), window, CurrentTime);
    XFlush(dpy);
  };

  XEvent event;
  bool ready = false;
  while (true) {
    while (!XPending(dpy)) {
      pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {0, POLLIN, 0}};
      ::poll(fds, 2, -1);
      if (fds[1].revents) {
        char buffer[256];
        if (::read(0, buffer, sizeof buffer) <= 0) return 0;
      }
    }
    XNextEvent(dpy, &event);
    switch (event.type) {
      case MapNotify:
        if (!ready) {
          XSetInputFocus(dpy, window, RevertToParent, CurrentTime);
          if (options.own) own("CLIPBOARD", text_offer(options.own_text));
          if (options.select) own("PRIMARY", text_offer(options.select_text));
          XSync(dpy, False);
          ready = true;
          say("ready");
        }
        break;
      case KeyPress: {
        KeySym sym = XLookupKeysym(&event.xkey, 0);
        const char* sym_name = XKeysymToString(sym);
        // The copy is made before the key is reported, so a reader of the report knows whether
        // the clipboard changed.
        bool copied = false;
        if (sym == XK_c && (event.xkey.state & ControlMask) && (!options.text.empty() || !options.html.empty())) {
          Offer offer = text_offer(options.text);
          if (!options.html.empty()) {
            offer.targets[atom("text/html")] = options.utf16_html ? utf16le(options.html, true) : options.html;
          }
          if (!options.url.empty()) offer.targets[atom("chromium/x-source-url")] = options.url;
          if (!options.moz_url.empty()) offer.targets[atom("text/x-moz-url-priv")] = utf16le(options.moz_url, false);
          own("CLIPBOARD", std::move(offer));
          XSync(dpy, False);
          copied = true;
        }
        say(std::string("key ") + (sym_name ? sym_name : "?") + " " + std::to_string(event.xkey.state));
        if (copied) say("copied");
        break;
      }
      case SelectionRequest: {
        auto found = offers.find(event.xselectionrequest.selection);
        answer_request(event.xselectionrequest, found == offers.end() ? Offer{} : found->second);
        break;
      }
      case SelectionClear: {
        char* selection = XGetAtomName(dpy, event.xselectionclear.selection);
        say(std::string("lost ") + (selection ? selection : "?"));
        if (selection) XFree(selection);
        offers.erase(event.xselectionclear.selection);
        break;
      }
      case DestroyNotify:
        return 0;
      default:
        break;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "orvik-x11-peer: %s needs a value\n", arg.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--title") options.title = value();
    else if (arg == "--class") options.klass = value();
    else if (arg == "--html") options.html = value();
    else if (arg == "--text") options.text = value();
    else if (arg == "--url") options.url = value();
    else if (arg == "--moz-url") options.moz_url = value();
    else if (arg == "--utf16-html") options.utf16_html = true;
    else if (arg == "--own") options.own = true, options.own_text = value();
    else if (arg == "--own-file") {
      std::ifstream in(value(), std::ios::binary);
      std::stringstream bytes;
      bytes << in.rdbuf();
      options.own = true;
      options.own_text = bytes.str();
    } else if (arg == "--select") options.select = true, options.select_text = value();
    else if (arg == "--print-clipboard") options.print_clipboard = true;
    else {
      std::fprintf(stderr, "orvik-x11-peer: unknown argument %s\n", arg.c_str());
      return 2;
    }
  }
  dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    std::fputs("orvik-x11-peer: no display\n", stderr);
    return 2;
  }
  return options.print_clipboard ? print_clipboard() : run_window(options);
}
