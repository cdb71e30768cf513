// SPDX-License-Identifier: MIT
// Names of the extraction that tests and fuzz targets share.
#ifndef QV_ARCHIVE_EXTRACT_H
#define QV_ARCHIVE_EXTRACT_H

#include "archive/archive.h"
#include "host/host.h"

namespace archive {

constexpr char TempFileName[] = "$qvsetup.tmp";
// Every path built on TargetDir; the file layer takes no longer path.
constexpr uint32_t PathBufferSize = host::MaxPathSize;

}  // namespace archive

#endif  // QV_ARCHIVE_EXTRACT_H
