// SPDX-License-Identifier: MIT
// The open options' detail buffer, where a failed open has no handle to ask, and qv_dos_to_unix.
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "quorvane/quorvane.h"
#include "support/test_support.h"
#include "tools/writer/writer.h"

namespace {

using testsupport::Bytes;

// Each case makes one call that must fail, then checks both the error code and a phrase of the
// text left in the shared buffer.
TEST(LibraryDetail, AFailedOpenSaysWhyInTheCallersBuffer) {
    char detail[128];
    qv_open_options o;
    qv_open_options_init(&o);
    o.detail = detail;
    o.detail_size = sizeof detail;
    qv_archive* a = nullptr;
    // With only 100 bytes, the second place searched, byte 8480, lies past the end of the data.
    const Bytes junk(100, 'x');
    struct Case {
        const char* what;
        // The lambdas capture by reference and run only when the loop below calls them, so they
        // see the options and buffer as they are then.
        std::function<qv_error()> open;
        qv_error error;
        const char* words;
    };
    testsupport::ScratchDir dir;
    const std::string fifo = (dir / "fifo").string();
    // Nothing holds the other end of the FIFO, so a plain blocking open for reading would wait
    // forever; the case also needs the call to return.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const Case cases[] = {
        {"no signature", [&] { return qv_open_memory(junk.data(), junk.size(), &o, &a); },
         QV_ERR_NOT_ARCHIVE, "no archive at byte 0 or at byte 8480"},
        {"a missing file", [&] { return qv_open_path("/nonexistent/x.bin", &o, &a); }, QV_ERR_OPEN,
         "cannot open /nonexistent/x.bin: No such file or directory"},
        {"a FIFO", [&] { return qv_open_path(fifo.c_str(), &o, &a); }, QV_ERR_NOT_SEEKABLE,
         "is not a regular file or a block device"},
        {"a code page",
         [&] {
             // The copy still points at the same detail buffer, while the shared options stay
             // unchanged for the later cases.
             qv_open_options c = o;
             c.codepage = 12345;
             return qv_open_memory(junk.data(), junk.size(), &c, &a);
         },
         QV_ERR_UNSUPPORTED, "code page 12345 is not available"},
        {"an offset",
         [&] {
             qv_open_options c = o;
             c.offset = 40;
             return qv_open_memory(junk.data(), junk.size(), &c, &a);
         },
         QV_ERR_NOT_ARCHIVE, "no archive at byte 40"},
        // Refused for their arguments: the buffer says which, never what an earlier open said.
        {"no descriptor", [&] { return qv_open_fd(-1, &o, &a); }, QV_ERR_ARGUMENT,
         "not an open descriptor"},
        {"no path", [&] { return qv_open_path(nullptr, &o, &a); }, QV_ERR_ARGUMENT, "no path"},
        {"no archive pointer",
         [&] { return qv_open_memory(junk.data(), junk.size(), &o, nullptr); }, QV_ERR_ARGUMENT,
         "no place for the archive"},
        {"no bytes", [&] { return qv_open_memory(nullptr, 5, &o, &a); }, QV_ERR_ARGUMENT,
         "no bytes"},
        {"no reader", [&] { return qv_open_reader(nullptr, &o, &a); }, QV_ERR_ARGUMENT,
         "no reader"},
        {"a source of no size",
         [&] {
             qv_source s{};
             return qv_open_source(&s, &o, &a);
         },
         QV_ERR_ARGUMENT, "no source, or its size"},
        {"a stream without read",
         [&] {
             // The size is right, so the null read function is what gets this refused.
             qv_stream_reader r{sizeof r, nullptr, nullptr};
             qv_stream* s = nullptr;
             return qv_stream_open(&r, &o, &s);
         },
         QV_ERR_ARGUMENT, "no read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A failed open that left the buffer alone would still show this word and fail the search
        // below.
        strcpy(detail, "stale");
        EXPECT_EQ(c.open(), c.error);
        EXPECT_NE(std::string(detail).find(c.words), std::string::npos) << detail;
    }
    // Cut to fit, and emptied by an open that works.
    char tiny[8];
    o.detail = tiny;
    o.detail_size = sizeof tiny;
    // Eight bytes hold seven characters and the closing zero, so "no archive at byte 0..." ends
    // after "no arch".
    EXPECT_EQ(qv_open_memory(junk.data(), junk.size(), &o, &a), QV_ERR_NOT_ARCHIVE);
    EXPECT_STREQ(tiny, "no arch");
    const Bytes archive = writer::BuildArchive({});
    ASSERT_EQ(qv_open_memory(archive.data(), archive.size(), &o, &a), QV_OK);
    EXPECT_STREQ(tiny, "");
    qv_archive_close(a);
}

TEST(LibraryDetail, DosToUnix) {
    struct Case {
        int year, month, day, hour, minute, second;
        int64_t utc;  // -1: not a date
    };
    const Case cases[] = {
        {1980, 1, 1, 0, 0, 0, 315532800},     {1996, 5, 5, 13, 32, 42, 831303162},
        {2000, 2, 29, 23, 59, 58, 951868798}, {2107, 12, 31, 23, 59, 58, 4354819198},
        {2001, 2, 29, 0, 0, 0, -1},           {1999, 0, 10, 0, 0, 0, -1},
        {1999, 13, 10, 0, 0, 0, -1},          {1999, 4, 31, 0, 0, 0, -1},
        {1999, 4, 30, 24, 0, 0, -1},          {1999, 4, 30, 23, 60, 0, -1},
    };
    for (const Case& c : cases) {
        // Packs the DOS fields, with seconds halved into the low five bits. 1996-05-05 13:32:42
        // gives 16, 5, 5, 13, 32 and 21, which is 0x20A56C15. The bad values still fit their
        // fields (month 13 in four bits, hour 24 in five, minute 60 in six), so they reach the
        // function intact.
        const uint32_t dos =
            static_cast<uint32_t>((c.year - 1980) << 25 | c.month << 21 | c.day << 16 |
                                  c.hour << 11 | c.minute << 5 | c.second / 2);
        // A marker value: a refused date must leave the output untouched.
        int64_t seconds = 7;
        const qv_error e = qv_dos_to_unix(dos, 0, &seconds);
        if (c.utc < 0) {
            EXPECT_EQ(e, QV_ERR_ARGUMENT) << c.year << "-" << c.month << "-" << c.day;
            EXPECT_EQ(seconds, 7);
        } else {
            EXPECT_EQ(e, QV_OK);
            EXPECT_EQ(seconds, c.utc) << c.year << "-" << c.month << "-" << c.day;
        }
    }
    // The writer's default 0 is no date.
    int64_t seconds = 0;
    // Zero unpacks to month 0 and day 0.
    EXPECT_EQ(qv_dos_to_unix(0, 0, &seconds), QV_ERR_ARGUMENT);
    EXPECT_EQ(qv_dos_to_unix(0x20A56C15, 0, nullptr), QV_ERR_ARGUMENT);
    // Local time: in a zone of its own, one hour east in winter and two in summer.
    const char* before = getenv("TZ");
    // Copied because setenv may invalidate the pointer that getenv returned.
    const std::string saved = before != nullptr ? before : "";
    // POSIX counts offsets westward, so -1 means one hour east of UTC.
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
    EXPECT_EQ(qv_dos_to_unix(0x20A56C15, 1, &seconds), QV_OK);  // 1996-05-05 13:32:42 CEST
    // Early May is summer time, so UTC is 7200 seconds behind the same clock reading.
    EXPECT_EQ(seconds, 831303162 - 2 * 3600);
    // 1996-01-05 13:00:00, with the minute and second bits left zero.
    const uint32_t winter = (1996 - 1980) << 25 | 1 << 21 | 5 << 16 | 13 << 11;
    EXPECT_EQ(qv_dos_to_unix(winter, 1, &seconds), QV_OK);
    int64_t utc = 0;
    ASSERT_EQ(qv_dos_to_unix(winter, 0, &utc), QV_OK);
    EXPECT_EQ(seconds, utc - 3600);
    // TZ belongs to the whole process, so it is put back, or removed if it was not set, before
    // other tests run.
    if (before != nullptr)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

}  // namespace
