/*
 * Converts sync records, payloads, file blobs and limits between their structs and JSON. Two
 * writers exist: the ToJson functions build a Json tree, while EncodeRecord and EncodePayload
 * write the same members with the same omission rules straight into a string. Decoding goes the
 * other way: DecodeRecord and DecodePayload parse text into a Json value and hand it to the Parse
 * functions, which read each member through the shared field readers, so an absent member keeps
 * the struct's default and a wrongly typed one fails.
 */
#include "wire/record.h"

#include "wire/fields.h"

#include <limits>

namespace corvane::wire {
namespace {

using base::Bytes;
using base::Errc;
using base::Json;
using base::Result;
using base::Status;

using fields::bad;
using fields::member;
using fields::readBool;
using fields::readBytes;
using fields::readInt;
using fields::readString;
using fields::requireObject;

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Appends standard padded Base64 without a temporary string.
void appendBase64(std::string& out, std::span<const uint8_t> d) {
  size_t start = out.size();
  // Each 3-byte group, including a final partial one, becomes 4 characters: 5 bytes reserve
  // (5+2)/3*4 = 8.
  out.resize(start + (d.size() + 2) / 3 * 4);
  char* o = out.data() + start;
  size_t i = 0;
  for (; i + 3 <= d.size(); i += 3) {
    uint32_t v = (uint32_t(d[i]) << 16) | (uint32_t(d[i + 1]) << 8) | d[i + 2];
    *o++ = kB64[(v >> 18) & 63];
    *o++ = kB64[(v >> 12) & 63];
    *o++ = kB64[(v >> 6) & 63];
    *o++ = kB64[v & 63];
  }
  // One leftover byte yields two characters and "=="; two leftover bytes yield three characters
  // and "="; the unused low bits of v are zero.
  size_t rest = d.size() - i;
  if (rest == 1) {
    uint32_t v = uint32_t(d[i]) << 16;
    *o++ = kB64[(v >> 18) & 63];
    *o++ = kB64[(v >> 12) & 63];
    *o++ = '=';
    *o++ = '=';
  } else if (rest == 2) {
    uint32_t v = (uint32_t(d[i]) << 16) | (uint32_t(d[i + 1]) << 8);
    *o++ = kB64[(v >> 18) & 63];
    *o++ = kB64[(v >> 12) & 63];
    *o++ = kB64[(v >> 6) & 63];
    *o++ = '=';
  }
}

// ,"key":  (the comma only after the first member)
void appendKey(std::string& out, std::string_view key) {
  // The comma test relies on out holding only the opening brace before the first key, so appendKey
  // suits only an object that starts the string; nested objects such as file entries are written
  // literally instead.
  if (out.size() > 1) out.push_back(',');
  out.push_back('"');
  out.append(key);
  out.append("\":");
}

// Goes through the JSON library's dump so that the string comes out quoted and escaped.
void appendString(std::string& out, const std::string& s) { out.append(base::DumpJson(Json(s))); }

}  // namespace

Json ToJson(const Record& r) {
  Json j = Json::object();
  j["id"] = r.ID;
  j["updatedAt"] = r.UpdatedAt;
  j["deleted"] = r.Deleted;
  j["deviceId"] = r.DeviceID;
  // Empty byte fields, an empty blob key and a zero blobSize or seq are left out; ParseRecord
  // reads their absence back as those same empty or zero values.
  if (!r.Nonce.empty()) j["nonce"] = base::Base64Encode(r.Nonce);
  if (!r.Ciphertext.empty()) j["ciphertext"] = base::Base64Encode(r.Ciphertext);
  if (!r.BlobKey.empty()) j["blobKey"] = r.BlobKey;
  if (r.BlobSize != 0) j["blobSize"] = r.BlobSize;
  if (r.Seq != 0) j["seq"] = r.Seq;
  return j;
}

Json ToJson(const fileBlob& f) {
  Json j = Json::object();
  j["name"] = f.Name;
  j["data"] = base::Base64Encode(f.Data);
  return j;
}

Json ToJson(const payload& p) {
  Json j = Json::object();
  j["kind"] = p.Kind;
  if (!p.Text.empty()) j["text"] = p.Text;
  if (!p.PNG.empty()) j["png"] = base::Base64Encode(p.PNG);
  if (!p.Files.empty()) {
    Json files = Json::array();
    for (const auto& f : p.Files) files.push_back(ToJson(f));
    j["files"] = std::move(files);
  }
  if (!p.SourceApp.empty()) j["sourceApp"] = p.SourceApp;
  // Only true flags are written; a missing "pinned" or "note" decodes as false.
  if (p.Pinned) j["pinned"] = true;
  if (p.Note) j["note"] = true;
  j["createdAt"] = p.CreatedAt;
  j["updatedAt"] = p.UpdatedAt;
  if (p.UseCount != 0) j["useCount"] = p.UseCount;
  return j;
}

Json ToJson(const Limits& l) {
  Json j = Json::object();
  j["maxItemBytes"] = l.MaxItemBytes;
  j["blobs"] = l.Blobs;
  return j;
}

Result<Record> ParseRecord(const Json& j) {
  constexpr const char* w = "record";
  CORVANE_CHECK(requireObject(j, w));
  Record r;
  CORVANE_CHECK(readString(j, w, "id", r.ID));
  CORVANE_CHECK(readInt(j, w, "updatedAt", r.UpdatedAt));
  CORVANE_CHECK(readBool(j, w, "deleted", r.Deleted));
  CORVANE_CHECK(readString(j, w, "deviceId", r.DeviceID));
  CORVANE_CHECK(readBytes(j, w, "nonce", r.Nonce));
  CORVANE_CHECK(readBytes(j, w, "ciphertext", r.Ciphertext));
  CORVANE_CHECK(readString(j, w, "blobKey", r.BlobKey));
  CORVANE_CHECK(readInt(j, w, "blobSize", r.BlobSize));
  CORVANE_CHECK(readInt(j, w, "seq", r.Seq));
  return r;
}

Result<fileBlob> ParseFileBlob(const Json& j) {
  constexpr const char* w = "file";
  CORVANE_CHECK(requireObject(j, w));
  fileBlob f;
  CORVANE_CHECK(readString(j, w, "name", f.Name));
  CORVANE_CHECK(readBytes(j, w, "data", f.Data));
  return f;
}

Result<payload> ParsePayload(const Json& j) {
  constexpr const char* w = "payload";
  CORVANE_CHECK(requireObject(j, w));
  payload p;
  CORVANE_CHECK(readString(j, w, "kind", p.Kind));
  CORVANE_CHECK(readString(j, w, "text", p.Text));
  CORVANE_CHECK(readBytes(j, w, "png", p.PNG));
  // A "files" member that is missing or null leaves the list empty; each element goes through
  // ParseFileBlob, and an element's error is wrapped with the prefix payload: "files".
  if (const Json* files = member(j, "files")) {
    if (!files->is_array()) return bad(w, "files", "expected a list");
    p.Files.reserve(files->size());
    for (const Json& f : *files) {
      auto fb = ParseFileBlob(f);
      if (!fb) return base::WrapFail("payload: \"files\"", fb.error());
      p.Files.push_back(std::move(*fb));
    }
  }
  CORVANE_CHECK(readString(j, w, "sourceApp", p.SourceApp));
  CORVANE_CHECK(readBool(j, w, "pinned", p.Pinned));
  CORVANE_CHECK(readBool(j, w, "note", p.Note));
  CORVANE_CHECK(readInt(j, w, "createdAt", p.CreatedAt));
  CORVANE_CHECK(readInt(j, w, "updatedAt", p.UpdatedAt));
  CORVANE_CHECK(readInt(j, w, "useCount", p.UseCount));
  return p;
}

Result<Limits> ParseLimits(const Json& j) {
  constexpr const char* w = "limits";
  CORVANE_CHECK(requireObject(j, w));
  Limits l;
  CORVANE_CHECK(readInt(j, w, "maxItemBytes", l.MaxItemBytes));
  CORVANE_CHECK(readBool(j, w, "blobs", l.Blobs));
  return l;
}

std::string EncodeRecord(const Record& r) {
  // Written directly: an inline record of a large text carries its whole
  // ciphertext, which a JSON tree and its dump would each copy again.
  std::string out;
  // The reservation is an estimate: 160 bytes for keys, punctuation and numbers plus the Base64
  // length of each byte field; appending beyond it only reallocates.
  out.reserve(160 + r.ID.size() + r.DeviceID.size() + r.BlobKey.size() + (r.Nonce.size() + 2) / 3 * 4 +
              (r.Ciphertext.size() + 2) / 3 * 4);
  out.push_back('{');
  appendKey(out, "id");
  appendString(out, r.ID);
  appendKey(out, "updatedAt");
  // std::to_string gives a plain decimal integer, which is valid JSON as written.
  out.append(std::to_string(r.UpdatedAt));
  appendKey(out, "deleted");
  out.append(r.Deleted ? "true" : "false");
  appendKey(out, "deviceId");
  appendString(out, r.DeviceID);
  auto bytes = [&](std::string_view key, const Bytes& b) {
    if (b.empty()) return;
    appendKey(out, key);
    out.push_back('"');
    appendBase64(out, b);
    out.push_back('"');
  };
  bytes("nonce", r.Nonce);
  bytes("ciphertext", r.Ciphertext);
  if (!r.BlobKey.empty()) {
    appendKey(out, "blobKey");
    appendString(out, r.BlobKey);
  }
  if (r.BlobSize != 0) {
    appendKey(out, "blobSize");
    out.append(std::to_string(r.BlobSize));
  }
  if (r.Seq != 0) {
    appendKey(out, "seq");
    out.append(std::to_string(r.Seq));
  }
  out.push_back('}');
  return out;
}

std::string EncodePayload(const payload& p) {
  // Text and file names are counted twice to leave room for escapes; as in EncodeRecord, the
  // figure only sizes the first allocation.
  size_t size = 128 + p.Kind.size() + p.Text.size() * 2 + p.SourceApp.size() + (p.PNG.size() + 2) / 3 * 4;
  for (const auto& f : p.Files) size += 32 + f.Name.size() * 2 + (f.Data.size() + 2) / 3 * 4;
  std::string out;
  out.reserve(size);
  out.push_back('{');
  appendKey(out, "kind");
  appendString(out, p.Kind);
  if (!p.Text.empty()) {
    appendKey(out, "text");
    appendString(out, p.Text);
  }
  if (!p.PNG.empty()) {
    appendKey(out, "png");
    out.push_back('"');
    appendBase64(out, p.PNG);
    out.push_back('"');
  }
  if (!p.Files.empty()) {
    appendKey(out, "files");
    out.push_back('[');
    for (size_t i = 0; i < p.Files.size(); ++i) {
      // Example: two files give [{"name":...,"data":"..."},{"name":...,"data":"..."}].
      if (i > 0) out.push_back(',');
      out.append("{\"name\":");
      appendString(out, p.Files[i].Name);
      out.append(",\"data\":\"");
      appendBase64(out, p.Files[i].Data);
      out.append("\"}");
    }
    out.push_back(']');
  }
  if (!p.SourceApp.empty()) {
    appendKey(out, "sourceApp");
    appendString(out, p.SourceApp);
  }
  if (p.Pinned) {
    appendKey(out, "pinned");
    out.append("true");
  }
  if (p.Note) {
    appendKey(out, "note");
    out.append("true");
  }
  // createdAt and updatedAt are always written, even when zero, as ToJson does.
  appendKey(out, "createdAt");
  out.append(std::to_string(p.CreatedAt));
  appendKey(out, "updatedAt");
  out.append(std::to_string(p.UpdatedAt));
  if (p.UseCount != 0) {
    appendKey(out, "useCount");
    out.append(std::to_string(p.UseCount));
  }
  out.push_back('}');
  return out;
}

Result<Record> DecodeRecord(std::string_view text) {
  // Text that is not JSON fails in ParseJson before any member is read.
  CORVANE_TRY(Json j, base::ParseJson(text));
  return ParseRecord(j);
}

Result<payload> DecodePayload(std::string_view text) {
  CORVANE_TRY(Json j, base::ParseJson(text));
  return ParsePayload(j);
}

}  // namespace corvane::wire
