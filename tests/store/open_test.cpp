// Opening a file that is already at the current schema, and one that lost part of it.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "raw_db.h"
#include "store/store.h"
#include "testing.h"

namespace {

using corvane::store::RawDb;
using corvane::store::Store;
using corvane::testing::TempDir;

// Every table, index and column of the file, sorted.
std::vector<std::string> schemaOf(const std::string& path) {
  return RawDb(path).Column(
      "SELECT type || ' ' || name FROM sqlite_schema UNION ALL "
      "SELECT 'column ' || name FROM pragma_table_info('items') ORDER BY 1");
}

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
    std::vector<std::string> complete = schemaOf(path);
    RawDb(path).Exec(loss);
    ASSERT_NE(schemaOf(path), complete);
    auto s = Store::Open(path);
    ASSERT_TRUE(s) << s.error().Text();
    ASSERT_TRUE((*s)->Close());
    EXPECT_EQ(schemaOf(path), complete);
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
  RawDb writer(path);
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
