// SPDX-License-Identifier: MIT
// The folder extraction's calls by path, on the archive's own lane and on a context's, for every
// platform with folders (the platform opens the folder: ExtractInto).
#include "extract_dir.h"

extern "C" {

qv_error qv_extract_to_dir(qv_archive* archive, const char* dir, const qv_dir_options* options,
                           qv_dir_report* report) {
    return qv::dir::OnArchive(archive, report, [&](const qv_archive& a, qv::Lane& lane, auto& r) {
        return qv::dir::ExtractInto(a, lane, dir, options, r);
    });
}

qv_status qv_extractor_to_dir(qv_extractor* extractor, const char* dir,
                              const qv_dir_options* options, qv_dir_summary* summary) {
    return qv::dir::OnExtractor(extractor, summary,
                                [&](const qv_archive& a, qv::Lane& lane, auto& r) {
                                    return qv::dir::ExtractInto(a, lane, dir, options, r);
                                });
}

}  // extern "C"
