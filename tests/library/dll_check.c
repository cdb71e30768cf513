/* SPDX-License-Identifier: MIT */
/* The library's calls of 1.1 through a built library (quorvane.dll under wine, or
 * libquorvane.so), from C: the version, the search for the archive, pulling every member in
 * pieces against the sink, the archive read front to back from a file as from a pipe, the
 * caller's allocator, the find by UTF-8 name, the date, the open's detail buffer, a folder
 * extraction, an extraction context, and two extractions at once into one folder that neither
 * finds. Prints one line for each failure and the counts at the end.
 *
 * Usage: qvlibcheck FOLDER ARCHIVE...   (FOLDER: a place for extracted files) */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <quorvane/quorvane.h>

/* Drives a built library through its C calls and tallies the outcomes in two counters that decide
   the exit code. main makes a few checks that need no archive, then runs one_archive for each
   archive named and two_at_once for the first of them. Within one_archive, the verdict and bytes
   of qv_extract are the yardstick for pulled reads and for the extraction context. */
static int passed, failed;

/* A failure is counted and the run goes on, so code after a check has to guard for what just
   failed, as the NULL tests below do. */
static void check(int ok, const char* what, const char* file) {
    if (ok) {
        ++passed;
    } else {
        ++failed;
        printf("FAIL: %s: %s\n", file, what);
    }
}

typedef struct {
    unsigned char* bytes;
    size_t size, capacity;
} buffer;

/* A nonzero return means memory ran out; what was gathered before is still in the buffer. */
static int append(void* user, const void* data, size_t size) {
    buffer* b = (buffer*)user;
    if (b->size + size > b->capacity) {
        /* Doubles until the new data fits: with 60000 bytes held in 65536, adding 100000 needs
           160000, so the capacity goes to 131072 and then 262144. */
        size_t capacity = b->capacity ? b->capacity * 2 : 65536;
        while (capacity < b->size + size) capacity *= 2;
        /* Kept apart from b->bytes because a failed realloc leaves the old block alive, and
           overwriting its only pointer would leak it. */
        unsigned char* p = (unsigned char*)realloc(b->bytes, capacity);
        if (p == NULL) return 1;
        b->bytes = p;
        b->capacity = capacity;
    }
    memcpy(b->bytes + b->size, data, size);
    b->size += size;
    return 0;
}

/* The allocator: counts what is out. */
typedef struct {
    /* out falls again on each free and has to end at 0; calls only rises, which shows that the
       allocator was used at all. */
    long out, calls;
} counter;
static void* count_alloc(void* opaque, size_t bytes) {
    counter* c = (counter*)opaque;
    void* p = malloc(bytes);
    if (p != NULL) {
        ++c->out;
        ++c->calls;
    }
    return p;
}
static void count_free(void* opaque, void* p) {
    --((counter*)opaque)->out;
    free(p);
}

/* A forward-only source: a FILE read in pieces. */
typedef struct {
    FILE* f;
    unsigned char piece[3000];
} file_source;
/* Returns the bytes read, 0 at the end of the file and -1 on a read error. Each call overwrites
   the piece that the call before handed out. */
static ptrdiff_t file_read(void* opaque, const void** data) {
    file_source* s = (file_source*)opaque;
    size_t n = fread(s->piece, 1, sizeof s->piece, s->f);
    *data = s->piece;
    return ferror(s->f) ? -1 : (ptrdiff_t)n;
}

static void one_archive(const char* path, const char* folder) {
    counter c = {0, 0};
    qv_allocator allocator = {sizeof(qv_allocator), &c, count_alloc, count_free};
    qv_open_options o;
    qv_archive* a = NULL;
    qv_archive* found = NULL;
    qv_archive_info info, found_info;
    /* Single bytes stop at every position, 7 does not divide the usual powers of two, and 65536
       takes much at once. */
    size_t i, pieces[3] = {1, 7, 65536};
    qv_open_options_init(&o);
    o.allocator = &allocator;
    if (qv_open_path(path, &o, &a) != QV_OK) {
        check(0, "open", path);
        return;
    }
    check(c.calls > 0 && c.out > 0, "the allocator holds the archive", path);
    qv_archive_get_info(a, &info);
    o.offset = QV_OFFSET_SEARCH;
    /* Without the counting allocator here, c goes on counting the first archive's blocks alone. */
    o.allocator = NULL;
    check(qv_open_path(path, &o, &found) == QV_OK, "search", path);
    if (found != NULL) {
        qv_archive_get_info(found, &found_info);
        check(found_info.archive_offset == info.archive_offset, "the search finds it", path);
        qv_archive_close(found);
    }

    for (i = 0; i < qv_archive_member_count(a); ++i) {
        buffer expected = {NULL, 0, 0};
        qv_sink sink = {&expected, append, NULL};
        /* May be a failure for a damaged member; the pulled read must then end in the same error
           after the same bytes. */
        qv_error verdict = qv_extract(a, i, &sink, NULL);
        int p;
        for (p = 0; p < 3; ++p) {
            buffer pulled = {NULL, 0, 0};
            unsigned char* piece = (unsigned char*)malloc(pieces[p]);
            qv_member_stream* s = NULL;
            qv_error e = qv_member_open(a, i, &s);
            size_t got = 0;
            /* A failed open skips the reads. Otherwise the loop ends on an error or on QV_OK with
               0 bytes, so e holds the verdict: a 10-byte member pulled by 7 can come as 7, 3 and
               0. */
            while (e == QV_OK && (e = qv_member_read(s, piece, pieces[p], &got)) == QV_OK && got)
                append(&pulled, piece, got);
            check(e == verdict, "pull verdict", path);
            check(pulled.size == expected.size &&
                      (pulled.size == 0 || memcmp(pulled.bytes, expected.bytes, pulled.size) == 0),
                  "pulled bytes", path);
            qv_member_close(s);
            free(piece);
            free(pulled.bytes);
        }
        free(expected.bytes);
    }

    {
        /* The same archive front to back, as from a pipe. */
        file_source fs;
        qv_stream_reader reader;
        qv_stream* s = NULL;
        qv_entry e;
        size_t n = 0;
        qv_error r = QV_OK;
        fs.f = fopen(path, "rb");
        reader.size = sizeof reader;
        reader.opaque = &fs;
        reader.read = file_read;
        check(fs.f != NULL && qv_stream_open(&reader, NULL, &s) == QV_OK, "stream open", path);
        qv_entry_init(&e);
        while (s != NULL && (r = qv_stream_next(s, &e)) == QV_OK) {
            qv_member m;
            unsigned char out[4096];
            size_t got = 0, total = 0;
            qv_archive_member(a, n, &m);
            check(e.index == n && e.name_size == m.name_size &&
                      memcmp(e.name, m.name, m.name_size) == 0 &&
                      e.header_offset == m.header_offset,
                  "stream entry", path);
            while (qv_stream_read(s, out, sizeof out, &got) == QV_OK && got > 0) total += got;
            /* A size that is not above 0 is taken as no bytes, so that the cast cannot turn a
               negative value into a huge one. */
            check(total == (size_t)(m.original_size > 0 ? m.original_size : 0), "stream bytes",
                  path);
            ++n;
        }
        /* QV_END and the full count are demanded only where the scan ended at QV_SCAN_TERMINATOR;
           with another ending both checks pass. */
        check(s == NULL || info.scan_end != QV_SCAN_TERMINATOR || r == QV_END, "stream end", path);
        check(n == info.member_count || info.scan_end != QV_SCAN_TERMINATOR, "stream count", path);
        qv_stream_close(s);
        if (fs.f != NULL) fclose(fs.f);
    }

    if (qv_archive_member_count(a) > 0) {
        qv_member m;
        /* A value that cannot pass for the right answer, so a find that stored nothing would fail
           the check. */
        size_t index = 99;
        qv_archive_member(a, 0, &m);
        check(qv_archive_find_utf8(a, m.name_utf8, &index) == QV_OK && index == 0, "find_utf8",
              path);
    }
    {
        qv_dir_options d;
        qv_dir_report report;
        qv_dir_options_init(&d);
        /* Needed since every archive on the command line goes into the same folder, and equal
           names would otherwise be in the way. */
        d.overwrite = QV_OVERWRITE_ALWAYS;
        /* One member that cannot be placed is enough to fail this, so the archives given must
           extract in full. */
        check(qv_extract_to_dir(a, folder, &d, &report) == QV_OK &&
                  report.extracted == info.member_count,
              "extract to a folder", path);
    }
    {
        /* An extraction context gives the archive's own verdicts and bytes, and fills a folder. */
        qv_extractor* x = NULL;
        qv_dir_summary summary;
        qv_dir_options d;
        check(qv_extractor_open(a, &x) == QV_OK, "extractor open", path);
        for (i = 0; x != NULL && i < qv_archive_member_count(a); ++i) {
            buffer expected = {NULL, 0, 0}, got = {NULL, 0, 0};
            qv_sink sink = {&expected, append, NULL};
            qv_member_sink mine = {sizeof(qv_member_sink), &got, append, NULL};
            qv_error verdict = qv_extract(a, i, &sink, NULL);
            check(qv_extractor_extract(x, i, &mine, NULL) == verdict &&
                      qv_extractor_check(x, i, NULL) == verdict,
                  "extractor verdict", path);
            check(got.size == expected.size &&
                      (got.size == 0 || memcmp(got.bytes, expected.bytes, got.size) == 0),
                  "extractor bytes", path);
            free(expected.bytes);
            free(got.bytes);
        }
        qv_dir_options_init(&d);
        d.overwrite = QV_OVERWRITE_ALWAYS;
        summary.size = sizeof summary;
        check(x != NULL && qv_extractor_to_dir(x, folder, &d, &summary) == QV_OK &&
                  summary.extracted == info.member_count,
              "extractor to a folder", path);
        /* Closed before the archive it was opened on, and before the block count below is read. */
        qv_extractor_close(x);
    }
    qv_archive_close(a);
    check(c.out == 0, "the allocator has every block back", path);
}

/* One of two extractions at once: its own archive object, every member replacing. */
typedef struct {
    const char* archive;
    const char* folder;
    qv_error result;
} extraction;
static void* extract_one(void* arg) {
    extraction* x = (extraction*)arg;
    qv_archive* a = NULL;
    qv_dir_options d;
    qv_dir_options_init(&d);
    d.overwrite = QV_OVERWRITE_ALWAYS;
    d.sync = 0;
    x->result = qv_open_path(x->archive, NULL, &a);
    if (x->result == QV_OK) x->result = qv_extract_to_dir(a, x->folder, &d, NULL);
    qv_archive_close(a);
    return NULL;
}

/* Two extractions into one missing folder at once, again and again: both make it or find it,
 * and both put every member in place. */
static void two_at_once(const char* archive, const char* folder) {
    /* Each round takes a new name, both0 to both29, so the folder is missing at the start as long
       as FOLDER holds none from an earlier run. */
    int round, bad = 0;
    for (round = 0; round < 30; ++round) {
        char target[512];
        pthread_t t[2];
        int started[2];
        extraction x[2];
        int i;
        snprintf(target, sizeof target, "%s/both%d", folder, round);
        for (i = 0; i < 2; ++i) {
            x[i].archive = archive;
            x[i].folder = target;
            x[i].result = QV_ERR_STATE;
            started[i] = pthread_create(&t[i], NULL, extract_one, &x[i]) == 0;
        }
        for (i = 0; i < 2; ++i) {
            /* If a thread could not be started its work is done here, so both results are real
               before they are looked at. Joining also keeps target and x alive until the threads
               are done with them. */
            if (started[i])
                pthread_join(t[i], NULL);
            else
                extract_one(&x[i]);
        }
        if (x[0].result != QV_OK || x[1].result != QV_OK) {
            printf("round %d: %s / %s\n", round, qv_error_message(x[0].result),
                   qv_error_message(x[1].result));
            ++bad;
        }
    }
    check(bad == 0, "two extractions at once into one missing folder", archive);
}

int main(int argc, char** argv) {
    int i;
    int64_t seconds = 0;
    char detail[200];
    qv_open_options o;
    qv_archive* a = NULL;
    if (argc < 3) {
        fprintf(stderr, "usage: qvlibcheck FOLDER ARCHIVE...\n");
        return 2;
    }
    check(qv_version_number() == QUORVANE_VERSION_NUMBER, "version number", "");
    /* In the DOS layout 0x20A5 is 1996-05-05 (16 years after 1980, month 5, day 5) and 0x6C15 is
       13:32:42 (seconds are stored halved, as 21). Day 9621 since 1970 times 86400 plus 48762
       gives 831303162. */
    check(qv_dos_to_unix(0x20A56C15u, 0, &seconds) == QV_OK && seconds == 831303162, "dos_to_unix",
          "");
    qv_open_options_init(&o);
    o.detail = detail;
    o.detail_size = sizeof detail;
    /* detail is not set beforehand, so strstr may run only after the open failed as expected. */
    check(qv_open_path("no such file.bin", &o, &a) == QV_ERR_OPEN && strstr(detail, "cannot open"),
          "the detail of a failed open", "");
    for (i = 2; i < argc; ++i) one_archive(argv[i], argv[1]);
    two_at_once(argv[2], argv[1]);
    printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
