// SPDX-License-Identifier: MIT
// test --manifest FILE: the digests a member's bytes must have, from the lines sha256sum, sha1sum
// and md5sum print ("HEX  PATH", the algorithm told by the length of HEX) or from the JSON that
// list --json --hash prints (each member's "name" and its digests by algorithm).
#ifndef QV_TOOLS_QVARC_MANIFEST_H
#define QV_TOOLS_QVARC_MANIFEST_H

#include <string>
#include <vector>

#include "tools/qvarc/hash.h"

namespace qvarc {

struct ManifestEntry {
    std::string path;  // as extracted: UTF-8, "/" between its parts
    std::string file;  // JSON: the archive's "file" it was listed from; "" from lines
    HashAlgo algo;
    std::string hex;  // lowercase
};

struct Manifest {
    std::vector<ManifestEntry> entries;
    bool fromJson = false;
};

// Reads the manifest at `path`; false with `error` (one line) when it cannot be read or holds
// no entry in either form.
bool LoadManifest(const std::string& path, Manifest& manifest, std::string& error);

// The entries that speak of the archive `archivePath`: from JSON those listed from a file of the
// same path or the same last part when there are such, else all.
std::vector<ManifestEntry> EntriesFor(const Manifest& manifest, const std::string& archivePath);

// A stored name's path as extracted and as a manifest names it: "\\" becomes "/".
std::string ManifestPath(const std::string& utf8Name);

}  // namespace qvarc

#endif  // QV_TOOLS_QVARC_MANIFEST_H
