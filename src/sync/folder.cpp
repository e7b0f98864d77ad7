/*
 * Keeps sync records and blobs as plain files in a shared directory. Push writes one JSON file per
 * record ID under items, keeping whichever record has the later UpdatedAt, and stamps every file
 * it touches. Pull reads only item files whose modification time, size or inode differ from their
 * stamp in seen_, then replaces seen_ with what it stamped this time. Redeliver forgets stamps so
 * that a later Pull returns those records again, PutBlob and GetBlob keep sealed blobs under
 * random names, and Watch polls items on the injected clock.
 */
#include "sync/folder.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <dirent.h>
#include <mutex>
#include <sys/random.h>
#include <sys/stat.h>

#include "base/codec.h"
#include "sync/folder_fs.h"

namespace corvane::sync {

namespace {

constexpr mode_t kDirMode = 0755;
constexpr mode_t kFileMode = 0644;
constexpr std::string_view kBlobSuffix = ".bin";

// Nanoseconds since the epoch; a time of 1 s and 5 ns gives 1000000005.
int64_t modNanos(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Entry names of a directory. ENOENT is reported as Errc::NotFound.
base::Result<std::vector<std::string>> listDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return base::Fail(folderfs::fsError("open directory", dir, errno));
  std::vector<std::string> names;
  // readdir returns null both at the end and on error, so errno is cleared before every call and a
  // nonzero value afterwards means the listing failed.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  // Saved before closedir can change errno.
  int err = errno;
  ::closedir(d);
  if (err != 0) return base::Fail(folderfs::fsError("read directory", dir, err));
  return names;
}

base::Result<base::Bytes> decodeB64Member(const base::Json& j, const char* name) {
  // A missing or null member yields empty bytes rather than an error.
  if (!j.contains(name) || j[name].is_null()) return base::Bytes{};
  if (!j[name].is_string()) return base::Fail(fmt::format("account: \"{}\": not a string", name), base::Errc::InvalidArgument);
  auto b = base::Base64Decode(j[name].get<std::string>());
  if (!b) return base::Fail(fmt::format("account: \"{}\": bad base64", name), base::Errc::InvalidArgument);
  return *b;
}

}  // namespace

// ---- account file ----

base::Json ToJson(const FolderAccount& a) {
  base::Json j;
  j["salt"] = base::Base64Encode(a.Salt);
  j["kdf"] = wire::ToJson(a.KDF);
  j["keyCheck"] = base::Base64Encode(a.KeyCheck);
  j["created"] = a.Created;
  return j;
}

base::Result<FolderAccount> ParseFolderAccount(const base::Json& j) {
  if (!j.is_object()) return base::Fail("account: not an object", base::Errc::InvalidArgument);
  FolderAccount a;
  CORVANE_TRY(a.Salt, decodeB64Member(j, "salt"));
  CORVANE_TRY(a.KeyCheck, decodeB64Member(j, "keyCheck"));
  if (j.contains("kdf") && !j["kdf"].is_null()) {
    auto k = wire::ParseKDF(j["kdf"]);
    if (!k) return base::WrapFail("account", k.error());
    a.KDF = *k;
  }
  if (j.contains("created") && !j["created"].is_null()) {
    // E.g. "created": 1.5 or "created": "1" is refused.
    if (!j["created"].is_number_integer()) return base::Fail("account: \"created\": not an integer", base::Errc::InvalidArgument);
    a.Created = j["created"].get<int64_t>();
  }
  return a;
}

base::Result<FolderAccount> ReadFolderAccount(const std::string& dir) {
  CORVANE_TRY(auto text, folderfs::readRegular(dir + "/account.json"));
  CORVANE_TRY(auto j, base::ParseJson(text));
  return ParseFolderAccount(j);
}

base::Status WriteFolderAccount(const std::string& dir, const FolderAccount& a) {
  CORVANE_CHECK(folderfs::makeDirs(dir + "/items", kDirMode));
  return folderfs::writeAtomic(dir + "/account.json", base::DumpJson(ToJson(a), 2), kFileMode);
}

bool validBlobKey(std::string_view key) {
  // The length must be exactly 28: 24 characters checked by validID plus the four-character
  // suffix.
  return key.size() == 24 + kBlobSuffix.size() && endsWith(key, kBlobSuffix) && validID(key.substr(0, 24));
}

// ---- transport ----

std::unique_ptr<FolderTransport> NewFolderTransport(std::string dir, base::Clock* clock) {
  return std::make_unique<FolderTransport>(std::move(dir), clock != nullptr ? *clock : base::SystemClock());
}

FolderTransport::FolderTransport(std::string dir, base::Clock& clock) : dir_(std::move(dir)), clock_(clock) {}

base::Status FolderTransport::Close() { return {}; }

base::Result<wire::Limits> FolderTransport::Limits(const base::Context&) {
  return wire::Limits{wire::kFolderMaxItemBytes, true};
}

base::Status FolderTransport::ensureSub(const std::string& sub) const {
  struct stat st{};
  // Only the subdirectory is created; a root that is missing or not a directory fails with
  // NotFound.
  if (::stat(dir_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return base::Fail(base::Error("shared folder not found: " + dir_, base::Errc::NotFound));
  }
  return folderfs::makeDir(sub, kDirMode);
}

void FolderTransport::stamp(const std::string& path) {
  struct stat st{};
  // If lstat fails the previous stamp stays; the key is the bare file name, the same key Pull
  // uses.
  if (::lstat(path.c_str(), &st) != 0) return;
  auto slash = path.rfind('/');
  seen_[path.substr(slash + 1)] = fileStamp{modNanos(st), static_cast<int64_t>(st.st_size), st.st_ino};
}

base::Status FolderTransport::Push(const base::Context& ctx, const std::vector<Record>& records) {
  // An empty batch returns before even checking that the folder exists.
  if (records.empty()) return {};
  CORVANE_CHECK(ensureSub(itemsDir()));
  for (const auto& r : records) {
    CORVANE_CHECK(ctx.Err());
    if (!validID(r.ID)) continue;
    const std::string path = itemsDir() + "/" + r.ID + ".json";
    bool write = true;
    // A present, decodable record with an equal or later UpdatedAt wins: an existing 1000 against
    // an incoming 1000 keeps the file, while an unreadable or undecodable file is overwritten.
    if (auto old = folderfs::readRegular(path)) {
      if (auto rec = wire::DecodeRecord(*old); rec && rec->UpdatedAt >= r.UpdatedAt) write = false;
    }
    if (write) CORVANE_CHECK(folderfs::writeAtomic(path, wire::EncodeRecord(r), kFileMode));
    // Stamped whether written or not, so the next Pull passes over this file until it changes
    // again.
    stamp(path);
  }
  return {};
}

base::Result<PullResult> FolderTransport::Pull(const base::Context& ctx, const std::string& cursor) {
  PullResult out;
  out.Cursor = cursor;
  auto names = listDir(itemsDir());
  if (!names) {
    // A missing items directory is an empty page, not an error.
    if (names.error().Is(base::Errc::NotFound)) return out;
    return std::unexpected(names.error());
  }
  // Built fresh each Pull, so stamps of files that disappeared are dropped when it replaces seen_.
  std::map<std::string, fileStamp> next;
  for (const auto& name : *names) {
    CORVANE_CHECK(ctx.Err());
    if (!endsWith(name, ".json") || name.find(".tmp-") != std::string::npos) continue;
    const std::string path = itemsDir() + "/" + name;
    struct stat st{};
    // lstat does not follow links: links, directories and other non-regular entries are skipped
    // without a stamp.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const fileStamp fs{modNanos(st), static_cast<int64_t>(st.st_size), st.st_ino};
    auto it = seen_.find(name);
    if (it != seen_.end() && it->second == fs) {
      next.emplace(name, fs);
      continue;
    }
    auto text = folderfs::readRegular(path);
    if (!text) {
      // A file that went away between listing and reading, or an I/O fault
      // (the share dropping out mid-pull), is looked at again next time; a
      // file that cannot be read for good waits until it changes.
      if (!text.error().Is(base::Errc::NotFound) && !text.error().Is(base::Errc::Io)) next.emplace(name, fs);
      continue;
    }
    auto rec = wire::DecodeRecord(*text);
    // Undecodable records are stamped, so they are not read again until the file changes.
    if (!rec || rec->ID.empty()) {
      next.emplace(name, fs);
      continue;
    }
    // The outside tool may deliver an item before its blob: look again next time.
    bool blobMissing = !rec->Deleted && validBlobKey(rec->BlobKey) &&
                       ::access((blobsDir() + "/" + rec->BlobKey).c_str(), F_OK) != 0;
    // An item whose blob file is absent is returned now but left unstamped, so every Pull returns
    // it again until the blob appears.
    if (!blobMissing) next.emplace(name, fs);
    out.Records.push_back(std::move(*rec));
  }
  // Reached only if the loop ran to the end; a cancelled ctx returns earlier and leaves seen_ as
  // it was.
  seen_ = std::move(next);
  // Oldest first; records with equal UpdatedAt keep their listing order.
  std::stable_sort(out.Records.begin(), out.Records.end(),
                   [](const Record& a, const Record& b) { return a.UpdatedAt < b.UpdatedAt; });
  return out;
}

void FolderTransport::Redeliver(std::span<const Record> records) {
  // Keys are file names, so the record with ID X forgets the stamp of X.json.
  for (const auto& r : records) seen_.erase(r.ID + ".json");
}

base::Result<std::string> FolderTransport::PutBlob(const base::Context& ctx, std::span<const uint8_t> blob) {
  CORVANE_CHECK(ctx.Err());
  CORVANE_CHECK(ensureSub(blobsDir()));
  // 12 random bytes give 24 hex characters, which with the suffix make a 28-character key.
  uint8_t raw[12];
  size_t got = 0;
  // getrandom may return fewer bytes than asked or be interrupted, so it is called until all 12
  // are filled.
  while (got < sizeof raw) {
    ssize_t n = ::getrandom(raw + got, sizeof raw - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(folderfs::fsError("getrandom", "", errno));
    }
    got += static_cast<size_t>(n);
  }
  std::string key = base::HexEncode(std::span<const uint8_t>(raw, sizeof raw)) + std::string(kBlobSuffix);
  CORVANE_CHECK(folderfs::writeAtomic(blobsDir() + "/" + key, blob, kFileMode));
  return key;
}

base::Result<base::Bytes> FolderTransport::GetBlob(const base::Context& ctx, const std::string& key) {
  if (!validBlobKey(key)) return base::Fail("folder: invalid blob key", base::Errc::InvalidArgument);
  CORVANE_CHECK(ctx.Err());
  CORVANE_TRY(auto text, folderfs::readRegular(blobsDir() + "/" + key));
  return base::Bytes(text.begin(), text.end());
}

base::Status FolderTransport::Watch(const base::Context& ctx, std::function<void()> on_change) {
  // Nothing notifies cv; each wait ends at the deadline or when a stop is requested on the token.
  std::mutex m;
  std::condition_variable_any cv;
  // Starting at -1 makes the first successful look differ and call on_change.
  int64_t lastTime = -1;
  int64_t lastCount = -1;
  uint64_t lastInodes = 0;
  auto next = clock_.Steady() + interval_;
  const std::stop_token st = ctx.Token();
  while (true) {
    {
      std::unique_lock lk(m);
      clock_.WaitUntil(lk, cv, st, next, [&] { return st.stop_requested(); });
    }
    if (ctx.Done()) return ctx.Err();
    next += interval_;
    // If a look ran past the next tick, the schedule restarts from now rather than firing ticks
    // back to back.
    if (auto now = clock_.Steady(); next <= now) next = now + interval_;

    struct stat dst{};
    if (::stat(itemsDir().c_str(), &dst) != 0 || !S_ISDIR(dst.st_mode)) continue;
    auto names = listDir(itemsDir());
    // A failed listing counts as an empty directory, a count of 0.
    std::vector<std::string> list = names ? std::move(*names) : std::vector<std::string>{};
    int64_t newest = modNanos(dst);
    uint64_t inodes = 0;  // a replaced file has a new inode even within one clock tick
    for (const auto& n : list) {
      struct stat est{};
      if (::lstat((itemsDir() + "/" + n).c_str(), &est) == 0) {
        newest = std::max(newest, modNanos(est));
        // Summing scaled inode numbers gives the same value in any listing order; overflow wraps
        // modulo 2^64.
        inodes += est.st_ino * 0x9E3779B97F4A7C15ull;
      }
    }
    const auto count = static_cast<int64_t>(list.size());
    if (newest == lastTime && count == lastCount && inodes == lastInodes) continue;
    lastTime = newest;
    lastCount = count;
    lastInodes = inodes;
    on_change();
  }
}

}  // namespace corvane::sync
