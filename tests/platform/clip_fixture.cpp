// A tiny X client for the clipboard and window tests.
//
//   clip_fixture [--own TARGET=VALUE]... [--hang] [--window CLASS] [--no-pid]
//
// --own     takes CLIPBOARD offering each TARGET (VALUE: literal text, or @file
//           for a file's bytes, or \xHH escapes); prints "owned".
// --hang    takes CLIPBOARD but never answers a request.
// --hang-data  answers TARGETS but never a request for data.
// --window  maps a 300x200 top-level window with WM_CLASS ("clip-fixture",
//           CLASS) and, unless --no-pid, _NET_WM_PID; prints "window 0x<id>";
//           prints "focused" when it gets the keyboard focus and "paste" for
//           every Control+V it receives.
// Prints "lost" and exits when another client takes the clipboard; exits on
// SIGTERM or when standard input closes.
#include <poll.h>
#include <unistd.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Turns an --own VALUE into bytes: a leading @ reads the named file whole in binary; otherwise
// \xHH gives one byte from two hex digits, \n and \r give those characters, and any other
// character is copied. Example: "caf\xe9" becomes four bytes, the last one 0xE9.
std::string unescape(const std::string& v) {
  if (!v.empty() && v[0] == '@') {
    std::ifstream f(v.substr(1), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\\' && i + 3 < v.size() + 0 && v[i + 1] == 'x') {
      out.push_back(static_cast<char>(std::stoi(v.substr(i + 2, 2), nullptr, 16)));
      // Moves past the backslash, the x and the first digit; the loop's ++i then moves past the
      // second digit.
      i += 3;
    } else if (v[i] == '\\' && i + 1 < v.size() && v[i + 1] == 'n') {
      out.push_back('\n');
      ++i;
    } else if (v[i] == '\\' && i + 1 < v.size() && v[i + 1] == 'r') {
      out.push_back('\r');
      ++i;
    } else {
      out.push_back(v[i]);
    }
  }
  return out;
}

// Flushes each line, so a parent reading the pipe sees it at once rather than when the stdio
// buffer fills.
void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// Gets a server timestamp for XSetSelectionOwner by appending zero bytes to a property on w and
// waiting for the PropertyNotify this causes. It needs PropertyChangeMask on w, which main selects
// before calling it.
Time serverTime(Display* d, Window w) {
  Atom a = XInternAtom(d, "CLIP_FIXTURE_TIME", False);
  XChangeProperty(d, w, a, a, 8, PropModeAppend, nullptr, 0);
  XEvent ev;
  XWindowEvent(d, w, PropertyChangeMask, &ev);
  return ev.xproperty.time;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::pair<std::string, std::string>> offers;
  bool hang = false, hangData = false, noPid = false;
  std::string windowClass;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--own" && i + 1 < argc) {
      std::string spec = argv[++i];
      auto eq = spec.find('=');
      // A spec without = offers the whole spec as the target, with empty data.
      offers.emplace_back(spec.substr(0, eq), eq == std::string::npos ? "" : unescape(spec.substr(eq + 1)));
    } else if (a == "--hang") {
      hang = true;
    } else if (a == "--hang-data") {
      hangData = true;
    } else if (a == "--window" && i + 1 < argc) {
      windowClass = argv[++i];
    } else if (a == "--no-pid") {
      noPid = true;
    } else {
      std::fprintf(stderr, "clip_fixture: unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) {
    std::fprintf(stderr, "clip_fixture: cannot open display\n");
    return 1;
  }
  Window root = DefaultRootWindow(d);
  bool mapped = !windowClass.empty();
  // Without --window this is a 1x1 window that is never mapped and only serves as the selection
  // owner.
  Window w = XCreateSimpleWindow(d, root, 10, 10, mapped ? 300 : 1, mapped ? 200 : 1, 0, 0, 0xffffff);
  XSelectInput(d, w, PropertyChangeMask | KeyPressMask | StructureNotifyMask | FocusChangeMask);
  if (mapped) {
    // WM_CLASS has instance "clip-fixture" and the given class, and the title is set to that class
    // too.
    XClassHint hint{const_cast<char*>("clip-fixture"), windowClass.data()};
    XSetClassHint(d, w, &hint);
    XStoreName(d, w, windowClass.c_str());
    if (!noPid) {
      long pid = getpid();
      // Xlib takes format-32 property data as longs, hence the long variable.
      XChangeProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(&pid), 1);
    }
    XMapWindow(d, w);
    XEvent ev;
    // Waits for MapNotify before printing the id, so the parent only looks for the window once it
    // is mapped.
    do XWindowEvent(d, w, StructureNotifyMask, &ev);
    while (ev.type != MapNotify);
    char id[32];
    std::snprintf(id, sizeof id, "window 0x%lx", w);
    say(id);
  }

  Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
  Atom targetsAtom = XInternAtom(d, "TARGETS", False);
  std::map<Atom, std::string> data;
  for (auto& [t, v] : offers) data[XInternAtom(d, t.c_str(), False)] = v;
  // --hang alone still takes the clipboard, with nothing offered.
  if (!offers.empty() || hang) {
    XSetSelectionOwner(d, clipboard, w, serverTime(d, w));
    // Ownership is checked because XSetSelectionOwner reports no failure, for example when the
    // timestamp is older than the current owner's.
    if (XGetSelectionOwner(d, clipboard) != w) {
      std::fprintf(stderr, "clip_fixture: could not own the clipboard\n");
      return 1;
    }
    say("owned");
  }

  // The largest property data sent in one request: the request size limit is counted in 4-byte
  // units, less 1024 bytes kept back for the request's other fields. Larger values are refused
  // below with property None.
  const long maxBytes = (XExtendedMaxRequestSize(d) ? XExtendedMaxRequestSize(d) : XMaxRequestSize(d)) * 4 - 1024;
  // Watches both the X connection and standard input, so the fixture also ends when its parent
  // closes the pipe.
  pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {0, POLLIN, 0}};
  while (true) {
    // Drains the events Xlib has already queued before blocking, since poll would not wake for
    // them.
    while (XPending(d) > 0) {
      XEvent ev;
      XNextEvent(d, &ev);
      if (ev.type == SelectionClear) {
        say("lost");
        return 0;
      }
      if (ev.type == FocusIn && ev.xfocus.mode == NotifyNormal) say("focused");
      if (ev.type == KeyPress) {
        KeySym sym = XLookupKeysym(&ev.xkey, 0);
        if (sym == XK_v && (ev.xkey.state & ControlMask)) say("paste");
      }
      // With --hang every request is dropped, so the requestor never gets a SelectionNotify.
      if (ev.type != SelectionRequest || hang) continue;
      XSelectionRequestEvent& req = ev.xselectionrequest;
      XSelectionEvent reply{};
      reply.type = SelectionNotify;
      reply.requestor = req.requestor;
      reply.selection = req.selection;
      reply.target = req.target;
      reply.time = req.time;
      // A requestor may send property None; the target atom then names the property to use.
      Atom prop = req.property != None ? req.property : req.target;
      reply.property = None;
      // TARGETS lists itself followed by every offered target, as 32-bit atoms.
      if (req.target == targetsAtom) {
        std::vector<Atom> list{targetsAtom};
        for (auto& [a, v] : data) list.push_back(a);
        XChangeProperty(d, req.requestor, prop, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(list.data()), static_cast<int>(list.size()));
        reply.property = prop;
      } else if (hangData) {
        // With --hang-data, requests for data are dropped without a reply, while TARGETS is still
        // answered.
        continue;
      } else if (auto it = data.find(req.target); it != data.end() && static_cast<long>(it->second.size()) < maxBytes) {
        XChangeProperty(d, req.requestor, prop, req.target, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(it->second.data()), static_cast<int>(it->second.size()));
        reply.property = prop;
      }
      // A reply with property None refuses the conversion, as for an unknown target or data at or
      // above maxBytes.
      XSendEvent(d, req.requestor, False, 0, reinterpret_cast<XEvent*>(&reply));
      XFlush(d);
    }
    // Blocks with no time-out until X or standard input has something; a failed poll simply
    // retries.
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents & (POLLIN | POLLHUP)) {
      char buf[64];
      // End of file or an error on standard input ends the fixture; any other input is discarded.
      if (read(0, buf, sizeof buf) <= 0) return 0;
    }
  }
}
