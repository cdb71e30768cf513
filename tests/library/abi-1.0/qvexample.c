/* SPDX-License-Identifier: MIT */
/* qvexample: lists an archive or installer, checks every member, and extracts one.
 *
 *   qvexample ARCHIVE                  list and check every member
 *   qvexample ARCHIVE PATTERN OUTFILE  also write the first member matching PATTERN to OUTFILE
 *
 * Build: cc qvexample.c $(pkg-config --cflags --libs quorvane) -o qvexample
 */
#include <stdio.h>
#include <stdlib.h>

#include <quorvane/quorvane.h>

/* The sink: each block's output goes straight to the file. */
static int write_to_file(void* user, const void* data, size_t size) {
    return fwrite(data, 1, size, (FILE*)user) == size ? 0 : 1;
}

static int fail(const char* what, qv_error error, const qv_archive* archive) {
    const char* detail = archive != NULL ? qv_archive_error_detail(archive) : "";
    fprintf(stderr, "qvexample: %s: %s%s%s\n", what, qv_error_message(error),
            detail[0] != '\0' ? ": " : "", detail);
    return 1;
}

int main(int argc, char** argv) {
    qv_archive* archive = NULL;
    qv_archive_info info;
    qv_error error;
    size_t i;
    int status = 0;

    if (argc != 2 && argc != 4) {
        fprintf(stderr, "usage: qvexample ARCHIVE [PATTERN OUTFILE]\n");
        return 2;
    }
    printf("libquorvane %s\n", qv_version());

    /* NULL options: the archive is looked for at byte 0, then at 8480 (an installer). */
    error = qv_open_path(argv[1], NULL, &archive);
    if (error != QV_OK) return fail(argv[1], error, NULL);
    qv_archive_get_info(archive, &info);
    printf("archive at byte %llu, %zu members%s\n", (unsigned long long)info.archive_offset,
           info.member_count, info.scan_end == QV_SCAN_TERMINATOR ? "" : " (damaged)");

    for (i = 0; i < info.member_count; ++i) {
        qv_member m;
        qv_check_result check;
        qv_datetime t;
        qv_archive_member(archive, i, &m);
        t = qv_split_dos_datetime(m.dos_datetime);
        error = qv_check(archive, i, &check);
        printf("%10ld %10ld %04u-%02u-%02u %02u:%02u:%02u %s %s %s\n", (long)m.original_size,
               (long)m.packed_size, t.year, t.month, t.day, t.hour, t.minute, t.second,
               (m.flags & QV_FLAG_COMPRESSED) ? "compressed" : "stored    ",
               (m.status & QV_MEMBER_LAUNCHER_PICKS) ? "setup" : "     ", m.name_utf8);
        if (error != QV_OK) {
            fail(m.name_utf8, error, archive);
            status = 1;
        }
    }

    if (argc == 4) {
        size_t index;
        FILE* out;
        qv_sink sink;
        if (qv_archive_find(archive, argv[2], 0, &index) != QV_OK) {
            fprintf(stderr, "qvexample: no member matches %s\n", argv[2]);
            qv_archive_close(archive);
            return 1;
        }
        out = fopen(argv[3], "wb");
        if (out == NULL) {
            perror(argv[3]);
            qv_archive_close(archive);
            return 1;
        }
        sink.user = out;
        sink.write = write_to_file;
        sink.progress = NULL;
        error = qv_extract(archive, index, &sink, NULL);
        if (fclose(out) != 0 && error == QV_OK) error = QV_ERR_WRITE;
        if (error != QV_OK) {
            remove(argv[3]); /* the file holds only part of the member */
            status = fail(argv[3], error, archive);
        } else {
            printf("extracted member %zu to %s\n", index, argv[3]);
        }
    }

    qv_archive_close(archive);
    return status;
}
