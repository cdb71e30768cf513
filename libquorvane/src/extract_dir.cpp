// SPDX-License-Identifier: MIT
// Extraction into a folder, the parts every platform shares.
#include "extract_dir.h"

#include <stddef.h>
#include <string.h>

namespace qv {

namespace {

void SplitName(const Entry& e, bool flat, std::vector<std::string>& parts, std::string& path) {
    parts.clear();
    const char* utf8 = e.Utf8();
    const size_t size = e.utf8Apart ? e.utf8Size : e.nameSize;
    size_t start = 0;
    for (size_t i = 0; i <= size; ++i) {
        if (i < size && utf8[i] != '\\') continue;
        parts.emplace_back(utf8 + start, i - start);
        start = i + 1;
    }
    if (flat) parts.erase(parts.begin(), parts.end() - 1);
    path.clear();
    for (size_t i = 0; i < parts.size(); ++i) path += (i ? "/" : "") + parts[i];
}

void SplitGivenPath(const char* given, std::vector<std::string>& parts, std::string& path) {
    parts.clear();
    path = given;
    size_t start = 0;
    for (size_t i = 0; i <= path.size(); ++i) {
        if (i < path.size() && path[i] != '/') continue;
        parts.push_back(path.substr(start, i - start));
        start = i + 1;
    }
}

}  // namespace

// The stored name on its UTF-8 form: a byte of the stored name is a backslash only where its
// character is one (in code page 932 it may be the second byte of another character).
const char* MemberPath(const Entry& e, const char* given, bool flat,
                       std::vector<std::string>& parts, std::string& path) {
    if (given != nullptr) {
        SplitGivenPath(given, parts, path);
    } else {
        SplitName(e, flat, parts, path);
    }
    if (const char* why = UnsafeNameReason(e.Utf8(), e.utf8Size)) return why;
    if (given != nullptr) return UnsafePathReason(path.data(), path.size());
    return nullptr;
}

// A caller built with an older header passes a smaller struct: the fields it knows, the
// defaults for the others (those from `temp` on came later).
qv_error Options(const qv_dir_options* given, qv_dir_options& options) {
    qv_dir_options_init(&options);
    if (const qv_error e = CopySized(given, options, offsetof(qv_dir_options, temp)); e != QV_OK)
        return e;
    const int overwrite = EnumValue(options.overwrite);
    if (overwrite != QV_OVERWRITE_NEVER && overwrite != QV_OVERWRITE_ALWAYS) {
        options.overwrite = QV_OVERWRITE_NEVER;  // the caller's copy is refused
        return QV_ERR_ARGUMENT;
    }
    if (options.members == nullptr && options.member_count != 0) return QV_ERR_ARGUMENT;
    if (options.paths != nullptr && options.members == nullptr) return QV_ERR_ARGUMENT;
    return QV_OK;
}

bool IsTempName(const char* name) {
    const size_t prefix = sizeof TempPrefix - 1;
    if (strncmp(name, TempPrefix, prefix) != 0 || strlen(name) != prefix + TempDigits) return false;
    for (size_t i = prefix; i < prefix + TempDigits; ++i) {
        const char c = name[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

namespace dir {

namespace {

constexpr size_t ReadAheadSize = 256 * 1024;

// Reads the archive in pieces of ReadAheadSize; large reads (the reader's own pieces of a large
// member) go straight through.
class ReadAhead final : public Source {
  public:
    explicit ReadAhead(Source& inner)
        : Source(inner.Size()), inner_(inner), buffer_(new uint8_t[ReadAheadSize]) {}
    int64_t ReadAt(uint64_t offset, void* buffer, size_t count) override {
        if (count >= ReadAheadSize / 4) return inner_.ReadAt(offset, buffer, count);
        if (offset < start_ || offset + count > start_ + held_) {
            const int64_t got = inner_.ReadAt(offset, buffer_.get(), ReadAheadSize);
            if (got < 0) return got;
            start_ = offset;
            held_ = static_cast<size_t>(got);
        }
        const size_t from = static_cast<size_t>(offset - start_);
        const size_t n = count < held_ - from ? count : held_ - from;
        memcpy(buffer, buffer_.get() + from, n);
        return static_cast<int64_t>(n);
    }
    const uint8_t* Direct() const override { return inner_.Direct(); }

  private:
    Source& inner_;
    std::unique_ptr<uint8_t[]> buffer_;
    uint64_t start_ = 0;
    size_t held_ = 0;
};

}  // namespace

ReadAheadScope::ReadAheadScope(const qv_archive& a, Lane& lane) : lane_(lane) {
    if (a.source->Direct() != nullptr) return;  // memory needs no reading ahead
    ahead_ = std::make_unique<ReadAhead>(*a.source);
    lane.source = ahead_.get();
}

ReadAheadScope::~ReadAheadScope() {
    if (ahead_) lane_.source = nullptr;
}

std::string Shown(const std::vector<std::string>& parts, size_t last) {
    std::string path;
    for (size_t i = 0; i <= last; ++i) path += (i ? "/" : "") + parts[i];
    return path;
}

}  // namespace dir
}  // namespace qv
