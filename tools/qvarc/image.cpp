// SPDX-License-Identifier: MIT
#include "tools/qvarc/image.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <vector>

#include "common/io.h"
#include "tools/qvarc/platform.h"

#ifdef QV_HAVE_LIBARCHIVE
#include <archive.h>
#include <archive_entry.h>
#include <dlfcn.h>
#endif
#include <unistd.h>

namespace qvarc {

namespace {

// Reads files inside disk images and foreign archives through libarchive, loaded at run time on
// first need. LoadApi fills a table of its functions once per process, WalkImage uses them to go
// through an image and hands regular files to a callback with a reader, and SpoolImageFile
// supplies a callback that copies one file out. SplitImageName yields the two names SpoolImageFile
// takes. Paths split from a name and paths found in an image lose leading "./" and "/" alike, so
// "./a/b" and "/a/b" both compare equal to "a/b".
std::string Normal(std::string path) {
    while (path.compare(0, 2, "./") == 0) path = path.substr(2);
    while (!path.empty() && path[0] == '/') path = path.substr(1);
    return path;
}

bool IsRegularFile(const std::string& path) {
    // The error_code overload makes a missing or unreadable path answer false instead of throwing.
    std::error_code ec;
    return std::filesystem::is_regular_file(PathOf(path), ec);
}

#ifdef QV_HAVE_LIBARCHIVE
// The calls of libarchive qvarc makes, looked up once in the library loaded on first use.
struct Api {
    // Set last, after the lookups have succeeded, so a non-null handle means the whole table can
    // be called.
    void* handle = nullptr;
    // decltype takes the signature from the header without referring to the function itself, so
    // the program needs no link to the library.
    decltype(&archive_read_new) read_new = nullptr;
    decltype(&archive_read_support_format_all) support_format_all = nullptr;
    decltype(&archive_read_support_filter_all) support_filter_all = nullptr;
    decltype(&archive_read_open_filename) open_filename = nullptr;
    decltype(&archive_read_next_header) next_header = nullptr;
    decltype(&archive_read_data) read_data = nullptr;
    decltype(&archive_read_free) read_free = nullptr;
    decltype(&archive_error_string) error_string = nullptr;
    decltype(&archive_format) format = nullptr;
    decltype(&archive_entry_pathname_utf8) pathname_utf8 = nullptr;
    decltype(&archive_entry_pathname) pathname = nullptr;
    decltype(&archive_entry_filetype) filetype = nullptr;
    decltype(&archive_entry_size_is_set) size_is_set = nullptr;
    decltype(&archive_entry_size) size = nullptr;
    // The reason loading failed; empty after success.
    std::string why;
};

// Fills `f` with the symbol's address and reports whether it was found, so that calls can be
// chained with &&.
template <class F>
bool Look(void* handle, const char* name, F& f) {
    f = reinterpret_cast<F>(dlsym(handle, name));
    return f != nullptr;
}

const Api& LoadApi() {
    static Api api;
    static std::once_flag once;
    // Callers in other threads wait until the table is filled. A failure is kept as well: the
    // lambda returns normally, so later calls get the same `why` without another try.
    std::call_once(once, [] {
        // The name with the ABI version comes first; the bare name is the fallback. RTLD_LOCAL
        // keeps the library's symbols from being used to resolve those of libraries loaded later.
        void* h = dlopen("libarchive.so.13", RTLD_NOW | RTLD_LOCAL);
        if (h == nullptr) h = dlopen("libarchive.so", RTLD_NOW | RTLD_LOCAL);
        if (h == nullptr) {
            api.why = "libarchive cannot be loaded (install Debian's libarchive13)";
            return;
        }
        const bool all = Look(h, "archive_read_new", api.read_new) &&
                         Look(h, "archive_read_support_format_all", api.support_format_all) &&
                         Look(h, "archive_read_support_filter_all", api.support_filter_all) &&
                         Look(h, "archive_read_open_filename", api.open_filename) &&
                         Look(h, "archive_read_next_header", api.next_header) &&
                         Look(h, "archive_read_data", api.read_data) &&
                         Look(h, "archive_read_free", api.read_free) &&
                         Look(h, "archive_error_string", api.error_string) &&
                         Look(h, "archive_format", api.format) &&
                         Look(h, "archive_entry_pathname_utf8", api.pathname_utf8) &&
                         Look(h, "archive_entry_pathname", api.pathname) &&
                         Look(h, "archive_entry_filetype", api.filetype) &&
                         Look(h, "archive_entry_size_is_set", api.size_is_set) &&
                         Look(h, "archive_entry_size", api.size);
        if (!all) {
            api.why = "the libarchive found lacks calls qvarc needs";
            return;
        }
        api.handle = h;
    });
    return api;
}
#endif

}  // namespace

bool ImagesAvailable(std::string& why) {
#ifdef QV_HAVE_LIBARCHIVE
    const Api& api = LoadApi();
    why = api.why;
    return api.handle != nullptr;
#else
    why = "disk images and other formats need libarchive, which this build of qvarc lacks";
    return false;
#endif
}

std::optional<std::pair<std::string, std::string>> SplitImageName(const std::string& name) {
    // An existing file wins over the split: if "a!/b" is itself a regular file, the name is left
    // whole.
    if (name.find(ImageSeparator) == std::string::npos || IsRegularFile(name)) return std::nullopt;
    // Tries separators from left to right, and the first prefix that is a regular file is the
    // image. For "d!/x.iso!/a.txt" with "d" no regular file, the second separator gives "d!/x.iso"
    // and "a.txt".
    for (size_t at = name.find(ImageSeparator); at != std::string::npos;
         at = name.find(ImageSeparator, at + 1)) {
        const std::string image = name.substr(0, at);
        if (!image.empty() && IsRegularFile(image))
            return std::make_pair(image, Normal(name.substr(at + 2)));
    }
    return std::nullopt;
}

int WalkImage(const std::string& image,
              const std::function<bool(const ImageEntry&,
                                       const std::function<int64_t(void*, size_t)>&)>& visit,
              std::string& error) {
#ifdef QV_HAVE_LIBARCHIVE
    const Api& api = LoadApi();
    if (api.handle == nullptr) {
        error = api.why;
        return -1;
    }
    struct archive* a = api.read_new();
    if (a == nullptr) throw std::bad_alloc();
    api.support_format_all(a);
    api.support_filter_all(a);
    int result = 0;
    if (api.open_filename(a, image.c_str(), 64 * 1024) != ARCHIVE_OK) {
        // `error` stays untouched for result 1; the caller words that case itself.
        result = 1;  // no format it knows
    } else {
        struct archive_entry* entry = nullptr;
        bool first = true;
        for (;;) {
            const int r = api.next_header(a, &entry);
            if (r == ARCHIVE_EOF) break;
            // Libarchive's codes fall as they get worse. ARCHIVE_WARN still leaves a usable entry,
            // so just the codes below it end the walk.
            if (r < ARCHIVE_WARN) {
                // A failure before the first header means the format was not recognised; after
                // one, the image is known but damaged, which gives -1 and a message.
                if (first) {
                    result = 1;
                } else {
                    const char* text = api.error_string(a);
                    error = image + ": " + (text != nullptr ? text : "cannot be read");
                    result = -1;
                }
                break;
            }
            // Set before the type check, so a leading directory also proves that the format was
            // recognised.
            first = false;
            if (api.filetype(entry) != AE_IFREG) continue;
            // The UTF-8 form is null when the stored name cannot be converted; then the raw bytes
            // serve, and an empty path if those are missing too.
            const char* utf8 = api.pathname_utf8(entry);
            const char* raw = utf8 != nullptr ? utf8 : api.pathname(entry);
            ImageEntry e;
            e.path = Normal(raw != nullptr ? raw : "");
            e.size = api.size_is_set(entry) ? api.size(entry) : -1;
            // Reads from the entry the walk stands on, so it must not be kept after `visit`
            // returns. Bytes left unread are skipped by the next header call.
            const auto read = [&](void* buffer, size_t count) -> int64_t {
                const auto n = api.read_data(a, buffer, count);
                return n < 0 ? -1 : static_cast<int64_t>(n);
            };
            // Stopping early is no failure: the result stays 0.
            if (!visit(e, read)) break;
        }
    }
    api.read_free(a);
    return result;
#else
    (void)image;
    (void)visit;
    // Called for its message, which goes into `error`.
    ImagesAvailable(error);
    return -1;
#endif
}

int SpoolImageFile(const std::string& image, const std::string& inner, std::string& error) {
    int spool = -1;
    bool found = false;
    const int walked = WalkImage(
        image,
        [&](const ImageEntry& e, const std::function<int64_t(void*, size_t)>& read) {
            // An exact, case-sensitive comparison with a normalised path, so `inner` must have no
            // leading "./" or "/".
            if (e.path != inner) return true;
            // Tells a missing file from a failed copy, as the walk returns 0 for both.
            found = true;
            spool = NewSpoolFile();
            if (spool < 0) {
                error = std::string("cannot make a spool file: ") + std::strerror(errno);
                return false;
            }
            std::vector<char> buffer(1 << 16);
            for (;;) {
                const int64_t n = read(buffer.data(), buffer.size());
                if (n == 0) break;
                if (n < 0 ||
                    qv::common::WriteAll(spool, buffer.data(), static_cast<size_t>(n)) != 0) {
                    error = image + "!/" + inner + ": " +
                            (n < 0 ? std::string("cannot be read") : std::strerror(errno));
                    close(spool);
                    // Makes the final return report the failure, with `error` already set.
                    spool = -1;
                    break;
                }
            }
            // Ends the walk after the first match, copied or not, so a later entry with the same
            // path is ignored.
            return false;
        },
        error);
    if (walked == 1) error = image + ": not a disk image or archive that libarchive reads";
    if (walked != 0) return -1;
    if (!found) {
        error = image + ": no file " + inner + " in it";
        return -1;
    }
    // The caller owns the descriptor and must close it. A -1 here comes from the callback, which
    // has set `error`.
    return spool;
}

}  // namespace qvarc
