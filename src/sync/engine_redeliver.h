// Optional capability of a transport that tracks which records it has handed
// out by itself rather than through the pull cursor (the shared folder keeps
// file stamps in memory). When a passing fault ends a pull before a page was
// applied, the engine hands the page back so that the next Pull offers those
// records again, just as an unsaved cursor would for a cursor-based transport.
#pragma once

#include <span>

#include "wire/record.h"

namespace corvane::sync {

class Redelivering {
 public:
  virtual ~Redelivering() = default;
  // Called from the thread that calls Pull, between Pull calls.
  virtual void Redeliver(std::span<const wire::Record> records) = 0;
};

}  // namespace corvane::sync
