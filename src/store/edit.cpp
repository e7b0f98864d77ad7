// Content fetches and the editing operations on behalf of the user.
#include <fmt/format.h>

#include "base/strings.h"
#include "store/store_impl.h"

namespace corvane::store {

namespace {

// Runs a single-statement update bound to (id, now).
Status updateById(Store::Impl& s, const char* sqlText, int64_t id, std::optional<int64_t> flag = std::nullopt) {
  std::lock_guard lk(s.mu);
  CORVANE_TRY(auto st, s.q(sqlText));
  // Every statement given to this helper uses ?1 for the id and ?2 for the current time; ?3 is
  // bound only when a flag is passed.
  st.Bind(1, id).Bind(2, s.now());
  if (flag) st.Bind(3, *flag);
  return st.Run();
}

}  // namespace

Result<std::string> Store::Text(int64_t id) {
  std::lock_guard lk(impl_->mu);
  CORVANE_TRY(auto st, impl_->q("SELECT text FROM items WHERE id = ?1"));
  st.Bind(1, id);
  CORVANE_TRY(bool row, st.Step());
  // An unknown id answers NoRows; the text column is read for any kind, files entries included.
  if (!row) return std::unexpected(sql::NoRows());
  return st.Text(0);
}

Result<Bytes> Store::Image(int64_t id) {
  std::lock_guard lk(impl_->mu);
  // The kind filter makes an id of another kind answer NoRows instead of an empty blob.
  CORVANE_TRY(auto st, impl_->q("SELECT image FROM items WHERE id = ?1 AND kind = 'image'"));
  st.Bind(1, id);
  CORVANE_TRY(bool row, st.Step());
  if (!row) return std::unexpected(sql::NoRows());
  return st.Blob(0);
}

Result<Bytes> Store::Thumb(int64_t id) {
  std::lock_guard lk(impl_->mu);
  CORVANE_TRY(auto st, impl_->q("SELECT thumb FROM items WHERE id = ?1 AND kind = 'image'"));
  st.Bind(1, id);
  CORVANE_TRY(bool row, st.Step());
  if (!row) return std::unexpected(sql::NoRows());
  return st.Blob(0);
}

Status Store::Touch(int64_t id) {
  // Setting updated_at moves the entry to the top of the list order, and dirty marks it for the
  // sync engine.
  return updateById(*impl_, "UPDATE items SET updated_at = ?2, use_count = use_count + 1, dirty = 1 WHERE id = ?1",
                    id);
}

Status Store::SetPinned(int64_t id, bool pinned) {
  return updateById(*impl_, "UPDATE items SET pinned = ?3, updated_at = ?2, dirty = 1 WHERE id = ?1", id,
                    pinned ? 1 : 0);
}

Status Store::SetNote(int64_t id, bool note) {
  // Files entries that were never requested for sync keep their dirty flag, the same rule Upsert
  // applies, so toggling the note does not mark them dirty.
  return updateById(*impl_,
                    "UPDATE items SET note = ?3, updated_at = ?2, "
                    "dirty = CASE WHEN kind = 'files' AND sync_requested = 0 THEN dirty ELSE 1 END WHERE id = ?1",
                    id, note ? 1 : 0);
}

Status Store::RequestSync(int64_t id) {
  std::lock_guard lk(impl_->mu);
  // Clearing sync_skip lets the entry be tried again; updated_at is left alone, so the entry keeps
  // its place in the list.
  CORVANE_TRY(auto st, impl_->q("UPDATE items SET sync_requested = 1, dirty = 1, sync_skip = '' WHERE id = ?1"));
  st.Bind(1, id);
  return st.Run();
}

Status Store::UpdateText(int64_t id, std::string_view text) {
  const std::string t = NormalizeText(text);
  // Whitespace-only text is refused; hash, preview and line count are computed before the lock is
  // taken.
  if (base::TrimSpace(t).empty()) return base::Fail("text cannot be empty");
  const ContentHash h = hashOf(kKindText, t, {});
  const std::string preview = makePreview(t);
  const int64_t lines = static_cast<int64_t>(std::count(t.begin(), t.end(), '\n')) + 1;
  std::lock_guard lk(impl_->mu);
  // The checks run inside the transaction too, so a capture by another process
  // between them and the update cannot slip in.
  return impl_->tx([&]() -> Status {
    CORVANE_TRY(Item it, impl_->get(id));
    if (it.Kind != kKindText) return base::Fail("only text entries can be edited");
    {
      CORVANE_TRY(auto st, impl_->q("SELECT 1 FROM items WHERE hash = ?1 AND id <> ?2"));
      st.Bind(1, h.hex).Bind(2, id);
      CORVANE_TRY(bool dup, st.Step());
      // The hash column is UNIQUE, so this check turns what would be a constraint failure into a
      // readable message.
      if (dup) return base::Fail("an identical entry already exists");
    }
    const int64_t now = impl_->now();
    // The old uid is tombstoned and then cleared together with the blob fields, so the edited
    // entry no longer carries the identifier of the content it replaced.
    if (!it.UID.empty()) CORVANE_CHECK(impl_->tombstone(it.UID, now));
    CORVANE_TRY(auto st, impl_->q("UPDATE items SET text = ?1, hash = ?2, preview = ?3, lines = ?4, size = ?5, "
                                  "updated_at = ?6, uid = NULL, blob_key = '', blob_nonce = NULL, blob_size = 0, "
                                  "dirty = 1, sync_skip = '' WHERE id = ?7"));
    st.Bind(1, t).Bind(2, h.hex).Bind(3, preview).Bind(4, lines).Bind(5, static_cast<int64_t>(t.size()));
    st.Bind(6, now).Bind(7, id);
    return st.Run();
  });
}

Status Store::Delete(int64_t id, std::string_view uid) {
  std::lock_guard lk(impl_->mu);
  return impl_->tx([&]() -> Status {
    std::string target(uid);
    // With no uid from the caller it is looked up here; a failed lookup is ignored and the row is
    // still deleted.
    if (target.empty()) {
      // A missing row or a read error leaves no identifier to tombstone.
      if (auto st = impl_->q("SELECT COALESCE(uid, '') FROM items WHERE id = ?1")) {
        st->Bind(1, id);
        if (auto row = st->Step(); row && *row) target = st->Text(0);
      }
    }
    {
      CORVANE_TRY(auto st, impl_->q("DELETE FROM items WHERE id = ?1"));
      st.Bind(1, id);
      CORVANE_CHECK(st.Run());
    }
    // The tombstone is written in the same transaction as the delete, so either both take effect
    // or neither does.
    if (!target.empty()) CORVANE_CHECK(impl_->tombstone(target, impl_->now()));
    return {};
  });
}

Status Store::Clear(bool keepPinned) {
  std::lock_guard lk(impl_->mu);
  // With keepPinned, pinned rows and notes are spared; the tombstone insert reuses this condition
  // and adds its uid test with AND, or with WHERE when there is no condition.
  const char* where = keepPinned ? " WHERE pinned = 0 AND note = 0" : "";
  CORVANE_CHECK(impl_->tx([&]() -> Status {
    CORVANE_TRY(auto ts, impl_->q(fmt::format("INSERT OR REPLACE INTO tombstones (uid, deleted_at) "
                                              "SELECT uid, ?1 FROM items{} {} uid IS NOT NULL AND uid <> ''",
                                              where, keepPinned ? "AND" : "WHERE")));
    ts.Bind(1, impl_->now());
    CORVANE_CHECK(ts.Run());
    return impl_->exec(fmt::format("DELETE FROM items{}", where));
  }));
  // The deletion stands whatever happens now; a failed compaction only costs disk space.
  auto v = impl_->conn.Exec("VACUUM; PRAGMA wal_checkpoint(TRUNCATE);");
  // VACUUM cannot run inside a transaction, so it follows the committed one; the TRUNCATE
  // checkpoint then empties the -wal file.
  if (!v) impl_->log->Warn("compact history after clear", {{"err", v.error()}});
  return {};
}

}  // namespace corvane::store
