// SPDX-License-Identifier: MIT
#include "common/dos_time.h"

#include <algorithm>

#include "codec/format.h"

namespace qv::common {

std::optional<uint32_t> DosDateTimeFromTime(std::time_t t, bool local) {
    std::tm tm{};
#ifdef _WIN32
    if ((local ? localtime_s(&tm, &t) : gmtime_s(&tm, &t)) != 0) return std::nullopt;
#else
    if ((local ? localtime_r(&t, &tm) : gmtime_r(&t, &tm)) == nullptr) return std::nullopt;
#endif
    const int year = tm.tm_year + 1900;
    format::DosDateTime d{};
    if (year < static_cast<int>(format::DosEpochYear)) {
        d = {format::DosEpochYear, 1, 1, 0, 0, 0};
    } else if (year > static_cast<int>(format::DosLastYear)) {
        d = {format::DosLastYear, 12, 31, 23, 59, 58};
    } else {
        d = {static_cast<unsigned>(year),       static_cast<unsigned>(tm.tm_mon + 1),
             static_cast<unsigned>(tm.tm_mday), static_cast<unsigned>(tm.tm_hour),
             static_cast<unsigned>(tm.tm_min),  static_cast<unsigned>(std::min(tm.tm_sec, 59))};
    }
    return format::PackDosDateTime(d);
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
