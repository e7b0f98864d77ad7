/*
 * Reads whole files in 64 KiB chunks and replaces files atomically. WriteFileAtomic creates a
 * hidden temporary file next to the target with mkstemp, then hands the open descriptor to
 * CommitTempFile. CommitTempFile sets the mode, writes, syncs, closes and renames the temporary
 * file over the target, removing it on any failure. MakeDirs creates a path one prefix at a time.
 * Errors are built from errno by ErrnoError or by a caller-supplied function.
 */
#include "base/fs.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace corvane::base {

// Mapping ENOENT to NotFound lets callers test a missing file with Is(Errc::NotFound), while every
// other errno becomes Io.
Error ErrnoError(std::string_view op, const std::string& path, int err) {
  return Error(fmt::format("{} {}: {}", op, path, std::strerror(err)), err == ENOENT ? Errc::NotFound : Errc::Io);
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("open", path, errno));
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A read interrupted by a signal is retried rather than reported.
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Fail(ErrnoError("read", path, e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  std::filesystem::path p(path);
  // For "/a/b/keys.json" the template is "/a/b/.keys.json.tmp-XXXXXX", and mkstemp replaces the
  // six X's. Keeping it in the same directory keeps the final rename within one file system.
  std::string tmpl = (p.parent_path() / ("." + p.filename().string() + ".tmp-XXXXXX")).string();
  // A bare file name has no parent, so the temporary file is made in the current directory, which
  // is also the target's.
  if (p.parent_path().empty()) tmpl = "." + p.filename().string() + ".tmp-XXXXXX";
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return Fail(ErrnoError("create temp file for", path, errno));
  return CommitTempFile(fd, tmpl, path, data, mode, ErrnoError);
}

Status CommitTempFile(int fd, const std::string& tmp, const std::string& path, std::string_view data, mode_t mode,
                      FileErrorFn makeError) {
  // errno is saved before close and unlink, which may overwrite it. The descriptor is closed and
  // the temporary file removed before the error is built.
  auto fail = [&](std::string_view op) {
    int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(makeError(op, path, e));
  };
  // fchmod on the descriptor sets mode exactly, whatever the umask and mkstemp's own default mode.
  if (::fchmod(fd, mode) != 0) return fail("chmod");
  const char* d = data.data();
  size_t left = data.size();
  // write may accept only part of the buffer, so the loop advances d and shrinks left until every
  // byte is written.
  while (left > 0) {
    ssize_t n = ::write(fd, d, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    d += n;
    left -= static_cast<size_t>(n);
  }
  // Syncing before the rename keeps the target from ever naming a file whose data is not yet on
  // disk.
  if (::fsync(fd) != 0) return fail("sync");
  // After a failed close the descriptor is already released, so only the temporary file is removed
  // here.
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Fail(makeError("close", path, e));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Fail(makeError("rename", path, e));
  }
  return {};
}

Status MakeDirs(const std::string& dir, mode_t mode) {
  if (dir.empty()) return Fail("mkdir: empty path", Errc::InvalidArgument);
  std::string cur;
  size_t pos = 0;
  while (pos != std::string::npos) {
    // Each pass extends cur to the next '/'. For "/a/b", the passes give "/a" and then "/a/b".
    // Searching from pos + 1 skips the slash that ended the previous prefix.
    size_t next = dir.find('/', pos + 1);
    cur = dir.substr(0, next);
    pos = next;
    if (cur.empty() || cur == "/") continue;
    // The directory is created with 0777 and then chmod'ed, so existing directories keep their own
    // mode.
    if (::mkdir(cur.c_str(), 0777) == 0) {
      // chmod explicitly so the umask cannot widen or narrow what we asked for.
      if (::chmod(cur.c_str(), mode) != 0) return Fail(ErrnoError("chmod", cur, errno));
      continue;
    }
    // An existing entry is accepted only when stat, which follows symlinks, reports a directory.
    if (errno == EEXIST) {
      struct stat st{};
      if (::stat(cur.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      return Fail(Error(fmt::format("mkdir {}: not a directory", cur), Errc::Io));
    }
    return Fail(ErrnoError("mkdir", cur, errno));
  }
  return {};
}

bool PathExists(const std::string& path) {
  struct stat st{};
  // lstat does not follow links, so a dangling symlink counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace corvane::base
