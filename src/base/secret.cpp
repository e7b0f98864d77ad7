/*
 * Wipes secret memory with explicit_bzero and compares SecretBytes without stopping at the first
 * differing byte.
 */
#include "base/secret.h"

#include <cstring>

namespace corvane::base {

void SecureWipe(void* p, size_t n) { explicit_bzero(p, n); }

bool SecretBytes::operator==(const SecretBytes& o) const {
  if (b_.size() != o.b_.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < b_.size(); ++i) diff |= b_[i] ^ o.b_[i];
  return diff == 0;
}

}  // namespace corvane::base
