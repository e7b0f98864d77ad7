// Thin RAII layer over the SQLite C API, private to the store.
//
// Not thread-safe by itself: the Store serialises every use of a Conn with its
// mutex. A Query borrows a (usually cached) prepared statement and resets it and
// clears its bindings when it goes out of scope, so a statement never stays
// open (holding a read snapshot) after the operation that used it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include <sqlite3.h>

#include "base/codec.h"
#include "base/error.h"

namespace corvane::store::sql {

using base::Error;
using base::Result;
using base::Status;

// The error for a lookup that found nothing (Errc::NoRows).
Error NoRows();
// SQLite result code to Error: busy/locked → Errc::Busy, not a database or
// corrupt → Errc::Corrupt, cannot open / read-only / I/O → Errc::Io.
Error FromCode(sqlite3* db, int rc);

struct StmtDeleter {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using StmtPtr = std::unique_ptr<sqlite3_stmt, StmtDeleter>;

class Query {
 public:
  Query(sqlite3* db, sqlite3_stmt* s) : db_(db), s_(s) {}
  ~Query();
  Query(Query&& o) noexcept : db_(o.db_), s_(o.s_), bindErr_(o.bindErr_) { o.s_ = nullptr; }
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;
  Query& operator=(Query&&) = delete;

  // Parameters are 1-based. Text and blob bindings refer to the caller's
  // memory, which must stay valid until the Query is destroyed.
  Query& Bind(int i, int64_t v);
  Query& Bind(int i, std::string_view v);
  Query& Bind(int i, std::span<const uint8_t> v);  // empty span binds NULL
  Query& BindNull(int i);

  // true: a row is available; false: done.
  Result<bool> Step();
  // Steps to the end (for statements without rows).
  Status Run();
  // Rows changed by the last Run.
  int64_t Changes() const { return sqlite3_changes64(db_); }

  int64_t Int(int col) const { return sqlite3_column_int64(s_, col); }
  bool Flag(int col) const { return sqlite3_column_int64(s_, col) != 0; }
  std::string Text(int col) const;
  base::Bytes Blob(int col) const;
  bool IsNull(int col) const { return sqlite3_column_type(s_, col) == SQLITE_NULL; }

 private:
  void note(int rc);
  sqlite3* db_;
  sqlite3_stmt* s_;
  int bindErr_ = SQLITE_OK;
};

class Conn {
 public:
  Conn() = default;
  ~Conn() { Close(); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  Status Open(const std::string& path, int flags);
  Status Close();
  bool IsOpen() const { return db_ != nullptr; }
  sqlite3* Raw() const { return db_; }

  // Runs a script of statements without results.
  Status Exec(const char* sql);
  // A cached prepared statement for sql (keyed by its text).
  Result<Query> Cached(const std::string& sql);
  // A one-off statement, finalized when the returned holder dies.
  struct OneOff {
    StmtPtr stmt;
    Query q;
  };
  Result<std::unique_ptr<OneOff>> Prepare(std::string_view sql);

 private:
  sqlite3* db_ = nullptr;
  std::unordered_map<std::string, StmtPtr> cache_;
};

}  // namespace corvane::store::sql
