// SPDX-License-Identifier: MIT
#include "tools/qvarc/manifest.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "common/utf8.h"
#include "tools/qvarc/platform.h"

namespace qvarc {

namespace {

// ---- just enough JSON: the values list --json prints -------------------------------------------

struct Value {
    // Parse relies on this default: for "null" it returns success without setting the kind.
    enum Kind { Null, Bool, Number, String, Array, Object } kind = Null;
    std::string text;  // String: the text, escapes undone; Number: as written
    std::vector<Value> items;
    // Kept in document order, duplicates included.
    std::vector<std::pair<std::string, Value>> fields;
    // The first of several equal keys wins. A value that is no object has no fields, so asking it
    // gives nullptr and callers need not check the kind first. The pointer is into this Value and
    // lasts only while its fields stay unchanged.
    const Value* Field(const std::string& key) const {
        for (const auto& f : fields)
            if (f.first == key) return &f.second;
        return nullptr;
    }
};

// A recursive descent parser over one string: at_ is the next unread position, and each helper
// moves it past what it accepts. After a false return the position and the partly filled Value are
// of no use.
class JsonReader {
  public:
    explicit JsonReader(const std::string& s) : s_(s) {}
    // The text must end after its one value: "{} x" fails, because at_ stops at 3 while the size
    // is 4.
    bool Document(Value& v) {
        if (!Parse(v, 0)) return false;
        Space();
        return at_ == s_.size();
    }

  private:
    // Nesting deeper than this is no listing: a guard against a stack overflow.
    static constexpr int MaxDepth = 64;

    void Space() {
        while (at_ < s_.size() && std::strchr(" \t\r\n", s_[at_]) != nullptr) ++at_;
    }
    // Moves on only after a match, so that Parse can try one word after another at the same place.
    // Near the end of the text compare sees a shorter piece, which is unequal.
    bool Literal(const char* word) {
        const size_t n = std::strlen(word);
        if (s_.compare(at_, n, word) != 0) return false;
        at_ += n;
        return true;
    }
    // Each digit shifts the earlier ones up by four bits: "00e9" gives 0, 0, 0xe and then 0xe9.
    bool Hex4(unsigned& cp) {
        if (at_ + 4 > s_.size()) return false;
        cp = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = s_[at_++];
            cp <<= 4;
            if (c >= '0' && c <= '9')
                cp |= static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f')
                cp |= static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                cp |= static_cast<unsigned>(c - 'A' + 10);
            else
                return false;
        }
        return true;
    }
    // Appends to `out`, so callers pass an empty string. Success leaves at_ just past the closing
    // quote; text that ends before that quote fails.
    bool Str(std::string& out) {
        if (at_ >= s_.size() || s_[at_] != '"') return false;
        ++at_;
        while (at_ < s_.size()) {
            const char c = s_[at_++];
            if (c == '"') return true;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (at_ >= s_.size()) return false;
            const char e = s_[at_++];
            const char* simple = std::strchr("\"\\/bfnrt", e);
            if (simple == nullptr) {
                if (e != 'u') return false;
                unsigned cp = 0;
                if (!Hex4(cp)) return false;
                // Characters above U+FFFF come as two escapes. For D83D and DE00 the sum is
                // 0x10000 + 0xF400 + 0x200 = 0x1F600.
                if (cp >= 0xD800 && cp < 0xDC00 && s_.compare(at_, 2, "\\u") == 0) {
                    at_ += 2;
                    unsigned low = 0;
                    if (!Hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                }
                qv::common::AppendUtf8(out, cp);
            } else {
                // The letter's position in one list picks the character in the other, so both must
                // keep the same order: "n" is at 5, where the line feed stands.
                out += "\"\\/\b\f\n\r\t"[simple - "\"\\/bfnrt"];
            }
        }
        return false;
    }
    // Expects a fresh Value, since items and fields are appended. Document starts at depth 0 and
    // each nested value adds one, so depth 64 still parses and 65 is refused.
    bool Parse(Value& v, int depth) {
        if (depth > MaxDepth) return false;
        Space();
        if (at_ >= s_.size()) return false;
        const char c = s_[at_];
        if (c == '{') {
            v.kind = Value::Object;
            ++at_;
            Space();
            // An empty object has to be caught here, because the loop demands a key on each round.
            // For the same reason a comma before the closing brace fails.
            if (at_ < s_.size() && s_[at_] == '}') return ++at_, true;
            for (;;) {
                Space();
                std::string key;
                if (!Str(key)) return false;
                Space();
                if (at_ >= s_.size() || s_[at_++] != ':') return false;
                Value item;
                if (!Parse(item, depth + 1)) return false;
                v.fields.emplace_back(std::move(key), std::move(item));
                Space();
                if (at_ < s_.size() && s_[at_] == ',') {
                    ++at_;
                    continue;
                }
                return at_ < s_.size() && s_[at_++] == '}';
            }
        }
        if (c == '[') {
            v.kind = Value::Array;
            ++at_;
            Space();
            if (at_ < s_.size() && s_[at_] == ']') return ++at_, true;
            for (;;) {
                Value item;
                if (!Parse(item, depth + 1)) return false;
                v.items.push_back(std::move(item));
                Space();
                if (at_ < s_.size() && s_[at_] == ',') {
                    ++at_;
                    continue;
                }
                return at_ < s_.size() && s_[at_++] == ']';
            }
        }
        if (c == '"') {
            v.kind = Value::String;
            return Str(v.text);
        }
        // Only the kind is recorded, not which of the two words it was.
        if (Literal("true") || Literal("false")) return v.kind = Value::Bool, true;
        if (Literal("null")) return true;
        const size_t start = at_;
        while (at_ < s_.size() && std::strchr("+-0123456789.eE", s_[at_]) != nullptr) ++at_;
        // Nothing was consumed, so no value starts here. This is also what refuses "[1,]", where
        // Parse meets the bracket after the comma.
        if (at_ == start) return false;
        v.kind = Value::Number;
        // Kept as text, so that long numbers lose no digits.
        v.text = s_.substr(start, at_ - start);
        return true;
    }

    // A reference, not a copy: the string must outlive the reader.
    const std::string& s_;
    size_t at_ = 0;
};

std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'F' ? c + 32 : c);
    return s;
}

bool IsHex(const std::string& s) {
    return !s.empty() && s.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

// The algorithm a digest of `digits` hexadecimal digits is of, for the lines of *sum.
std::optional<HashAlgo> AlgoOfLength(size_t digits) {
    for (HashAlgo a : {HashAlgo::Sha256, HashAlgo::Sha1, HashAlgo::Md5, HashAlgo::Crc32})
        if (HashHexSize(a) == digits) return a;
    return std::nullopt;
}

// Strips repeated prefixes, so "././a/b" becomes "a/b". Backslashes stay, unlike in ManifestPath,
// which the JSON names go through.
std::string Normal(std::string path) {
    while (path.compare(0, 2, "./") == 0) path = path.substr(2);
    return path;
}

// Parts of another shape are passed over without an error; LoadManifest complains only if no entry
// at all results. A member with several digests yields one entry for each algorithm.
void FromJsonArchive(const Value& archive, Manifest& manifest) {
    const Value* members = archive.Field("members");
    if (archive.kind != Value::Object || members == nullptr || members->kind != Value::Array)
        return;
    const Value* file = archive.Field("file");
    for (const Value& m : members->items) {
        const Value* name = m.Field("name");
        if (name == nullptr || name->kind != Value::String) continue;
        for (HashAlgo a : {HashAlgo::Sha256, HashAlgo::Sha1, HashAlgo::Md5, HashAlgo::Crc32}) {
            const Value* hex = m.Field(HashAlgoName(a));
            if (hex == nullptr || hex->kind != Value::String) continue;
            manifest.entries.push_back({ManifestPath(name->text),
                                        file != nullptr ? file->text : std::string(), a,
                                        Lower(hex->text)});
        }
    }
}

// The lines of sha256sum and its kin: "HEX  PATH" or "HEX *PATH"; a line that starts with "\"
// has its PATH's backslashes and line breaks escaped as "\\" and "\n".
bool FromLines(const std::string& text, Manifest& manifest, std::string& error) {
    std::istringstream in(text);
    std::string line;
    size_t number = 0;
    while (std::getline(in, line)) {
        // Counts blank and comment lines too, so that the number in an error matches the file.
        ++number;
        // The file is read in binary and getline removes only the line feed.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        bool escaped = false;
        if (line[0] == '\\') {
            escaped = true;
            line = line.substr(1);
        }
        const size_t space = line.find(' ');
        const std::string hex = line.substr(0, space);
        const std::optional<HashAlgo> algo = AlgoOfLength(hex.size());
        // The test for a missing space comes first because npos + 2 would wrap round, and the
        // length test guards the read of line[space + 1]. With a 32-digit digest the space is at
        // 32, the marker at 33 and the path starts at 34.
        if (space == std::string::npos || space + 2 > line.size() || !IsHex(hex) || !algo ||
            (line[space + 1] != ' ' && line[space + 1] != '*')) {
            error = "line " + std::to_string(number) +
                    " is no \"HEX  PATH\" line of sha256sum, sha1sum or md5sum";
            return false;
        }
        std::string path = line.substr(space + 2);
        if (escaped) {
            std::string plain;
            // Undone in a single pass, so that an escaped backslash followed by "n" stays a
            // backslash and an "n"; replacing one escape after the other could make a line break
            // of it.
            for (size_t i = 0; i < path.size(); ++i) {
                if (path[i] == '\\' && i + 1 < path.size()) {
                    ++i;
                    plain += path[i] == 'n' ? '\n' : path[i];
                } else {
                    plain += path[i];
                }
            }
            path = plain;
        }
        manifest.entries.push_back({Normal(path), "", *algo, Lower(hex)});
    }
    return true;
}

// Takes either separator: "a\b/c.exe" gives "c.exe".
std::string LastPart(const std::string& path) {
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// Working byte by byte is sound in UTF-8, where the bytes of a multi-byte character are all 0x80
// or above and so never equal a backslash.
std::string ManifestPath(const std::string& utf8Name) {
    std::string out = utf8Name;
    for (char& c : out)
        if (c == '\\') c = '/';
    return out;
}

// Entries are added to those already in `manifest`, so callers pass an empty one. After a failure
// it may hold the entries read before the bad line.
bool LoadManifest(const std::string& path, Manifest& manifest, std::string& error) {
    std::ifstream in(PathOf(path), std::ios::binary);
    if (!in) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    std::ostringstream all;
    all << in.rdbuf();
    const std::string text = all.str();
    // The first character that is not blank decides the form; neither bracket can begin a digest
    // line. An empty file goes to FromLines, which accepts it, and is refused below for having no
    // entries.
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first != std::string::npos && (text[first] == '{' || text[first] == '[')) {
        Value doc;
        if (!JsonReader(text).Document(doc)) {
            error = path + ": not valid JSON";
            return false;
        }
        manifest.fromJson = true;
        // An array holds one object per archive; a lone object is taken as a single archive.
        if (doc.kind == Value::Array) {
            for (const Value& a : doc.items) FromJsonArchive(a, manifest);
        } else {
            FromJsonArchive(doc, manifest);
        }
    } else if (!FromLines(text, manifest, error)) {
        error = path + ": " + error;
        return false;
    }
    if (manifest.entries.empty()) {
        error = path +
                ": no digests in it (the lines of sha256sum, sha1sum or md5sum, or the "
                "JSON of qvarc list --json --hash ALGO)";
        return false;
    }
    return true;
}

std::vector<ManifestEntry> EntriesFor(const Manifest& manifest, const std::string& archivePath) {
    if (!manifest.fromJson) return manifest.entries;
    std::vector<ManifestEntry> same, sameLast;
    for (const ManifestEntry& e : manifest.entries) {
        // An exact match lands in both lists, which is why `same` is looked at first: with
        // "v1/setup.exe" and "v2/setup.exe" listed, asking for the first must not bring in the
        // second's digests.
        if (e.file == archivePath) same.push_back(e);
        if (LastPart(e.file) == LastPart(archivePath)) sameLast.push_back(e);
    }
    if (!same.empty()) return same;
    if (!sameLast.empty()) return sameLast;
    // No listed file matches, as after the archive was renamed, so every entry is returned.
    return manifest.entries;
}

}  // namespace qvarc
