// Typed readers for JSON object members, shared by the wire decoders.
// A missing or null member leaves the output unchanged (it means the zero
// value); a member of the wrong type fails with "<what>: "<key>": <problem>".
#pragma once

#include <limits>
#include <string>
#include <string_view>

#include "base/codec.h"
#include "base/error.h"
#include "base/json.h"

namespace corvane::wire::fields {

// Builds the shared error shape: what "record", key "id" and problem "expected a string" give
// record: "id": expected a string, coded InvalidArgument.
inline std::unexpected<base::Error> bad(std::string_view what, std::string_view key, std::string_view problem) {
  return base::Fail(fmt::format("{}: \"{}\": {}", what, key, problem), base::Errc::InvalidArgument);
}

// nullptr when missing or null.
inline const base::Json* member(const base::Json& obj, const char* key) {
  auto it = obj.find(key);
  // A null member is treated exactly like an absent one, so the readers below leave their output
  // at its prior value in both cases.
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

inline base::Status requireObject(const base::Json& j, std::string_view what) {
  if (!j.is_object()) return base::Fail(fmt::format("{}: expected a json object", what), base::Errc::InvalidArgument);
  return base::Ok();
}

// Each reader assigns out only on success, so a caller can pre-fill defaults and any failed or
// skipped member leaves them in place.
inline base::Status readString(const base::Json& obj, std::string_view what, const char* key, std::string& out) {
  const base::Json* v = member(obj, key);
  if (v == nullptr) return base::Ok();
  if (!v->is_string()) return bad(what, key, "expected a string");
  out = v->get_ref<const std::string&>();
  return base::Ok();
}

inline base::Status readBool(const base::Json& obj, std::string_view what, const char* key, bool& out) {
  const base::Json* v = member(obj, key);
  if (v == nullptr) return base::Ok();
  if (!v->is_boolean()) return bad(what, key, "expected true or false");
  out = v->get<bool>();
  return base::Ok();
}

inline base::Status readInt(const base::Json& obj, std::string_view what, const char* key, int64_t& out) {
  const base::Json* v = member(obj, key);
  if (v == nullptr) return base::Ok();
  // The unsigned case is tested first so that a value above the signed maximum, such as
  // 9223372036854775808, is refused as out of range rather than read as int64_t.
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    if (u > uint64_t(std::numeric_limits<int64_t>::max())) return bad(what, key, "number out of range");
    out = int64_t(u);
    return base::Ok();
  }
  if (v->is_number_integer()) {
    out = v->get<int64_t>();
    return base::Ok();
  }
  // Anything else, including a fractional number like 1.5 or a numeric string such as "7", fails
  // with "expected an integer".
  return bad(what, key, "expected an integer");
}

inline base::Status readBytes(const base::Json& obj, std::string_view what, const char* key, base::Bytes& out) {
  const base::Json* v = member(obj, key);
  if (v == nullptr) return base::Ok();
  if (!v->is_string()) return bad(what, key, "expected a base64 string");
  auto b = base::Base64Decode(v->get_ref<const std::string&>());
  // A string that is not valid Base64 leaves out untouched and reports "bad base64".
  if (!b) return bad(what, key, "bad base64");
  out = std::move(*b);
  return base::Ok();
}

}  // namespace corvane::wire::fields
