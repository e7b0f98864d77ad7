// Storage of the relay server: accounts, tokens, records and blobs.
//
// The interface is what the HTTP layer needs and nothing more, so that a
// backend for several server instances (PostgreSQL plus shared blob storage)
// can sit behind it. The embedded backend (OpenSqliteStorage) keeps one SQLite
// database and a blob directory under the data directory.
//
// Thread safety: every method may be called from any thread. Ordering: record
// sequence numbers are assigned per account in commit order, so a reader that
// has seen seq N has seen every record with a smaller seq of that account.
// Errors: lookups that find nothing answer std::nullopt, not an error; a
// refusal the client must hear about carries a Refusal detail (code + text).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/codec.h"
#include "base/error.h"
#include "wire/kdf.h"
#include "wire/record.h"

namespace corvane::relay {

// A refusal of the client's input, with the protocol's error code.
struct Refusal : base::ErrorDetail {
  std::string Code;  // "exists", "bad_blob", ...
  explicit Refusal(std::string code) : Code(std::move(code)) {}
};
base::Error MakeRefusal(std::string code, std::string text);

struct Account {
  std::string ID;        // 32 hex characters
  std::string Email;     // normalised
  base::Bytes AuthHash;  // keyed hash of the client's auth key
  base::Bytes Salt;
  wire::KDF KDF;
  base::Bytes KeyCheck;
  int64_t Seq = 0;
  int64_t CreatedAt = 0;
};

struct TokenInfo {
  std::string AccountID;
  std::string Device;
  int64_t ExpiresAt = 0;
};

struct BlobInfo {
  std::string Key;  // 32 hex characters
  std::string AccountID;
  int64_t Size = 0;
  bool Complete = false;  // uploaded; blobs are written once
  int64_t CreatedAt = 0;
};

struct PushResult {
  int64_t Seq = 0;       // the account's seq after the push
  int64_t Accepted = 0;  // records that replaced or created a stored one
};

struct PullPage {
  std::vector<wire::Record> Records;  // in seq order, Seq set
  int64_t Seq = 0;                    // the account's current seq
  bool More = false;
};

class Storage {
 public:
  virtual ~Storage() = default;

  // Fails with a Refusal "exists" when the e-mail is taken.
  virtual base::Status CreateAccount(const Account& a) = 0;
  virtual base::Result<std::optional<Account>> AccountByEmail(const std::string& email) = 0;
  virtual base::Result<std::optional<Account>> AccountByID(const std::string& id) = 0;
  // Removes the account with its tokens, records and blobs (files included).
  virtual base::Status DeleteAccount(const std::string& id) = 0;

  // token_hash is SHA-256 of the token. Beyond max_per_account tokens the oldest are revoked.
  virtual base::Status AddToken(const base::Bytes& token_hash, const std::string& account_id,
                                const std::string& device, int64_t expires_at, int max_per_account) = 0;
  virtual base::Result<std::optional<TokenInfo>> Token(const base::Bytes& token_hash) = 0;
  virtual base::Status RenewToken(const base::Bytes& token_hash, int64_t expires_at) = 0;
  virtual base::Status DeleteToken(const base::Bytes& token_hash) = 0;

  // Stores records under the account: per identifier the one with the greater
  // UpdatedAt is kept (ties keep the stored one); each stored record gets the
  // account's next seq. Records must be validated by the caller except for blob
  // references, checked here in the same transaction: a BlobKey not owned by the
  // account, not uploaded, or of another size fails the whole batch with a
  // Refusal "bad_blob". Nothing is stored when anything fails.
  virtual base::Result<PushResult> PutRecords(const std::string& account_id,
                                              const std::vector<wire::Record>& records) = 0;
  // Records with seq > since, at most limit of them and about max_bytes of
  // ciphertext (at least one record).
  virtual base::Result<PullPage> Records(const std::string& account_id, int64_t since, int limit,
                                         int64_t max_bytes) = 0;

  virtual base::Status ReserveBlob(const BlobInfo& b) = 0;
  virtual base::Result<std::optional<BlobInfo>> Blob(const std::string& key) = 0;
  // A fresh path for an upload in progress (same file system as the blobs).
  virtual std::string UploadPath(const std::string& key) = 0;
  // Moves the finished upload at upload_path into place, unless the blob exists
  // already (Refusal "exists"); the upload file is removed in every case.
  virtual base::Status CommitBlob(const std::string& key, const std::string& upload_path) = 0;
  // Path of a complete blob's bytes.
  virtual std::string BlobPath(const std::string& key) = 0;
  // Removes blobs created before cutoff_ms that no record references (also
  // reservations never uploaded) and stale uploads. Returns how many went.
  virtual base::Result<int64_t> CollectBlobs(int64_t cutoff_ms) = 0;
};

// Opens (creating on first start) data_dir/relay.db and data_dir/blobs.
base::Result<std::unique_ptr<Storage>> OpenSqliteStorage(const std::string& data_dir, base::Clock& clock);

}  // namespace corvane::relay
