// Opening a file that is already at the current schema, and one that lost part of it.
#include <sqlite3.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/store.h"
#include "testing.h"

namespace {

using corvane::store::Store;
using corvane::testing::TempDir;

struct Raw {
  sqlite3* db = nullptr;
  explicit Raw(const std::string& path) { EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK); }
  ~Raw() { sqlite3_close(db); }
  void Exec(const std::string& sql) {
    char* msg = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg), SQLITE_OK) << (msg ? msg : "") << " in " << sql;
    sqlite3_free(msg);
  }
  std::vector<std::string> Names() {
    std::vector<std::string> out;
    sqlite3_stmt* s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db,
                                 "SELECT type || ' ' || name FROM sqlite_schema UNION ALL "
                                 "SELECT 'column ' || name FROM pragma_table_info('items') ORDER BY 1",
                                 -1, &s, nullptr),
              SQLITE_OK);
    while (sqlite3_step(s) == SQLITE_ROW) out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
    sqlite3_finalize(s);
    return out;
  }
};

// Whatever part of the schema a file lost, the next open puts it back.
TEST(Open, RestoresWhatAFileLacks) {
  const char* losses[] = {
      "DROP INDEX idx_items_order",
      "DROP INDEX idx_items_kind",
      "DROP INDEX idx_items_dirty_order; DROP INDEX idx_items_uid",
      "DROP TABLE tombstones",
      "ALTER TABLE items DROP COLUMN blob_size",
  };
  for (const char* loss : losses) {
    SCOPED_TRACE(loss);
    TempDir dir;
    const std::string path = dir / "history.db";
    ASSERT_TRUE(Store::Open(path));
    std::vector<std::string> complete = Raw(path).Names();
    Raw(path).Exec(loss);
    ASSERT_NE(Raw(path).Names(), complete);
    auto s = Store::Open(path);
    ASSERT_TRUE(s) << s.error().Text();
    ASSERT_TRUE((*s)->Close());
    EXPECT_EQ(Raw(path).Names(), complete);
  }
}

// A file at the current schema is opened with reads only, so the command line
// can list while the desktop process holds a write transaction.
TEST(Open, CurrentFileOpensBesideAWriter) {
  TempDir dir;
  const std::string path = dir / "history.db";
  {
    auto s = Store::Open(path);
    ASSERT_TRUE(s);
    ASSERT_TRUE((*s)->Upsert({.Kind = "text", .Text = "kept"}));
  }
  Raw writer(path);
  writer.Exec("BEGIN IMMEDIATE; UPDATE items SET use_count = 9");
  auto s = Store::Open(path, {.busyTimeoutMs = 0});
  ASSERT_TRUE(s) << s.error().Text();
  auto items = (*s)->List({});
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ(items->front().UseCount, 0);  // the writer's change is not committed
  writer.Exec("ROLLBACK");
}

}  // namespace
