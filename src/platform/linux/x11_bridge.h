// The clipboard bridge on X11, through GTK 3 and Xlib.
//
// - Every GTK/GDK/Xlib call runs on the GTK main thread (GtkMain); the
//   operations may be called from any thread, except ReadRaw/Read, which wait
//   for the owner's answer and so answer Nothing on the GTK main thread.
// - Sequence() is an atomic counter bumped by GtkClipboard's "owner-change" on
//   CLIPBOARD (XFixes), so a poll costs one atomic read. Our own writes bump it
//   too.
// - Reads list the offered targets, then fetch one at a time, each with a
//   time-out, so an owner that never answers cannot hang the caller. Order:
//   text/uri-list, x-special/gnome-copied-files (file: URIs only) → non-empty
//   valid UTF-8 text (UTF8_STRING, text/plain;charset=utf-8, text/plain,
//   STRING) → image/png → any other image/* that gdk-pixbuf decodes,
//   converted to PNG. x-kde-passwordManagerHint = "secret" sets RawClip::secret.
// - Writes validate first, then take CLIPBOARD offering the usual targets; the
//   GTK main thread keeps serving them after the writing thread moved on. The
//   destructor hands the last write to a clipboard manager, if one runs
//   (gtk_clipboard_store), since an X selection dies with its owner.
// - FrontmostApp: the EWMH _NET_ACTIVE_WINDOW, its _NET_WM_PID (X-Resource
//   lookup when it sets none); Name from the matching .desktop entry, else the
//   WM_CLASS class; ID = the executable's base name; Handle = the window id.
// - SendPaste: Control+V through XTest; CanSendPaste: XTEST is present (there
//   is no permission prompt on X11). Activate: a _NET_ACTIVE_WINDOW client
//   message with a fresh server timestamp. The dock icon has no equivalent.
#pragma once

#include <chrono>
#include <memory>

#include "base/log.h"
#include "clip/bridge.h"

namespace corvane::platform::linux_ {

struct X11BridgeOptions {
  base::LoggerPtr log;                                  // null: discard
  std::chrono::milliseconds targetsTimeout{1000};       // listing the offered targets
  std::chrono::milliseconds fetchTimeout{3000};         // fetching one target's data
};

// Always answers a bridge; without a display it answers empty and fails
// writes, Available() says why, and the reason is logged once per process.
std::unique_ptr<clip::Bridge> NewX11Bridge(X11BridgeOptions opts = {});

}  // namespace corvane::platform::linux_
