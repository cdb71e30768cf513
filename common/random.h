// SPDX-License-Identifier: MIT
// Names for new files that nobody can guess: random bits from the system, and names made of
// them.
#ifndef QV_COMMON_RANDOM_H
#define QV_COMMON_RANDOM_H

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace qv::common {

// Fills `out` with `size` random bytes from the system (getrandom, arc4random_buf, /dev/urandom,
// rand_s on Windows); false when the system gives none.
bool SystemRandom(void* out, size_t size);

// `prefix` followed by `bits` as 16 lowercase hexadecimal digits.
std::string TempName(const char* prefix, uint64_t bits);

// A sequence of such names for one call: a random key, stirred with a counter (splitmix64), so
// that one read of the system's randomness serves every name of the call.
class TempNames {
  public:
    bool Seed() { return SystemRandom(&key_, sizeof key_); }
    uint64_t NextBits();
    std::string Next(const char* prefix) { return TempName(prefix, NextBits()); }

  private:
    uint64_t key_ = 0;
};

}  // namespace qv::common

#endif  // QV_COMMON_RANDOM_H
