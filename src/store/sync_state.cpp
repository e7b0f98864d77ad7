// Sync bookkeeping: dirty entries, identifiers, blobs, tombstones, remote
// entries, the reset of all sync state and the meta table.
#include <fmt/format.h>

#include "store/store_impl.h"

namespace corvane::store {

namespace {

// Steps the query to its end and turns each row into an Item with scanItem; the first failing step
// ends the read, and its error replaces the rows gathered so far.
Result<std::vector<Item>> readItems(sql::Query& st) {
  std::vector<Item> out;
  for (;;) {
    CORVANE_TRY(bool row, st.Step());
    if (!row) return out;
    out.push_back(scanItem(st));
  }
}

// Drops every sync link without touching content: items lose their uid, dirty flag, skip reason
// and blob reference, all tombstones go, and so do meta keys starting with "sync." (in SQLite,
// LIKE ignores ASCII case). Shared by ClearAllSyncState and ResetSyncIdentity.
const char* kClearSyncSql[] = {
    "UPDATE items SET uid = NULL, dirty = 0, sync_skip = '', blob_key = '', blob_nonce = NULL, blob_size = 0",
    "DELETE FROM tombstones",
    "DELETE FROM meta WHERE key LIKE 'sync.%'",
};
// Queues every entry except files entries that were never requested, the same filter WithoutUID
// uses.
const char* kMarkAllDirtySql = "UPDATE items SET dirty = 1 WHERE kind <> 'files' OR sync_requested = 1";

}  // namespace

// With INDEXED BY, SQLite refuses to prepare the statement when that index cannot serve it, so the
// plan cannot quietly change. A negative limit means no limit.
std::string dirtySql() {
  // Without statistics the planner prefers the equality on idx_items_dirty and
  // then sorts every dirty row (all of them after MarkAllDirty); the partial
  // index yields them already in order.
  return fmt::format(
      "SELECT {}, text, image, hash FROM items INDEXED BY idx_items_dirty_order WHERE dirty = 1 "
      "ORDER BY updated_at LIMIT ?1",
      kItemCols);
}

Result<std::vector<Full>> Store::Dirty(int64_t limit) {
  std::lock_guard lk(impl_->mu);
  CORVANE_TRY(auto st, impl_->q(dirtySql()));
  st.Bind(1, limit);
  std::vector<Full> out;
  for (;;) {
    CORVANE_TRY(bool row, st.Step());
    if (!row) return out;
    Full f;
    // scanItem fills the Item part from the first kItemColCount columns; text, image and hash come
    // right after them in that order, so the next reads start at kItemColCount.
    static_cast<Item&>(f) = scanItem(st);
    f.Text = st.Text(kItemColCount);
    f.PNG = st.Blob(kItemColCount + 1);
    f.Hash = ContentHash{st.Text(kItemColCount + 2)};
    out.push_back(std::move(f));
  }
}

// The sum covers both kinds of pending work that Dirty and Tombstones hand out: dirty items and
// tombstones that have not been cleared.
Result<int64_t> Store::DirtyCount() {
  std::lock_guard lk(impl_->mu);
  CORVANE_TRY(auto st, impl_->q("SELECT (SELECT count(*) FROM items WHERE dirty = 1) + "
                                "(SELECT count(*) FROM tombstones)"));
  CORVANE_TRY(bool row, st.Step());
  if (!row) return std::unexpected(sql::NoRows());
  return st.Int(0);
}

// Entries with no remote identifier yet, lowest id first, limited to the set kMarkAllDirtySql
// would queue.
Result<std::vector<Item>> Store::WithoutUID() {
  std::lock_guard lk(impl_->mu);
  CORVANE_TRY(auto st, impl_->q(fmt::format(
                           "SELECT {} FROM items WHERE uid IS NULL AND (kind <> 'files' OR sync_requested = 1) "
                           "ORDER BY id",
                           kItemCols)));
  return readItems(st);
}

Result<std::vector<Tombstone>> Store::Tombstones(int64_t limit) {
  std::lock_guard lk(impl_->mu);
  CORVANE_TRY(auto st, impl_->q("SELECT uid, deleted_at FROM tombstones LIMIT ?1"));
  st.Bind(1, limit);
  std::vector<Tombstone> out;
  for (;;) {
    CORVANE_TRY(bool row, st.Step());
    if (!row) return out;
    out.push_back({st.Text(0), st.Int(1)});
  }
}

// When several rows share a uid, the one with the lowest id wins.
Result<Item> Store::ByUID(std::string_view uid) {
  std::lock_guard lk(impl_->mu);
  return impl_->one(fmt::format("SELECT {} FROM items WHERE uid = ?1 ORDER BY id LIMIT 1", kItemCols), uid);
}

Result<Item> Store::ByHash(const ContentHash& hash) {
  std::lock_guard lk(impl_->mu);
  return impl_->one(fmt::format("SELECT {} FROM items WHERE hash = ?1", kItemCols), hash.hex);
}

// The flag is recomputed, not just cleared: an edit made after the pushed snapshot keeps the entry
// dirty. Example: pushed at 100 but edited to 105 meanwhile gives 105 > 100, so dirty stays 1;
// left at 100 it gives 0. The skip reason is cleared as well.
Status Store::MarkSynced(int64_t id, std::string_view uid, int64_t pushedUpdatedAt) {
  std::lock_guard lk(impl_->mu);
  CORVANE_TRY(auto st, impl_->q("UPDATE items SET uid = ?2, sync_skip = '', "
                                "dirty = CASE WHEN updated_at > ?3 THEN 1 ELSE 0 END WHERE id = ?1"));
  st.Bind(1, id).Bind(2, uid).Bind(3, pushedUpdatedAt);
  return st.Run();
}

Status Store::ClearDirty(int64_t id) {
  std::lock_guard lk(impl_->mu);
  CORVANE_TRY(auto st, impl_->q("UPDATE items SET dirty = 0 WHERE id = ?1"));
  st.Bind(1, id);
  return st.Run();
}

// Takes the entry out of the Dirty queue until RetrySkipped, which selects on sync_skip <> '', so
// only a non-empty reason brings it back.
Status Store::SetSyncSkipped(int64_t id, std::string_view reason) {
  std::lock_guard lk(impl_->mu);
  CORVANE_TRY(auto st, impl_->q("UPDATE items SET dirty = 0, sync_skip = ?2 WHERE id = ?1"));
  st.Bind(1, id).Bind(2, reason);
  return st.Run();
}

Status Store::RetrySkipped() {
  std::lock_guard lk(impl_->mu);
  return impl_->exec("UPDATE items SET dirty = 1, sync_skip = '' WHERE sync_skip <> ''");
}

Status Store::SetUID(int64_t id, std::string_view uid) {
  std::lock_guard lk(impl_->mu);
  CORVANE_TRY(auto st, impl_->q("UPDATE items SET uid = ?2 WHERE id = ?1"));
  st.Bind(1, id).Bind(2, uid);
  return st.Run();
}

// The three blob columns are always written together; ClearBlob and kClearSyncSql reset the same
// three to '', NULL and 0.
Status Store::SetBlob(int64_t id, std::string_view blobKey, std::span<const uint8_t> nonce, int64_t size) {
  std::lock_guard lk(impl_->mu);
  CORVANE_TRY(auto st, impl_->q("UPDATE items SET blob_key = ?2, blob_nonce = ?3, blob_size = ?4 WHERE id = ?1"));
  st.Bind(1, id).Bind(2, blobKey).Bind(3, nonce).Bind(4, size);
  return st.Run();
}


Status Store::ClearBlob(int64_t id) {
  std::lock_guard lk(impl_->mu);
  CORVANE_TRY(auto st, impl_->q("UPDATE items SET blob_key = '', blob_nonce = NULL, blob_size = 0 WHERE id = ?1"));
  st.Bind(1, id);
  return st.Run();
}

Status Store::ClearTombstone(std::string_view uid) {
  std::lock_guard lk(impl_->mu);
  CORVANE_TRY(auto st, impl_->q("DELETE FROM tombstones WHERE uid = ?1"));
  st.Bind(1, uid);
  return st.Run();
}

Status Store::MarkAllDirty() {
  std::lock_guard lk(impl_->mu);
  return impl_->exec(kMarkAllDirtySql);
}

namespace {

// What ApplyRemote computes before it holds the store.
struct remoteKey {
  std::string text;  // normalised
  // Built from the normalised text, so the remote entry matches a local row by content.
  ContentHash hash;
  std::optional<Derived> derived;  // images: only once decoded
};

// Runs before the lock is taken. Non-image kinds get their derived fields at once, and a failure
// there fails the key; images are left without them, because only an insert needs them.
Result<remoteKey> keyOf(const RemoteItem& r) {
  remoteKey k;
  k.text = NormalizeText(r.Text);
  k.hash = hashOf(r.Kind, k.text, r.PNG);
  if (r.Kind != kKindImage) {
    CORVANE_TRY(k.derived, deriveFields(r.Kind, k.text, r.PNG));
  }
  return k;
}

// The body of ApplyRemote; mu held, inside a transaction. An entry that has to
// be inserted without k.derived sets needDerive and fails, so that the caller
// can decode the image without holding the store and try again.
Result<ApplyResult> applyRemote(Store::Impl& s, const RemoteItem& r, const remoteKey& k, bool& needDerive) {
  // Function-local statics, so each SQL text is formatted once, on first use.
  static const std::string byHash = fmt::format("SELECT {} FROM items WHERE hash = ?1", kItemCols);
  static const std::string update = fmt::format(
      "UPDATE items SET uid = ?2, pinned = ?3, note = ?4, updated_at = ?5, use_count = max(use_count, ?6), "
      "source_app = CASE WHEN ?7 <> '' THEN ?7 ELSE source_app END, dirty = 0 WHERE id = ?1 RETURNING {}",
      kItemCols);
  static const std::string insert = fmt::format(
      "INSERT INTO items (kind, hash, text, preview, image, thumb, width, height, lines, size, source_app, pinned, "
      "note, use_count, created_at, updated_at, uid, dirty, sync_requested) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, "
      "?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, 0, ?18) RETURNING {}",
      kItemCols);
  // The content hash, not the uid, finds the local twin, so identical content from two sides ends
  // up in one row.
  auto local = s.one(byHash, k.hash.hex);
  if (local) {
    // Newer remote wins. Example: local 100 and remote 120, so the row takes the remote uid,
    // pinned, note and time; use_count becomes the larger of the two; source_app changes only when
    // the remote one is non-empty; dirty is cleared. With equal times the local row is kept.
    if (local->UpdatedAt < r.UpdatedAt) {
      CORVANE_TRY(auto st, s.q(update));
      st.Bind(1, local->ID).Bind(2, r.UID).Bind(3, int64_t{r.Pinned}).Bind(4, int64_t{r.Note});
      st.Bind(5, r.UpdatedAt).Bind(6, r.UseCount).Bind(7, r.SourceApp);
      CORVANE_TRY(bool row, st.Step());
      if (!row) return std::unexpected(sql::NoRows());
      return ApplyResult{scanItem(st), true};
    }
    // The local row is as new or newer, so its content and flags stay and only the remote uid is
    // adopted; Applied is false and dirty is not touched.
    if (local->UID != r.UID) {
      CORVANE_TRY(auto st, s.q("UPDATE items SET uid = ?2 WHERE id = ?1"));
      st.Bind(1, local->ID).Bind(2, r.UID);
      CORVANE_CHECK(st.Run());
    }
    return ApplyResult{std::move(*local), false};
  }
  if (!local.error().Is(base::Errc::NoRows)) return std::unexpected(local.error());
  {
    // A tombstone as new as the remote version or newer wins. Example: deleted_at 200 against
    // UpdatedAt 150 returns an empty ApplyResult, while UpdatedAt 250 goes on to the insert.
    CORVANE_TRY(auto st, s.q("SELECT deleted_at FROM tombstones WHERE uid = ?1"));
    st.Bind(1, r.UID);
    CORVANE_TRY(bool row, st.Step());
    if (row && st.Int(0) >= r.UpdatedAt) return ApplyResult{};
  }
  // Checked only after the lookup and the tombstone, so an image is decoded only when it will
  // really be inserted; callers look at needDerive, not at the error text.
  if (!k.derived) {
    needDerive = true;
    return std::unexpected(base::Error("decode outside the lock"));
  }
  const Derived& d = *k.derived;
  CORVANE_TRY(auto st, s.q(insert));
  st.Bind(1, r.Kind).Bind(2, k.hash.hex).Bind(3, k.text).Bind(4, d.preview);
  st.Bind(5, std::span<const uint8_t>(r.PNG)).Bind(6, std::span<const uint8_t>(d.thumb));
  st.Bind(7, d.width).Bind(8, d.height).Bind(9, d.lines).Bind(10, d.size).Bind(11, r.SourceApp);
  st.Bind(12, int64_t{r.Pinned}).Bind(13, int64_t{r.Note}).Bind(14, r.UseCount);
  // A CreatedAt of 0 falls back to UpdatedAt. Rows arrive clean (dirty 0), and only files entries
  // get sync_requested set.
  st.Bind(15, r.CreatedAt != 0 ? r.CreatedAt : r.UpdatedAt).Bind(16, r.UpdatedAt).Bind(17, r.UID);
  st.Bind(18, int64_t{r.Kind == kKindFiles ? 1 : 0});
  CORVANE_TRY(bool row, st.Step());
  if (!row) return std::unexpected(sql::NoRows());
  Item inserted = scanItem(st);
  (void)st.Step();  // finish the statement before the next one
  // Reached only when any tombstone for the uid is older than this version; removing it is best
  // effort and does not undo the insert.
  if (auto ts = s.q("DELETE FROM tombstones WHERE uid = ?1")) {
    ts->Bind(1, r.UID);
    (void)ts->Run();  // the tombstone is moot either way
  }
  return ApplyResult{std::move(inserted), true};
}

// Changes every row with the uid, but only where the local copy is strictly older: 100 against 120
// updates and returns true, while equal times return false. Content, hash and uid stay as they
// are.
Result<bool> applyRemoteMeta(Store::Impl& s, std::string_view uid, const RemoteItem& r) {
  CORVANE_TRY(auto st, s.q("UPDATE items SET pinned = ?2, note = ?3, updated_at = ?4, "
                           "use_count = max(use_count, ?5), "
                           "source_app = CASE WHEN ?6 <> '' THEN ?6 ELSE source_app END, dirty = 0 "
                           "WHERE uid = ?1 AND updated_at < ?4"));
  st.Bind(1, uid).Bind(2, int64_t{r.Pinned}).Bind(3, int64_t{r.Note}).Bind(4, r.UpdatedAt);
  st.Bind(5, r.UseCount).Bind(6, r.SourceApp);
  CORVANE_CHECK(st.Run());
  return st.Changes() > 0;
}

// Deletes only rows not edited since the deletion: with deletedAt 250, rows at 240 or 250 go, but
// a row at 300 survives and the result is false.
Result<bool> deleteByUID(Store::Impl& s, std::string_view uid, int64_t deletedAt) {
  int64_t deleted = 0;
  {
    CORVANE_TRY(auto st, s.q("DELETE FROM items WHERE uid = ?1 AND updated_at <= ?2"));
    st.Bind(1, uid).Bind(2, deletedAt);
    CORVANE_CHECK(st.Run());
    deleted = st.Changes();
  }
  if (auto ts = s.q("DELETE FROM tombstones WHERE uid = ?1")) {
    ts->Bind(1, uid);
    (void)ts->Run();  // the other side knows of the deletion already
  }
  return deleted > 0;
}

Status setBlobByUID(Store::Impl& s, std::string_view uid, std::string_view blobKey, std::span<const uint8_t> nonce,
                    int64_t size) {
  CORVANE_TRY(auto st, s.q("UPDATE items SET blob_key = ?2, blob_nonce = ?3, blob_size = ?4 WHERE uid = ?1"));
  st.Bind(1, uid).Bind(2, blobKey).Bind(3, nonce).Bind(4, size);
  return st.Run();
}

// One step of a batch; mu held, inside the batch's transaction.
Status runChange(Store::Impl& s, const RemoteChange& c, const std::optional<remoteKey>& k, bool& needDerive,
                 RemoteChangeResult& res) {
  const RemoteItem& r = c.Item;
  switch (c.What) {
    case RemoteChange::Op::Apply: {
      // *k is valid because ApplyRemoteBatch builds a key for every Apply change, and a change
      // whose key failed never reaches this point.
      CORVANE_TRY(ApplyResult a, applyRemote(s, r, *k, needDerive));
      res.Changed = a.Applied;
      res.Entry = std::move(a.Entry);
      // Set after the apply, so it lands on the row just inserted or relinked; its status is not
      // part of res.
      if (!c.BlobKey.empty()) (void)setBlobByUID(s, r.UID, c.BlobKey, c.BlobNonce, c.BlobSize);
      return {};
    }
    case RemoteChange::Op::Meta: {
      CORVANE_TRY(res.Changed, applyRemoteMeta(s, r.UID, r));
      return {};
    }
    case RemoteChange::Op::Delete: {
      CORVANE_TRY(res.Changed, deleteByUID(s, r.UID, r.UpdatedAt));
      return {};
    }
    case RemoteChange::Op::Blob:
      return setBlobByUID(s, r.UID, c.BlobKey, c.BlobNonce, c.BlobSize);
  }
  return base::Fail("unknown remote change");
}

// One transaction over the steps in todo; mu held. Fills their results, and
// lists in decode the images that still have to be decoded and inserted.
void runBatch(Store::Impl& s, std::span<const RemoteChange> changes, const std::vector<std::optional<remoteKey>>& keys,
              const std::vector<size_t>& todo, std::vector<RemoteChangeResult>& out, std::vector<size_t>& decode) {
  // Marks every change of this round as failed and empties decode, since those entries belonged to
  // a transaction that no longer stands.
  auto failAll = [&](const base::Error& e) {
    for (size_t i : todo) out[i] = RemoteChangeResult{.Err = e};
    decode.clear();
  };
  // Autocommit 0 means a transaction is still open; when SQLite has already ended it, nothing is
  // rolled back.
  auto abandon = [&](const base::Error& e) {
    if (sqlite3_get_autocommit(s.conn.Raw()) == 0) (void)s.exec("ROLLBACK");
    failAll(e);
  };
  // IMMEDIATE takes the write lock at the start, so the batch's reads and writes see no other
  // writer in between.
  if (auto b = s.exec("BEGIN IMMEDIATE"); !b) return failAll(b.error());
  for (size_t i : todo) {
    // A savepoint per change lets one failing change be undone alone while the rest of the batch
    // stays.
    if (auto sp = s.exec("SAVEPOINT remote_change"); !sp) return abandon(sp.error());
    bool needDerive = false;
    RemoteChangeResult res;
    Status st = runChange(s, changes[i], keys[i], needDerive, res);
    // After a full disk, an I/O error or the like SQLite may have rolled the
    // whole transaction back by itself: then nothing of this batch stands.
    if (sqlite3_get_autocommit(s.conn.Raw()) != 0) {
      // Uses runChange's error when there is one, otherwise builds one from the connection's
      // extended error code.
      return failAll(!st ? st.error() : sql::FromCode(s.conn.Raw(), sqlite3_extended_errcode(s.conn.Raw())));
    }
    if (!st || needDerive) {
      // A change that still waits for its decode leaves nothing behind. ROLLBACK TO keeps the
      // savepoint open, so RELEASE below runs in every case.
      if (auto rb = s.exec("ROLLBACK TO remote_change"); !rb) return abandon(rb.error());
    }
    if (auto rel = s.exec("RELEASE remote_change"); !rel) return abandon(rel.error());
    if (needDerive) {
      decode.push_back(i);
      continue;
    }
    if (!st) res.Err = st.error();
    out[i] = std::move(res);
  }
  // A failed commit rolls back and overwrites every result of the round, including those already
  // set as successes.
  if (auto c = s.exec("COMMIT"); !c) abandon(c.error());
}

}  // namespace

// Each round runs lookup, tombstone check and insert under the lock. When an image proves new, the
// lock is released, the image decoded and the whole lookup repeated, since another writer may have
// stored the same content meanwhile; the second round has derived fields, so needDerive cannot be
// set again.
Result<ApplyResult> Store::ApplyRemote(const RemoteItem& r) {
  CORVANE_TRY(remoteKey k, keyOf(r));
  for (;;) {
    bool needDerive = false;
    {
      std::lock_guard lk(impl_->mu);
      // One transaction for lookup, tombstone check and insert, so that another
      // process cannot slip a capture of the same content in between.
      auto res = impl_->tx([&] { return applyRemote(*impl_, r, k, needDerive); });
      if (!needDerive) return res;
    }
    CORVANE_TRY(k.derived, deriveFields(r.Kind, k.text, r.PNG));
  }
}

Result<bool> Store::ApplyRemoteMeta(std::string_view uid, const RemoteItem& r) {
  std::lock_guard lk(impl_->mu);
  return applyRemoteMeta(*impl_, uid, r);
}

Result<bool> Store::DeleteByUID(std::string_view uid, int64_t deletedAt) {
  std::lock_guard lk(impl_->mu);
  return deleteByUID(*impl_, uid, deletedAt);
}

// Results line up with changes by index. Apply keys are built first, without the lock; a change
// whose key fails keeps that error and joins no round.
std::vector<RemoteChangeResult> Store::ApplyRemoteBatch(std::span<const RemoteChange> changes) {
  std::vector<RemoteChangeResult> out(changes.size());
  std::vector<std::optional<remoteKey>> keys(changes.size());
  std::vector<size_t> todo;
  todo.reserve(changes.size());
  for (size_t i = 0; i < changes.size(); ++i) {
    if (changes[i].What == RemoteChange::Op::Apply) {
      auto k = keyOf(changes[i].Item);
      if (!k) {
        out[i].Err = k.error();
        continue;
      }
      keys[i] = std::move(*k);
    }
    todo.push_back(i);
  }
  // Normally one round; a second one inserts the images that turned out to be
  // new, decoded in between without holding the store.
  while (!todo.empty()) {
    std::vector<size_t> decode;
    {
      std::lock_guard lk(impl_->mu);
      runBatch(*impl_, changes, keys, todo, out, decode);
    }
    todo.clear();
    // Decoding happens with the lock released; a decode failure becomes that entry's result.
    for (size_t i : decode) {
      auto d = deriveFields(changes[i].Item.Kind, keys[i]->text, changes[i].Item.PNG);
      if (!d) {
        out[i].Err = d.error();
        continue;
      }
      keys[i]->derived = std::move(*d);
      todo.push_back(i);
    }
  }
  return out;
}

Status Store::SetBlobByUID(std::string_view uid, std::string_view blobKey, std::span<const uint8_t> nonce,
                           int64_t size) {
  std::lock_guard lk(impl_->mu);
  return setBlobByUID(*impl_, uid, blobKey, nonce, size);
}

// Each statement runs on its own, with no transaction around them; the first failure returns at
// once, and the statements before it stay applied.
Status Store::ClearAllSyncState() {
  std::lock_guard lk(impl_->mu);
  for (const char* s : kClearSyncSql) CORVANE_CHECK(impl_->exec(s));
  return {};
}

// Clears the same state and queues every syncable entry again, both inside one tx call.
Status Store::ResetSyncIdentity() {
  std::lock_guard lk(impl_->mu);
  return impl_->tx([&]() -> Status {
    for (const char* s : kClearSyncSql) CORVANE_CHECK(impl_->exec(s));
    return impl_->exec(kMarkAllDirtySql);
  });
}

// A missing key returns an empty string, the same as a key stored with an empty value.
Result<std::string> Store::MetaGet(std::string_view key) {
  std::lock_guard lk(impl_->mu);
  CORVANE_TRY(auto st, impl_->q("SELECT value FROM meta WHERE key = ?1"));
  st.Bind(1, key);
  CORVANE_TRY(bool row, st.Step());
  if (!row) return std::string();
  return st.Text(0);
}

Status Store::MetaSet(std::string_view key, std::string_view value) {
  std::lock_guard lk(impl_->mu);
  CORVANE_TRY(auto st, impl_->q("INSERT INTO meta (key, value) VALUES (?1, ?2) "
                                "ON CONFLICT(key) DO UPDATE SET value = excluded.value"));
  st.Bind(1, key).Bind(2, value);
  return st.Run();
}

}  // namespace corvane::store
