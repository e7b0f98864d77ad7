// The embedded storage backend: one SQLite database (WAL, synchronous FULL so
// that an answered write survives a power cut) and a blob directory. One
// connection behind a mutex serialises every statement, which also gives each
// account's sequence numbers in commit order.
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>
#include <dirent.h>
#include <fcntl.h>

#include <filesystem>
#include <mutex>
#include <unordered_map>

#include "base/fs.h"
#include "relay/crypto.h"
#include "relay/storage.h"

namespace corvane::relay {

// Wraps the refusal code in a Refusal payload and classes the error as InvalidArgument, so a
// caller can tell a client-caused refusal such as "exists" or "bad_blob" apart from a database or
// I/O failure.
base::Error MakeRefusal(std::string code, std::string text) {
  return base::Error(std::move(text), std::make_shared<Refusal>(std::move(code)), base::Errc::InvalidArgument);
}

namespace {

using base::Bytes;
using base::Result;
using base::Status;

// A prepared statement borrowed from the storage's cache; reset for the next
// use when it goes out of scope.
class Stmt {
 public:
  // rc_ starts as the result of preparing the statement; when preparation failed, st_ is null and
  // rc_ holds the error, so every later bind is skipped and step reports the error.
  Stmt(sqlite3* db, sqlite3_stmt* st, int rc) : db_(db), st_(st), rc_(rc) {}
  // Resetting and clearing bindings on scope exit returns the cached statement to a clean state,
  // so the next borrower cannot see this use's rows or parameters.
  ~Stmt() {
    if (st_) {
      sqlite3_reset(st_);
      sqlite3_clear_bindings(st_);
    }
  }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  bool ok() const { return rc_ == SQLITE_OK; }
  // Each bind runs only while no earlier step has failed, so the first failing code stays in rc_
  // and a chain of binds needs just one check, made by step.
  Stmt& bind(int i, int64_t v) {
    if (rc_ == SQLITE_OK) rc_ = sqlite3_bind_int64(st_, i, v);
    return *this;
  }
  Stmt& bind(int i, const std::string& v) {
    if (rc_ == SQLITE_OK) rc_ = sqlite3_bind_text(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  // A null pointer would make SQLite bind SQL NULL, so an empty value is bound from "" to store a
  // zero-length blob instead.
  Stmt& bind(int i, const Bytes& v) {
    if (rc_ == SQLITE_OK)
      rc_ = sqlite3_bind_blob(st_, i, v.empty() ? "" : static_cast<const void*>(v.data()), static_cast<int>(v.size()),
                              SQLITE_TRANSIENT);
    return *this;
  }
  // true: a row is ready; false: done. Errors end up in err().
  Result<bool> step() {
    // ROW and DONE from an earlier step are allowed through, so a statement can be stepped row
    // after row; any other code, such as a failed bind, fails here without running the statement.
    if (rc_ != SQLITE_OK && rc_ != SQLITE_ROW && rc_ != SQLITE_DONE) return base::Fail(err());
    rc_ = sqlite3_step(st_);
    if (rc_ == SQLITE_ROW) return true;
    if (rc_ == SQLITE_DONE) return false;
    return base::Fail(err());
  }
  // Runs one step and ignores whether it produced a row, which suits INSERT, UPDATE and DELETE.
  Status exec() {
    CORVANE_TRY(bool row, step());
    (void)row;
    return base::Ok();
  }
  int64_t i64(int c) { return sqlite3_column_int64(st_, c); }
  // The length comes from sqlite3_column_bytes, read after sqlite3_column_text, so embedded NUL
  // bytes are kept; a NULL column gives an empty string.
  std::string text(int c) {
    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, c));
    return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(st_, c))) : std::string();
  }
  Bytes blob(int c) {
    auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(st_, c));
    int n = sqlite3_column_bytes(st_, c);
    return p ? Bytes(p, p + n) : Bytes();
  }
  // Busy or locked codes map to Errc::Busy so callers can tell contention from other database
  // failures, which map to Errc::Io.
  base::Error err() const {
    return base::Error(fmt::format("database: {}", sqlite3_errmsg(db_)),
                       rc_ == SQLITE_BUSY || rc_ == SQLITE_LOCKED ? base::Errc::Busy : base::Errc::Io);
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* st_ = nullptr;
  int rc_;
};

// SQLite allocates the error message, so it is copied before sqlite3_free releases it.
Status execSql(sqlite3* db, const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
    std::string m = msg ? msg : "unknown error";
    sqlite3_free(msg);
    return base::Failf("database: {}", m);
  }
  return base::Ok();
}

// Rolls back unless committed.
class Tx {
 public:
  explicit Tx(sqlite3* db) : db_(db) {}
  // IMMEDIATE takes the write lock at BEGIN, so a busy database fails here rather than halfway
  // through the transaction's writes.
  Status Begin() {
    CORVANE_CHECK(execSql(db_, "BEGIN IMMEDIATE"));
    open_ = true;
    return base::Ok();
  }
  Status Commit() {
    CORVANE_CHECK(execSql(db_, "COMMIT"));
    open_ = false;
    return base::Ok();
  }
  // Any early return through CORVANE_TRY or CORVANE_CHECK leaves open_ set, so the transaction is
  // rolled back; a failed COMMIT also leaves open_ set and is rolled back.
  ~Tx() {
    if (open_) (void)execSql(db_, "ROLLBACK");
  }

 private:
  sqlite3* db_;
  bool open_ = false;
};

// Every statement uses IF NOT EXISTS, so the whole schema runs at each open without harming
// existing data; records_seq makes each sequence number unique within an account.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS accounts (
  id TEXT PRIMARY KEY,
  email TEXT NOT NULL UNIQUE,
  auth_hash BLOB NOT NULL,
  salt BLOB NOT NULL,
  kdf_alg TEXT NOT NULL,
  kdf_memory INTEGER NOT NULL,
  kdf_iterations INTEGER NOT NULL,
  kdf_parallelism INTEGER NOT NULL,
  key_check BLOB NOT NULL,
  seq INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS tokens (
  hash BLOB PRIMARY KEY,
  account_id TEXT NOT NULL,
  device TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS tokens_account ON tokens(account_id, created_at);
CREATE TABLE IF NOT EXISTS records (
  account_id TEXT NOT NULL,
  id TEXT NOT NULL,
  seq INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  deleted INTEGER NOT NULL,
  device_id TEXT NOT NULL,
  nonce BLOB,
  ciphertext BLOB,
  blob_key TEXT,
  blob_size INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (account_id, id)
);
CREATE UNIQUE INDEX IF NOT EXISTS records_seq ON records(account_id, seq);
CREATE INDEX IF NOT EXISTS records_blob ON records(blob_key) WHERE blob_key IS NOT NULL;
CREATE TABLE IF NOT EXISTS blobs (
  key TEXT PRIMARY KEY,
  account_id TEXT NOT NULL,
  size INTEGER NOT NULL,
  complete INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS blobs_account ON blobs(account_id);
PRAGMA user_version = 1;
)sql";

class SqliteStorage final : public Storage {
 public:
  SqliteStorage(sqlite3* db, std::string blob_dir, base::Clock& clock)
      : db_(db), blob_dir_(std::move(blob_dir)), clock_(clock) {}
  // Cached statements must be finalized before the connection is closed.
  ~SqliteStorage() override {
    for (auto& [_, st] : cache_) sqlite3_finalize(st);
    sqlite3_close_v2(db_);
  }

  Status CreateAccount(const Account& a) override {
    std::lock_guard lk(mu_);
    Stmt s = stmt(
           "INSERT INTO accounts (id, email, auth_hash, salt, kdf_alg, kdf_memory, kdf_iterations, kdf_parallelism,"
           " key_check, seq, created_at) VALUES (?,?,?,?,?,?,?,?,?,0,?)");
    s.bind(1, a.ID).bind(2, a.Email).bind(3, a.AuthHash).bind(4, a.Salt).bind(5, a.KDF.Algorithm);
    s.bind(6, int64_t(a.KDF.Memory)).bind(7, int64_t(a.KDF.Iterations)).bind(8, int64_t(a.KDF.Parallelism));
    s.bind(9, a.KeyCheck).bind(10, a.CreatedAt);
    auto st = s.exec();
    // Both a duplicate email (UNIQUE) and a duplicate id (PRIMARY KEY) become the "exists"
    // refusal; other failures pass through unchanged.
    if (!st) {
      if (sqlite3_extended_errcode(db_) == SQLITE_CONSTRAINT_UNIQUE ||
          sqlite3_extended_errcode(db_) == SQLITE_CONSTRAINT_PRIMARYKEY)
        return base::Fail(MakeRefusal("exists", "an account with this email already exists"));
      return st;
    }
    return base::Ok();
  }

  Result<std::optional<Account>> AccountByEmail(const std::string& email) override {
    std::lock_guard lk(mu_);
    return accountWhere("email", email);
  }
  Result<std::optional<Account>> AccountByID(const std::string& id) override {
    std::lock_guard lk(mu_);
    return accountWhere("id", id);
  }

  Status DeleteAccount(const std::string& id) override {
    // Blob keys are gathered inside the transaction, but their files are unlinked only after the
    // commit and outside the lock, so a rolled-back delete leaves every blob file in place.
    std::vector<std::string> keys;
    {
      std::lock_guard lk(mu_);
      Tx tx(db_);
      CORVANE_CHECK(tx.Begin());
      {
        // This block ends the borrowed statement, resetting it, before the DELETE statements run.
        Stmt s = stmt("SELECT key FROM blobs WHERE account_id=?");
        s.bind(1, id);
        while (true) {
          CORVANE_TRY(bool row, s.step());
          if (!row) break;
          keys.push_back(s.text(0));
        }
      }
      for (const char* sql : {"DELETE FROM blobs WHERE account_id=?", "DELETE FROM records WHERE account_id=?",
                              "DELETE FROM tokens WHERE account_id=?", "DELETE FROM accounts WHERE id=?"}) {
        Stmt s = stmt(sql);
        s.bind(1, id);
        CORVANE_CHECK(s.exec());
      }
      CORVANE_CHECK(tx.Commit());
    }
    for (const auto& k : keys) ::unlink(BlobPath(k).c_str());
    return base::Ok();
  }

  Status AddToken(const Bytes& hash, const std::string& account_id, const std::string& device, int64_t expires_at,
                  int max_per_account) override {
    std::lock_guard lk(mu_);
    Tx tx(db_);
    CORVANE_CHECK(tx.Begin());
    {
      Stmt s = stmt("INSERT INTO tokens (hash, account_id, device, created_at, expires_at) VALUES (?,?,?,?,?)");
      s.bind(1, hash).bind(2, account_id).bind(3, device).bind(4, clock_.NowMs()).bind(5, expires_at);
      CORVANE_CHECK(s.exec());
    }
    {
      // Expired tokens of the account go, then the oldest beyond the cap.
      Stmt s = stmt("DELETE FROM tokens WHERE account_id=? AND expires_at<=?");
      s.bind(1, account_id).bind(2, clock_.NowMs());
      CORVANE_CHECK(s.exec());
    }
    {
      // LIMIT -1 OFFSET ? skips the newest max_per_account tokens and deletes the rest; with a cap
      // of 5 and 7 tokens, the 2 oldest go. The rowid tie-break orders tokens created in the same
      // millisecond. The count includes the token just inserted.
      Stmt s = stmt(
             "DELETE FROM tokens WHERE hash IN (SELECT hash FROM tokens WHERE account_id=?"
             " ORDER BY created_at DESC, rowid DESC LIMIT -1 OFFSET ?)");
      s.bind(1, account_id).bind(2, int64_t(max_per_account));
      CORVANE_CHECK(s.exec());
    }
    return tx.Commit();
  }

  // Returns the stored expiry without comparing it to the clock.
  Result<std::optional<TokenInfo>> Token(const Bytes& hash) override {
    std::lock_guard lk(mu_);
    Stmt s = stmt("SELECT account_id, device, expires_at FROM tokens WHERE hash=?");
    s.bind(1, hash);
    CORVANE_TRY(bool row, s.step());
    if (!row) return std::optional<TokenInfo>();
    return std::optional<TokenInfo>(TokenInfo{s.text(0), s.text(1), s.i64(2)});
  }

  // A hash that matches no row still succeeds, because exec does not check how many rows changed.
  Status RenewToken(const Bytes& hash, int64_t expires_at) override {
    std::lock_guard lk(mu_);
    Stmt s = stmt("UPDATE tokens SET expires_at=? WHERE hash=?");
    s.bind(1, expires_at).bind(2, hash);
    return s.exec();
  }

  Status DeleteToken(const Bytes& hash) override {
    std::lock_guard lk(mu_);
    Stmt s = stmt("DELETE FROM tokens WHERE hash=?");
    s.bind(1, hash);
    return s.exec();
  }

  // The account's seq is read once and raised by one for each accepted record, then written back.
  // Example: seq 10 and three records, two newer than their stored copies, give records with seq
  // 11 and 12, Accepted 2, Seq 12.
  Result<PushResult> PutRecords(const std::string& account_id, const std::vector<wire::Record>& records) override {
    std::lock_guard lk(mu_);
    Tx tx(db_);
    CORVANE_CHECK(tx.Begin());
    int64_t seq;
    {
      Stmt s = stmt("SELECT seq FROM accounts WHERE id=?");
      s.bind(1, account_id);
      CORVANE_TRY(bool row, s.step());
      if (!row) return base::Fail("account not found", base::Errc::NoRows);
      seq = s.i64(0);
    }
    PushResult out;
    for (const auto& r : records) {
      {
        // Each borrowed statement lives in its own block so it is reset before the same cached
        // statement is borrowed again in the next loop pass.
        Stmt s = stmt("SELECT updated_at FROM records WHERE account_id=? AND id=?");
        s.bind(1, account_id).bind(2, r.ID);
        CORVANE_TRY(bool row, s.step());
        // Ties keep the stored record: an identical resend changes nothing.
        if (row && s.i64(0) >= r.UpdatedAt) continue;
      }
      if (!r.BlobKey.empty()) {
        Stmt s = stmt("SELECT size, complete FROM blobs WHERE key=? AND account_id=?");
        s.bind(1, r.BlobKey).bind(2, account_id);
        CORVANE_TRY(bool row, s.step());
        // A referenced blob must belong to the same account, be marked complete and match the
        // stated size; any refusal returns early, so the transaction rolls back and no record of
        // the batch is kept.
        if (!row || s.i64(1) == 0)
          return base::Fail(MakeRefusal("bad_blob", fmt::format("blob {} not found", r.BlobKey)));
        if (s.i64(0) != r.BlobSize)
          return base::Fail(MakeRefusal("bad_blob", fmt::format("blob {} has another size", r.BlobKey)));
      }
      seq++;
      Stmt s = stmt(
             "INSERT OR REPLACE INTO records (account_id, id, seq, updated_at, deleted, device_id, nonce, ciphertext,"
             " blob_key, blob_size) VALUES (?,?,?,?,?,?,?,?,?,?)");
      // INSERT OR REPLACE on (account_id, id) replaces the older row, which drops its old seq, so
      // each id keeps only its latest sequence number.
      s.bind(1, account_id).bind(2, r.ID).bind(3, seq).bind(4, r.UpdatedAt).bind(5, int64_t(r.Deleted ? 1 : 0));
      s.bind(6, r.DeviceID).bind(7, r.Nonce).bind(8, r.Ciphertext);
      if (r.BlobKey.empty()) {
        // NULL keeps the partial index small.
        s.bind(10, r.BlobSize);
      } else {
        s.bind(9, r.BlobKey).bind(10, r.BlobSize);
      }
      CORVANE_CHECK(s.exec());
      out.Accepted++;
    }
    if (out.Accepted > 0) {
      Stmt s = stmt("UPDATE accounts SET seq=? WHERE id=?");
      s.bind(1, seq).bind(2, account_id);
      CORVANE_CHECK(s.exec());
    }
    CORVANE_CHECK(tx.Commit());
    // With nothing accepted, Seq is the account's unchanged current value.
    out.Seq = seq;
    return out;
  }

  Result<PullPage> Records(const std::string& account_id, int64_t since, int limit, int64_t max_bytes) override {
    std::lock_guard lk(mu_);
    PullPage page;
    {
      Stmt s = stmt("SELECT seq FROM accounts WHERE id=?");
      s.bind(1, account_id);
      CORVANE_TRY(bool row, s.step());
      if (!row) return base::Fail("account not found", base::Errc::NoRows);
      page.Seq = s.i64(0);
    }
    Stmt s = stmt(
           "SELECT id, seq, updated_at, deleted, device_id, nonce, ciphertext, blob_key, blob_size FROM records"
           " WHERE account_id=? AND seq>? ORDER BY seq LIMIT ?");
    // One row beyond limit is fetched so the loop can tell whether another page exists without a
    // second query.
    s.bind(1, account_id).bind(2, since).bind(3, int64_t(limit) + 1);
    int64_t bytes = 0;
    while (true) {
      CORVANE_TRY(bool row, s.step());
      if (!row) break;
      // The first record is always taken, even if it alone exceeds max_bytes, so a large record
      // cannot stall paging; the byte check runs before adding, so a page can pass max_bytes by
      // one record.
      if (static_cast<int>(page.Records.size()) >= limit || (!page.Records.empty() && bytes >= max_bytes)) {
        page.More = true;
        break;
      }
      wire::Record r;
      r.ID = s.text(0);
      r.Seq = s.i64(1);
      r.UpdatedAt = s.i64(2);
      r.Deleted = s.i64(3) != 0;
      r.DeviceID = s.text(4);
      r.Nonce = s.blob(5);
      r.Ciphertext = s.blob(6);
      r.BlobKey = s.text(7);
      r.BlobSize = s.i64(8);
      // The size is estimated as nonce plus ciphertext plus 256 bytes per record. Example: a
      // 400-byte ciphertext and a 12-byte nonce count as 668.
      bytes += static_cast<int64_t>(r.Ciphertext.size() + r.Nonce.size()) + 256;
      page.Records.push_back(std::move(r));
    }
    return page;
  }

  Status ReserveBlob(const BlobInfo& b) override {
    std::lock_guard lk(mu_);
    Stmt s = stmt("INSERT INTO blobs (key, account_id, size, complete, created_at) VALUES (?,?,?,0,?)");
    s.bind(1, b.Key).bind(2, b.AccountID).bind(3, b.Size).bind(4, b.CreatedAt);
    return s.exec();
  }

  Result<std::optional<BlobInfo>> Blob(const std::string& key) override {
    std::lock_guard lk(mu_);
    Stmt s = stmt("SELECT account_id, size, complete, created_at FROM blobs WHERE key=?");
    s.bind(1, key);
    CORVANE_TRY(bool row, s.step());
    if (!row) return std::optional<BlobInfo>();
    return std::optional<BlobInfo>(BlobInfo{key, s.text(0), s.i64(1), s.i64(2) != 0, s.i64(3)});
  }

  // The random suffix gives each upload attempt its own file, so two uploads of the same key do
  // not write into one file.
  std::string UploadPath(const std::string& key) override {
    return blob_dir_ + "/.uploads/" + key + "." + RandomHex(8);
  }

  Status CommitBlob(const std::string& key, const std::string& upload_path) override {
    // The destructor unlinks the upload file on every return; after a successful rename the path
    // no longer exists and the unlink does nothing.
    struct Cleanup {
      const std::string& p;
      ~Cleanup() { ::unlink(p.c_str()); }
    } cleanup{upload_path};
    // The bytes reach the disk before the blob is marked complete.
    int fd = ::open(upload_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return base::Fail(base::ErrnoError("open", upload_path, errno));
    // fsync runs before the mutex is taken, so flushing a large file does not hold up other
    // storage calls.
    int rc = ::fsync(fd);
    ::close(fd);
    if (rc != 0) return base::Fail(base::ErrnoError("fsync", upload_path, errno));

    std::lock_guard lk(mu_);
    Stmt q = stmt("SELECT complete FROM blobs WHERE key=?");
    q.bind(1, key);
    CORVANE_TRY(bool row, q.step());
    if (!row) return base::Fail(MakeRefusal("not_found", "blob not found"));
    // A blob already marked complete is refused rather than overwritten.
    if (q.i64(0) != 0) return base::Fail(MakeRefusal("exists", "blob already uploaded"));
    std::string dest = BlobPath(key);
    CORVANE_CHECK(base::MakeDirs(std::filesystem::path(dest).parent_path().string(), 0700));
    if (::rename(upload_path.c_str(), dest.c_str()) != 0) return base::Fail(base::ErrnoError("rename", dest, errno));
    Stmt s = stmt("UPDATE blobs SET complete=1 WHERE key=?");
    s.bind(1, key);
    return s.exec();
  }

  // The first two characters of the key name a subdirectory: key "abcdef" is stored at
  // <blob_dir>/ab/abcdef.
  std::string BlobPath(const std::string& key) override {
    return blob_dir_ + "/" + key.substr(0, 2) + "/" + key;
  }

  // Picks blobs created before the cutoff that no record of the owning account references,
  // complete or not; their rows go in one transaction, and their files are unlinked after the
  // commit.
  Result<int64_t> CollectBlobs(int64_t cutoff_ms) override {
    std::vector<std::string> keys;
    {
      std::lock_guard lk(mu_);
      Tx tx(db_);
      CORVANE_CHECK(tx.Begin());
      {
        Stmt s = stmt(
               "SELECT key FROM blobs b WHERE created_at<? AND NOT EXISTS"
               " (SELECT 1 FROM records r WHERE r.blob_key=b.key AND r.account_id=b.account_id)");
        s.bind(1, cutoff_ms);
        while (true) {
          CORVANE_TRY(bool row, s.step());
          if (!row) break;
          keys.push_back(s.text(0));
        }
      }
      for (const auto& k : keys) {
        Stmt d = stmt("DELETE FROM blobs WHERE key=?");
        d.bind(1, k);
        CORVANE_CHECK(d.exec());
      }
      CORVANE_CHECK(tx.Commit());
    }
    for (const auto& k : keys) ::unlink(BlobPath(k).c_str());
    // Uploads cut off half way leave files behind only after a crash.
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(blob_dir_ + "/.uploads", ec)) {
      struct stat st;
      // A leftover upload file is removed only if it is older than the cutoff and also more than
      // 86,400,000 ms (24 hours) old by the system clock.
      if (::stat(e.path().c_str(), &st) == 0 && int64_t(st.st_mtime) * 1000 < cutoff_ms &&
          int64_t(st.st_mtime) * 1000 < base::SystemClock().NowMs() - 86'400'000)
        ::unlink(e.path().c_str());
    }
    return static_cast<int64_t>(keys.size());
  }

 private:
  Result<std::optional<Account>> accountWhere(const char* column, const std::string& value) {
#define CORVANE_ACCOUNT_COLUMNS \
  "SELECT id, email, auth_hash, salt, kdf_alg, kdf_memory, kdf_iterations, kdf_parallelism, key_check, seq," \
  " created_at FROM accounts WHERE "
    // Only two fixed literals are ever passed, so each keeps one stable pointer as its cache key.
    Stmt s = stmt(std::string_view(column) == "email" ? CORVANE_ACCOUNT_COLUMNS "email=?" : CORVANE_ACCOUNT_COLUMNS "id=?");
#undef CORVANE_ACCOUNT_COLUMNS
    s.bind(1, value);
    CORVANE_TRY(bool row, s.step());
    if (!row) return std::optional<Account>();
    Account a;
    a.ID = s.text(0);
    a.Email = s.text(1);
    a.AuthHash = s.blob(2);
    a.Salt = s.blob(3);
    a.KDF.Algorithm = s.text(4);
    a.KDF.Memory = static_cast<uint32_t>(s.i64(5));
    a.KDF.Iterations = static_cast<uint32_t>(s.i64(6));
    a.KDF.Parallelism = static_cast<uint8_t>(s.i64(7));
    a.KeyCheck = s.blob(8);
    a.Seq = s.i64(9);
    a.CreatedAt = s.i64(10);
    return std::optional<Account>(std::move(a));
  }

  // Statements are prepared once; sql is always a string literal. mu_ held.
  Stmt stmt(const char* sql) {
    // The cache is keyed by the literal's address, not its text. A failed prepare is not cached,
    // so the next call tries to prepare it again.
    auto it = cache_.find(sql);
    if (it != cache_.end()) return Stmt(db_, it->second, SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql, -1, &st, nullptr);
    if (rc == SQLITE_OK) cache_.emplace(sql, st);
    return Stmt(db_, st, rc);
  }

  // Guards db_ and cache_; the connection is opened with NOMUTEX, so this lock alone serialises
  // access.
  std::mutex mu_;
  // Owns the prepared statements until the destructor finalizes them.
  std::unordered_map<const char*, sqlite3_stmt*> cache_;
  sqlite3* db_;
  std::string blob_dir_;
  base::Clock& clock_;
};

}  // namespace

Result<std::unique_ptr<Storage>> OpenSqliteStorage(const std::string& data_dir, base::Clock& clock) {
  CORVANE_CHECK(base::MakeDirs(data_dir, 0700));
  std::string blob_dir = data_dir + "/blobs";
  CORVANE_CHECK(base::MakeDirs(blob_dir + "/.uploads", 0700));
  std::string path = data_dir + "/relay.db";
  sqlite3* db = nullptr;
  // Created 0600: the database holds account data and token hashes.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
  // sqlite3_open_v2 may hand back a handle even on failure, so it is closed here; when there is no
  // handle, the message falls back to "out of memory".
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    std::string m = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close_v2(db);
    return base::Failf("open {}: {}", path, m);
  }
  auto fail = [&](const base::Error& e) {
    sqlite3_close_v2(db);
    return base::WrapFail("open " + path, e);
  };
  // A locked database is retried for up to 5000 ms before a statement fails with SQLITE_BUSY.
  sqlite3_busy_timeout(db, 5000);
  for (const char* p : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=FULL", "PRAGMA foreign_keys=OFF"})
    if (auto st = execSql(db, p); !st) return fail(st.error());
  // Each failure after a successful open goes through fail, which closes the connection before
  // returning the wrapped error.
  if (auto st = execSql(db, kSchema); !st) return fail(st.error());
  return std::unique_ptr<Storage>(std::make_unique<SqliteStorage>(db, blob_dir, clock));
}

}  // namespace corvane::relay
