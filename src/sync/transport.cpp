/*
 * Shared helpers for the transport's users: the relay error value, reading a newline-separated
 * file list from disk, size and ID formatting, and copying payload metadata into a
 * store::RemoteItem. readFiles drives the longest path: stat checks each listed path, a running
 * total is compared with the limit, readBytes loads the contents and baseName supplies each file's
 * name before the manifest is built.
 */
#include "sync/transport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs.h"
#include "base/strings.h"
#include "store/store.h"
#include "sync/crypto.h"

namespace corvane::sync {
namespace {

using base::Bytes;
using base::Errc;
using base::Result;

// The last element of a path, as the user knows the file ("a/b/" gives "b").
std::string baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // Only an empty path gives "."; a path of slashes alone is cut to "/" by the loop above and
  // kept, while "a/b/" becomes "a/b" and then "b".
  if (path.empty()) return ".";
  if (path == "/") return "/";
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Reads a whole file straight into a byte vector (one copy of the contents in memory).
Result<Bytes> readBytes(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::ErrnoError("open", path, errno));
  struct stat st {};
  Bytes out;
  // If fstat fails or reports zero size, out stays empty and every byte goes through extra; a
  // 100-byte file that has grown to 120 fills 100 in place, then appends 20.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.resize(size_t(st.st_size));
  // Fill the expected size in place, then append whatever the file grew by; growing
  // the vector only for the excess keeps a large file from doubling its capacity.
  size_t have = 0;
  uint8_t extra[1 << 14];
  for (;;) {
    bool inPlace = have < out.size();
    ssize_t n = inPlace ? ::read(fd, out.data() + have, out.size() - have) : ::read(fd, extra, sizeof extra);
    if (n < 0) {
      // An interrupted read is retried; on any other error errno is saved before close, which may
      // overwrite it.
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return base::Fail(base::ErrnoError("read", path, e));
    }
    if (n == 0) break;
    if (!inPlace) out.insert(out.end(), extra, extra + n);
    have += size_t(n);
  }
  // Trims the vector when the file shrank after fstat: 80 bytes read into a 100-byte vector leaves
  // 80.
  out.resize(have);
  ::close(fd);
  return out;
}

}  // namespace

std::string APIError::Text() const { return Msg.empty() ? fmt::format("server returned {}", Status) : Msg; }

base::Error MakeAPIError(int status, std::string code, std::string msg) {
  auto detail = std::make_shared<const APIError>(status, std::move(code), std::move(msg));
  Errc c = Errc::Generic;
  // Examples: 503 gives Unavailable, 404 gives InvalidArgument, and 302 or 0 stays Generic.
  if (status >= 500) {
    c = Errc::Unavailable;
  } else if (status >= 400) {
    c = Errc::InvalidArgument;
  }
  std::string text = detail->Text();
  return base::Error(std::move(text), std::move(detail), c);
}

Result<FilesRead> readFiles(std::string_view text, int64_t limit) {
  FilesRead r;
  int64_t total = 0;
  for (std::string_view line : base::Split(base::TrimSpace(text), '\n')) {
    line = base::TrimSpace(line);
    if (line.empty()) continue;
    std::string path(line);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return base::Failf("file no longer exists: {}", baseName(path));
    if (S_ISDIR(st.st_mode)) return base::Fail("folders are not synced, only files");
    if (!S_ISREG(st.st_mode)) return base::Failf("not a regular file: {}", baseName(path));
    total += int64_t(st.st_size);
    // The check precedes each read: limit 1048576 with files of 600000 and 500000 bytes fails on
    // the second, before it is read, naming "1 MB".
    if (limit > 0 && total > limit) return base::Failf("files are larger than the {} sync limit", human(limit));
    CORVANE_TRY(Bytes data, readBytes(path));
    r.Files.push_back(fileBlob{.Name = baseName(path), .Data = std::move(data)});
  }
  if (r.Files.empty()) return base::Fail("no files to sync");
  r.Manifest = manifestOf(r.Files);
  return r;
}

std::string human(int64_t n) {
  // Integer division truncates: 1572864 gives "1 MB" and 1536 gives "1 KB".
  if (n >= 1048576) return fmt::format("{} MB", n / 1048576);
  if (n < 1024) return fmt::format("{} B", n);
  return fmt::format("{} KB", n / 1024);
}

bool validID(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string shortID(std::string_view id) { return std::string(id.substr(0, 16)); }

store::RemoteItem remoteMeta(const std::string& id, const payload& p) {
  store::RemoteItem r;
  r.UID = id;
  r.Kind = p.Kind;
  r.SourceApp = p.SourceApp;
  r.Pinned = p.Pinned;
  r.Note = p.Note;
  r.CreatedAt = p.CreatedAt;
  r.UpdatedAt = p.UpdatedAt;
  r.UseCount = p.UseCount;
  return r;
}

}  // namespace corvane::sync
