// Request and answer bodies of the relay protocol, shared by the relay client
// and the relay server. Byte strings are standard padded Base64, times int64
// Unix milliseconds; member order is the order of the fields below.
//
//   POST   /v1/auth/prelogin   PreloginRequest  -> PreloginAnswer
//   POST   /v1/auth/register   RegisterRequest  -> Session
//   POST   /v1/auth/login      LoginRequest     -> Session
//   POST   /v1/auth/logout     (none)           -> {}
//   DELETE /v1/account         (none)           -> {}
//   GET    /v1/limits          (none)           -> Limits (record.h)
//   POST   /v1/blobs           BlobReserveRequest -> BlobReservation
//   GET    /v1/blobs/{key}     (none)           -> BlobLocation
//   PUT    /v1/items           PushBody         -> PushAnswer
//   GET    /v1/items?since=N&limit=M            -> PullAnswer
//   GET    /v1/ws              WebSocket; server text messages are Notice
//   any error                  ErrorBody with a 4xx or 5xx status
//
// Parsing is strict about types (a member of the wrong JSON type, bad Base64 or
// a number out of range fails with Errc::InvalidArgument naming the member) and
// lenient about presence: a missing member keeps its zero value and unknown
// members are ignored. Callers that must refuse unknown members (the server)
// check with OnlyMembers. Plain value types; every function is thread-safe and
// throws nothing.
#pragma once

#include <cstdint>
#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/codec.h"
#include "base/error.h"
#include "base/json.h"
#include "base/secret.h"
#include "wire/kdf.h"
#include "wire/record.h"

namespace corvane::wire {

// The answer to registration and login.
struct Session {
  std::string Token;      // "token": bearer token for all later requests
  std::string AccountID;  // "accountId"
  int64_t ExpiresAt = 0;  // "expiresAt": token expiry
  base::Bytes Salt;       // "salt"
  wire::KDF KDF;          // "kdf"
  base::Bytes KeyCheck;   // "keyCheck"
  int64_t Seq = 0;        // "seq": the account's current sequence number
};

struct PreloginRequest {
  std::string Email;  // "email"
};

struct PreloginAnswer {
  base::Bytes Salt;  // "salt"
  wire::KDF KDF;     // "kdf"
};

struct RegisterRequest {
  std::string Email;        // "email"
  base::SecretBytes AuthKey;  // "authKey"
  base::Bytes Salt;         // "salt"
  wire::KDF KDF;            // "kdf"
  base::Bytes KeyCheck;     // "keyCheck"
  std::string Device;       // "device"
};

struct LoginRequest {
  std::string Email;          // "email"
  base::SecretBytes AuthKey;  // "authKey"
  std::string Device;         // "device"
};

struct BlobReserveRequest {
  int64_t Size = 0;  // "size": the blob's length in bytes
};

struct BlobReservation {
  std::string Key;        // "key"
  std::string UploadURL;  // "uploadUrl": signed, short-lived, PUT only
};

struct BlobLocation {
  std::string URL;   // "url": signed, short-lived, GET only
  int64_t Size = 0;  // "size": the stored blob's length (0 when unknown)
};

struct PushBody {
  std::vector<Record> Items;  // "items"
};

struct PushAnswer {
  int64_t Seq = 0;       // "seq": the account's sequence number after the push
  int64_t Accepted = 0;  // "accepted": records stored by this push (older or identical ones are not)
};

struct PullAnswer {
  std::vector<Record> Items;  // "items", in seq order
  int64_t Seq = 0;            // "seq": the account's current sequence number
  bool More = false;          // "more": more records are waiting after the last one
};

struct ErrorBody {
  std::string Error;  // "error": human-readable text
  std::string Code;   // "code": stable word for programs ("exists", "bad_blob", ...)
};

// A server-to-client WebSocket message.
struct Notice {
  std::string Type;  // "type": "hello" or "changed"
};

base::Json ToJson(const Session& s);
base::Json ToJson(const PreloginRequest& r);
base::Json ToJson(const PreloginAnswer& a);
base::Json ToJson(const RegisterRequest& r);
base::Json ToJson(const LoginRequest& r);
base::Json ToJson(const BlobReserveRequest& r);
base::Json ToJson(const BlobReservation& r);
base::Json ToJson(const BlobLocation& r);
base::Json ToJson(const PushBody& b);
base::Json ToJson(const PushAnswer& a);
base::Json ToJson(const PullAnswer& a);
base::Json ToJson(const ErrorBody& e);
base::Json ToJson(const Notice& n);

base::Result<Session> ParseSession(const base::Json& j);
base::Result<PreloginRequest> ParsePreloginRequest(const base::Json& j);
base::Result<PreloginAnswer> ParsePreloginAnswer(const base::Json& j);
base::Result<RegisterRequest> ParseRegisterRequest(const base::Json& j);
base::Result<LoginRequest> ParseLoginRequest(const base::Json& j);
base::Result<BlobReserveRequest> ParseBlobReserveRequest(const base::Json& j);
base::Result<BlobReservation> ParseBlobReservation(const base::Json& j);
base::Result<BlobLocation> ParseBlobLocation(const base::Json& j);
base::Result<PushBody> ParsePushBody(const base::Json& j);
base::Result<PushAnswer> ParsePushAnswer(const base::Json& j);
base::Result<PullAnswer> ParsePullAnswer(const base::Json& j);
// Never fails on a JSON object; anything else fails.
base::Result<ErrorBody> ParseErrorBody(const base::Json& j);
base::Result<Notice> ParseNotice(const base::Json& j);

// Ok when j is an object whose members are all among names; otherwise fails
// (Errc::InvalidArgument) with "<what>: unknown member \"<name>\"".
base::Status OnlyMembers(const base::Json& j, std::string_view what, std::span<const std::string_view> names);

// The members a record may carry on the wire.
inline constexpr std::array<std::string_view, 9> kRecordMembers = {
    "id", "updatedAt", "deleted", "deviceId", "nonce", "ciphertext", "blobKey", "blobSize", "seq"};

}  // namespace corvane::wire
