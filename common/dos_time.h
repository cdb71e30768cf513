// SPDX-License-Identifier: MIT
// DOS date-time and the system's clocks, for the hosted code (the library, qvarc, the writer).
// A DOS date-time is local time without a zone (codec/format.h); these convert it by the rules of
// the system's time zone at that date.
#ifndef QV_COMMON_DOS_TIME_H
#define QV_COMMON_DOS_TIME_H

#include <stdint.h>

#include <ctime>
#include <optional>

#ifdef _WIN32
#include <windows.h>
#endif

namespace qv::common {

// The DOS date-time of `seconds` since 1970 in local time (or, `local` false, in UTC), the
// seconds rounded down to an even number; a time before 1980 or after 2107 is held at that end of
// the DOS range. Nothing when the system cannot give the date of a moment within it. (64-bit
// seconds also where the C runtime's time_t has 32 bits, as on 32-bit Windows.)
std::optional<uint32_t> DosDateTimeFromTime(int64_t seconds, bool local = true);

// The moment, in seconds since 1970, that the local time `fields` names, as mktime gives it
// (64-bit also where time_t has 32); nothing when there is none.
std::optional<int64_t> LocalMoment(std::tm fields);

// The moment that a DOS date-time stands for in local time, as the system's mktime gives it
// (fields out of range carry into the next ones); -1 when there is none.
std::time_t TimeFromDosDateTime(uint32_t dateTime);

#ifdef _WIN32
// The file time (UTC) that a DOS date-time stands for in local time, by the rules of that date.
// False when the fields name no time.
bool FileTimeFromDosDateTime(uint32_t dateTime, FILETIME& out);
#endif

}  // namespace qv::common

#endif  // QV_COMMON_DOS_TIME_H
