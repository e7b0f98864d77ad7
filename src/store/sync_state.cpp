// Sync bookkeeping: dirty entries, identifiers, blobs, tombstones, remote
// entries, the reset of all sync state and the meta table.
#include <fmt/format.h>

#include "store/store_impl.h"

namespace corvane::store {

namespace {

Result<std::vector<Item>> readItems(sql::Query& st) {
  std::vector<Item> out;
  for (;;) {
    CORVANE_TRY(bool row, st.Step());
    if (!row) return out;
    out.push_back(scanItem(st));
  }
}

const char* kClearSyncSql[] = {
    "UPDATE items SET uid = NULL, dirty = 0, sync_skip = '', blob_key = '', blob_nonce = NULL, blob_size = 0",
    "DELETE FROM tombstones",
    "DELETE FROM meta WHERE key LIKE 'sync.%'",
};
const char* kMarkAllDirtySql = "UPDATE items SET dirty = 1 WHERE kind <> 'files' OR sync_requested = 1";

}  // namespace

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
    static_cast<Item&>(f) = scanItem(st);
    f.Text = st.Text(kItemColCount);
    f.PNG = st.Blob(kItemColCount + 1);
    f.Hash = ContentHash{st.Text(kItemColCount + 2)};
    out.push_back(std::move(f));
  }
}

Result<int64_t> Store::DirtyCount() {
  std::lock_guard lk(impl_->mu);
  CORVANE_TRY(auto st, impl_->q("SELECT (SELECT count(*) FROM items WHERE dirty = 1) + "
                                "(SELECT count(*) FROM tombstones)"));
  CORVANE_TRY(bool row, st.Step());
  if (!row) return std::unexpected(sql::NoRows());
  return st.Int(0);
}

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

Result<Item> Store::ByUID(std::string_view uid) {
  std::lock_guard lk(impl_->mu);
  return impl_->one(fmt::format("SELECT {} FROM items WHERE uid = ?1 ORDER BY id LIMIT 1", kItemCols), uid);
}

Result<Item> Store::ByHash(const ContentHash& hash) {
  std::lock_guard lk(impl_->mu);
  return impl_->one(fmt::format("SELECT {} FROM items WHERE hash = ?1", kItemCols), hash.hex);
}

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

Status Store::SetBlob(int64_t id, std::string_view blobKey, std::span<const uint8_t> nonce, int64_t size) {
  std::lock_guard lk(impl_->mu);
  CORVANE_TRY(auto st, impl_->q("UPDATE items SET blob_key = ?2, blob_nonce = ?3, blob_size = ?4 WHERE id = ?1"));
  st.Bind(1, id).Bind(2, blobKey).Bind(3, nonce).Bind(4, size);
  return st.Run();
}

Status Store::SetBlobByUID(std::string_view uid, std::string_view blobKey, std::span<const uint8_t> nonce,
                           int64_t size) {
  std::lock_guard lk(impl_->mu);
  CORVANE_TRY(auto st, impl_->q("UPDATE items SET blob_key = ?2, blob_nonce = ?3, blob_size = ?4 WHERE uid = ?1"));
  st.Bind(1, uid).Bind(2, blobKey).Bind(3, nonce).Bind(4, size);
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

Result<ApplyResult> Store::ApplyRemote(const RemoteItem& r) {
  const std::string t = NormalizeText(r.Text);
  const ContentHash h = hashOf(r.Kind, t, r.PNG);
  const std::string byHash = fmt::format("SELECT {} FROM items WHERE hash = ?1", kItemCols);
  std::optional<Derived> derived;
  if (r.Kind != kKindImage) {
    CORVANE_TRY(derived, deriveFields(r.Kind, t, r.PNG));
  }
  for (;;) {
    bool needDerive = false;
    std::unique_lock lk(impl_->mu);
    // One transaction for lookup, tombstone check and insert, so that another
    // process cannot slip a capture of the same content in between.
    auto res = impl_->tx([&]() -> Result<ApplyResult> {
      auto local = impl_->one(byHash, h.hex);
      if (local) {
        if (local->UpdatedAt < r.UpdatedAt) {
          CORVANE_TRY(auto st, impl_->q(fmt::format(
                                   "UPDATE items SET uid = ?2, pinned = ?3, note = ?4, updated_at = ?5, "
                                   "use_count = max(use_count, ?6), "
                                   "source_app = CASE WHEN ?7 <> '' THEN ?7 ELSE source_app END, dirty = 0 "
                                   "WHERE id = ?1 RETURNING {}",
                                   kItemCols)));
          st.Bind(1, local->ID).Bind(2, r.UID).Bind(3, int64_t{r.Pinned}).Bind(4, int64_t{r.Note});
          st.Bind(5, r.UpdatedAt).Bind(6, r.UseCount).Bind(7, r.SourceApp);
          CORVANE_TRY(bool row, st.Step());
          if (!row) return std::unexpected(sql::NoRows());
          return ApplyResult{scanItem(st), true};
        }
        if (local->UID != r.UID) {
          CORVANE_TRY(auto st, impl_->q("UPDATE items SET uid = ?2 WHERE id = ?1"));
          st.Bind(1, local->ID).Bind(2, r.UID);
          CORVANE_CHECK(st.Run());
        }
        return ApplyResult{std::move(*local), false};
      }
      if (!local.error().Is(base::Errc::NoRows)) return std::unexpected(local.error());
      {
        CORVANE_TRY(auto st, impl_->q("SELECT deleted_at FROM tombstones WHERE uid = ?1"));
        st.Bind(1, r.UID);
        CORVANE_TRY(bool row, st.Step());
        if (row && st.Int(0) >= r.UpdatedAt) return ApplyResult{};
      }
      if (!derived) {
        needDerive = true;
        return std::unexpected(base::Error("decode outside the lock"));
      }
      const Derived& d = *derived;
      CORVANE_TRY(auto st, impl_->q(fmt::format(
                               "INSERT INTO items (kind, hash, text, preview, image, thumb, width, height, lines, "
                               "size, source_app, pinned, note, use_count, created_at, updated_at, uid, dirty, "
                               "sync_requested) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, "
                               "?14, ?15, ?16, ?17, 0, ?18) RETURNING {}",
                               kItemCols)));
      st.Bind(1, r.Kind).Bind(2, h.hex).Bind(3, t).Bind(4, d.preview);
      st.Bind(5, std::span<const uint8_t>(r.PNG)).Bind(6, std::span<const uint8_t>(d.thumb));
      st.Bind(7, d.width).Bind(8, d.height).Bind(9, d.lines).Bind(10, d.size).Bind(11, r.SourceApp);
      st.Bind(12, int64_t{r.Pinned}).Bind(13, int64_t{r.Note}).Bind(14, r.UseCount);
      st.Bind(15, r.CreatedAt != 0 ? r.CreatedAt : r.UpdatedAt).Bind(16, r.UpdatedAt).Bind(17, r.UID);
      st.Bind(18, int64_t{r.Kind == kKindFiles ? 1 : 0});
      CORVANE_TRY(bool row, st.Step());
      if (!row) return std::unexpected(sql::NoRows());
      Item inserted = scanItem(st);
      (void)st.Step();  // finish the statement before the next one
      if (auto ts = impl_->q("DELETE FROM tombstones WHERE uid = ?1")) {
        ts->Bind(1, r.UID);
        (void)ts->Run();  // the tombstone is moot either way
      }
      return ApplyResult{std::move(inserted), true};
    });
    if (!res && needDerive) {
      lk.unlock();
      CORVANE_TRY(derived, deriveFields(r.Kind, t, r.PNG));
      continue;
    }
    return res;
  }
}

Result<bool> Store::ApplyRemoteMeta(std::string_view uid, const RemoteItem& r) {
  std::lock_guard lk(impl_->mu);
  CORVANE_TRY(auto st, impl_->q("UPDATE items SET pinned = ?2, note = ?3, updated_at = ?4, "
                                "use_count = max(use_count, ?5), "
                                "source_app = CASE WHEN ?6 <> '' THEN ?6 ELSE source_app END, dirty = 0 "
                                "WHERE uid = ?1 AND updated_at < ?4"));
  st.Bind(1, uid).Bind(2, int64_t{r.Pinned}).Bind(3, int64_t{r.Note}).Bind(4, r.UpdatedAt);
  st.Bind(5, r.UseCount).Bind(6, r.SourceApp);
  CORVANE_CHECK(st.Run());
  return st.Changes() > 0;
}

Result<bool> Store::DeleteByUID(std::string_view uid, int64_t deletedAt) {
  std::lock_guard lk(impl_->mu);
  int64_t deleted = 0;
  {
    CORVANE_TRY(auto st, impl_->q("DELETE FROM items WHERE uid = ?1 AND updated_at <= ?2"));
    st.Bind(1, uid).Bind(2, deletedAt);
    CORVANE_CHECK(st.Run());
    deleted = st.Changes();
  }
  if (auto ts = impl_->q("DELETE FROM tombstones WHERE uid = ?1")) {
    ts->Bind(1, uid);
    (void)ts->Run();  // the other side knows of the deletion already
  }
  return deleted > 0;
}

Status Store::ClearAllSyncState() {
  std::lock_guard lk(impl_->mu);
  for (const char* s : kClearSyncSql) CORVANE_CHECK(impl_->exec(s));
  return {};
}

Status Store::ResetSyncIdentity() {
  std::lock_guard lk(impl_->mu);
  return impl_->tx([&]() -> Status {
    for (const char* s : kClearSyncSql) CORVANE_CHECK(impl_->exec(s));
    return impl_->exec(kMarkAllDirtySql);
  });
}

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
