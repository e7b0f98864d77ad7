// Reading CLIPBOARD through GTK with a time-out, and turning other image
// formats into PNG. Used by the X11 bridge.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/codec.h"

namespace corvane::platform::linux_ {

struct Fetched {
  std::string data;                  // the owner's bytes for the target
  std::vector<std::string> targets;  // for the target "TARGETS": the offered target names
};

// Converts CLIPBOARD to `target` on a throw-away widget and waits up to
// timeout. nullopt when the owner refused, did not answer in time (then
// *timedOut is set; the pending conversion is cancelled) or GTK is
// unavailable. Any thread except the GTK main thread, whose loop delivers the
// answer.
std::optional<Fetched> FetchTarget(const char* target, std::chrono::milliseconds timeout, bool* timedOut = nullptr);

// Decodes data of MIME type mime with gdk-pixbuf and re-encodes it as PNG;
// nullopt when no loader knows the type or the bytes do not decode. Any thread.
std::optional<base::Bytes> ConvertToPng(const std::string& mime, std::span<const uint8_t> data);
// Whether gdk-pixbuf has a loader for the MIME type.
bool PixbufCanLoad(const std::string& mime);

}  // namespace corvane::platform::linux_
