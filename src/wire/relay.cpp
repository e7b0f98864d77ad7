/*
 * Turns the relay protocol's request and answer bodies into JSON objects and back. Each ToJson
 * writes every member unconditionally, in the struct's field order, with byte strings as Base64.
 * Each Parse function first insists on a JSON object, then reads members one at a time through the
 * shared fields readers, each wrapped in CORVANE_CHECK, with the body's name as the error prefix.
 * Members that are not scalars go through local helpers for secrets, nested KDF objects and record
 * lists. OnlyMembers is a separate check for callers that refuse unknown members.
 */
#include "wire/relay.h"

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

using fields::readBool;
using fields::readBytes;
using fields::readInt;
using fields::readString;
using fields::requireObject;

// Decodes into an ordinary buffer first, because readBytes fills Bytes. It copies that buffer into
// SecretBytes, then overwrites it so the decoded key bytes do not stay in plain heap memory once
// the buffer is freed.
Status getSecret(const Json& j, std::string_view what, const char* name, base::SecretBytes& out) {
  Bytes b;
  CORVANE_CHECK(readBytes(j, what, name, b));
  out = base::SecretBytes(std::span<const uint8_t>(b));
  base::SecureWipe(b.data(), b.size());
  return base::Ok();
}

// A missing or null member keeps out unchanged, so an older sender gets the default KDF. Any other
// non-object is refused, and an error from ParseKDF is rewrapped under what.
Status getKDF(const Json& j, std::string_view what, const char* name, KDF& out) {
  auto it = j.find(name);
  if (it == j.end() || it->is_null()) return base::Ok();
  if (!it->is_object()) return bad(what, name, "not an object");
  auto k = ParseKDF(*it);
  if (!k) return base::WrapFail(what, k.error());
  out = *k;
  return base::Ok();
}

// Uses the same presence rule as getKDF. out is cleared before filling, so a present list replaces
// rather than appends. Each element is parsed with record.h's ParseRecord, and the first bad
// element ends the parse.
Status getRecords(const Json& j, std::string_view what, const char* name, std::vector<Record>& out) {
  auto it = j.find(name);
  if (it == j.end() || it->is_null()) return base::Ok();
  if (!it->is_array()) return bad(what, name, "not a list");
  out.clear();
  out.reserve(it->size());
  for (const auto& e : *it) {
    auto r = ParseRecord(e);
    if (!r) return base::WrapFail(what, r.error());
    out.push_back(std::move(*r));
  }
  return base::Ok();
}

std::string b64(const Bytes& b) { return base::Base64Encode(std::span<const uint8_t>(b)); }

}  // namespace

// Unlike record.h's forms, nothing is omitted here: an empty Salt or KeyCheck is written as an
// empty Base64 string, and a zero Seq as 0.
Json ToJson(const Session& s) {
  Json j = Json::object();
  j["token"] = s.Token;
  j["accountId"] = s.AccountID;
  j["expiresAt"] = s.ExpiresAt;
  j["salt"] = b64(s.Salt);
  j["kdf"] = ToJson(s.KDF);
  j["keyCheck"] = b64(s.KeyCheck);
  j["seq"] = s.Seq;
  return j;
}

Json ToJson(const PreloginRequest& r) { return Json{{"email", r.Email}}; }

Json ToJson(const PreloginAnswer& a) {
  Json j = Json::object();
  j["salt"] = b64(a.Salt);
  j["kdf"] = ToJson(a.KDF);
  return j;
}

Json ToJson(const RegisterRequest& r) {
  Json j = Json::object();
  j["email"] = r.Email;
  // AuthKey is SecretBytes, so it is encoded from its span rather than through b64; the resulting
  // Base64 lives in an ordinary JSON string.
  j["authKey"] = base::Base64Encode(r.AuthKey.span());
  j["salt"] = b64(r.Salt);
  j["kdf"] = ToJson(r.KDF);
  j["keyCheck"] = b64(r.KeyCheck);
  j["device"] = r.Device;
  return j;
}

Json ToJson(const LoginRequest& r) {
  Json j = Json::object();
  j["email"] = r.Email;
  j["authKey"] = base::Base64Encode(r.AuthKey.span());
  j["device"] = r.Device;
  return j;
}

Json ToJson(const BlobReserveRequest& r) { return Json{{"size", r.Size}}; }

Json ToJson(const BlobReservation& r) {
  Json j = Json::object();
  j["key"] = r.Key;
  j["uploadUrl"] = r.UploadURL;
  return j;
}

Json ToJson(const BlobLocation& r) {
  Json j = Json::object();
  j["url"] = r.URL;
  j["size"] = r.Size;
  return j;
}

// Each record goes through record.h's ToJson, so its omission rules (empty nonce, zero seq) apply
// per element, while "items" itself is always written.
Json ToJson(const PushBody& b) {
  Json items = Json::array();
  for (const auto& r : b.Items) items.push_back(ToJson(r));
  Json j = Json::object();
  j["items"] = std::move(items);
  return j;
}

Json ToJson(const PushAnswer& a) {
  Json j = Json::object();
  j["seq"] = a.Seq;
  j["accepted"] = a.Accepted;
  return j;
}

Json ToJson(const PullAnswer& a) {
  Json items = Json::array();
  for (const auto& r : a.Items) items.push_back(ToJson(r));
  Json j = Json::object();
  j["items"] = std::move(items);
  j["seq"] = a.Seq;
  j["more"] = a.More;
  return j;
}

Json ToJson(const ErrorBody& e) {
  Json j = Json::object();
  j["error"] = e.Error;
  j["code"] = e.Code;
  return j;
}

Json ToJson(const Notice& n) { return Json{{"type", n.Type}}; }

// Reads run in member order, so when two members are bad the error names the earlier one.
Result<Session> ParseSession(const Json& j) {
  constexpr std::string_view w = "session";
  CORVANE_CHECK(requireObject(j, w));
  Session s;
  CORVANE_CHECK(readString(j, w, "token", s.Token));
  CORVANE_CHECK(readString(j, w, "accountId", s.AccountID));
  CORVANE_CHECK(readInt(j, w, "expiresAt", s.ExpiresAt));
  CORVANE_CHECK(readBytes(j, w, "salt", s.Salt));
  CORVANE_CHECK(getKDF(j, w, "kdf", s.KDF));
  CORVANE_CHECK(readBytes(j, w, "keyCheck", s.KeyCheck));
  CORVANE_CHECK(readInt(j, w, "seq", s.Seq));
  return s;
}

Result<PreloginRequest> ParsePreloginRequest(const Json& j) {
  constexpr std::string_view w = "prelogin";
  CORVANE_CHECK(requireObject(j, w));
  PreloginRequest r;
  CORVANE_CHECK(readString(j, w, "email", r.Email));
  return r;
}

Result<PreloginAnswer> ParsePreloginAnswer(const Json& j) {
  constexpr std::string_view w = "prelogin";
  CORVANE_CHECK(requireObject(j, w));
  PreloginAnswer a;
  CORVANE_CHECK(readBytes(j, w, "salt", a.Salt));
  CORVANE_CHECK(getKDF(j, w, "kdf", a.KDF));
  return a;
}

// authKey goes through getSecret here and in ParseLoginRequest, so the decoded key does not remain
// in a plain Bytes after parsing.
Result<RegisterRequest> ParseRegisterRequest(const Json& j) {
  constexpr std::string_view w = "register";
  CORVANE_CHECK(requireObject(j, w));
  RegisterRequest r;
  CORVANE_CHECK(readString(j, w, "email", r.Email));
  CORVANE_CHECK(getSecret(j, w, "authKey", r.AuthKey));
  CORVANE_CHECK(readBytes(j, w, "salt", r.Salt));
  CORVANE_CHECK(getKDF(j, w, "kdf", r.KDF));
  CORVANE_CHECK(readBytes(j, w, "keyCheck", r.KeyCheck));
  CORVANE_CHECK(readString(j, w, "device", r.Device));
  return r;
}

Result<LoginRequest> ParseLoginRequest(const Json& j) {
  constexpr std::string_view w = "login";
  CORVANE_CHECK(requireObject(j, w));
  LoginRequest r;
  CORVANE_CHECK(readString(j, w, "email", r.Email));
  CORVANE_CHECK(getSecret(j, w, "authKey", r.AuthKey));
  CORVANE_CHECK(readString(j, w, "device", r.Device));
  return r;
}

Result<BlobReserveRequest> ParseBlobReserveRequest(const Json& j) {
  constexpr std::string_view w = "blob";
  CORVANE_CHECK(requireObject(j, w));
  BlobReserveRequest r;
  CORVANE_CHECK(readInt(j, w, "size", r.Size));
  return r;
}

Result<BlobReservation> ParseBlobReservation(const Json& j) {
  constexpr std::string_view w = "blob";
  CORVANE_CHECK(requireObject(j, w));
  BlobReservation r;
  CORVANE_CHECK(readString(j, w, "key", r.Key));
  CORVANE_CHECK(readString(j, w, "uploadUrl", r.UploadURL));
  return r;
}

Result<BlobLocation> ParseBlobLocation(const Json& j) {
  constexpr std::string_view w = "blob";
  CORVANE_CHECK(requireObject(j, w));
  BlobLocation r;
  CORVANE_CHECK(readString(j, w, "url", r.URL));
  CORVANE_CHECK(readInt(j, w, "size", r.Size));
  return r;
}

Result<PushBody> ParsePushBody(const Json& j) {
  constexpr std::string_view w = "items";
  CORVANE_CHECK(requireObject(j, w));
  PushBody b;
  CORVANE_CHECK(getRecords(j, w, "items", b.Items));
  return b;
}

Result<PushAnswer> ParsePushAnswer(const Json& j) {
  constexpr std::string_view w = "push";
  CORVANE_CHECK(requireObject(j, w));
  PushAnswer a;
  CORVANE_CHECK(readInt(j, w, "seq", a.Seq));
  CORVANE_CHECK(readInt(j, w, "accepted", a.Accepted));
  return a;
}

// An absent "more" reads as false and an absent "items" as an empty list, so {"seq":7} parses to
// no records, Seq 7 and More false.
Result<PullAnswer> ParsePullAnswer(const Json& j) {
  constexpr std::string_view w = "pull";
  CORVANE_CHECK(requireObject(j, w));
  PullAnswer a;
  CORVANE_CHECK(getRecords(j, w, "items", a.Items));
  CORVANE_CHECK(readInt(j, w, "seq", a.Seq));
  CORVANE_CHECK(readBool(j, w, "more", a.More));
  return a;
}

// Unlike the other parsers, this one reads members directly and never through the typed readers,
// so the only failure is a non-object. For example, {"code":5} parses to an empty Error and an
// empty Code.
Result<ErrorBody> ParseErrorBody(const Json& j) {
  CORVANE_CHECK(requireObject(j, "error answer"));
  ErrorBody e;
  // Wrong types read as empty: an error answer is best effort.
  if (auto it = j.find("error"); it != j.end() && it->is_string()) e.Error = it->get<std::string>();
  if (auto it = j.find("code"); it != j.end() && it->is_string()) e.Code = it->get<std::string>();
  return e;
}

Result<Notice> ParseNotice(const Json& j) {
  constexpr std::string_view w = "notice";
  CORVANE_CHECK(requireObject(j, w));
  Notice n;
  CORVANE_CHECK(readString(j, w, "type", n.Type));
  return n;
}

// Checks names only, not presence or types. Every key of j is compared with each entry of names,
// and the first key in j's iteration order that matches none is reported. With kRecordMembers,
// {"id":"a","extra":1} fails with an unknown member "extra", while {} passes.
Status OnlyMembers(const Json& j, std::string_view what, std::span<const std::string_view> names) {
  CORVANE_CHECK(requireObject(j, what));
  for (auto it = j.begin(); it != j.end(); ++it) {
    bool known = false;
    for (auto n : names) known = known || n == it.key();
    if (!known) return base::Fail(fmt::format("{}: unknown member \"{}\"", what, it.key()), Errc::InvalidArgument);
  }
  return base::Ok();
}

}  // namespace corvane::wire
