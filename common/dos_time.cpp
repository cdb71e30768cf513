// SPDX-License-Identifier: MIT
#include "common/dos_time.h"

#include <algorithm>

#include "codec/format.h"

namespace qv::common {

std::optional<uint32_t> DosDateTimeFromTime(int64_t seconds, bool local) {
    // The ends of the DOS years, which moments before and after them are held at.
    constexpr format::DosDateTime First{format::DosEpochYear, 1, 1, 0, 0, 0};
    constexpr format::DosDateTime Last{format::DosLastYear, 12, 31, 23, 59, 58};
    std::tm tm{};
#ifdef _WIN32
    const __time64_t t = seconds;
    const bool split = (local ? _localtime64_s(&tm, &t) : _gmtime64_s(&tm, &t)) == 0;
#else
    const std::time_t t = static_cast<std::time_t>(seconds);
    const bool split = static_cast<int64_t>(t) == seconds &&
                       (local ? localtime_r(&t, &tm) : gmtime_r(&t, &tm)) != nullptr;
#endif
    if (!split) {
        // Moments this far outside the DOS years, in every time zone, are held at their ends
        // also where the C runtime cannot split them (a 32-bit one may stop at 2038 or 3000).
        constexpr int64_t Day = 24 * 60 * 60;
        constexpr int64_t Start1980 = 315532800;   // 1980-01-01 00:00:00 UTC
        constexpr int64_t Start2108 = 4354819200;  // 2108-01-01 00:00:00 UTC
        if (seconds < Start1980 - Day) return format::PackDosDateTime(First);
        if (seconds >= Start2108 + Day) return format::PackDosDateTime(Last);
        return std::nullopt;
    }
    const int year = tm.tm_year + 1900;
    format::DosDateTime d{};
    if (year < static_cast<int>(format::DosEpochYear)) {
        d = First;
    } else if (year > static_cast<int>(format::DosLastYear)) {
        d = Last;
    } else {
        d = {static_cast<unsigned>(year),       static_cast<unsigned>(tm.tm_mon + 1),
             static_cast<unsigned>(tm.tm_mday), static_cast<unsigned>(tm.tm_hour),
             static_cast<unsigned>(tm.tm_min),  static_cast<unsigned>(std::min(tm.tm_sec, 59))};
    }
    return format::PackDosDateTime(d);
}

std::optional<int64_t> LocalMoment(std::tm fields) {
    const int year = fields.tm_year + 1900;
#ifdef _WIN32
    const int64_t moment = _mktime64(&fields);
#else
    const int64_t moment = std::mktime(&fields);
#endif
    // -1 is also the last second of 1969 (UTC), a moment that lies in 1969 or 1970 locally.
    if (moment == -1 && year != 1969 && year != 1970) return std::nullopt;
    return moment;
}

std::time_t TimeFromDosDateTime(uint32_t dateTime) {
    const format::DosDateTime d = format::SplitDosDateTime(dateTime);
    std::tm tm{};
    tm.tm_year = static_cast<int>(d.year) - 1900;
    tm.tm_mon = static_cast<int>(d.month) - 1;
    tm.tm_mday = static_cast<int>(d.day);
    tm.tm_hour = static_cast<int>(d.hour);
    tm.tm_min = static_cast<int>(d.minute);
    tm.tm_sec = static_cast<int>(d.second);
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

#ifdef _WIN32
bool FileTimeFromDosDateTime(uint32_t dateTime, FILETIME& out) {
    const format::DosDateTime d = format::SplitDosDateTime(dateTime);
    SYSTEMTIME local{};
    local.wYear = static_cast<WORD>(d.year);
    local.wMonth = static_cast<WORD>(d.month);
    local.wDay = static_cast<WORD>(d.day);
    local.wHour = static_cast<WORD>(d.hour);
    local.wMinute = static_cast<WORD>(d.minute);
    local.wSecond = static_cast<WORD>(d.second);
    SYSTEMTIME utc;
    return TzSpecificLocalTimeToSystemTime(nullptr, &local, &utc) &&
           SystemTimeToFileTime(&utc, &out);
}
#endif

}  // namespace qv::common
