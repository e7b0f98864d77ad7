// Internals shared by the store's sources. Not part of the public API.
#pragma once

#include <mutex>
#include <string>

#include "store/sqlite.h"
#include "store/store.h"

namespace corvane::store {

// The twenty item columns, always in this order (see scanItem).
inline constexpr const char* kItemCols =
    "id, kind, preview, size, width, height, lines, source_app, pinned, use_count, created_at, updated_at, "
    "COALESCE(uid, ''), dirty, sync_skip, note, sync_requested, blob_key, blob_nonce, blob_size";
inline constexpr int kItemColCount = 20;

// The list query for a combination of conditions. Parameters: ?1 and ?2 the
// LIKE pattern, ?3 the kind, ?4 the limit, ?5 the offset.
std::string listSql(bool query, bool kind, bool pinned, bool note);
// Dirty entries with content, oldest first, ?1 the limit.
std::string dirtySql();
// Deletes the oldest entries that are neither pinned nor notes beyond ?1.
extern const char* const kPruneSql;

// Reads the twenty item columns starting at column 0.
Item scanItem(const sql::Query& q);

struct Store::Impl {
  std::mutex mu;  // held for every statement and across every transaction
  sql::Conn conn;
  base::Clock* clock = nullptr;
  base::LoggerPtr log;

  int64_t now() const { return clock->NowMs(); }

  // All below: mu must be held.
  Result<sql::Query> q(const std::string& sql) { return conn.Cached(sql); }
  Result<Item> get(int64_t id);
  Result<Item> one(const std::string& sql, std::string_view key);  // first row of sql bound to ?1
  Status exec(const std::string& sql) {
    CORVANE_TRY(auto st, q(sql));
    return st.Run();
  }
  Status tombstone(std::string_view uid, int64_t at);

  // Runs f (returning Status or Result<T>) inside BEGIN IMMEDIATE … COMMIT;
  // any error of f or of the commit rolls back.
  template <class F>
  auto tx(F&& f) -> decltype(f()) {
    if (auto b = exec("BEGIN IMMEDIATE"); !b) return std::unexpected(b.error());
    auto r = f();
    if (!r) {
      (void)exec("ROLLBACK");
      return r;
    }
    if (auto c = exec("COMMIT"); !c) {
      (void)exec("ROLLBACK");
      return std::unexpected(c.error());
    }
    return r;
  }
};

}  // namespace corvane::store
