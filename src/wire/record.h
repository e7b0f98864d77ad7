// What travels between machines: the clear envelope of a history entry
// (Record), the sealed content inside it (payload, fileBlob), and what a
// transport accepts (Limits). Shared by the sync client and the relay server.
//
// JSON forms: members in declaration order; members marked "omitted when empty"
// are left out when the value is "", an empty byte string or list, false or 0;
// byte strings are standard padded Base64; times are int64 Unix milliseconds.
//
// Decoding is lenient where the sender may be older or newer (unknown members
// are ignored, missing or null members keep their zero value) and strict where
// the data would be wrong: a member of the wrong JSON type, a number out of its
// integer range or with a fraction, or bad Base64 fails with Errc::InvalidArgument
// and a text naming the member ("record: \"nonce\": bad base64"). No exception
// leaves these functions. Plain value types; every function is thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/codec.h"
#include "base/error.h"
#include "base/json.h"

namespace corvane::wire {

// The envelope exchanged with every transport. Three forms:
//   inline    (text entries):  Nonce + Ciphertext = Seal of the full payload JSON
//   blob      (image, files):  Nonce of the blob, Ciphertext = SealPacked of the
//                              metadata payload JSON, BlobKey + BlobSize of the blob
//   tombstone (deletions):     only ID, UpdatedAt, Deleted = true, DeviceID
struct Record {
  std::string ID;           // "id": item identifier (64 lower-case hex from this program)
  int64_t UpdatedAt = 0;    // "updatedAt": last change, or deletion time
  bool Deleted = false;     // "deleted": always written
  std::string DeviceID;     // "deviceId": always written
  base::Bytes Nonce;        // "nonce", omitted when empty
  base::Bytes Ciphertext;   // "ciphertext", omitted when empty
  std::string BlobKey;      // "blobKey", omitted when empty
  int64_t BlobSize = 0;     // "blobSize", omitted when 0
  int64_t Seq = 0;          // "seq", omitted when 0; assigned by the relay server only

  bool operator==(const Record&) const = default;
};

// One file of a file-list entry. Both members always written.
struct fileBlob {
  std::string Name;   // "name": base name
  base::Bytes Data;   // "data": whole contents

  bool operator==(const fileBlob&) const = default;
};

// The sealed content and metadata of an entry. The metadata payload of a blob
// record is the same structure with Text, PNG and Files empty.
struct payload {
  std::string Kind;              // "kind", always written
  std::string Text;              // "text", omitted when empty
  base::Bytes PNG;               // "png", omitted when empty
  std::vector<fileBlob> Files;   // "files", omitted when empty
  std::string SourceApp;         // "sourceApp", omitted when empty
  bool Pinned = false;           // "pinned", omitted when false
  bool Note = false;             // "note", omitted when false
  int64_t CreatedAt = 0;         // "createdAt", always written
  int64_t UpdatedAt = 0;         // "updatedAt", always written
  int64_t UseCount = 0;          // "useCount", omitted when 0

  bool operator==(const payload&) const = default;
};

// What a transport accepts. Both members always written.
struct Limits {
  int64_t MaxItemBytes = 0;  // "maxItemBytes": largest text, image or total of files
  bool Blobs = false;        // "blobs": images and file lists may be synced at all

  bool operator==(const Limits&) const = default;
};

// The shared folder's limits: 200 MiB, blobs allowed.
inline constexpr int64_t kFolderMaxItemBytes = 209715200;

base::Json ToJson(const Record& r);
base::Json ToJson(const fileBlob& f);
base::Json ToJson(const payload& p);
base::Json ToJson(const Limits& l);

base::Result<Record> ParseRecord(const base::Json& j);
base::Result<fileBlob> ParseFileBlob(const base::Json& j);
base::Result<payload> ParsePayload(const base::Json& j);
base::Result<Limits> ParseLimits(const base::Json& j);

// Compact JSON text (DumpJson rules), written directly without an intermediate
// tree, so a large image, file list or inline ciphertext is held about once in
// Base64 besides its bytes; the text equals DumpJson(ToJson(x)).
std::string EncodeRecord(const Record& r);
std::string EncodePayload(const payload& p);

// Parse text then decode; a syntax error fails with Errc::Corrupt.
base::Result<Record> DecodeRecord(std::string_view text);
base::Result<payload> DecodePayload(std::string_view text);

}  // namespace corvane::wire
