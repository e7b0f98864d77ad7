/*
 * Builds a benchmark history database. FillHistory deletes any old file along with its WAL and
 * shared-memory files, lets Store::Open create the schema, then reopens the file with raw sqlite3
 * and inserts n generated text rows through one prepared statement inside a single transaction.
 * The text comes from a fixed-seed generator over a word list, so the same n always gives the same
 * rows. After the commit the WAL is checkpointed and truncated into the main file.
 */
#include "fixture.h"

#include <sqlite3.h>
#include <unistd.h>

#include <random>
#include <vector>

#include "store/content.h"
#include "store/store.h"

namespace corvane::store::bench {

namespace {

const char* const kWords[] = {
    "alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel", "india", "juliet", "kilo", "lima",
    "mike", "november", "oscar", "papa", "quebec", "romeo", "sierra", "tango", "uniform", "victor", "whiskey",
    "xray", "yankee", "zulu", "copy", "paste", "meeting", "invoice", "https://example.org/a", "password",
    "address", "phone", "note", "todo", "build", "deploy", "release", "commit"};
const char* const kApps[] = {"Terminal", "Firefox", "Editor", "Mail", "Slack", "Files", "Notes", "cli"};

// Builds an error from the name of the failing step and sqlite's latest message for db.
base::Error sqlErr(sqlite3* db, const char* step) { return base::Error(std::string(step) + ": " + sqlite3_errmsg(db)); }

}  // namespace

base::Status FillHistory(const std::string& path, int64_t n, int64_t startMs) {
  ::unlink(path.c_str());
  ::unlink((path + "-wal").c_str());
  ::unlink((path + "-shm").c_str());
  {
    // The store is opened only to create the schema. It closes at the end of this block, before
    // the raw connection opens the file.
    auto s = Store::Open(path);
    if (!s) return std::unexpected(s.error());
  }
  sqlite3* db = nullptr;
  // sqlite3_open can return a handle even when it fails, so the handle is closed here as well.
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
    sqlite3_close(db);
    return base::Fail("open " + path);
  }
  // From here the connection is closed on every return path.
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> hold(db, &sqlite3_close);
  sqlite3_exec(db, "PRAGMA journal_mode = WAL; PRAGMA synchronous = OFF; PRAGMA cache_size = -262144;", nullptr,
               nullptr, nullptr);
  if (sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) return std::unexpected(sqlErr(db, "begin"));
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db,
                         "INSERT INTO items (kind, hash, text, preview, lines, size, source_app, pinned, note, "
                         "use_count, created_at, updated_at, dirty) VALUES ('text', ?1, ?2, ?3, 1, ?4, ?5, ?6, ?7, "
                         "?8, ?9, ?9, ?10)",
                         -1, &st, nullptr) != SQLITE_OK)
    return std::unexpected(sqlErr(db, "prepare"));
  // Seed 42 makes every build with the same n identical.
  std::mt19937_64 rng(42);
  const size_t nWords = std::size(kWords);
  for (int64_t i = 0; i < n; ++i) {
    // Each text starts with its index, so no two rows share a hash. It is followed by 4 to 15
    // random words (4 + rng() % 12).
    std::string text = std::to_string(i);
    const int words = 4 + static_cast<int>(rng() % 12);
    for (int w = 0; w < words; ++w) {
      text += ' ';
      text += kWords[rng() % nWords];
    }
    // About nine rows in ten get kCommonWord. Rows where i % 20000 == 10000 (10000, 30000, ...)
    // get kRareWord.
    if (rng() % 10 != 0) text += std::string(" ") + kCommonWord;
    if (i % 20000 == 10000) text += std::string(" ") + kRareWord;
    const std::string hash = hashOf("text", text, {}).hex;
    const std::string preview = makePreview(text);
    sqlite3_bind_text(st, 1, hash.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, text.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 3, preview.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 4, static_cast<int64_t>(text.size()));
    sqlite3_bind_text(st, 5, kApps[rng() % std::size(kApps)], -1, SQLITE_STATIC);
    // Row 25000 of every 50,000 is pinned, row 35000 of every 70,000 is a note, every third row is
    // dirty, and use_count ranges from 0 to 3.
    sqlite3_bind_int(st, 6, i % 50000 == 25000 ? 1 : 0);
    sqlite3_bind_int(st, 7, i % 70000 == 35000 ? 1 : 0);
    sqlite3_bind_int(st, 8, static_cast<int>(rng() % 4));
    // ?9 supplies both created_at and updated_at, one second apart per row, so later rows are
    // newer.
    sqlite3_bind_int64(st, 9, startMs + i * 1000);
    sqlite3_bind_int(st, 10, i % 3 == 0 ? 1 : 0);
    if (sqlite3_step(st) != SQLITE_DONE) {
      sqlite3_finalize(st);
      return std::unexpected(sqlErr(db, "insert"));
    }
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  // The TRUNCATE checkpoint moves the WAL contents into the main file after the commit.
  if (sqlite3_exec(db, "COMMIT; PRAGMA wal_checkpoint(TRUNCATE);", nullptr, nullptr, nullptr) != SQLITE_OK)
    return std::unexpected(sqlErr(db, "commit"));
  return {};
}

}  // namespace corvane::store::bench
