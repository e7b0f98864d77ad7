// The transport contract and the helpers shared by the engine's push and pull.
//
// A Transport stores sealed records, hands back those changed since a cursor,
// stores and fetches opaque blobs, reports its limits and signals remote
// changes. The engine is written only against this interface; the shared folder
// ("folder") and the relay client ("account") implement it.
//
// Threading: Watch runs for the engine's whole life on one thread while the
// sync cycle calls Limits, Push, Pull, PutBlob and GetBlob one at a time on
// another; an implementation must allow exactly that overlap. Every blocking
// call takes the engine's Context and gives up with its error (Errc::Canceled or
// Errc::DeadlineExceeded) once it is done.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/codec.h"
#include "base/context.h"
#include "base/error.h"
#include "wire/record.h"

namespace corvane::store {
struct RemoteItem;  // store/store.h
}

namespace corvane::sync {

using wire::fileBlob;
using wire::payload;
using wire::Record;

// An error answer of the relay server, attached to a base::Error so that the
// engine can test for it through any wrapping: `if (auto* a = err.As<APIError>())`.
struct APIError : base::ErrorDetail {
  int Status = 0;    // HTTP status
  std::string Code;  // the answer's "code" member ("bad_blob", ...)
  std::string Msg;   // the answer's "error" member

  APIError(int status, std::string code, std::string msg)
      : Status(status), Code(std::move(code)), Msg(std::move(msg)) {}
  // Msg when not empty, else "server returned <status>".
  std::string Text() const;
};

// A base::Error whose text is APIError::Text() and which carries the APIError.
// Errc::Unavailable for 5xx, InvalidArgument for other 4xx, Generic otherwise.
base::Error MakeAPIError(int status, std::string code, std::string msg);

struct PullResult {
  std::vector<Record> Records;  // in the order to apply them
  std::string Cursor;           // pass it to the next Pull (also after a restart)
  bool More = false;            // more records are waiting right now
};

class Transport {
 public:
  virtual ~Transport() = default;

  // Releases what the transport holds.
  virtual base::Status Close() = 0;
  // The bytes stored under key by PutBlob (on any machine sharing the transport).
  virtual base::Result<base::Bytes> GetBlob(const base::Context& ctx, const std::string& key) = 0;
  // Current limits; the engine caches them for an hour.
  virtual base::Result<wire::Limits> Limits(const base::Context& ctx) = 0;
  // A constant short word ("folder", "account"); names the cursor's meta key.
  virtual std::string Name() const = 0;
  // Records written since cursor ("" = from the beginning), including our own.
  virtual base::Result<PullResult> Pull(const base::Context& ctx, const std::string& cursor) = 0;
  // Stores a batch (at most 100 records; empty does nothing). A refusal of the
  // batch's content is reported as an APIError with a 4xx status.
  virtual base::Status Push(const base::Context& ctx, const std::vector<Record>& records) = 0;
  // Stores an opaque sealed blob and returns its key.
  virtual base::Result<std::string> PutBlob(const base::Context& ctx, std::span<const uint8_t> blob) = 0;
  // Blocks until ctx is done, then returns ctx.Err(); meanwhile calls on_change
  // whenever the remote side may hold new records (spurious calls are harmless).
  // on_change may run on the Watch thread or one the transport owns, never after
  // Watch has returned.
  virtual base::Status Watch(const base::Context& ctx, std::function<void()> on_change) = 0;
};

using TransportPtr = std::unique_ptr<Transport>;

// The files of a file-list entry, read from disk.
struct FilesRead {
  std::string Manifest;          // manifestOf(Files)
  std::vector<fileBlob> Files;
};

// Reads the paths listed one per line in text (blank lines skipped, lines
// trimmed). limit > 0 caps the running total of sizes, checked before each read.
// Errors (exact): "file no longer exists: <base>", "folders are not synced, only files",
// "not a regular file: <base>", "files are larger than the <human(limit)> sync limit",
// "no files to sync", or the read error unchanged.
base::Result<FilesRead> readFiles(std::string_view text, int64_t limit);

// "N MB" (n >= 1 MiB), "N KB" (n >= 1 KiB), else "N B", integer division.
std::string human(int64_t n);

// 1 to 128 characters, each 0-9 or a-f.
bool validID(std::string_view id);

// The first 16 characters of id (all of it when shorter). Named shortID
// because `short` is a C++ keyword.
std::string shortID(std::string_view id);

// A store::RemoteItem with UID = id and the payload's Kind, SourceApp, Pinned,
// Note, CreatedAt, UpdatedAt and UseCount; Text and PNG are left empty for the
// caller. (Include store/store.h to call it.)
store::RemoteItem remoteMeta(const std::string& id, const payload& p);

}  // namespace corvane::sync
