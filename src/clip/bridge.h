// Bridge: everything the program does with the desktop's clipboard, the
// frontmost application, the pointer, synthetic paste and activation. The rest
// of the program never talks to these system services directly.
//
// Thread safety: every operation may be called from any thread, concurrently
// (the watcher's poll task, page calls, hotkey and paste tasks). An
// implementation serialises whatever its toolkit needs internally.
//
// Without a usable desktop session an implementation answers empty (counter 0,
// nothing read, empty Source, pointer 0,0, no permission) and every write fails;
// Available() says why.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/codec.h"
#include "base/error.h"
#include "clip/content.h"

namespace corvane::clip {

// Answer of the bridge's combined read, before it becomes a Content.
enum class ReadCode { Nothing = 0, Text = 1, Image = 2, Files = 3 };

struct RawClip {
  ReadCode code = ReadCode::Nothing;
  std::string text;   // Text: the text; Files: the paths joined with "\n"
  base::Bytes data;   // Image: PNG bytes
  bool secret = false;
};

// The reader's conversion: Text → kind "text" (an empty text is nothing),
// Image → kind "image" (empty bytes are nothing), Files → kind "files" with
// Files = text split at every "\n". nullopt when nothing usable was read.
std::optional<Content> ToContent(RawClip raw);

struct Point {
  int x = 0;
  int y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

class Bridge {
 public:
  virtual ~Bridge() = default;

  // Why the bridge cannot work (for example "no X display"), or Ok.
  virtual base::Status Available() { return base::Ok(); }

  // A counter that changes whenever the clipboard's contents are replaced (by
  // anyone, this program included). Compared only for equality. Cheap: called
  // on every poll.
  virtual int64_t Sequence() = 0;

  // Reads the clipboard now, first match wins: a file list (file locations
  // only) → non-empty UTF-8 text → a PNG image → another image format converted
  // to PNG → Nothing. Never fails; an owner that does not answer in time reads
  // as Nothing.
  virtual RawClip ReadRaw() = 0;
  // ToContent(ReadRaw()).
  std::optional<Content> Read();

  // Puts c on the clipboard, replacing what was there. Errors:
  //   "clipboard: failed to write text"   invalid UTF-8 or the system refused
  //   "clipboard: failed to write files"  no non-empty path, or the system refused
  //   "clipboard: empty image"            an image without bytes
  //   "clipboard: failed to write image"  bytes that do not decode, or the system refused
  //   "clipboard: unknown content kind"
  // On failure the previous clipboard content stays. Text is written whole:
  // a NUL character does not end it. Files: the list is Text when it is not
  // empty, otherwise Files joined with "\n"; empty parts are skipped.
  base::Status Write(const Content& c);

  // The application in front; an empty Source (PID 0) when there is none.
  virtual Source FrontmostApp() = 0;
  // The pointer in top-left-origin screen coordinates, in the units of the
  // toolkit's screen list.
  virtual Point CursorPosition() = 0;
  // One press of the platform's paste shortcut, to whatever has keyboard focus.
  // Not observable whether it arrived.
  virtual void SendPaste() = 0;
  // Whether synthetic keystrokes are possible; RequestPastePermission may also
  // lead the user to grant it, and answers the current state.
  virtual bool CanSendPaste() = 0;
  virtual bool RequestPastePermission() = 0;
  // Brings app (as answered by FrontmostApp) to the front; nothing when it is gone.
  virtual void Activate(const Source& app) = 0;
  virtual void ActivateSelf() = 0;
  virtual void SetDockIconVisible(bool visible) = 0;
  // One line describing this process's windows, for debug logging.
  virtual std::string DebugWindows() = 0;

 protected:
  // Platform writes; each validates (decodes) before it touches the clipboard
  // and answers false when it did not write.
  virtual bool WriteText(std::string_view utf8) = 0;       // valid UTF-8, may contain NUL
  virtual bool WritePNG(std::span<const uint8_t> png) = 0;  // not empty
  virtual bool WriteFiles(const std::vector<std::string>& paths) = 0;  // not empty, none empty
};

}  // namespace corvane::clip
