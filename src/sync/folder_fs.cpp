/*
 * Low-level file helpers for the shared folder: fsError turns an errno into an error whose code
 * separates a missing file, passing I/O trouble and everything else. writeAtomic creates an
 * exclusive temporary file beside the target and hands it to base::CommitTempFile, while
 * readRegular, makeDir and makeDirs refuse entries that are not what they expect.
 */
#include "sync/folder_fs.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/fs.h"

namespace corvane::sync::folderfs {

base::Error fsError(std::string_view op, const std::string& path, int err) {
  base::Errc code = base::Errc::Generic;
  // E.g. ENOENT gives NotFound, ENOSPC gives Io, and EACCES falls through to Generic.
  switch (err) {
    case ENOENT:
      code = base::Errc::NotFound;
      break;
    case ENOSPC:
    case EDQUOT:
    case EIO:
    case EAGAIN:
    case EINTR:
    case ENOMEM:
    case EMFILE:
    case ENFILE:
    case ESTALE:
    case ETIMEDOUT:
    case ENOTCONN:
    case EBUSY:
      code = base::Errc::Io;
      break;
    default:
      break;
  }
  return base::Error(fmt::format("{} {}: {}", op, path, std::strerror(err)), code);
}

std::string tmpSuffix() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  tm local{};
  ::localtime_r(&ts.tv_sec, &local);
  // E.g. 14:03:09 local time and 5 ns gives ".tmp-140309.000000005".
  return fmt::format(".tmp-{:02}{:02}{:02}.{:09}", local.tm_hour, local.tm_min, local.tm_sec, ts.tv_nsec);
}

base::Status writeAtomic(const std::string& path, std::span<const uint8_t> data, mode_t mode) {
  std::string tmp;
  int fd = -1;
  // Two writers of one name within the same nanosecond are unlikely but not
  // impossible (another machine, the outside sync tool): never share a temp file.
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    tmp = path + tmpSuffix();
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    // O_EXCL makes a name collision fail with EEXIST, which is retried with a fresh suffix; any
    // other error ends the write.
    if (fd < 0 && errno != EEXIST) return base::Fail(fsError("create", tmp, errno));
  }
  // All eight attempts collided.
  if (fd < 0) return base::Fail(fsError("create", tmp, EEXIST));
  return base::CommitTempFile(fd, tmp, path,
                              std::string_view(reinterpret_cast<const char*>(data.data()), data.size()), mode,
                              fsError);
}

base::Result<std::string> readRegular(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::Fail(fsError("open", path, errno));
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return base::Fail(fsError("stat", path, e));
  }
  // Checked on the opened descriptor, so the file that is read is the one that was checked.
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return base::Fail(base::Error(fmt::format("read {}: not a regular file", path)));
  }
  std::string out;
  // st_size only sizes the buffer; the loop reads until end of file, whatever the length is by
  // then.
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return base::Fail(fsError("read", path, e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

base::Status makeDir(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) == 0) {
    // mkdir's mode is reduced by the umask; chmod sets it exactly.
    if (::chmod(path.c_str(), mode) != 0) return base::Fail(fsError("chmod", path, errno));
    return {};
  }
  int e = errno;
  // An existing path is accepted only if it is a directory.
  if (e == EEXIST) {
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return base::Fail(base::Error(fmt::format("mkdir {}: not a directory", path)));
  }
  return base::Fail(fsError("mkdir", path, e));
}

base::Status makeDirs(const std::string& path, mode_t mode) {
  if (path.empty()) return base::Fail("mkdir: empty path", base::Errc::InvalidArgument);
  // Starts at index 1 so a leading "/" is not created: "/a/b/c" makes "/a", "/a/b", then "/a/b/c",
  // and the empty step of a doubled slash is skipped.
  for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
    if (path[pos - 1] == '/') continue;
    CORVANE_CHECK(makeDir(path.substr(0, pos), mode));
  }
  // With a trailing slash the last level was already made inside the loop.
  if (path.back() == '/') return {};
  return makeDir(path, mode);
}

}  // namespace corvane::sync::folderfs
