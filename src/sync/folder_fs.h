// File helpers of the shared folder and of received file lists. Errors keep
// the kind of fault apart so that callers can tell a passing fault (full disk,
// I/O error, too many open files: Errc::Io) from a lasting one (permission,
// not a regular file: Errc::Generic) and from a missing file (Errc::NotFound).
// Stateless and thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "base/error.h"

namespace corvane::sync::folderfs {

base::Error fsError(std::string_view op, const std::string& path, int err);

// ".tmp-" followed by the local wall-clock time as HHMMSS.nnnnnnnnn.
std::string tmpSuffix();

// Writes data to path + tmpSuffix() (created exclusively with mode, never
// following a symbolic link), flushes it and renames it over path. A temporary
// file of a failed write is removed.
base::Status writeAtomic(const std::string& path, std::span<const uint8_t> data, mode_t mode);
inline base::Status writeAtomic(const std::string& path, std::string_view data, mode_t mode) {
  return writeAtomic(path, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()), mode);
}

// The whole regular file at path (a symbolic link is not followed).
base::Result<std::string> readRegular(const std::string& path);

// mkdir of one level with mode (umask not applied); an existing directory is fine.
base::Status makeDir(const std::string& path, mode_t mode);
// makeDir of path and its missing parents.
base::Status makeDirs(const std::string& path, mode_t mode);

}  // namespace corvane::sync::folderfs
