// SPDX-License-Identifier: MIT
// Disk images and archives of other formats (ISO 9660, zip, 7z, cab, tar, ...) through
// libarchive, for scan --deep and for names of the form IMAGE!/PATH/IN/IMAGE. libarchive (and the
// libraries it brings, ICU's data among them) is loaded only when such a file is read, so that
// every other run of qvarc starts small. The Windows build has no libarchive.
#ifndef QV_TOOLS_QVARC_IMAGE_H
#define QV_TOOLS_QVARC_IMAGE_H

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace qvarc {

// The separator between an image's path and a path inside it.
constexpr char ImageSeparator[] = "!/";

// True when libarchive can be had on this system; else false with `why` saying so.
bool ImagesAvailable(std::string& why);

// Splits "IMAGE!/PATH" where IMAGE is an existing regular file: nothing when `name` is no such
// name (a file of that very name exists, or no part before a "!/" is a file).
std::optional<std::pair<std::string, std::string>> SplitImageName(const std::string& name);

// One regular file inside an image: its path there ("/" between parts) and its size.
struct ImageEntry {
    std::string path;
    int64_t size = -1;  // -1: not told
};

// Walks the files inside the image at `image`: for each, `visit` gets the entry and a reader of
// its bytes (read(buffer, count) gives the next bytes, 0 at the end, -1 on an error), and returns
// false to stop. Returns 1 when `image` is no image or archive libarchive knows (raw data is
// none), -1 with `error` set when it cannot be read, 0 otherwise.
int WalkImage(const std::string& image,
              const std::function<bool(const ImageEntry&,
                                       const std::function<int64_t(void*, size_t)>&)>& visit,
              std::string& error);

// A copy of the file `inner` of `image` in a spool file (removed when it is closed), read from
// its start: its descriptor, or -1 with `error` saying why.
int SpoolImageFile(const std::string& image, const std::string& inner, std::string& error);

}  // namespace qvarc

#endif  // QV_TOOLS_QVARC_IMAGE_H
