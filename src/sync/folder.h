// The shared-folder transport: records and blobs as plain files in a directory
// that some other tool keeps in step between machines.
//
// Layout inside the folder:
//   account.json     FolderAccount, JSON indented by two spaces, no final newline
//   items/ID.json    the latest Record for identifier ID (compact JSON)
//   blobs/KEY        one sealed blob; KEY = 24 lower-case hex characters + ".bin"
//   NAME.tmp-HHMMSS.nnnnnnnnn   a file being written (skipped by readers)
// Every file is written under a temporary name and renamed into place, so
// readers never see half-written files. Files are never deleted: a deletion is
// a tombstone record that replaces the item's file. Per identifier the record
// with the later UpdatedAt wins; on a tie the file already there stays.
//
// Change detection uses only names, sizes and modification times: `seen` holds
// the stamp of every item file as last read (or written by this machine), so
// the first Pull after start returns every record and later ones only changed
// files. The cursor is never used and comes back unchanged. An item whose blob
// has not arrived yet (the outside tool copies files one by one) is not stamped,
// so the next Pull looks at it again.
//
// Thread safety: Watch may run on one thread while Push, Pull, PutBlob, GetBlob
// and Redeliver are called one at a time from another; those are the only users
// of `seen`. Watch touches only the file system.
//
// Safety: the folder is outside input. Blob keys are validated before use so
// they cannot name a file outside "blobs"; symbolic links inside the folder are
// not followed; the folder itself is never created by Push or PutBlob (a folder
// that vanished — an unmounted share — fails the cycle instead of silently
// collecting records on the local disk).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/codec.h"
#include "base/error.h"
#include "base/json.h"
#include "sync/engine_redeliver.h"
#include "sync/transport.h"
#include "wire/kdf.h"

namespace corvane::sync {

// The folder's account file: what a second machine needs to derive the same
// keys from the passphrase. All members always written.
struct FolderAccount {
  base::Bytes Salt;      // "salt", Base64: 16-byte key-derivation salt
  wire::KDF KDF;         // "kdf": derivation parameters
  base::Bytes KeyCheck;  // "keyCheck", Base64
  int64_t Created = 0;   // "created", Unix ms

  bool operator==(const FolderAccount&) const = default;
};

base::Json ToJson(const FolderAccount& a);
base::Result<FolderAccount> ParseFolderAccount(const base::Json& j);

// Reads "<dir>/account.json". A missing file fails with Errc::NotFound.
base::Result<FolderAccount> ReadFolderAccount(const std::string& dir);
// Creates "<dir>/items" (with parents) and writes "<dir>/account.json" atomically.
base::Status WriteFolderAccount(const std::string& dir, const FolderAccount& a);

// True for 24 lower-case hex characters followed by ".bin".
bool validBlobKey(std::string_view key);

class FolderTransport final : public Transport, public Redelivering {
 public:
  FolderTransport(std::string dir, base::Clock& clock);

  const std::string& Dir() const { return dir_; }
  // Polling period of Watch (5 s).
  std::chrono::milliseconds Interval() const { return interval_; }

  base::Status Close() override;
  // Refuses a key that is not a valid blob key with "folder: invalid blob key".
  base::Result<base::Bytes> GetBlob(const base::Context& ctx, const std::string& key) override;
  // 200 MiB, blobs allowed; never fails.
  base::Result<wire::Limits> Limits(const base::Context& ctx) override;
  std::string Name() const override { return "folder"; }
  base::Result<PullResult> Pull(const base::Context& ctx, const std::string& cursor) override;
  // Records with an invalid identifier are skipped silently.
  base::Status Push(const base::Context& ctx, const std::vector<Record>& records) override;
  base::Result<std::string> PutBlob(const base::Context& ctx, std::span<const uint8_t> blob) override;
  // Polls "items" every Interval() on the injected clock; calls on_change on the
  // first successful look and whenever the newest modification time or the
  // number of entries changed.
  base::Status Watch(const base::Context& ctx, std::function<void()> on_change) override;

  // Forgets the stamps of these records' item files.
  void Redeliver(std::span<const Record> records) override;

 private:
  // Every write is a rename of a fresh file, so the inode number tells two
  // versions apart even when they share a (coarse) modification time and size.
  struct fileStamp {
    int64_t mod = 0;  // ns since the Unix epoch
    int64_t size = 0;
    uint64_t ino = 0;
    bool operator==(const fileStamp&) const = default;
  };
  void stamp(const std::string& path);
  std::string itemsDir() const { return dir_ + "/items"; }
  std::string blobsDir() const { return dir_ + "/blobs"; }
  base::Status ensureSub(const std::string& sub) const;

  const std::string dir_;
  base::Clock& clock_;
  const std::chrono::milliseconds interval_{5000};
  std::map<std::string, fileStamp> seen_;
};

// A folder transport on dir with a 5-second poll interval and nothing seen yet.
// clock drives Watch's polling; nullptr = base::SystemClock().
std::unique_ptr<FolderTransport> NewFolderTransport(std::string dir, base::Clock* clock = nullptr);

}  // namespace corvane::sync
