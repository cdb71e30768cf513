// SPDX-License-Identifier: MIT
// UTF-8 by hand, where no conversion of the system is wanted: one code point at a time.
#ifndef QV_COMMON_UTF8_H
#define QV_COMMON_UTF8_H

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace qv::common {

// Appends the UTF-8 form of the code point `c` (at most U+10FFFF).
void AppendUtf8(std::string& out, char32_t c);

// The code point of the UTF-8 sequence at s[i] (i < size), which must be well formed: not cut
// short, no overlong form, no surrogate, at most U+10FFFF. On success `i` moves past it; false,
// and `i` unchanged, otherwise.
bool NextCodePoint(const uint8_t* s, size_t size, size_t& i, char32_t& cp);

}  // namespace qv::common

#endif  // QV_COMMON_UTF8_H
