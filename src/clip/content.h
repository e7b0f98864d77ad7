// The clipboard content model shared by the watcher, the controller's capture
// intake, the store adapter and the paste path. Plain values, no shared state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/codec.h"

namespace corvane::clip {

// What a content holds. None means nothing usable was read.
enum class Kind { None, Text, Image, Files };

// "text", "image", "files" (the names used by the store, sync and the pages);
// "" for None.
std::string_view KindName(Kind k);
// The inverse of KindName for the three real kinds; nullopt otherwise.
std::optional<Kind> ParseKind(std::string_view name);

struct Content {
  clip::Kind Kind = clip::Kind::None;
  // Text: the text (UTF-8, may contain NUL). Files: the absolute paths joined
  // with "\n", no trailing line feed. Image: empty.
  std::string Text;
  // Image: the complete PNG file. Otherwise empty.
  base::Bytes PNG;
  // Files: Text split at every "\n". Otherwise empty.
  std::vector<std::string> Files;
  // The owner marked the copy as a password manager secret
  // (x-kde-passwordManagerHint = "secret"); the capture intake must not record it.
  bool Secret = false;

  friend bool operator==(const Content&, const Content&) = default;
};

// The application a content came from.
struct Source {
  std::string Name;  // display name; empty when unknown
  std::string ID;    // application identifier (on Linux the executable's base name); empty when unknown
  int PID = 0;       // 0 when there is no frontmost application
  uintptr_t Handle = 0;  // native handle (on X11 the top-level window id); 0 when none
  bool Self = false;     // the change was this program's own write; all other fields are then empty

  friend bool operator==(const Source&, const Source&) = default;
};

}  // namespace corvane::clip
