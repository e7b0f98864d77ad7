/*
 * Converts KDF parameters to and from their JSON form and supplies the default set. ParseKDF reads
 * "alg" as a string and the three numeric members through readUnsigned, each bounded by the width
 * of its struct field, so the narrowing casts at the end cannot lose bits.
 */
#include "wire/kdf.h"

#include <limits>

namespace corvane::wire {
namespace {

using base::Errc;
using base::Json;

// An unsigned member no greater than max; missing or null keeps 0.
base::Result<uint64_t> readUnsigned(const Json& j, const char* key, uint64_t max) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return 0;
  // A non-negative signed integer is accepted like an unsigned one; a negative integer fails this
  // test and ends at "number out of range", e.g. memory -1.
  if (it->is_number_unsigned() || (it->is_number_integer() && it->get<int64_t>() >= 0)) {
    uint64_t v = it->is_number_unsigned() ? it->get<uint64_t>() : uint64_t(it->get<int64_t>());
    if (v <= max) return v;
  } else if (!it->is_number_integer()) {
    return base::Fail(fmt::format("kdf: \"{}\": expected an integer", key), Errc::InvalidArgument);
  }
  return base::Fail(fmt::format("kdf: \"{}\": number out of range", key), Errc::InvalidArgument);
}

}  // namespace

KDF DefaultKDF() { return KDF{.Algorithm = "argon2id", .Memory = 65536, .Iterations = 3, .Parallelism = 4}; }

Json ToJson(const KDF& k) {
  Json j = Json::object();
  j["alg"] = k.Algorithm;
  j["memory"] = k.Memory;
  j["iterations"] = k.Iterations;
  j["parallelism"] = k.Parallelism;
  return j;
}

base::Result<KDF> ParseKDF(const Json& j) {
  if (!j.is_object()) return base::Fail("kdf: expected a json object", Errc::InvalidArgument);
  KDF k;
  auto alg = j.find("alg");
  if (alg != j.end() && !alg->is_null()) {
    if (!alg->is_string()) return base::Fail("kdf: \"alg\": expected a string", Errc::InvalidArgument);
    k.Algorithm = alg->get<std::string>();
  }
  CORVANE_TRY(uint64_t mem, readUnsigned(j, "memory", std::numeric_limits<uint32_t>::max()));
  CORVANE_TRY(uint64_t it, readUnsigned(j, "iterations", std::numeric_limits<uint32_t>::max()));
  CORVANE_TRY(uint64_t par, readUnsigned(j, "parallelism", std::numeric_limits<uint8_t>::max()));
  k.Memory = uint32_t(mem);
  k.Iterations = uint32_t(it);
  k.Parallelism = uint8_t(par);
  return k;
}

}  // namespace corvane::wire
