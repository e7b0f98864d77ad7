// How the long-running program allocates large buffers.
#pragma once

#include <malloc.h>

namespace corvane::base {

// Buffers of 1 MiB and more (clipboard images, file lists, sealed blobs) are
// mapped on their own and unmapped when freed, so their memory goes back to
// the system at once. glibc otherwise raises its mapping threshold after the
// first large free and serves later large buffers from per-thread arenas,
// which keep the pages: one 25 MB image push left the process at 5.6 times
// the image's size instead of 3.6.
inline void UseMappedLargeBuffers() { ::mallopt(M_MMAP_THRESHOLD, 1 << 20); }

}  // namespace corvane::base
