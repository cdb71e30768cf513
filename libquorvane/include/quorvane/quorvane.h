/* SPDX-License-Identifier: MIT */
/*
 * libquorvane: read, check, extract and write archives and installers of the Quorvane Setup
 * format.
 *
 * An archive is a signature, a run of members (a header and a block stream each) and a
 * terminator. It is a file of its own (found at byte 0) or sits behind a launcher's executable
 * image in an installer (found at byte 8480). docs/library.md describes the calls with a complete
 * example.
 *
 * Conventions
 * - Every call that can fail returns a qv_error; QV_OK (0) is success. qv_error_message() gives
 *   a fixed one-line text for a code; qv_archive_error_detail() and qv_writer_error_detail() say
 *   more about the last failure on that object (which member, which block, which byte).
 * - Handles are opaque. There is no process-wide state: separate objects may be used from
 *   separate threads at the same time; one object is used by one thread at a time. On one
 *   archive these may run at once, from any number of threads: the calls taking a
 *   const qv_archive* (the index, the finds, qv_member_open, qv_extractor_open), the reads of
 *   separate member streams, and the calls on separate extraction contexts (qv_extractor, since
 *   1.1); beside them one thread at a time may make the archive's own extractions, checks and
 *   folder extractions. Only qv_archive_close needs the archive alone: after every member
 *   stream and context made from it is closed.
 * - Out of memory is an error result (QV_ERR_NO_MEMORY), never an abort; a qv_allocator (since
 *   1.1) gives an object's memory.
 * - File positions and sizes are 64-bit. Member sizes are those of the format: 0 to 2^31 - 1;
 *   a stored member holds at most 2147333839 bytes (its block stream is then 2^31 - 1).
 * - Options structs carry their own size in their first field: fill them with the matching
 *   *_init() call, then change what you need. Passing NULL for an options pointer means the
 *   defaults. A smaller size (an older header) keeps the defaults of the fields it lacks; a
 *   larger one (a newer header) is taken when its bytes beyond this library's struct are all
 *   zero, else refused with QV_ERR_UNSUPPORTED. The result structs of 1.1 (qv_entry,
 *   qv_archive_details, qv_result, ...) carry a size the caller sets: the library fills what lies
 *   within it and zeros the rest; the structs of 1.0 keep their layout for the calls of 1.0.
 * - Invalid arguments (null pointers, indexes out of range, descriptors that are not open, enum
 *   values out of range) are QV_ERR_ARGUMENT; a path or descriptor that cannot be read at random
 *   (a FIFO, a socket) is QV_ERR_NOT_SEEKABLE, a folder QV_ERR_OPEN.
 * - The format carries no checksum: qv_check and the extractions give a structural verdict (the
 *   blocks within the decoder's limits and adding up to the sizes); a changed literal passes.
 * - Paths are UTF-8 on every system, Windows included (no ANSI code-page paths).
 * - Strings given to the library are zero-terminated UTF-8 unless a call says otherwise. Stored
 *   names are bytes in a code page (Windows-1252 unless the caller says otherwise); the index
 *   gives both those bytes and their UTF-8 form.
 * - Calls marked POSIX (paths, file descriptors, folders) are left out of builds for platforms
 *   without them (WebAssembly); the memory and callback calls are always there.
 *
 * The header compiles as C (C99 and later) and as C++.
 */
#ifndef QUORVANE_QUORVANE_H
#define QUORVANE_QUORVANE_H

#include <stddef.h>
#include <stdint.h>

#include "quorvane/version.h"

#if defined(_WIN32)
#if defined(QUORVANE_BUILDING_SHARED)
#define QV_API __declspec(dllexport)
#else
#define QV_API
#endif
#elif defined(__GNUC__) || defined(__clang__)
#define QV_API __attribute__((visibility("default")))
#else
#define QV_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- version and errors ---------------------------------------------------------------- */

/* The library's version as "MAJOR.MINOR.PATCH": QUORVANE_VERSION_STRING of the build. */
QV_API const char* qv_version(void);
/* Since 1.1: the library's version as a number, major * 1000000 + minor * 1000 + patch (1.1.0 is
 * 1001000); QUORVANE_VERSION_NUMBER is the version the program was compiled with. A call or
 * field marked "since 1.N" is there when qv_version_number() >= 1000000 + N * 1000. */
QV_API uint32_t qv_version_number(void);

typedef enum qv_error {
    QV_OK = 0,
    /* calls */
    QV_ERR_ARGUMENT = 1,    /* a null pointer, an unknown option value, an index out of range */
    QV_ERR_NO_MEMORY = 2,   /* memory could not be had */
    QV_ERR_UNSUPPORTED = 3, /* not available in this build or for this kind of object */
    QV_ERR_STATE = 4,       /* a call out of order (a writer after finish or after a failure) */
    QV_ERR_STOPPED = 5,     /* a caller's callback asked to stop */
    QV_ERR_NOT_FOUND = 6,   /* no member matches */
    QV_END = 7,             /* since 1.1: qv_stream_next after the last member (not a failure) */
    /* the outside world */
    QV_ERR_OPEN = 10,   /* a file or folder could not be opened or created */
    QV_ERR_READ = 11,   /* reading the archive failed (a read callback or the system) */
    QV_ERR_WRITE = 12,  /* writing failed (a sink, an output, a file descriptor) */
    QV_ERR_EXISTS = 13, /* the file exists and the overwrite policy keeps it */
    /* the archive as a whole */
    QV_ERR_NOT_ARCHIVE = 20,   /* no signature at the offset (or at 0 and at 8480) */
    QV_ERR_TRUNCATED = 21,     /* the source ends inside a header or a member's data */
    QV_ERR_NEGATIVE_SIZE = 22, /* a header holds a size with its top bit set */
    /* one member's block stream: the faults a check names */
    QV_ERR_BLOCK_TOO_LONG = 30,     /* a block length over the reader's 32768-byte buffer */
    QV_ERR_PAST_PACKED_SIZE = 31,   /* a block, or its length, runs past PackedSize */
    QV_ERR_SIZE_MISMATCH = 32,      /* the blocks give more or fewer bytes than OriginalSize,
                                       or PackedSize goes on after OriginalSize is reached */
    QV_ERR_STORED_TOO_LONG = 33,    /* a stored block longer than 28668 bytes */
    QV_ERR_INPUT_OVERRUN = 34,      /* compressed items run past the end of their block */
    QV_ERR_HISTORY_UNDERRUN = 35,   /* a match reaches before the member's first byte */
    QV_ERR_OUTPUT_OVERRUN = 36,     /* an item runs past a block's 16384 output bytes */
    QV_ERR_PAST_ORIGINAL_SIZE = 37, /* an item runs past OriginalSize */
    /* names and limits */
    QV_ERR_UNSAFE_NAME = 40, /* a stored name that would leave the folder it is extracted to */
    QV_ERR_NAME = 41,        /* a name too long (over 255 bytes) or not representable in the
                                archive's code page */
    QV_ERR_TOO_LARGE = 42,   /* over a limit of the format: a member over 2^31 - 1 bytes (a
                                stored one over 2147333839), a stub over 8480 bytes, a buffer
                                too small for the member */
    QV_ERR_UNREACHABLE = 43, /* an installer whose setup member the launcher cannot reach */
    QV_ERR_NOT_SEEKABLE = 44 /* a streamed member too large to hold for an output that cannot
                                seek back to its header */
} qv_error;

/* The result of a call: the same codes (the calls of 1.1 are declared with it). */
typedef qv_error qv_status;

/* A fixed one-line English text for `error` (never NULL; "unknown error" for other values). */
QV_API const char* qv_error_message(qv_error error);

/* ---- memory (since 1.1) ------------------------------------------------------------------- */

/* A caller's allocator, as zlib's zalloc/zfree or zstd's ZSTD_customMem: named in the open or
 * writer options, it gives every block of memory the object makes, the C++ allocations inside
 * the library included (the shared library's; in the static library those go through the
 * program's operator new), and every stream or member stream made from it. alloc returns a block
 * of at least `bytes` bytes aligned as malloc's, or NULL (the call then fails with
 * QV_ERR_NO_MEMORY); free gives back a block alloc gave. The struct is not copied: it must stay
 * valid, and its functions callable from any thread the object is used on, until the object is
 * closed. NULL in the options: malloc and free. The system's own allocations (iconv's converters)
 * stay the system's. Its size is taken as a qv_source's is: a smaller one, or one without both
 * functions, is QV_ERR_ARGUMENT; a larger one is taken when its bytes beyond this library's
 * struct are zero, else QV_ERR_UNSUPPORTED. */
typedef struct qv_allocator {
    size_t size; /* sizeof(qv_allocator) */
    void* opaque;
    void* (*alloc)(void* opaque, size_t bytes);
    void (*free)(void* opaque, void* p);
} qv_allocator;

/* ---- the name rules ------------------------------------------------------------------------ */

/* The setup member's name: the launcher starts the first member that matches it. */
#define QV_SETUP_NAME "_qvsetup.exe"
/* Where an installer's archive starts: the launcher's image is padded to this size. */
#define QV_INSTALLER_OFFSET 8480
/* The launcher reads with signed 32-bit file positions: it reaches nothing behind this. */
#define QV_LAUNCHER_LIMIT INT64_C(2147483647)

/* Nonzero when the stored name `name` (`size` raw stored bytes; it is cut at a zero byte as the
 * launcher cuts it) matches `pattern` (zero-terminated stored bytes, not UTF-8: the launcher
 * folds the case of Windows-1252 letters and splits at every 0x5C byte) by the launcher's
 * rules: case does not count; "*" and "*.*" and any pattern without "." match every name; a
 * pattern without a backslash is compared with the name's part after its last backslash; a
 * base or an extension of exactly "*" matches any; no other character is special. */
QV_API int qv_match_name(const char* pattern, const char* name, size_t size);

/* Why a member of the name `utf8` (`size` bytes of UTF-8 with backslashes between folders, as in
 * qv_member.name_utf8) may not be extracted below a folder: a fixed one-line English text naming
 * the name's first fault, or NULL when it is safe (the member then has QV_MEMBER_SAFE_NAME). The
 * faults, in the order they are looked for: no name; a zero byte; a drive letter ("C:"); an
 * absolute path (a leading "\\" or "/"); then in each part: an empty part, a "." or ".." part, a
 * "/" or ":" in it, or a DOS device name, which Windows cannot write in any folder: CON, PRN, AUX,
 * NUL, CONIN$, CONOUT$, COM0 to COM9 or LPT0 to LPT9 (also COM or LPT and a superscript 1, 2
 * or 3) in any case,
 * alone or before a "." and anything after it, trailing blanks ignored ("nul.txt", "Com1 .log").
 * qv_extract_to_dir refuses such a member with QV_ERR_UNSAFE_NAME and this text as its detail. */
QV_API const char* qv_unsafe_name_reason(const char* utf8, size_t size);

/* ---- opening an archive ------------------------------------------------------------------ */

typedef struct qv_archive qv_archive;

/* Look for the archive at byte 0, then at QV_INSTALLER_OFFSET. */
#define QV_OFFSET_AUTO INT64_C(-1)
/* Search for the archive anywhere in the source (since 1.1): the first position, trying
 * QV_INSTALLER_OFFSET and 0 before every position from the start on, that holds the signature
 * followed by a sound first member header: a name of 1 to 255 bytes with no byte below 0x20,
 * both sizes not negative, the member's data within the source. At QV_INSTALLER_OFFSET and 0 an
 * empty archive (the signature and the terminator) is found as well. qv_archive_info's
 * archive_offset says where it was found; QV_ERR_NOT_ARCHIVE when it is nowhere. The search
 * reads the source once at most, in windows of 256 KiB. */
#define QV_OFFSET_SEARCH INT64_C(-2)
/* The code page of stored names, by its DOS or Windows number: any the system converts (since
 * 1.1; 1.0 took 437, 850, 852, 866, 932, 1250, 1251 and 1252 only), among them the DOS pages 437,
 * 737, 775, 850, 852, 855, 857, 860 to 866 and 869, the Windows pages 874 (Thai), 932
 * (Japanese), 936 (Simplified Chinese), 949 (Korean), 950 (Traditional Chinese) and 1250 to 1258,
 * and the Windows numbers of KOI8-R (20866), KOI8-U (21866) and ISO 8859 (28591 to 28606). The
 * default is Windows-1252, which this library converts itself; the others go through the
 * system's conversion (iconv, or the Windows code-page functions) and are there where
 * qv_codepage_supported says so (the WebAssembly build's iconv has 437, 850, 866, 932, 1250 to
 * 1258, KOI8-R, KOI8-U and ISO 8859). A byte that a code page leaves undefined stands for the code
 * point of the same value (U+0080 to U+00FF). */
#define QV_CODEPAGE_DEFAULT 0u
#define QV_CODEPAGE_1252 1252u

/* Nonzero when names in `codepage` can be converted by this build on this system. */
QV_API int qv_codepage_supported(uint32_t codepage);
/* Since 1.1: the code page `name` stands for (zero-terminated, case ignored): a number ("866"),
 * a number behind "cp", "ibm", "windows-" or "x-cp" ("cp866", "IBM866", "windows-1251"), or an
 * encoding's name as iconv and charset detectors give it: "SHIFT_JIS" and "SJIS" (932), "GBK" and
 * "GB2312" (936), "UHC" (949), "BIG5" (950), "EUC-KR" (51949), "EUC-JP" (20932), "GB18030"
 * (54936), "KOI8-R" (20866), "KOI8-U" (21866), "ISO-8859-N" (28590 + N), "TIS-620" (874),
 * "MAC-CYRILLIC" (10007), "MACINTOSH" (10000). QV_ERR_UNSUPPORTED for a name it does not know or
 * a code page qv_codepage_supported refuses; *codepage is then unchanged. */
QV_API qv_status qv_codepage_from_name(const char* name, uint32_t* codepage);
/* Stored name bytes in `codepage` (QV_CODEPAGE_DEFAULT: 1252) to UTF-8, and UTF-8 text to stored
 * bytes. The result and a terminating zero go to `out` (`capacity` bytes); `*written` (may be
 * NULL) gets the result's length without the zero, also when it does not fit. QV_ERR_UNSUPPORTED
 * for a code page not available, QV_ERR_TOO_LARGE when `out` is too small, and from UTF-8
 * QV_ERR_NAME when the text is not UTF-8 or holds a character the code page does not have.
 * Each call sets up the system's converter anew; an archive or writer opened with a code page
 * sets it up once for all its names. */
QV_API qv_error qv_name_to_utf8(uint32_t codepage, const char* name, size_t size, char* out,
                                size_t capacity, size_t* written);
QV_API qv_error qv_name_from_utf8(uint32_t codepage, const char* utf8, size_t size, char* out,
                                  size_t capacity, size_t* written);

typedef struct qv_open_options {
    size_t size;       /* sizeof(qv_open_options), set by qv_open_options_init */
    int64_t offset;    /* position of the signature, or QV_OFFSET_AUTO (the default), or
                          QV_OFFSET_SEARCH */
    uint32_t codepage; /* code page of the stored names (see QV_CODEPAGE_DEFAULT): the UTF-8
                          names come from it; an unavailable one fails with QV_ERR_UNSUPPORTED */
    /* since 1.1 */
    char* detail; /* optional: a caller's buffer of detail_size bytes that receives the
                     detail of a failed open (one line, UTF-8, cut to fit, zero-terminated),
                     where there is no handle to ask; "" after a successful one */
    size_t detail_size;
    const qv_allocator* allocator; /* optional: the archive's or stream's memory (see above) */
} qv_open_options;

QV_API void qv_open_options_init(qv_open_options* options);

/* A random-access source. read_at reads up to `count` bytes at `offset` into `buffer` and
 * returns how many it read (fewer only at the end of the source), or -1 on an error. It may be
 * called with any offset below `size`, in any order. close, when not NULL, is called once by
 * qv_archive_close. The reader struct itself is copied; `user` must stay valid until then. */
typedef struct qv_reader {
    void* user;
    int64_t (*read_at)(void* user, uint64_t offset, void* buffer, size_t count);
    void (*close)(void* user);
    uint64_t size; /* bytes in the source */
} qv_reader;

/* Each open reads the signature and every member header once and builds the index; member data
 * is read only by the extraction and check calls. An archive that ends early (no terminator, a
 * cut header or data, a negative size) still opens: the index holds the members in front of the
 * damage and qv_archive_info says where and why the scan stopped. The result is QV_ERR_NOT_ARCHIVE
 * when there is no signature at the offset. On failure *archive is set to NULL. */

/* POSIX: opens the file at `path` for reading. */
QV_API qv_error qv_open_path(const char* path, const qv_open_options* options,
                             qv_archive** archive);
/* POSIX: reads through `fd` (with pread; the descriptor's own position is not used). The
 * descriptor stays the caller's: it must stay open until qv_archive_close, which does not close
 * it. */
QV_API qv_error qv_open_fd(int fd, const qv_open_options* options, qv_archive** archive);
/* The archive in `size` bytes at `data`, which are not copied and must stay unchanged until
 * qv_archive_close. */
QV_API qv_error qv_open_memory(const void* data, size_t size, const qv_open_options* options,
                               qv_archive** archive);
/* The archive read through `reader`. When the open fails, reader->close is called too. */
QV_API qv_error qv_open_reader(const qv_reader* reader, const qv_open_options* options,
                               qv_archive** archive);

/* Since 1.1: qv_reader's sized successor, for the calls of 1.1 on (qv_open_source,
 * qv_writer_add_source): the same callbacks, `length` the source's bytes. A larger struct is taken
 * when its bytes beyond this library's are zero, as with the options. */
typedef struct qv_source {
    size_t size; /* sizeof(qv_source) */
    void* user;
    int64_t (*read_at)(void* user, uint64_t offset, void* buffer, size_t count);
    void (*close)(void* user);
    uint64_t length;
} qv_source;
QV_API qv_status qv_open_source(const qv_source* source, const qv_open_options* options,
                                qv_archive** archive);

/* Releases the archive and everything it handed out (names, details). NULL is allowed. */
QV_API void qv_archive_close(qv_archive* archive);

/* More about the last failed call on `archive` (one line, UTF-8), or "" when there is nothing to
 * add. Valid until the next call on the archive. */
QV_API const char* qv_archive_error_detail(const qv_archive* archive);

/* ---- the index ----------------------------------------------------------------------------- */

/* Why the scan over the headers stopped. */
typedef enum qv_scan_end {
    QV_SCAN_TERMINATOR = 0,    /* it reached the terminator: the archive is whole */
    QV_SCAN_NO_TERMINATOR = 1, /* the source ends at a member boundary, without a terminator */
    QV_SCAN_CUT_HEADER = 2,    /* the source ends inside a member header */
    QV_SCAN_NEGATIVE_SIZE = 3, /* the last member has a negative size: nothing behind it is known */
    QV_SCAN_CUT_DATA = 4       /* the last member's data reaches behind the end of the source */
} qv_scan_end;

typedef struct qv_archive_info {
    uint64_t archive_offset; /* position of the signature */
    uint64_t source_size;    /* bytes in the file, memory or reader */
    uint64_t stop_offset;    /* where the scan stopped: behind the terminator when whole */
    uint64_t trailing_bytes; /* bytes behind the terminator (0 unless whole) */
    size_t member_count;     /* members in the index (the terminator is none) */
    int64_t setup_index;     /* the member the launcher would start, or -1 */
    qv_scan_end scan_end;
} qv_archive_info;

QV_API qv_error qv_archive_get_info(const qv_archive* archive, qv_archive_info* info);
/* A fixed one-line English text for why the scan stopped short of the terminator ("the file ends
 * inside a member header"); "" for QV_SCAN_TERMINATOR and other values. Tools add where it
 * stopped (stop_offset). */
QV_API const char* qv_scan_end_message(qv_scan_end end);
QV_API size_t qv_archive_member_count(const qv_archive* archive);

/* qv_member.status bits. */
/* The launcher's lookup sees the member and compares its name: no header in front of it has
 * PackedSize 0 or a negative size, and neither has its own (the launcher's lookup ends at such a
 * header without looking at its name, so an empty member itself does not have the bit). */
#define QV_MEMBER_LAUNCHER_SEES 0x1u
/* The launcher would start this member: the first one it sees that matches QV_SETUP_NAME. */
#define QV_MEMBER_LAUNCHER_PICKS 0x2u
/* The launcher can read the whole member: its data ends at or below QV_LAUNCHER_LIMIT. */
#define QV_MEMBER_LAUNCHER_REACHES 0x4u
/* The name is safe to extract below a folder (a relative path of plain parts, none of them a
 * device name): qv_unsafe_name_reason finds nothing in it. */
#define QV_MEMBER_SAFE_NAME 0x8u

/* Header bit 0: the member's blocks are compressed. The other bits mean nothing. */
#define QV_FLAG_COMPRESSED 0x01u

typedef struct qv_member {
    const char* name;       /* the stored name bytes, name_size of them, then a zero byte; a
                               stored zero byte stays in them */
    size_t name_size;       /* 0 to 255 */
    const char* name_utf8;  /* the stored bytes in UTF-8 through the archive's code page, zero-
                               terminated (a stored zero byte appears as a zero byte here too) */
    size_t name_utf8_size;  /* bytes in name_utf8, without the terminating zero */
    uint8_t flags;          /* the header's flags byte; QV_FLAG_COMPRESSED */
    uint32_t dos_datetime;  /* DOS date (high 16 bits) and time (low 16 bits), local time */
    int32_t original_size;  /* bytes after decoding, as stored (negative: damaged) */
    int32_t packed_size;    /* bytes of the block stream, as stored (negative: damaged) */
    uint64_t header_offset; /* position of the member header in the source */
    uint64_t data_offset;   /* position of the block stream in the source */
    uint32_t status;        /* QV_MEMBER_* bits */
} qv_member;

/* Fills *member with member `index` (0 .. count - 1). The pointers stay valid until
 * qv_archive_close. */
QV_API qv_error qv_archive_member(const qv_archive* archive, size_t index, qv_member* member);

/* Since 1.1: the member record with its own size, the successor of qv_member for the calls of
 * 1.1 on (qv_archive_entry, qv_stream_next), so that later 1.x versions can add fields behind the
 * last. Set `size` to sizeof(qv_entry) (qv_entry_init does) before the call. The library fills
 * the fields it has that lie within `size`, sets any bytes of a larger struct beyond its own to
 * zero, and leaves `size` as it was; a `size` below that of 1.1's struct is QV_ERR_ARGUMENT. */
typedef struct qv_entry {
    size_t size;
    const char* name; /* as in qv_member */
    size_t name_size;
    const char* name_utf8;
    size_t name_utf8_size;
    uint8_t flags;
    uint32_t dos_datetime;
    int32_t original_size;
    int32_t packed_size;
    uint64_t header_offset;
    uint64_t data_offset;
    uint32_t status; /* QV_MEMBER_* bits */
    size_t index;    /* the member's place in the archive, from 0 */
} qv_entry;

QV_API void qv_entry_init(qv_entry* entry);
QV_API qv_status qv_archive_entry(const qv_archive* archive, size_t index, qv_entry* entry);

/* The first member from `start` on whose name matches `pattern` by the launcher's rule
 * (qv_match_name) on the stored bytes: `pattern` is in the archive's code page, not UTF-8, and
 * is compared byte by byte as the launcher compares it (folding the case of ASCII and
 * Windows-1252 letters, splitting at every 0x5C byte, a double-byte character's second byte
 * included). It answers what the launcher would find; to find a member by its name as a person
 * writes it, use qv_archive_find_utf8. QV_ERR_NOT_FOUND when there is none (*index is then
 * unchanged). */
QV_API qv_error qv_archive_find(const qv_archive* archive, const char* pattern, size_t start,
                                size_t* index);
/* Since 1.1: the first member whose whole name, in UTF-8 through the archive's code page, is
 * `utf8_name` (zero-terminated UTF-8), with "/" and "\\" the same and the case of the letters
 * of the Latin, Greek and Cyrillic alphabets (fullwidth Latin too; accented letters and Greek
 * letters with tonos included, a final sigma as a sigma) not counting, whatever the code page.
 * No character is a wildcard. QV_ERR_NOT_FOUND when there is none (*index is then
 * unchanged). */
QV_API qv_error qv_archive_find_utf8(const qv_archive* archive, const char* utf8_name,
                                     size_t* index);

/* Splits a DOS date-time into its fields, as stored (out-of-range fields included). */
typedef struct qv_datetime {
    unsigned year, month, day, hour, minute, second;
} qv_datetime;
QV_API qv_datetime qv_split_dos_datetime(uint32_t dos_datetime);
/* Since 1.1: the moment a DOS date-time stands for, in seconds since 1970-01-01 00:00:00 UTC.
 * `local` 0 takes the fields as UTC; nonzero as local time in the process's time zone (TZ), with
 * that zone's daylight rule for the day. QV_ERR_ARGUMENT for a date or time that does not exist
 * (month 0 or over 12, day 0 or past the month's end, hour over 23, minute or second over 59: the
 * writer's default 0 is such a date); QV_ERR_UNSUPPORTED when the system cannot say a local time.
 * The format stores no time zone. */
QV_API qv_status qv_dos_to_unix(uint32_t dos, int local, int64_t* seconds);
/* Since 1.1: the other way, for a writer: the DOS date-time of the moment `seconds` (since
 * 1970-01-01 00:00:00 UTC) as UTC (`local` 0) or as local time in the process's time zone
 * (nonzero), the seconds rounded down to an even number; a moment before 1980 or after 2107 is held
 * at that end of the DOS range. QV_ERR_ARGUMENT when `dos` is NULL; QV_ERR_UNSUPPORTED when the
 * system cannot say the moment's date. */
QV_API qv_status qv_unix_to_dos(int64_t seconds, int local, uint32_t* dos);

/* Since 1.1: the longest stored name, in bytes (its length is one byte of the header). */
#define QV_MAX_NAME_SIZE 255

/* ---- extraction and check ------------------------------------------------------------------ */

/* Receives the member's bytes in order, a block's output at a time. Returns 0 to go on; any
 * other value fails the extraction with QV_ERR_WRITE. */
typedef int (*qv_write_fn)(void* user, const void* data, size_t size);
/* Hears of the progress of one member: once with done 0 before the first block, then after every
 * block. Returns 0 to go on; any other value stops with QV_ERR_STOPPED. */
typedef int (*qv_progress_fn)(void* user, uint64_t done, uint64_t total);

typedef struct qv_sink {
    void* user;
    qv_write_fn write;       /* required */
    qv_progress_fn progress; /* optional */
} qv_sink;

/* What a check or an extraction found out about one member. */
typedef struct qv_check_result {
    qv_error error;        /* QV_OK: the member is sound; else the first fault */
    uint32_t blocks;       /* blocks decoded whole before the fault (all of them when sound) */
    uint64_t produced;     /* output bytes of those blocks */
    uint64_t consumed;     /* bytes of the block stream they took */
    uint64_t fault_offset; /* position in the source where the fault was found */
} qv_check_result;

/* Decodes member `index` once, from its first block to its last, handing each block's output to
 * `sink` as it is decoded, and checks it on the way: every block within the decoder's limits,
 * the blocks filling PackedSize exactly and giving OriginalSize bytes, the source not ending
 * inside them. Memory does not grow with the member's size. When the result is not QV_OK the
 * sink may already have had part of the member: a caller who needs all or nothing writes to a
 * temporary place (qv_extract_to_dir does). `result`, when not NULL, receives the details. */
QV_API qv_error qv_extract(qv_archive* archive, size_t index, const qv_sink* sink,
                           qv_check_result* result);
/* The same into a caller's buffer of `capacity` bytes; *size (when not NULL) receives the bytes
 * written. A member larger than the buffer fails with QV_ERR_TOO_LARGE before anything is
 * decoded, *size then receiving the size it needs (its OriginalSize). */
QV_API qv_error qv_extract_to_memory(qv_archive* archive, size_t index, void* buffer,
                                     size_t capacity, size_t* size, qv_check_result* result);
/* POSIX: the same to the file descriptor `fd`, written at its current position. */
QV_API qv_error qv_extract_to_fd(qv_archive* archive, size_t index, int fd, qv_progress_fn progress,
                                 void* user, qv_check_result* result);
/* Decodes member `index` and throws the output away: QV_OK when it is sound, else the error that
 * names its first fault. */
QV_API qv_error qv_check(qv_archive* archive, size_t index, qv_check_result* result);

/* ---- sized successors of the 1.0 result structs (since 1.1) -------------------------------- */

/* Each begins with its size, set by the caller (sizeof, or memset and size), and is filled as
 * qv_entry is: the fields within `size`, zeros beyond the library's struct, `size` left as it
 * was; a size below 1.1's is QV_ERR_ARGUMENT. Later 1.x versions add fields behind the last. */

/* qv_archive_info's successor. */
typedef struct qv_archive_details {
    size_t size;
    uint64_t archive_offset;
    uint64_t source_size;
    uint64_t stop_offset;
    uint64_t trailing_bytes;
    size_t member_count;
    int64_t setup_index;
    qv_scan_end scan_end;
} qv_archive_details;
QV_API qv_status qv_archive_get_details(const qv_archive* archive, qv_archive_details* details);

/* qv_check_result's successor: what the last extraction or check of a member found. */
typedef struct qv_result {
    size_t size;
    qv_error error;        /* QV_OK: sound (so far, for a stream not yet at its end) */
    uint32_t blocks;       /* blocks decoded whole */
    uint64_t produced;     /* output bytes of those blocks */
    uint64_t consumed;     /* bytes of the block stream they took */
    uint64_t fault_offset; /* position of the fault in the source, when there is one */
    size_t index;          /* the member */
} qv_result;
/* The last qv_extract, qv_extract_to_memory, qv_extract_to_fd or qv_check on the archive (and
 * each member of a folder extraction); QV_ERR_STATE before the first. */
QV_API qv_status qv_archive_last_result(const qv_archive* archive, qv_result* result);

/* Since 1.1: qv_sink's sized successor and the extraction that takes it, with the sized result
 * (NULL allowed). */
typedef struct qv_member_sink {
    size_t size; /* sizeof(qv_member_sink) */
    void* user;
    qv_write_fn write;       /* required */
    qv_progress_fn progress; /* optional */
} qv_member_sink;
QV_API qv_status qv_extract_member(qv_archive* archive, size_t index, const qv_member_sink* sink,
                                   qv_result* result);

/* ---- reading a member piece by piece (since 1.1) ------------------------------------------ */

/* A member read as a caller pulls it, as from zlib's inflate or libarchive's read_data: no
 * thread and no callback; the library holds one block at most (32 KiB of work area and one
 * block's input). qv_member_read decodes what it needs and gives up to `n` bytes; *got is the
 * count, fewer than `n` only at the end of the member, and 0 once it is all read (the call then
 * returns QV_OK). The member is checked as qv_extract checks it: a fault gives its error (with
 * the detail in qv_member_error_detail), from the read that meets it on, after the bytes before
 * it have been handed out; a stream never gives a byte past OriginalSize. The stream reads
 * through the archive's source: the archive must stay open until the stream is closed; separate
 * streams of one archive may be read from separate threads at once (a qv_reader's read_at is
 * then called from them), each stream by one thread at a time. */
typedef struct qv_member_stream qv_member_stream;
QV_API qv_status qv_member_open(const qv_archive* archive, size_t index, qv_member_stream** out);
QV_API qv_status qv_member_read(qv_member_stream* stream, void* buf, size_t n, size_t* got);
/* More about the stream's fault (one line, UTF-8), or "". */
QV_API const char* qv_member_error_detail(const qv_member_stream* stream);
/* What the stream found so far: blocks, bytes, the fault. */
QV_API qv_status qv_member_get_result(const qv_member_stream* stream, qv_result* result);
/* NULL is allowed. */
QV_API void qv_member_close(qv_member_stream* stream);

/* Since 1.1: reading from the middle of a member. A checkpoint is a place where a member's
 * decoding can start again: the start of a block, with the history that block's matches reach
 * back into (they reach up to 4098 bytes into the output before it), as the decoder holds it.
 * A reader that means to come back keeps checkpoints as it reads (each holds 4 KiB) and later
 * starts a stream at the nearest one before where it wants to read, instead of at the member's
 * start. */
#define QV_MEMBER_HISTORY_SIZE 4100
typedef struct qv_member_checkpoint {
    size_t size;     /* sizeof(qv_member_checkpoint): set by qv_member_get_checkpoint */
    uint64_t output; /* bytes of the member's output before the block */
    uint64_t packed; /* bytes of the member's block stream before the block */
    uint32_t blocks; /* blocks before it */
    unsigned char history[QV_MEMBER_HISTORY_SIZE];
} qv_member_checkpoint;
/* The checkpoint at the start of the block whose output the stream hands out now (the last
 * block it decoded; before the first read, and after a read that ended a block, the start of
 * that block or the member's start). */
QV_API qv_status qv_member_get_checkpoint(const qv_member_stream* stream,
                                          qv_member_checkpoint* checkpoint);
/* A stream of member `index` that starts at `checkpoint` (from a stream of the same member of
 * the same bytes): its first read gives the member's output from byte checkpoint->output on,
 * with the checks of qv_member_open from there. A checkpoint that does not lie within the
 * member's sizes is QV_ERR_ARGUMENT. The history is not checked: a checkpoint of other bytes
 * gives other output. */
QV_API qv_status qv_member_open_at(const qv_archive* archive, size_t index,
                                   const qv_member_checkpoint* checkpoint, qv_member_stream** out);

/* ---- what kind of program a member is (since 1.1) ----------------------------------------- */

/* The kind of program an executable is, from its headers: a launcher starts the setup member
 * with the system it runs on, which starts only some kinds. */
typedef enum qv_program_kind {
    QV_PROGRAM_NONE = 0,  /* no "MZ" header at all: no program */
    QV_PROGRAM_DOS = 1,   /* "MZ" alone: a DOS program (16-bit) */
    QV_PROGRAM_WIN16 = 2, /* "NE": a 16-bit Windows program */
    QV_PROGRAM_WIN32 = 3, /* "PE" for i386: a 32-bit Windows program */
    QV_PROGRAM_WIN64 = 4, /* "PE" (PE32+) for x86-64: a 64-bit Windows program */
    QV_PROGRAM_OTHER = 5  /* "PE" for another machine (ARM, Itanium, ...), or "LE"/"LX" */
} qv_program_kind;

/* The kind of the program whose first `size` bytes are at `data`: "MZ", then the signature
 * where the DOS header's field at 0x3C points ("NE", "LE", "LX", or "PE\0\0" with the machine
 * and the optional header's magic behind it); "MZ" with no known signature there is a DOS
 * program. Give at least the first 64 bytes and those up to 26 behind the new header. */
QV_API qv_program_kind qv_program_kind_of(const void* data, size_t size);
/* The kind as a word: "none", "dos", "win16", "win32", "win64", "other" ("" for other values). */
QV_API const char* qv_program_kind_name(qv_program_kind kind);
/* The kind of member `index`'s program, from its first decoded bytes (qv_member_open): a member
 * too short or damaged before its headers is judged by the bytes in front of the fault. Only
 * QV_ERR_ARGUMENT, QV_ERR_NO_MEMORY and QV_ERR_READ are failures; *kind is then unchanged. */
QV_API qv_status qv_member_program(const qv_archive* archive, size_t index, qv_program_kind* kind);

/* ---- reading a forward-only source (since 1.1) -------------------------------------------- */

/* A source that can only be read front to back once: a pipe, a socket, standard input. read
 * returns the count of the next bytes and points *data at them (they stay valid until the next
 * call), 0 at the end, or a negative value on an error. Its size is taken as a qv_source's is
 * (smaller: QV_ERR_ARGUMENT; larger: zeros beyond this library's struct, else
 * QV_ERR_UNSUPPORTED). */
typedef struct qv_stream_reader {
    size_t size; /* sizeof(qv_stream_reader) */
    void* opaque;
    ptrdiff_t (*read)(void* opaque, const void** data);
} qv_stream_reader;

/* An archive read in one pass, as libarchive reads a tar from a pipe: qv_stream_next moves to the
 * next member (skipping what is left of the current one) and fills *entry, its pointers valid
 * until the next qv_stream_next; qv_stream_read gives the current member's bytes as
 * qv_member_read does. After the terminator qv_stream_next returns QV_END. A source that ends
 * without a terminator, or inside a header or a member's data, gives QV_ERR_TRUNCATED, a negative
 * size QV_ERR_NEGATIVE_SIZE; a failed read QV_ERR_READ. The open options' offset: QV_OFFSET_AUTO
 * looks at byte 0 and then at QV_INSTALLER_OFFSET (reading past the bytes between), a number
 * skips to that position; QV_OFFSET_SEARCH is QV_ERR_UNSUPPORTED here. The reader struct is
 * copied; `opaque` must stay valid until qv_stream_close, which does not close the source. The
 * entries' offsets count from the source's first byte. Nothing is buffered beyond one block. */
typedef struct qv_stream qv_stream;
QV_API qv_status qv_stream_open(const qv_stream_reader* reader, const qv_open_options* options,
                                qv_stream** out);
QV_API qv_status qv_stream_next(qv_stream* stream, qv_entry* entry);
QV_API qv_status qv_stream_read(qv_stream* stream, void* buf, size_t n, size_t* got);
QV_API const char* qv_stream_error_detail(const qv_stream* stream);
/* The same for the stream's current member (QV_ERR_STATE before the first). */
QV_API qv_status qv_stream_get_result(const qv_stream* stream, qv_result* result);
QV_API void qv_stream_close(qv_stream* stream);

/* ---- safe extraction into a folder (POSIX) ------------------------------------------------- */

typedef enum qv_overwrite {
    QV_OVERWRITE_NEVER = 0, /* an existing file stays; its member fails with QV_ERR_EXISTS */
    QV_OVERWRITE_ALWAYS = 1 /* an existing file is replaced once its member is whole and on
                               disk */
} qv_overwrite;

/* Hears of each member once it is done: `path` is where it went (UTF-8, relative to the folder),
 * `result` how it went; for a failed member qv_archive_error_detail() says why while the
 * callback runs. Returns 0 to go on with the next member, nonzero to stop. */
typedef int (*qv_member_done_fn)(void* user, size_t index, const char* path, qv_error result);
/* Asked when a member is whole and its name is taken by a regular file while `overwrite` is
 * QV_OVERWRITE_NEVER: `path` as in qv_member_done_fn. Returns nonzero to replace the file, 0 to
 * keep it (the member then fails with QV_ERR_EXISTS). */
typedef int (*qv_replace_fn)(void* user, size_t index, const char* path);
/* Hears of the call's temporary file (POSIX): each member is written to a new file of a random
 * name (".qv-" and 16 hexadecimal digits) in the folder it goes to, renamed into place once
 * whole. The callback is called with the folder's descriptor and that name just before the file
 * is created, and with `dirfd` -1 and `name` NULL once no such file is left (it took its name or
 * was removed). In between, unlinkat(dirfd, name, 0) removes what was written; it is safe in a
 * signal handler, so a caller that is killed can leave nothing behind (copy the name into storage
 * of its own: `name` is valid only during the call; the descriptor stays open until the second
 * call). Never called on Windows, where an interrupted extraction's file is left to a later
 * call's `remove_stale`. */
typedef void (*qv_temp_fn)(void* user, int dirfd, const char* name);

typedef struct qv_dir_options {
    size_t size;              /* sizeof(qv_dir_options), set by qv_dir_options_init */
    qv_overwrite overwrite;   /* default QV_OVERWRITE_NEVER */
    int flat;                 /* nonzero: only each name's file-name part, no folders */
    int keep_times;           /* nonzero (the default): files get the stored date and time */
    int sync;                 /* nonzero (the default): a file that replaces an older one is on
                                 disk before it takes the name, so that the name holds the old
                                 file or the whole new one even after a crash. New names are
                                 not flushed one by one: after a crash a new file may be
                                 missing or short, but no older file is lost */
    const size_t* members;    /* the members to extract, in this order; NULL: all of them */
    size_t member_count;      /* entries in `members` */
    qv_progress_fn progress;  /* optional: bytes of the member being written */
    qv_member_done_fn done;   /* optional: after each member */
    void* user;               /* passed to the callbacks */
    const char* const* paths; /* optional, with `members`: paths[i] is where members[i] goes,
                                 UTF-8, "/" between its parts, relative to the folder, in place of
                                 its stored name (which must still be safe, and is checked
                                 first); a path with an empty, "." or ".." part, a "\\" or ":",
                                 a device name part, or starting with "/", is refused with
                                 QV_ERR_UNSAFE_NAME and a detail that says which. `flat` does not
                                 apply to it */
    qv_replace_fn replace;    /* optional: asked before an existing file is kept */
    qv_temp_fn temp;          /* optional: hears of each temporary file (qv_temp_fn) */
    int remove_stale;         /* nonzero: each folder the call writes into is first cleared of
                                 the temporary files an earlier, killed extraction left there:
                                 regular files of the running user named ".qv-" and 16
                                 lowercase hexadecimal digits, last written over
                                 QV_STALE_MINUTES before the call began (default 0) */
    int keep_broken;          /* since 1.1: nonzero: a damaged member (its error one of
                                 QV_ERR_TRUNCATED, QV_ERR_NEGATIVE_SIZE and QV_ERR_BLOCK_TOO_LONG
                                 to QV_ERR_PAST_ORIGINAL_SIZE) is put in place all the same with
                                 the bytes that decoded soundly before its fault; its result (to
                                 `done` and in the report's `failed`) stays its error. Default 0:
                                 nothing of a damaged member is written */
} qv_dir_options;

/* How old a leftover temporary file must be for remove_stale to take it: a file that another
 * extraction is still writing is younger. */
#define QV_STALE_MINUTES 5

QV_API void qv_dir_options_init(qv_dir_options* options);

/* Counts of one qv_extract_to_dir call. */
typedef struct qv_dir_report {
    size_t extracted; /* members put in place */
    size_t failed;    /* members refused or failed (unsafe name, damage, existing file, ...) */
} qv_dir_report;

/* Since 1.1, qv_dir_report's successor (sized as qv_result is): the counts of the archive's last
 * folder extraction; QV_ERR_STATE before the first. */
typedef struct qv_dir_summary {
    size_t size;
    size_t extracted;
    size_t failed;
} qv_dir_summary;
QV_API qv_status qv_archive_last_dir_summary(const qv_archive* archive, qv_dir_summary* summary);

/* Extracts members into the folder `dir` (created when missing; its parent must exist). Every
 * stored name is checked first: a name that would leave the folder (absolute, a drive letter, an
 * empty, "." or ".." part, a "/" or ":" in a part, a zero byte) or that Windows cannot write (a
 * DOS device name part) fails with QV_ERR_UNSAFE_NAME, its detail the text of
 * qv_unsafe_name_reason.
 * Folders and files are made relative to open folder handles, never by re-resolving a path:
 * nothing outside `dir` is touched, even while the folder changes during the call. Each member
 * is written to a new file of a name nobody can guess and put in place by a rename once it is
 * whole; a member that fails leaves no file behind and an older file as it was. A new name is
 * taken only if nobody else took it meanwhile (a member whose name another process filled during
 * the call counts as an existing file); only a regular file is ever replaced, never a symbolic
 * link, a folder or a device. Names are written in UTF-8. The result is QV_OK when every chosen
 * member is in place, else the error of the first that is not (the others are still tried unless
 * `done` stops the call), qv_archive_error_detail() then saying why that one failed. A `dir` that cannot be used or made (its parent missing, a file in its
 * place) is QV_ERR_OPEN before any member is tried, errno saying why. */
QV_API qv_error qv_extract_to_dir(qv_archive* archive, const char* dir,
                                  const qv_dir_options* options, qv_dir_report* report);
/* The same below the open folder `dirfd`, which stays the caller's (POSIX; on Windows the result
 * is QV_ERR_UNSUPPORTED); a descriptor of something other than a folder is QV_ERR_OPEN before any
 * member is tried. */
QV_API qv_error qv_extract_to_dirfd(qv_archive* archive, int dirfd, const qv_dir_options* options,
                                    qv_dir_report* report);

/* ---- several extractions of one archive at once (since 1.1) -------------------------------- */

/* An extraction context: what one extraction at a time writes (a work area and a read buffer, the
 * last failure's detail, the last results), made over an archive that it only reads. A thread
 * that extracts, checks or fills a folder beside others takes a context of its own over the same
 * archive: the calls on separate contexts may then run at once, with each other, with the reads
 * of member streams and the const calls on the archive, and with the archive's own calls on one
 * more thread; each context is used by one thread at a time. The results, bytes and files are
 * those of the archive's own calls of the same names (the archive's detail and last results stay
 * as they were). A qv_reader's read_at is then called from those threads at once. Memory comes
 * from the archive's allocator: 288 KiB once the first member is decoded (32 KiB for an archive
 * in memory), and 512 KiB more while a folder extraction runs. Close every context before the
 * archive. */
typedef struct qv_extractor qv_extractor;
QV_API qv_status qv_extractor_open(const qv_archive* archive, qv_extractor** out);
/* NULL is allowed. */
QV_API void qv_extractor_close(qv_extractor* extractor);
/* More about the context's last failure (one line, UTF-8), or "": while a folder extraction's
 * `done` runs, why the member it hears of failed. */
QV_API const char* qv_extractor_error_detail(const qv_extractor* extractor);
/* As qv_extract_member (sink->write is required) and qv_check, `result` optional. */
QV_API qv_status qv_extractor_extract(qv_extractor* extractor, size_t index,
                                      const qv_member_sink* sink, qv_result* result);
QV_API qv_status qv_extractor_check(qv_extractor* extractor, size_t index, qv_result* result);
/* As qv_extract_to_dir and qv_extract_to_dirfd (POSIX; on Windows QV_ERR_UNSUPPORTED), the
 * counts in `summary` when given. Separate contexts may fill one folder at once, each with its
 * own `members` (and `paths`): a folder that two calls make at once is made once and entered by
 * both, a name that another call took meanwhile counts as an existing file, and each call's
 * temporary files are its own. */
QV_API qv_status qv_extractor_to_dir(qv_extractor* extractor, const char* dir,
                                     const qv_dir_options* options, qv_dir_summary* summary);
QV_API qv_status qv_extractor_to_dirfd(qv_extractor* extractor, int dirfd,
                                       const qv_dir_options* options, qv_dir_summary* summary);

/* ---- writing archives and installers ------------------------------------------------------- */

typedef struct qv_writer qv_writer;

/* Where a writer's bytes go. write appends `size` bytes and returns 0 on success. write_at, when
 * not NULL, overwrites `size` bytes already written at `offset` (counted from the first byte the
 * writer wrote) and returns 0 on success: with it, the writer streams each member and patches its
 * header afterwards; without it (a pipe), it must know a member's packed size before the member's
 * data, see qv_writer_begin. */
typedef struct qv_output {
    void* user;
    int (*write)(void* user, const void* data, size_t size);
    int (*write_at)(void* user, uint64_t offset, const void* data, size_t size);
} qv_output;

typedef enum qv_kind {
    QV_KIND_ARCHIVE = 0,  /* a bare archive, starting at byte 0 */
    QV_KIND_INSTALLER = 1 /* a launcher stub padded with zeros to QV_INSTALLER_OFFSET, then the
                             archive; the setup member must lie where the launcher can reach it */
} qv_kind;

typedef struct qv_writer_options {
    size_t size;      /* sizeof(qv_writer_options), set by qv_writer_options_init */
    qv_kind kind;     /* default QV_KIND_ARCHIVE */
    const void* stub; /* QV_KIND_INSTALLER: the launcher image, at most 8480 bytes */
    size_t stub_size;
    uint32_t codepage;    /* code page of the stored names (see QV_CODEPAGE_DEFAULT) */
    size_t stream_buffer; /* bytes a streamed member may be held in memory for an output without
                             write_at; default 32 MiB */
    /* since 1.1 */
    const qv_allocator* allocator; /* optional: the writer's memory (see qv_allocator) */
    unsigned jobs; /* threads that compress a member's blocks while the calling thread reads
                      and writes; 0 or 1: the calling thread alone. The output is the same byte
                      for byte whatever the number; each job holds about 480 KiB (its hash
                      chains, 160 KiB, and eight blocks of input and output in flight) */
} qv_writer_options;

QV_API void qv_writer_options_init(qv_writer_options* options);

/* Compression levels: 0 writes literals only, 1 is the fastest search, 9 the deepest. */
#define QV_LEVEL_STORE (-1) /* stored blocks, no compression */
#define QV_LEVEL_DEFAULT 6
#define QV_LEVEL_MAX 9

/* How a member's name is given. */
#define QV_NAME_UTF8 \
    0 /* UTF-8, converted to the archive's code page (QV_ERR_NAME when it cannot be) */
#define QV_NAME_RAW 1 /* the stored bytes as they are */

typedef struct qv_member_spec {
    size_t size;           /* sizeof(qv_member_spec), set by qv_member_spec_init */
    const char* name;      /* backslashes separate folders; at most 255 stored bytes */
    size_t name_size;      /* bytes at `name`; (size_t)-1: zero-terminated */
    int name_encoding;     /* QV_NAME_UTF8 (default) or QV_NAME_RAW */
    uint32_t dos_datetime; /* DOS date and time; 0 by default */
    int level;             /* QV_LEVEL_STORE, or 0 .. QV_LEVEL_MAX; default QV_LEVEL_DEFAULT. A
                              member that compression would grow is stored instead. */
    /* since 1.1 */
    int unsafe_name; /* 0 (the default): a name that qv_extract_to_dir would refuse (empty,
                        absolute, a drive letter, an empty, "." or ".." part, a "/" or ":", a
                        zero byte, a DOS device name part) fails with QV_ERR_UNSAFE_NAME, the
                        detail naming the fault (qv_unsafe_name_reason). Nonzero: it is
                        written as given, and the archive will not extract safely */
} qv_member_spec;

QV_API void qv_member_spec_init(qv_member_spec* spec);

/* What was written for one member. */
typedef struct qv_written_member {
    size_t index;  /* its place in the archive, from 0 */
    uint8_t flags; /* QV_FLAG_COMPRESSED when it was compressed */
    int32_t original_size;
    int32_t packed_size;
    uint64_t header_offset; /* position in the output */
    uint64_t data_offset;
    uint32_t status; /* QV_MEMBER_LAUNCHER_* bits, as a reader of the result will see them */
} qv_written_member;

/* Starts an archive or an installer on `output` (copied; its `user` must stay valid until
 * qv_writer_free). Nothing is written before the first member or qv_writer_finish. */
QV_API qv_error qv_writer_create(const qv_output* output, const qv_writer_options* options,
                                 qv_writer** writer);
/* Since 1.1: qv_output's sized successor, and the writer on it. */
typedef struct qv_target {
    size_t size; /* sizeof(qv_target) */
    void* user;
    int (*write)(void* user, const void* data, size_t size);
    int (*write_at)(void* user, uint64_t offset, const void* data, size_t size);
} qv_target;
QV_API qv_status qv_writer_create_target(const qv_target* target, const qv_writer_options* options,
                                         qv_writer** writer);
/* POSIX: writes to `fd` from its current position; with write_at through pwrite when the
 * descriptor can seek. The descriptor stays the caller's. */
QV_API qv_error qv_writer_create_fd(int fd, const qv_writer_options* options, qv_writer** writer);
/* Collects the output in memory: see qv_writer_memory. */
QV_API qv_error qv_writer_create_memory(const qv_writer_options* options, qv_writer** writer);
/* After a successful qv_writer_finish on a memory writer: the whole output, valid until
 * qv_writer_free. */
QV_API qv_error qv_writer_memory(const qv_writer* writer, const void** data, size_t* size);

/* Adds a member of `size` bytes from memory. `written`, when not NULL, says what was written. */
QV_API qv_error qv_writer_add_memory(qv_writer* writer, const qv_member_spec* spec,
                                     const void* data, size_t size, qv_written_member* written);
/* Adds a member from a random-access source of reader->size bytes (reader->close is not
 * called). Memory does not grow with the size. For an output without write_at the source is read
 * twice: once to learn the packed size, once to write. */
QV_API qv_error qv_writer_add_reader(qv_writer* writer, const qv_member_spec* spec,
                                     const qv_reader* reader, qv_written_member* written);
/* Since 1.1: the same from a qv_source (its close is not called). */
QV_API qv_status qv_writer_add_source(qv_writer* writer, const qv_member_spec* spec,
                                      const qv_source* source, qv_written_member* written);

/* Streams a member of unknown size: qv_writer_begin, any number of qv_writer_write, then
 * qv_writer_end. With write_at the data goes out as it is compressed and the header is patched at
 * the end; without it the member is held in memory up to stream_buffer bytes, and a longer one
 * fails with QV_ERR_NOT_SEEKABLE. Whether compression would grow the member is decided on its
 * first 4 MiB (exactly for a shorter member). */
QV_API qv_error qv_writer_begin(qv_writer* writer, const qv_member_spec* spec);
QV_API qv_error qv_writer_write(qv_writer* writer, const void* data, size_t size);
QV_API qv_error qv_writer_end(qv_writer* writer, qv_written_member* written);

/* Counts of a finished writer. */
typedef struct qv_writer_report {
    size_t member_count;
    uint64_t size;             /* bytes written, stub included */
    int64_t setup_index;       /* the member the launcher would start, or -1 */
    size_t unreachable;        /* members whose data ends behind QV_LAUNCHER_LIMIT */
    int64_t first_unreachable; /* the first of them, or -1 */
} qv_writer_report;

/* Writes the terminator. For an installer the result is QV_ERR_UNREACHABLE, and no terminator
 * is written, when the setup member lies where the launcher cannot reach it (behind
 * QV_LAUNCHER_LIMIT, or behind an empty member, whose PackedSize 0 ends the launcher's lookup);
 * the same error comes already from the call that adds such a member. After any failure the
 * output is incomplete and must be thrown away. */
QV_API qv_error qv_writer_finish(qv_writer* writer, qv_writer_report* report);

/* More about the writer's last failure (one line, UTF-8), or "". */
QV_API const char* qv_writer_error_detail(const qv_writer* writer);

/* Releases the writer; an unfinished output is left as it is. NULL is allowed. */
QV_API void qv_writer_free(qv_writer* writer);

/* Since 1.1 (sized as qv_result is, see above): */
/* qv_written_member's successor: the last member the writer put out; QV_ERR_STATE before the
 * first. */
typedef struct qv_written_entry {
    size_t size;
    size_t index;
    uint8_t flags;
    int32_t original_size;
    int32_t packed_size;
    uint64_t header_offset;
    uint64_t data_offset;
    uint32_t status;
} qv_written_entry;
QV_API qv_status qv_writer_last_entry(const qv_writer* writer, qv_written_entry* entry);

/* qv_writer_report's successor, at any time (after qv_writer_finish: the whole output). */
typedef struct qv_writer_summary {
    size_t size;
    size_t member_count;
    uint64_t bytes; /* bytes written, stub included */
    int64_t setup_index;
    size_t unreachable;
    int64_t first_unreachable;
} qv_writer_summary;
QV_API qv_status qv_writer_get_summary(const qv_writer* writer, qv_writer_summary* summary);

#ifdef __cplusplus
}
#endif

#endif /* QUORVANE_QUORVANE_H */
