// The controller's way out to the pages: the desktop shell's event bus.
//
// A controller built for the command line has no Emitter (nullptr) and every
// event is dropped. The desktop shell implements this interface; Emit may be
// called from any thread (engine threads, page-call threads, the watcher) and
// must not call back into the controller.
#pragma once

#include <string_view>

#include "base/json.h"

namespace corvane::app {

class Emitter {
 public:
  virtual ~Emitter() = default;
  // Sends event to every page and native listener; data is null for events
  // without data.
  virtual void Emit(std::string_view event, const base::Json& data) = 0;
};

}  // namespace corvane::app
