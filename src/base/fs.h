// File helpers. Every file we own is replaced atomically: written to a unique
// temporary name in the same directory, flushed, then renamed over the target.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

#include "base/error.h"

namespace corvane::base {

// Whole file; a missing file fails with Errc::NotFound.
Result<std::string> ReadFile(const std::string& path);

// Atomic replace of path with data, created with mode (the umask does not apply).
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// Creates dir and missing parents. New directories get mode; existing ones keep theirs.
Status MakeDirs(const std::string& dir, mode_t mode);

bool PathExists(const std::string& path);

// Error for a failed file operation, from errno.
using FileErrorFn = Error (*)(std::string_view op, const std::string& path, int err);

// The rest of an atomic replace once fd is open on a new temporary file tmp in
// path's directory: sets mode (the umask does not apply), writes data, flushes,
// closes and renames tmp over path. On failure tmp is removed and the error
// comes from makeError.
Status CommitTempFile(int fd, const std::string& tmp, const std::string& path, std::string_view data, mode_t mode,
                      FileErrorFn makeError);

// Text of errno as an Error ("open /x: No such file or directory"), with a code
// (NotFound for ENOENT, Io otherwise).
Error ErrnoError(std::string_view op, const std::string& path, int err);

}  // namespace corvane::base
