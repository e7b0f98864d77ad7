// Key-derivation parameters as they travel: in a shared folder's account file
// and in the relay server's pre-login and register bodies.
//
// JSON form (member order fixed, all members always written):
//   {"alg":"argon2id","memory":65536,"iterations":3,"parallelism":4}
// Plain value type; the functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/json.h"

namespace corvane::wire {

struct KDF {
  std::string Algorithm;     // "alg"; must be "argon2id" for derivation
  uint32_t Memory = 0;       // "memory", KiB
  uint32_t Iterations = 0;   // "iterations", passes
  uint8_t Parallelism = 0;   // "parallelism", lanes

  bool operator==(const KDF&) const = default;
};

// The parameters used whenever this program creates a salt: argon2id, 64 MiB, 3 passes, 4 lanes.
KDF DefaultKDF();

base::Json ToJson(const KDF& k);
// Missing or null members keep their zero value; a member of the wrong type or
// out of its integer range fails (Errc::InvalidArgument). Unknown members are ignored.
base::Result<KDF> ParseKDF(const base::Json& j);

}  // namespace corvane::wire
