/*
 * Wraps SQLite handles for the store: Conn owns the connection and a cache of prepared statements
 * keyed by their SQL text, Cached and Prepare hand out Query objects over those statements, and
 * FromCode maps result codes to store errors. A Query keeps the first failed bind and reports it
 * from the next Step, so chained Bind calls need no checks of their own; Run steps until the
 * statement is done. Close finalizes the cached statements before closing the connection and falls
 * back to sqlite3_close_v2 when the close fails.
 */
#include "store/sqlite.h"

namespace corvane::store::sql {

using base::Errc;

Error NoRows() { return Error("no rows in result set", Errc::NoRows); }

Error FromCode(sqlite3* db, int rc) {
  Errc code = Errc::Generic;
  // Masking keeps the primary code of an extended one, so SQLITE_BUSY_SNAPSHOT is handled as
  // SQLITE_BUSY.
  switch (rc & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      code = Errc::Busy;
      break;
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT:
      code = Errc::Corrupt;
      break;
    case SQLITE_CANTOPEN:
    case SQLITE_READONLY:
    case SQLITE_IOERR:
    case SQLITE_PERM:
    case SQLITE_FULL:
      code = Errc::Io;
      break;
    default:
      break;
  }
  // The connection's message is more precise, but only while it still
  // describes this result code.
  const char* msg = nullptr;
  if (db != nullptr && sqlite3_extended_errcode(db) == rc) msg = sqlite3_errmsg(db);
  // Falls back to the generic text for the code when the connection's message is absent or empty.
  if (msg == nullptr || *msg == '\0') msg = sqlite3_errstr(rc);
  return Error(msg, code);
}

Query::~Query() {
  if (s_ != nullptr) {
    // Resetting ends the statement's read so the cached statement can be used again, and clearing
    // the bindings drops the pointers into the caller's memory.
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }
}

void Query::note(int rc) {
  // Only the first failure is kept; later bind calls cannot overwrite it.
  if (rc != SQLITE_OK && bindErr_ == SQLITE_OK) bindErr_ = rc;
}

Query& Query::Bind(int i, int64_t v) {
  note(sqlite3_bind_int64(s_, i, v));
  return *this;
}

Query& Query::Bind(int i, std::string_view v) {
  // A non-null pointer even for "" so that the value is '' and not NULL.
  static const char kEmpty[] = "";
  // SQLITE_STATIC tells SQLite not to copy the bytes, which is why the caller's memory must
  // outlive the Query.
  note(sqlite3_bind_text64(s_, i, v.empty() ? kEmpty : v.data(), v.size(), SQLITE_STATIC, SQLITE_UTF8));
  return *this;
}

Query& Query::Bind(int i, std::span<const uint8_t> v) {
  // An empty span is stored as NULL, so an empty image or thumbnail reads back as an absent blob.
  if (v.empty()) return BindNull(i);
  note(sqlite3_bind_blob64(s_, i, v.data(), v.size(), SQLITE_STATIC));
  return *this;
}

Query& Query::BindNull(int i) {
  note(sqlite3_bind_null(s_, i));
  return *this;
}

Result<bool> Query::Step() {
  // A failed bind is reported before the statement runs at all.
  if (bindErr_ != SQLITE_OK) return std::unexpected(FromCode(db_, bindErr_));
  int rc = sqlite3_step(s_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(FromCode(db_, rc));
}

Status Query::Run() {
  for (;;) {
    CORVANE_TRY(bool row, Step());
    if (!row) return {};
  }
}

std::string Query::Text(int col) const {
  const unsigned char* p = sqlite3_column_text(s_, col);
  // The length is read after sqlite3_column_text, so it matches the UTF-8 form that call returned.
  int n = sqlite3_column_bytes(s_, col);
  if (p == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
}

base::Bytes Query::Blob(int col) const {
  const void* p = sqlite3_column_blob(s_, col);
  int n = sqlite3_column_bytes(s_, col);
  // NULL and zero-length blobs both give empty Bytes.
  if (p == nullptr || n <= 0) return {};
  auto* b = static_cast<const uint8_t*>(p);
  return base::Bytes(b, b + n);
}

Status Conn::Open(const std::string& path, int flags) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    Error e = FromCode(db, rc);
    // sqlite3_open_v2 can hand back a handle even when it fails; FromCode reads its message before
    // the handle is closed.
    sqlite3_close_v2(db);
    return std::unexpected(e);
  }
  // Extended codes let callers match specific codes such as SQLITE_CONSTRAINT_UNIQUE.
  sqlite3_extended_result_codes(db, 1);
  db_ = db;
  return {};
}

Status Conn::Close() {
  cache_.clear();  // finalize before closing
  if (db_ == nullptr) return {};
  int rc = sqlite3_close(db_);
  if (rc != SQLITE_OK) {
    Error e = FromCode(db_, rc);
    sqlite3_close_v2(db_);  // released once the last statement goes
    db_ = nullptr;
    return std::unexpected(e);
  }
  db_ = nullptr;
  return {};
}

Status Conn::Exec(const char* sql) {
  if (db_ == nullptr) return base::Fail("store is closed");
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &msg);
  sqlite3_free(msg);
  // The exec message is freed without being used; FromCode takes the connection's own message for
  // the same code.
  if (rc != SQLITE_OK) return std::unexpected(FromCode(db_, sqlite3_extended_errcode(db_)));
  return {};
}

Result<Query> Conn::Cached(const std::string& sql) {
  if (db_ == nullptr) return base::Fail("store is closed");
  auto it = cache_.find(sql);
  if (it == cache_.end()) {
    sqlite3_stmt* s = nullptr;
    // The persistent flag suits statements that stay in the cache until Close.
    int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &s, nullptr);
    if (rc != SQLITE_OK) return std::unexpected(FromCode(db_, rc));
    it = cache_.emplace(sql, StmtPtr(s)).first;
  }
  // The Query only borrows the cached statement; the cache keeps owning it.
  return Query(db_, it->second.get());
}

Result<std::unique_ptr<Conn::OneOff>> Conn::Prepare(std::string_view sql) {
  if (db_ == nullptr) return base::Fail("store is closed");
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &s, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(FromCode(db_, rc));
  StmtPtr p(s);
  // stmt owns the statement and q borrows it; members are destroyed in reverse order, so q resets
  // the statement before stmt finalizes it.
  return std::unique_ptr<OneOff>(new OneOff{std::move(p), Query(db_, s)});
}

}  // namespace corvane::store::sql
