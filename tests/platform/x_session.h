// A private X session for display-bound tests: a session D-Bus (unless one is
// already set), Xvfb on a free display number and openbox, started once per
// test binary by a global test environment; the servers end with the process.
#pragma once

#include <string>

#include "child.h"

namespace corvane::testing {

// Whether the session is up; when not, why (for GTEST_SKIP).
bool XSessionReady();
const std::string& XSessionSkipReason();

}  // namespace corvane::testing
