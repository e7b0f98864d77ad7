// The history database: one SQLite file ("history.db") holding the entries
// (`items`), local deletions still to be pushed (`tombstones`) and a small
// key/value table (`meta`).
//
// Thread safety: a Store is safe to use from any number of threads. It owns one
// SQLite connection; a store mutex is held for every statement and across every
// whole transaction, so another thread's statement never runs inside a
// transaction. Another process (the command line beside the desktop program)
// may use the same file: a statement that finds it locked waits up to the busy
// timeout (5000 ms) and then fails with Errc::Busy.
//
// Errors: every operation returns a Result/Status. A lookup that finds nothing
// fails with Errc::NoRows (test with err.Is(base::Errc::NoRows)); a database
// locked past the busy timeout with Errc::Busy; a file that is not a database
// with Errc::Corrupt; a closed store with "store is closed". Other SQLite
// errors carry SQLite's message. Nothing is retried, except that Upsert runs
// its update once more when another process inserted the same content between
// its update and its insert. Images are decoded without holding the store.
//
// Content: every write path normalises text (NormalizeText). Entries are
// identified by their ContentHash; the sync identifier (`uid`, a plain string)
// is a separate value assigned by the sync engine.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/codec.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "store/content.h"

struct sqlite3;

namespace corvane::store {

using base::Result;
using base::Status;

// One entry as listed; never carries the text or image bytes (see Text/Image).
struct Item {
  int64_t ID = 0;
  std::string Kind;
  std::string Preview;
  int64_t Size = 0;
  int64_t Width = 0;
  int64_t Height = 0;
  int64_t Lines = 0;
  std::string SourceApp;
  bool Pinned = false;
  bool Note = false;
  int64_t UseCount = 0;
  int64_t CreatedAt = 0;  // Unix ms
  int64_t UpdatedAt = 0;  // Unix ms
  std::string UID;        // sync identifier; empty when none is assigned
  bool Dirty = false;
  std::string SyncSkip;
  bool SyncRequested = false;
  std::string BlobKey;
  Bytes BlobNonce;
  int64_t BlobSize = 0;

  friend bool operator==(const Item&, const Item&) = default;
};

// The JSON form the pages receive: "id", "kind", "preview", "size", "width",
// "height", "lines", "sourceApp", "pinned", "note", "useCount", "createdAt",
// "updatedAt", "dirty", "syncSkip", "syncRequested" in this order (UID and the
// blob fields are not serialised).
base::Json ToJson(const Item& item);

// A capture to record.
struct NewItem {
  std::string Kind;  // kKindText, kKindImage or kKindFiles
  std::string Text;  // text, or newline-separated paths for files; empty for images
  Bytes PNG;         // image bytes; empty for other kinds
  std::string SourceApp;
  bool KeepSource = false;  // re-copying keeps the stored source application
};

// A list query.
struct Filter {
  std::string Query;  // substring of text or source application (ASCII case-insensitive)
  std::string Kind;   // empty = all kinds
  bool Pinned = false;  // only pinned
  bool Note = false;    // only notes
  int64_t Limit = 0;    // below 1 or above 1000 means 200
  int64_t Offset = 0;
};

// An entry with its content, for pushing.
struct Full : Item {
  std::string Text;
  Bytes PNG;
  ContentHash Hash;
};

// An entry received from another device, already opened by the sync engine.
struct RemoteItem {
  std::string UID;
  std::string Kind;
  std::string Text;
  Bytes PNG;
  std::string SourceApp;
  bool Pinned = false;
  bool Note = false;
  int64_t CreatedAt = 0;  // 0 when the sender gave none
  int64_t UpdatedAt = 0;
  int64_t UseCount = 0;
};

struct Tombstone {
  std::string UID;
  int64_t DeletedAt = 0;  // Unix ms
  friend bool operator==(const Tombstone&, const Tombstone&) = default;
};

struct UpsertResult {
  Item Entry;
  bool New = false;  // true when a row was inserted
};

struct ApplyResult {
  Item Entry;            // empty when a newer local deletion refused the entry
  bool Applied = false;  // true when the remote state was stored
};

// One step of a page of remote changes for ApplyRemoteBatch. Each step does
// what the single operation of the same name does.
struct RemoteChange {
  enum class Op {
    Apply,   // ApplyRemote(Item); when that succeeds and BlobKey is set, also
             // SetBlobByUID(Item.UID, BlobKey, BlobNonce, BlobSize), whose own
             // failure is ignored
    Meta,    // ApplyRemoteMeta(Item.UID, Item)
    Delete,  // DeleteByUID(Item.UID, Item.UpdatedAt): Item.UpdatedAt is the deletion time
    Blob,    // SetBlobByUID(Item.UID, BlobKey, BlobNonce, BlobSize)
  };
  Op What = Op::Apply;
  RemoteItem Item;
  std::string BlobKey;
  Bytes BlobNonce;
  int64_t BlobSize = 0;
};

// The outcome of one RemoteChange.
struct RemoteChangeResult {
  std::optional<base::Error> Err;  // set when the step failed; it then stored nothing
  bool Changed = false;            // Apply: ApplyResult::Applied; Meta, Delete: their result; Blob: false
  Item Entry;                      // Apply: ApplyResult::Entry
};

struct OpenOptions {
  // Wall clock for every "now" of the store; nullptr = base::SystemClock().
  // Must outlive the Store.
  base::Clock* clock = nullptr;
  // Receives warnings (a failed VACUUM after Clear); nullptr = discard.
  base::LoggerPtr logger;
  // How long a statement waits for another connection's lock.
  int busyTimeoutMs = 5000;
};

class Store {
 public:
  // Opens or creates the database at path (a new file is created with mode
  // 0600), applies WAL / synchronous NORMAL / busy timeout, and migrates the
  // schema (adds missing columns, merges entries that differ only by line
  // endings, once per file). On any error nothing stays open.
  static Result<std::unique_ptr<Store>> Open(const std::string& path, OpenOptions opts = {});

  ~Store();  // closes the connection if Close was not called
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Closes the connection. Later calls fail with "store is closed".
  Status Close();

  // ---- recording and reading ----

  // Inserts new content (new = true) or moves the entry with the same content to
  // the top, counting one more use (new = false). A new image whose PNG cannot be
  // decoded fails with "thumbnail: <cause>" and stores nothing. Text and image
  // entries become dirty; files entries only once sync was requested for them.
  Result<UpsertResult> Upsert(const NewItem& in);

  // Deletes every entry that is neither pinned nor a note beyond the keep most
  // recent such entries (updated_at, then id, descending). keep <= 0 does
  // nothing. Writes no tombstones. Returns the number of rows deleted.
  Result<int64_t> Prune(int64_t keep);

  // Errc::NoRows when id does not exist.
  Result<Item> Get(int64_t id);

  // Pinned first, then newest (updated_at, then id, descending). The query is
  // matched literally (LIKE with escaping) against the whole text and the
  // source application.
  Result<std::vector<Item>> List(const Filter& f);

  // Number of entries, pinned and notes included.
  Result<int64_t> Count();

  // ---- content and editing ----

  // The text column (empty for images); Errc::NoRows for a missing id.
  Result<std::string> Text(int64_t id);
  // PNG bytes / thumbnail of an image entry; Errc::NoRows for a missing id or another kind.
  Result<Bytes> Image(int64_t id);
  Result<Bytes> Thumb(int64_t id);

  // Single-statement updates; a missing id changes nothing and is no error.
  Status Touch(int64_t id);                   // updated_at = now, use_count + 1, dirty
  Status SetPinned(int64_t id, bool pinned);  // updated_at = now, dirty
  Status SetNote(int64_t id, bool note);      // updated_at = now, dirty unless an unrequested files entry
  Status RequestSync(int64_t id);             // sync_requested, dirty, skip reason cleared

  // Replaces a text entry's text, retiring its sync identity (tombstone for the
  // old uid, uid and blob cleared, dirty). Errors: "text cannot be empty",
  // Errc::NoRows, "only text entries can be edited", "an identical entry
  // already exists". Atomic.
  Status UpdateText(int64_t id, std::string_view text);

  // Deletes the entry and tombstones uid (or, when uid is empty, the row's own
  // identifier, if any). A missing row is no error; the tombstone is written
  // anyway when uid is given. Atomic.
  Status Delete(int64_t id, std::string_view uid);

  // Deletes every entry (keepPinned = false) or every entry that is neither
  // pinned nor a note, tombstoning the removed entries that have identifiers,
  // then compacts the file. A failed compaction is logged as a warning and the
  // call still succeeds (the deletion committed).
  Status Clear(bool keepPinned);

  // ---- sync bookkeeping ----

  // Dirty entries with their content, oldest updated_at first; limit < 0 = no limit.
  Result<std::vector<Full>> Dirty(int64_t limit);
  // Dirty entries plus tombstones.
  Result<int64_t> DirtyCount();
  // Entries without identifier that take part in sync (not files, or requested), by id.
  Result<std::vector<Item>> WithoutUID();
  // At most limit tombstones (limit < 0 = all), in storage order.
  Result<std::vector<Tombstone>> Tombstones(int64_t limit);
  // Errc::NoRows when no entry has that identifier / content hash.
  Result<Item> ByUID(std::string_view uid);
  Result<Item> ByHash(const ContentHash& hash);

  // Single statements; an id or uid that matches nothing is no error.
  // MarkSynced keeps the entry dirty when its updated_at is later than pushedUpdatedAt.
  Status MarkSynced(int64_t id, std::string_view uid, int64_t pushedUpdatedAt);
  Status ClearDirty(int64_t id);
  Status SetSyncSkipped(int64_t id, std::string_view reason);
  Status RetrySkipped();
  Status SetUID(int64_t id, std::string_view uid);
  Status SetBlob(int64_t id, std::string_view blobKey, std::span<const uint8_t> nonce, int64_t size);
  Status SetBlobByUID(std::string_view uid, std::string_view blobKey, std::span<const uint8_t> nonce, int64_t size);
  Status ClearBlob(int64_t id);
  Status ClearTombstone(std::string_view uid);
  // dirty = 1 on every entry except files entries never requested for sync.
  Status MarkAllDirty();

  // Stores a remote entry, matched to local ones by content hash:
  // - no local entry: inserted (clean, with the remote uid) unless a local
  //   tombstone of that uid is at least as new as the remote update; the
  //   tombstone is then removed. A new image that cannot be decoded fails with
  //   "thumbnail: <cause>".
  // - local entry older than the remote: takes the remote pin, note, update
  //   time, uid, larger use count, non-empty source application; clean.
  // - local entry as new or newer: only adopts the remote uid; Applied = false.
  //   (A failure of that uid update is returned as the error.)
  Result<ApplyResult> ApplyRemote(const RemoteItem& r);
  // Applies pin, note, update time, use count and source application to the
  // entries with that uid that are older than r.UpdatedAt. True when any changed.
  Result<bool> ApplyRemoteMeta(std::string_view uid, const RemoteItem& r);
  // Deletes the entries with that uid not updated after deletedAt and drops the
  // local tombstone of uid. True when an entry was deleted.
  Result<bool> DeleteByUID(std::string_view uid, int64_t deletedAt);

  // Runs the steps in order in one transaction, holding the store throughout,
  // with one result per step. Each step runs in a savepoint: a step that fails
  // (its Err) leaves nothing behind and the others still commit. When the
  // transaction itself fails (cannot begin or commit, or SQLite abandons it on
  // a busy or full database or an I/O error), every step of it carries that
  // error and nothing of it is stored. Text is prepared before the store is
  // held; an image that has to be inserted is decoded afterwards, outside the
  // store, and inserted with the other such images in a second transaction
  // (so after the batch's other steps: steps for the same uid or content
  // should not share a batch). Re-running a batch is harmless.
  std::vector<RemoteChangeResult> ApplyRemoteBatch(std::span<const RemoteChange> changes);

  // Forgets all sync state: identifiers, dirty flags, skip reasons, blobs,
  // tombstones and the "sync.*" meta keys ("device.id" stays). Not atomic
  // (statements already run stay done on an error).
  Status ClearAllSyncState();
  // ClearAllSyncState followed by MarkAllDirty in one transaction: used when
  // the sync identity changes, which must never stop half-way.
  Status ResetSyncIdentity();

  // A missing key reads as "".
  Result<std::string> MetaGet(std::string_view key);
  // Inserts or replaces.
  Status MetaSet(std::string_view key, std::string_view value);

  // Path given to Open.
  const std::string& Path() const { return path_; }

  struct Impl;  // opaque: connection, mutex, cached statements

 private:
  friend struct StoreTestAccess;  // tests reach the connection to inject faults
  Store(std::string path, std::unique_ptr<Impl> impl);
  std::string path_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::store
