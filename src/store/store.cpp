// Opening, schema migration, recording captures, pruning and listing.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/strings.h"
#include "store/store_impl.h"

namespace corvane::store {

using base::Errc;
using base::Error;

namespace {

// The original table with its first sixteen columns and the first indexes.
constexpr const char* kBaseSchema = R"sql(
CREATE TABLE IF NOT EXISTS items (
  id          INTEGER PRIMARY KEY AUTOINCREMENT,
  kind        TEXT NOT NULL,
  hash        TEXT NOT NULL UNIQUE,
  text        TEXT NOT NULL DEFAULT '',
  preview     TEXT NOT NULL DEFAULT '',
  image       BLOB,
  thumb       BLOB,
  width       INTEGER NOT NULL DEFAULT 0,
  height      INTEGER NOT NULL DEFAULT 0,
  lines       INTEGER NOT NULL DEFAULT 0,
  size        INTEGER NOT NULL DEFAULT 0,
  source_app  TEXT NOT NULL DEFAULT '',
  pinned      INTEGER NOT NULL DEFAULT 0,
  use_count   INTEGER NOT NULL DEFAULT 0,
  created_at  INTEGER NOT NULL,
  updated_at  INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_items_updated ON items(updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_items_pinned ON items(pinned, updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_items_kind ON items(kind, updated_at DESC);
CREATE TABLE IF NOT EXISTS tombstones (
  uid         TEXT PRIMARY KEY,
  deleted_at  INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS meta (
  key    TEXT PRIMARY KEY,
  value  TEXT NOT NULL
);
)sql";

struct AddedColumn {
  const char* name;
  const char* def;
};
constexpr AddedColumn kAddedColumns[] = {
    {"uid", "TEXT"},
    {"dirty", "INTEGER NOT NULL DEFAULT 0"},
    {"sync_skip", "TEXT NOT NULL DEFAULT ''"},
    {"note", "INTEGER NOT NULL DEFAULT 0"},
    {"sync_requested", "INTEGER NOT NULL DEFAULT 0"},
    {"blob_key", "TEXT NOT NULL DEFAULT ''"},
    {"blob_nonce", "BLOB"},
    {"blob_size", "INTEGER NOT NULL DEFAULT 0"},
};

// idx_items_pinned (pinned, updated_at DESC) cannot serve the list order
// "pinned DESC, updated_at DESC, id DESC"; without these the list and the prune
// sort the whole table. Scanned backwards, (pinned, updated_at) + the implicit
// rowid gives exactly the list order, and forwards the prune order; the kind
// variant does the same for the kind tabs; the partial indexes find notes and
// hand the sync engine its oldest dirty entries without a sort.
constexpr const char* kLaterIndexes = R"sql(
CREATE INDEX IF NOT EXISTS idx_items_uid ON items(uid);
CREATE INDEX IF NOT EXISTS idx_items_dirty ON items(dirty);
CREATE INDEX IF NOT EXISTS idx_items_order ON items(pinned, updated_at);
CREATE INDEX IF NOT EXISTS idx_items_kind_order ON items(kind, pinned, updated_at);
CREATE INDEX IF NOT EXISTS idx_items_notes ON items(pinned, updated_at) WHERE note <> 0;
CREATE INDEX IF NOT EXISTS idx_items_dirty_order ON items(updated_at) WHERE dirty = 1;
)sql";

int64_t countLines(std::string_view t) { return static_cast<int64_t>(std::count(t.begin(), t.end(), '\n')) + 1; }

// Creates a missing database file with owner-only access before SQLite does
// (SQLite would use 0644); the -wal and -shm files inherit its mode.
base::Status createPrivate(const std::string& path) {
  if (path.empty() || path == ":memory:" || path.starts_with("file:")) return {};
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    return {};
  }
  if (errno == EEXIST) return {};
  return std::unexpected(base::ErrnoError("open", path, errno));
}

}  // namespace

Item scanItem(const sql::Query& q) {
  Item it;
  it.ID = q.Int(0);
  it.Kind = q.Text(1);
  it.Preview = q.Text(2);
  it.Size = q.Int(3);
  it.Width = q.Int(4);
  it.Height = q.Int(5);
  it.Lines = q.Int(6);
  it.SourceApp = q.Text(7);
  it.Pinned = q.Flag(8);
  it.UseCount = q.Int(9);
  it.CreatedAt = q.Int(10);
  it.UpdatedAt = q.Int(11);
  it.UID = q.Text(12);
  it.Dirty = q.Flag(13);
  it.SyncSkip = q.Text(14);
  it.Note = q.Flag(15);
  it.SyncRequested = q.Flag(16);
  it.BlobKey = q.Text(17);
  it.BlobNonce = q.Blob(18);
  it.BlobSize = q.Int(19);
  return it;
}

base::Json ToJson(const Item& it) {
  base::Json j;
  j["id"] = it.ID;
  j["kind"] = it.Kind;
  j["preview"] = it.Preview;
  j["size"] = it.Size;
  j["width"] = it.Width;
  j["height"] = it.Height;
  j["lines"] = it.Lines;
  j["sourceApp"] = it.SourceApp;
  j["pinned"] = it.Pinned;
  j["note"] = it.Note;
  j["useCount"] = it.UseCount;
  j["createdAt"] = it.CreatedAt;
  j["updatedAt"] = it.UpdatedAt;
  j["dirty"] = it.Dirty;
  j["syncSkip"] = it.SyncSkip;
  j["syncRequested"] = it.SyncRequested;
  return j;
}

// ---- Impl helpers ----

Result<Item> Store::Impl::get(int64_t id) {
  static const std::string sqlText = fmt::format("SELECT {} FROM items WHERE id = ?1", kItemCols);
  CORVANE_TRY(auto st, q(sqlText));
  st.Bind(1, id);
  CORVANE_TRY(bool row, st.Step());
  if (!row) return std::unexpected(sql::NoRows());
  return scanItem(st);
}

Result<Item> Store::Impl::one(const std::string& sqlText, std::string_view key) {
  CORVANE_TRY(auto st, q(sqlText));
  st.Bind(1, key);
  CORVANE_TRY(bool row, st.Step());
  if (!row) return std::unexpected(sql::NoRows());
  return scanItem(st);
}

Status Store::Impl::tombstone(std::string_view uid, int64_t at) {
  CORVANE_TRY(auto st, q("INSERT OR REPLACE INTO tombstones (uid, deleted_at) VALUES (?1, ?2)"));
  st.Bind(1, uid).Bind(2, at);
  return st.Run();
}

// ---- opening and migrating ----

namespace {

bool hasColumn(sql::Conn& c, const std::string& table, std::string_view column) {
  auto st = c.Prepare(fmt::format("PRAGMA table_info({})", table));
  if (!st) return false;
  for (;;) {
    auto row = (*st)->q.Step();
    if (!row || !*row) return false;
    if ((*st)->q.Text(1) == column) return true;
  }
}

struct MergeRow {
  int64_t id;
  std::string kind;
  std::string text;
  Bytes png;
  std::string uid;
};

}  // namespace

// The tables and indexes the schema text creates, by name.
static const std::vector<std::string>& schemaNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (std::string_view sql : {std::string_view(kBaseSchema), std::string_view(kLaterIndexes)}) {
      constexpr std::string_view marker = "IF NOT EXISTS ";
      for (size_t at = sql.find(marker); at != std::string_view::npos; at = sql.find(marker, at)) {
        at += marker.size();
        size_t end = sql.find_first_of(" (", at);
        out.emplace_back(sql.substr(at, end - at));
      }
    }
    return out;
  }();
  return names;
}

// Whether the file already has every table, index and added column and has had
// its line endings merged. Most opens find it so, and this one read spares them
// the write transaction of the migration (the command line opens the database
// on every call).
static bool schemaCurrent(Store::Impl& s) {
  const auto& names = schemaNames();
  auto placeholders = [](size_t from, size_t n) {
    std::string p;
    for (size_t i = 0; i < n; ++i) p += fmt::format("{}?{}", i ? ", " : "", from + i);
    return p;
  };
  const size_t ncols = std::size(kAddedColumns);
  auto st = s.conn.Prepare(fmt::format(
      "SELECT (SELECT count(*) FROM pragma_table_info('items') WHERE name IN ({})) = {} "
      "AND (SELECT count(*) FROM sqlite_schema WHERE type IN ('table', 'index') AND name IN ({})) = {} "
      "AND EXISTS (SELECT 1 FROM meta WHERE key = 'migration.crlf' AND value = '1')",
      placeholders(1, ncols), ncols, placeholders(ncols + 1, names.size()), names.size()));
  if (!st) return false;  // no meta table yet, for one
  int i = 1;
  for (const auto& col : kAddedColumns) (*st)->q.Bind(i++, std::string_view(col.name));
  for (const auto& name : names) (*st)->q.Bind(i++, std::string_view(name));
  auto row = (*st)->q.Step();
  return row && *row && (*st)->q.Int(0) == 1;
}

static Status migrate(Store::Impl& s) {
  CORVANE_CHECK(s.tx([&]() -> Status {
    CORVANE_CHECK(s.conn.Exec(kBaseSchema));
    for (const auto& col : kAddedColumns) {
      if (hasColumn(s.conn, "items", col.name)) continue;
      CORVANE_CHECK(s.conn.Exec(fmt::format("ALTER TABLE items ADD COLUMN {} {}", col.name, col.def).c_str()));
    }
    return s.conn.Exec(kLaterIndexes);
  }));
  return {};
}

// Rows whose text still holds a carriage return are normalised; when that makes
// them equal to another entry, the two are merged into the other one. Runs once
// per file, in one transaction, guarded by meta "migration.crlf".
static Status mergeLineEndingDuplicates(Store::Impl& s) {
  {
    auto st = s.q("SELECT value FROM meta WHERE key = 'migration.crlf'");
    if (st) {
      auto row = st->Step();
      if (row && *row && st->Text(0) == "1") return {};
    }
  }
  return s.tx([&]() -> Status {
    std::vector<MergeRow> rows;
    {
      CORVANE_TRY(auto st, s.conn.Prepare(
                               "SELECT id, kind, text, image, COALESCE(uid, '') FROM items "
                               "WHERE kind <> 'image' AND instr(text, char(13)) > 0 ORDER BY id"));
      for (;;) {
        CORVANE_TRY(bool row, st->q.Step());
        if (!row) break;
        rows.push_back({st->q.Int(0), st->q.Text(1), st->q.Text(2), st->q.Blob(3), st->q.Text(4)});
      }
    }
    const int64_t now = s.now();
    for (auto& r : rows) {
      std::string t = NormalizeText(r.text);
      ContentHash h = hashOf(r.kind, t, r.png);
      std::optional<int64_t> survivor;
      {
        CORVANE_TRY(auto st, s.q("SELECT id FROM items WHERE hash = ?1 AND id <> ?2"));
        st.Bind(1, h.hex).Bind(2, r.id);
        CORVANE_TRY(bool row, st.Step());
        if (row) survivor = st.Int(0);
      }
      if (!survivor) {
        CORVANE_TRY(auto st, s.q("UPDATE items SET text = ?1, hash = ?2, preview = ?3, lines = ?4, size = ?5, "
                                 "dirty = 1 WHERE id = ?6"));
        std::string preview = makePreview(t);
        st.Bind(1, t).Bind(2, h.hex).Bind(3, preview).Bind(4, countLines(t)).Bind(5, static_cast<int64_t>(t.size()));
        st.Bind(6, r.id);
        CORVANE_CHECK(st.Run());
        continue;
      }
      {
        CORVANE_TRY(auto st, s.q("UPDATE items SET updated_at = max(items.updated_at, c.updated_at), "
                                 "created_at = min(items.created_at, c.created_at), "
                                 "pinned = max(items.pinned, c.pinned), use_count = items.use_count + c.use_count, "
                                 "dirty = 1 FROM (SELECT updated_at, created_at, pinned, use_count FROM items "
                                 "WHERE id = ?2) AS c WHERE items.id = ?1"));
        st.Bind(1, *survivor).Bind(2, r.id);
        CORVANE_CHECK(st.Run());
      }
      {
        CORVANE_TRY(auto st, s.q("DELETE FROM items WHERE id = ?1"));
        st.Bind(1, r.id);
        CORVANE_CHECK(st.Run());
      }
      if (!r.uid.empty()) CORVANE_CHECK(s.tombstone(r.uid, now));
    }
    return s.exec("INSERT OR REPLACE INTO meta (key, value) VALUES ('migration.crlf', '1')");
  });
}

Store::Store(std::string path, std::unique_ptr<Impl> impl) : path_(std::move(path)), impl_(std::move(impl)) {}

Store::~Store() { (void)Close(); }

Result<std::unique_ptr<Store>> Store::Open(const std::string& path, OpenOptions opts) {
  auto wrap = [&](const Error& e) { return base::WrapFail(fmt::format("open {}", path), e); };
  if (auto c = createPrivate(path); !c) return std::unexpected(c.error());
  auto impl = std::make_unique<Impl>();
  impl->clock = opts.clock != nullptr ? opts.clock : &base::SystemClock();
  impl->log = opts.logger ? opts.logger : base::Logger::Discard();
  // The store mutex serialises all use of the connection, so SQLite's own
  // per-connection mutex is not needed.
  if (auto o = impl->conn.Open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX); !o)
    return wrap(o.error());
  sqlite3_busy_timeout(impl->conn.Raw(), opts.busyTimeoutMs);
  // A 16 MiB page cache (SQLite's default is 2 MiB) keeps the index pages that
  // Prune counts after every capture in memory at a million entries; pages are
  // only taken as they are read.
  if (auto e = impl->conn.Exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA cache_size = -16384;");
      !e)
    return wrap(e.error());
  if (!schemaCurrent(*impl)) {
    if (auto m = migrate(*impl); !m) return wrap(m.error());
    if (auto m = mergeLineEndingDuplicates(*impl); !m) return wrap(m.error());
  }
  return std::unique_ptr<Store>(new Store(path, std::move(impl)));
}

Status Store::Close() {
  if (!impl_) return {};
  std::lock_guard lk(impl_->mu);
  return impl_->conn.Close();
}

// ---- recording ----

// Two single statements, no transaction: moving an existing entry to the top is
// one UPDATE (the common case, as cheap as a bare update); only when it finds
// nothing are the display fields derived (an image decoded without holding the
// store) and the row inserted. Should another process insert the same content
// in between, the unique hash stops the insert and the update runs again.
Result<UpsertResult> Store::Upsert(const NewItem& in) {
  const std::string text = NormalizeText(in.Text);
  const ContentHash hash = hashOf(in.Kind, text, in.PNG);
  const std::string_view source = in.KeepSource ? std::string_view() : std::string_view(in.SourceApp);
  static const std::string update = fmt::format(
      "UPDATE items SET updated_at = ?1, use_count = use_count + 1, "
      "dirty = CASE WHEN kind = 'files' AND sync_requested = 0 THEN dirty ELSE 1 END, "
      "source_app = CASE WHEN ?2 <> '' THEN ?2 ELSE source_app END WHERE hash = ?3 RETURNING {}",
      kItemCols);
  static const std::string insert = fmt::format(
      "INSERT INTO items (kind, hash, text, preview, image, thumb, width, height, lines, size, source_app, "
      "pinned, use_count, created_at, updated_at, dirty) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, 0, 0, ?12, ?12, ?13) RETURNING {}",
      kItemCols);
  auto moveToTop = [&]() -> Result<std::optional<Item>> {
    CORVANE_TRY(auto st, impl_->q(update));
    st.Bind(1, impl_->now()).Bind(2, source).Bind(3, hash.hex);
    CORVANE_TRY(bool row, st.Step());
    if (!row) return std::nullopt;
    return scanItem(st);
  };
  std::optional<Derived> derived;
  for (int attempt = 0;; ++attempt) {
    {
      std::lock_guard lk(impl_->mu);
      CORVANE_TRY(auto found, moveToTop());
      if (found) return UpsertResult{std::move(*found), false};
    }
    if (!derived) {
      CORVANE_TRY(derived, deriveFields(in.Kind, text, in.PNG));
    }
    std::lock_guard lk(impl_->mu);
    CORVANE_TRY(auto st, impl_->q(insert));
    const Derived& d = *derived;
    st.Bind(1, in.Kind).Bind(2, hash.hex).Bind(3, text).Bind(4, d.preview);
    st.Bind(5, std::span<const uint8_t>(in.PNG)).Bind(6, std::span<const uint8_t>(d.thumb));
    st.Bind(7, d.width).Bind(8, d.height).Bind(9, d.lines).Bind(10, d.size).Bind(11, in.SourceApp);
    st.Bind(12, impl_->now()).Bind(13, int64_t{in.Kind == kKindFiles ? 0 : 1});
    auto row = st.Step();
    if (row && *row) return UpsertResult{scanItem(st), true};
    if (row) return std::unexpected(sql::NoRows());
    if (attempt == 0 && sqlite3_extended_errcode(impl_->conn.Raw()) == SQLITE_CONSTRAINT_UNIQUE) continue;
    return std::unexpected(row.error());
  }
}

const char* const kPruneSql =
    "DELETE FROM items WHERE id IN (SELECT id FROM items WHERE pinned = 0 AND note = 0 "
    "ORDER BY updated_at, id LIMIT max(0, (SELECT count(*) FROM items) "
    "- (SELECT count(*) FROM items WHERE pinned > 0) "
    "- (SELECT count(*) FROM items WHERE pinned < 0) "
    "- (SELECT count(*) FROM items WHERE pinned = 0 AND note <> 0) - ?1))";

Result<int64_t> Store::Prune(int64_t keep) {
  if (keep <= 0) return 0;
  std::lock_guard lk(impl_->mu);
  // The candidates are the rows that are neither pinned nor notes; counting the
  // others (few) and the whole table (a b-tree walk, no row reads) avoids
  // visiting every kept row, so the cost does not grow with keep.
  CORVANE_TRY(auto st, impl_->q(kPruneSql));
  st.Bind(1, keep);
  CORVANE_CHECK(st.Run());
  return st.Changes();
}

Result<Item> Store::Get(int64_t id) {
  std::lock_guard lk(impl_->mu);
  return impl_->get(id);
}

std::string listSql(bool query, bool kind, bool pinned, bool note) {
  std::string where;
  auto add = [&](const char* cond) {
    where += where.empty() ? " WHERE " : " AND ";
    where += cond;
  };
  if (query) add("(text LIKE ?1 ESCAPE '\\' OR source_app LIKE ?2 ESCAPE '\\')");
  if (kind) add("kind = ?3");
  if (pinned) add("pinned = 1");
  // "note <> 0" adds nothing for 0/1 flags but lets the partial index serve the notes tab.
  if (note) add("note = 1 AND note <> 0");
  return fmt::format("SELECT {} FROM items{} ORDER BY pinned DESC, updated_at DESC, id DESC LIMIT ?4 OFFSET ?5",
                     kItemCols, where);
}

Result<std::vector<Item>> Store::List(const Filter& f) {
  const int64_t limit = f.Limit < 1 || f.Limit > 1000 ? 200 : f.Limit;
  const std::string_view query = base::TrimSpace(f.Query);
  const std::string pattern = query.empty() ? std::string() : "%" + escapeLike(query) + "%";
  static const auto variants = [] {
    std::array<std::string, 16> v;
    for (int m = 0; m < 16; ++m) v[m] = listSql(m & 1, m & 2, m & 4, m & 8);
    return v;
  }();
  const std::string& sqlText =
      variants[(query.empty() ? 0 : 1) | (f.Kind.empty() ? 0 : 2) | (f.Pinned ? 4 : 0) | (f.Note ? 8 : 0)];
  std::lock_guard lk(impl_->mu);
  CORVANE_TRY(auto st, impl_->q(sqlText));
  if (!query.empty()) st.Bind(1, pattern).Bind(2, pattern);
  if (!f.Kind.empty()) st.Bind(3, f.Kind);
  st.Bind(4, limit).Bind(5, f.Offset);
  std::vector<Item> out;
  for (;;) {
    CORVANE_TRY(bool row, st.Step());
    if (!row) break;
    out.push_back(scanItem(st));
  }
  return out;
}

Result<int64_t> Store::Count() {
  std::lock_guard lk(impl_->mu);
  CORVANE_TRY(auto st, impl_->q("SELECT count(*) FROM items"));
  CORVANE_TRY(bool row, st.Step());
  if (!row) return std::unexpected(sql::NoRows());
  return st.Int(0);
}

}  // namespace corvane::store
