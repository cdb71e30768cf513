// SPDX-License-Identifier: MIT
// qvarc list and qvarc test.
#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "tools/qvarc/cli.h"
#include "tools/qvarc/hash.h"
#include "tools/qvarc/manifest.h"
#include "tools/qvarc/names.h"
#include "tools/qvarc/report.h"

namespace qvarc {

namespace {

constexpr char ListHelp[] =
    "Usage: qvarc list [--offset N|auto] [--codepage CP|auto] [-h] [--hash ALGO]...\n"
    "                  [--json | --json-lines | -1] FILE...\n"
    "Lists the members of the archive in each FILE (\"-\": standard input): a heading with the\n"
    "archive's place and member count, one line per member in archive order (original size,\n"
    "packed size, method, the stored date and time as local time, and the name, with \"*\"\n"
    "before the member the launcher starts), and a totals line. Names are shown in UTF-8 with\n"
    "control characters written as \\xNN. Bytes behind the archive's end are reported.\n"
    "\n"
    "  --offset N   byte N (0x... hexadecimal) starts the archive (default: byte 0 or 8480);\n"
    "               auto: searched for anywhere in FILE, the place found is shown\n"
    "  --codepage CP  code page of the stored names: a number (437, 737, 775, 850, 852, 855,\n"
    "               857, 860-866, 869, 874, 932, 936, 949, 950, 1250-1258, ...) or a name\n"
    "               (cp866, IBM866, SHIFT_JIS, GBK, BIG5, ...; case ignored) that this system\n"
    "               converts; default 1252. auto: guessed from all the names together (said\n"
    "               on standard error; 1252 when they are too plain to tell)\n"
    "  -h, --human-readable  sizes as 1.5 KiB, 12.3 MiB\n"
    "  --hash ALGO  decode each member and show its digest: sha256, sha1, md5 or crc32\n"
    "               (repeatable; lowercase hexadecimal)\n"
    "  -j, --jobs N  with --hash, decode on N threads (default: the processors available)\n"
    "  --json       print JSON (format version 1, see qvarc(1)): one object for one FILE, an\n"
    "               array of objects for several; a FILE that is no archive gives an object\n"
    "               with \"file\" and \"error\"\n"
    "  --json-lines  one such object per FILE on a line of its own\n"
    "  -1, --names-only  only the names, one a line, written as in the listing\n"
    "  --help       this text\n";

constexpr char TestHelp[] =
    "Usage: qvarc test [--offset N|auto] [--codepage CP|auto] [-v] [-q] [--progress WHEN]\n"
    "                  [-j N] [--hash ALGO]... [--manifest FILE] [--json | --json-lines] FILE...\n"
    "Decodes every member of the archive in each FILE (\"-\": standard input) without writing\n"
    "anything, reports each damaged member and what is wrong with it, and ends with one summary\n"
    "line per archive. \"Sound\" is a structural verdict: the format has no checksum, so a\n"
    "changed byte can decode soundly; --manifest checks the bytes themselves. Exit status 0\n"
    "when every member is sound (and matches the manifest), 2 when any is not.\n"
    "\n"
    "  --offset N   byte N (0x... hexadecimal) starts the archive (default: byte 0 or 8480; auto:\n"
    "               searched for anywhere)\n"
    "  --codepage CP  code page of the stored names (default 1252; see qvarc list --help)\n"
    "  --hash ALGO  each member's digest in its line: sha256, sha1, md5 or crc32 (repeatable)\n"
    "  --manifest FILE  check each member's bytes against FILE: the lines sha256sum, sha1sum\n"
    "               or md5sum print (\"HEX  PATH\", PATH as extracted, with \"/\"), or the JSON\n"
    "               of qvarc list --json --hash ALGO. A digest that differs, a member the\n"
    "               manifest lacks and an entry the archive lacks are each named (status 2)\n"
    "  --json, --json-lines  JSON as list prints it, with each member's \"status\" (\"ok\" or\n"
    "               the fault)\n"
    "  -v, --verbose  also name every sound member\n"
    "  -q, --quiet  no progress line on a terminal\n"
    "  --progress WHEN  the progress line: auto (on a terminal; the default), always, never\n"
    "  -j, --jobs N  decode on N threads (default: the processors available); what is said is\n"
    "               the same for every N\n";

const char* MethodName(const qv_member& m) {
    return (m.flags & QV_FLAG_COMPRESSED) != 0 ? "compressed" : "stored";
}

std::string Size(int64_t value, bool human) {
    if (human && value >= 0) return HumanSize(static_cast<uint64_t>(value));
    return std::to_string(value);
}

std::string Ratio(int64_t packed, int64_t original) {
    if (original <= 0) return "";
    char text[16];
    std::snprintf(text, sizeof text, "%lld%%", static_cast<long long>(packed * 100 / original));
    return text;
}

// --hash values (repeatable, also "sha256,md5"), each once; a message and false for another.
bool HashOptions(const ParsedArgs& parsed, const std::string& command,
                 std::vector<HashAlgo>& algos) {
    for (const std::string& value : parsed.Values("hash")) {
        size_t start = 0;
        for (;;) {
            const size_t comma = value.find(',', start);
            const std::string name = value.substr(start, comma - start);
            const std::optional<HashAlgo> a = HashAlgoNamed(name);
            if (!a) {
                UsageError(command,
                           std::string("--hash takes ") + HashAlgoList() + ", not '" + name + "'");
                return false;
            }
            if (std::find(algos.begin(), algos.end(), *a) == algos.end()) algos.push_back(*a);
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
    }
    return true;
}

// What decoding one member gave: its verdict and, when sound, its digests.
struct Decoded {
    qv_error verdict = QV_OK;
    std::string detail;
    std::vector<std::string> hex;  // one per algorithm, when sound
};

int HashSink(void* user, const void* data, size_t size) {
    static_cast<Hasher*>(user)->Update(data, size);
    return 0;
}

// Decodes member `index` through the extraction context `extractor`; out of memory is its
// verdict.
Decoded Decode(qv_extractor* extractor, size_t index, const std::vector<HashAlgo>& algos) {
    Decoded d;
    if (algos.empty()) {
        d.verdict = qv_extractor_check(extractor, index, nullptr);
    } else {
        Hasher hasher(algos);
        const qv_member_sink sink{sizeof sink, &hasher, HashSink, nullptr};
        d.verdict = qv_extractor_extract(extractor, index, &sink, nullptr);
        if (d.verdict == QV_OK) d.hex = hasher.Finish();
    }
    if (d.verdict != QV_OK) d.detail = qv_extractor_error_detail(extractor);
    return d;
}

// The members of an archive decoded on several threads, each through an extraction context of
// its own over the one archive object, ahead of the loop that takes them in order; with one
// thread, each as it is taken.
class DecodeAhead {
  public:
    DecodeAhead(const ArchiveFile& file, const std::vector<HashAlgo>& algos, unsigned jobs)
        : algos_(algos), decoded_(file.Count()), done_(file.Count(), false) {
        if (qv_extractor_open(file.Handle(), &own_) != QV_OK) throw std::bad_alloc();
        jobs = static_cast<unsigned>(std::min<size_t>(jobs, file.Count() / 2));
        for (unsigned w = 0; w < jobs && jobs > 1; ++w) {
            qv_extractor* extractor = nullptr;
            // Fewer threads where the system refuses some: the same verdicts.
            if (qv_extractor_open(file.Handle(), &extractor) != QV_OK) break;
            try {
                threads_.emplace_back([this, extractor] { Work(extractor); });
            } catch (const std::system_error&) {
                qv_extractor_close(extractor);
                break;
            }
        }
    }
    ~DecodeAhead() {
        stop_ = true;
        for (std::thread& t : threads_) t.join();
        qv_extractor_close(own_);
    }
    DecodeAhead(const DecodeAhead&) = delete;
    DecodeAhead& operator=(const DecodeAhead&) = delete;

    // Member `index`'s verdict, waited for; out of memory throws.
    Decoded Take(size_t index) {
        Decoded d;
        if (threads_.empty()) {
            d = Decode(own_, index, algos_);
        } else {
            std::unique_lock<std::mutex> lock(mutex_);
            awaited_ = index;
            changed_.wait(lock, [&] { return done_[index]; });
            d = std::move(decoded_[index]);
        }
        if (d.verdict == QV_ERR_NO_MEMORY) throw std::bad_alloc();
        return d;
    }

  private:
    void Work(qv_extractor* extractor) {
        for (size_t i; !stop_ && (i = next_.fetch_add(1)) < decoded_.size();) {
            Decoded d = Decode(extractor, i, algos_);
            std::lock_guard<std::mutex> lock(mutex_);
            decoded_[i] = std::move(d);
            done_[i] = true;
            if (i == awaited_) changed_.notify_one();
        }
        qv_extractor_close(extractor);
    }

    qv_extractor* own_ = nullptr;  // the calling thread's, when no thread decodes ahead
    const std::vector<HashAlgo>& algos_;
    std::vector<Decoded> decoded_;
    std::vector<bool> done_;  // under mutex_, as decoded_
    size_t awaited_ = 0;
    std::atomic<size_t> next_{0};
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::thread> threads_;
};

// The archive's fields of a JSON report, before its members.
JsonObject ArchiveJson(const std::string& path, const ArchiveFile& file) {
    const qv_archive_info& info = file.Info();
    const ArchiveFile::Sums t = file.Totals();
    JsonObject o;
    o.Number("format_version", 1)
        .Text("file", path)
        .Unsigned("codepage", file.CodePage())
        .Unsigned("archive_offset", info.archive_offset)
        .Unsigned("file_size", info.source_size)
        .Unsigned("member_count", file.Count())
        .Number("original_total", t.original)
        .Number("packed_total", t.packed)
        .Bool("complete", file.Complete());
    if (file.Complete())
        o.Null("problem");
    else
        o.Text("problem", file.Problem());
    o.Unsigned("trailing_bytes", info.trailing_bytes);
    if (info.setup_index >= 0)
        o.Number("setup_index", info.setup_index);
    else
        o.Null("setup_index");
    return o;
}

// A member's fields of a JSON report.
JsonObject MemberJson(const ArchiveFile& file, size_t index) {
    const qv_member m = file.Member(index);
    JsonObject o;
    o.Raw("name", JsonName(Utf8Name(m)))
        .Number("original_size", m.original_size)
        .Number("packed_size", m.packed_size)
        .Text("method", MethodName(m))
        .Unsigned("flags", m.flags)
        .Unsigned("dos_datetime", m.dos_datetime)
        .Text("datetime", FormatDosDateTime(m.dos_datetime))
        .Unsigned("offset", m.header_offset)
        .Bool("launcher_starts", (m.status & QV_MEMBER_LAUNCHER_PICKS) != 0);
    if ((m.status & QV_MEMBER_LAUNCHER_PICKS) != 0)
        o.Text("program", qv_program_kind_name(ProgramOf(file, index)));
    return o;
}

void AddDigests(JsonObject& o, const std::vector<HashAlgo>& algos, const Decoded& d) {
    for (size_t a = 0; a < algos.size(); ++a) {
        if (d.verdict == QV_OK)
            o.Text(HashAlgoName(algos[a]), d.hex[a]);
        else
            o.Null(HashAlgoName(algos[a]));
    }
}

void PrintPlain(const std::string& path, const ArchiveFile& file, bool human,
                const std::vector<HashAlgo>& algos, const std::vector<Decoded>& decoded) {
    const qv_archive_info& info = file.Info();
    std::string hashHead, hashRule;
    for (HashAlgo a : algos) {
        const int width = static_cast<int>(HashHexSize(a));
        char text[80];
        std::snprintf(text, sizeof text, "%-*s  ", width, HashAlgoName(a));
        hashHead += text;
        hashRule += std::string(HashHexSize(a), '-') + "  ";
    }
    std::printf("Archive: %s (at byte %llu, %zu member%s)\n", DisplayName(path).c_str(),
                static_cast<unsigned long long>(info.archive_offset), file.Count(),
                file.Count() == 1 ? "" : "s");
    std::printf("  Original     Packed  Method      Date       Time       %sName\n",
                hashHead.c_str());
    std::printf("---------- ----------  ----------  -------------------  %s----\n",
                hashRule.c_str());
    for (size_t i = 0; i < file.Count(); ++i) {
        const qv_member m = file.Member(i);
        std::string digests;
        for (size_t a = 0; a < algos.size(); ++a) {
            digests += decoded[i].verdict == QV_OK
                           ? decoded[i].hex[a]
                           : "(damaged)" + std::string(HashHexSize(algos[a]) - 9, ' ');
            digests += "  ";
        }
        std::printf("%10s %10s  %-10s  %s  %s%c%s\n", Size(m.original_size, human).c_str(),
                    Size(m.packed_size, human).c_str(), MethodName(m),
                    FormatDosDateTime(m.dos_datetime).c_str(), digests.c_str(),
                    (m.status & QV_MEMBER_LAUNCHER_PICKS) != 0 ? '*' : ' ',
                    DisplayName(Utf8Name(m)).c_str());
    }
    const ArchiveFile::Sums t = file.Totals();
    std::printf("---------- ----------  ----------                       %s----\n",
                std::string(hashRule.size(), ' ').c_str());
    std::string setup;
    if (info.setup_index >= 0) {
        setup = std::string("; * the launcher starts it (") +
                qv_program_kind_name(ProgramOf(file, static_cast<size_t>(info.setup_index))) + ")";
    }
    std::printf("%10s %10s  %-10s                       %s%zu member%s%s\n",
                Size(t.original, human).c_str(), Size(t.packed, human).c_str(),
                Ratio(t.packed, t.original).c_str(), std::string(hashRule.size(), ' ').c_str(),
                file.Count(), file.Count() == 1 ? "" : "s", setup.c_str());
    if (info.trailing_bytes != 0) {
        std::printf("%llu byte%s behind the archive's end\n",
                    static_cast<unsigned long long>(info.trailing_bytes),
                    info.trailing_bytes == 1 ? "" : "s");
    }
}

int ListOne(const std::string& path, const ParsedArgs& parsed, JsonMode mode,
            const std::vector<HashAlgo>& algos, unsigned jobs, std::string& json) {
    ArchiveFile file;
    if (int status = OpenArchiveFile(path, parsed, file); status != ExitOk) return status;
    std::vector<Decoded> decoded(algos.empty() ? 0 : file.Count());
    int status = ExitOk;
    DecodeAhead ahead(file, algos, algos.empty() ? 1 : jobs);
    for (size_t i = 0; i < decoded.size(); ++i) {
        decoded[i] = ahead.Take(i);
        if (decoded[i].verdict != QV_OK) status = ExitBadData;
    }
    if (mode != JsonMode::None) {
        JsonObject o = ArchiveJson(path, file);
        std::vector<std::string> members;
        for (size_t i = 0; i < file.Count(); ++i) {
            JsonObject m = MemberJson(file, i);
            if (!algos.empty()) AddDigests(m, algos, decoded[i]);
            if (!algos.empty() && decoded[i].verdict != QV_OK) m.Text("damage", decoded[i].detail);
            members.push_back(m.Str());
        }
        json = o.Raw("members", JsonArray(members, true)).Str();
    } else if (parsed.Has("names-only")) {
        for (size_t i = 0; i < file.Count(); ++i)
            std::printf("%s\n", DisplayName(Utf8Name(file.Member(i))).c_str());
    } else {
        PrintPlain(path, file, parsed.Has("human-readable"), algos, decoded);
    }
    std::fflush(stdout);
    for (size_t i = 0; i < decoded.size(); ++i) {
        if (decoded[i].verdict != QV_OK)
            Error(path + ": " + DisplayName(Utf8Name(file.Member(i))) + ": " + decoded[i].detail);
    }
    if (!file.Complete()) {
        Error(path + ": " + file.Problem());
        status = ExitBadData;
    }
    return status;
}

// What the manifest says of one archive's members.
struct ManifestCheck {
    std::vector<ManifestEntry> entries;
    std::vector<bool> used;
    size_t mismatched = 0, unlisted = 0;

    // The entries of `name` (as extracted): exactly, else with the case of ASCII letters not
    // counting.
    std::vector<size_t> Find(const std::string& name) const {
        std::vector<size_t> found;
        for (size_t e = 0; e < entries.size(); ++e)
            if (entries[e].path == name) found.push_back(e);
        if (!found.empty()) return found;
        auto fold = [](std::string s) {
            for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
            return s;
        };
        for (size_t e = 0; e < entries.size(); ++e)
            if (fold(entries[e].path) == fold(name)) found.push_back(e);
        return found;
    }
};

int TestOne(const std::string& path, const ParsedArgs& parsed, JsonMode mode,
            const std::vector<HashAlgo>& shown, const Manifest* manifest, unsigned jobs,
            std::string& json) {
    ArchiveFile file;
    if (int status = OpenArchiveFile(path, parsed, file); status != ExitOk) return status;

    ManifestCheck check;
    std::vector<HashAlgo> algos = shown;
    if (manifest != nullptr) {
        check.entries = EntriesFor(*manifest, path);
        check.used.assign(check.entries.size(), false);
        for (const ManifestEntry& e : check.entries)
            if (std::find(algos.begin(), algos.end(), e.algo) == algos.end())
                algos.push_back(e.algo);
    }
    const bool text = mode == JsonMode::None;
    size_t bad = 0;
    const size_t count = file.Count();
    std::vector<std::string> members;
    Progress progress(parsed.Has("quiet") || !text ? 0 : file.Totals().original,
                      ProgressWanted(parsed).value_or(false));
    DecodeAhead ahead(file, algos, jobs);
    for (size_t i = 0; i < count; ++i) {
        const qv_member m = file.Member(i);
        const Decoded d = ahead.Take(i);
        std::string status = d.verdict == QV_OK ? "ok" : d.detail;
        if (d.verdict != QV_OK) ++bad;
        if (manifest != nullptr && d.verdict == QV_OK) {
            const std::vector<size_t> listed = check.Find(ManifestPath(std::string(Utf8Name(m))));
            if (listed.empty()) {
                status = "not in the manifest";
                ++check.unlisted;
            }
            for (size_t e : listed) {
                check.used[e] = true;
                const size_t a = static_cast<size_t>(
                    std::find(algos.begin(), algos.end(), check.entries[e].algo) - algos.begin());
                if (d.hex[a] != check.entries[e].hex && status == "ok") {
                    status = std::string(HashAlgoName(algos[a])) +
                             " differs from the manifest's (" + check.entries[e].hex + ")";
                    ++check.mismatched;
                }
            }
        }
        progress.Clear();
        if (text) {
            std::string digests;
            for (size_t a = 0; a < shown.size() && d.verdict == QV_OK; ++a)
                digests += std::string(", ") + HashAlgoName(shown[a]) + " " + d.hex[a];
            if (status != "ok" || parsed.Has("verbose") || !shown.empty())
                std::printf("%s: %s%s\n", DisplayName(Utf8Name(m)).c_str(),
                            DisplayName(status).c_str(), digests.c_str());
        } else {
            JsonObject o;
            o.Raw("name", JsonName(Utf8Name(m))).Text("status", status);
            Decoded only = d;
            if (d.verdict == QV_OK) only.hex.resize(shown.size());
            AddDigests(o, shown, only);
            members.push_back(o.Str());
        }
        progress.Add(std::max<int32_t>(m.original_size, 0));
    }
    progress.Clear();
    std::vector<std::string> absent;
    for (size_t e = 0; e < check.entries.size(); ++e) {
        if (check.used[e]) continue;
        const std::string& p = check.entries[e].path;
        if (std::find(absent.begin(), absent.end(), p) == absent.end()) absent.push_back(p);
    }
    const bool manifestOk = check.mismatched == 0 && check.unlisted == 0 && absent.empty();
    if (text) {
        for (const std::string& p : absent)
            std::printf("%s: in the manifest but not in the archive\n", DisplayName(p).c_str());
        if (!file.Complete()) std::printf("archive: %s\n", file.Problem().c_str());
        if (parsed.Has("offset") && parsed.Value("offset") == "auto")
            std::printf("archive found at byte %llu\n",
                        static_cast<unsigned long long>(file.Info().archive_offset));
        std::string against;
        if (manifest != nullptr) {
            against = "; manifest: " + std::to_string(check.mismatched) + " differ, " +
                      std::to_string(check.unlisted) + " not in it, " +
                      std::to_string(absent.size()) + " missing from the archive";
        }
        std::printf("tested %zu member%s: %zu sound, %zu bad%s%s\n", count, count == 1 ? "" : "s",
                    count - bad, bad, file.Complete() ? "" : "; the archive is damaged",
                    against.c_str());
    } else {
        JsonObject o = ArchiveJson(path, file);
        o.Unsigned("sound", count - bad).Unsigned("bad", bad);
        if (manifest != nullptr) {
            std::vector<std::string> missing;
            for (const std::string& p : absent) missing.push_back(JsonName(p));
            o.Raw("manifest", JsonObject()
                                  .Unsigned("mismatched", check.mismatched)
                                  .Unsigned("not_in_manifest", check.unlisted)
                                  .Raw("missing_from_archive", JsonArray(missing))
                                  .Str());
        }
        json = o.Raw("members", JsonArray(members, true)).Str();
    }
    return bad == 0 && file.Complete() && manifestOk ? ExitOk : ExitBadData;
}

}  // namespace

int RunList(const std::vector<std::string>& args) {
    auto parsed = ParseArgs(args, {{"offset", 0, true},
                                   {"json", 0, false},
                                   {"json-lines", 0, false},
                                   {"hash", 0, true},
                                   {"human-readable", 'h', false},
                                   {"names-only", '1', false},
                                   {"jobs", 'j', true},
                                   {"codepage", 0, true}});
    if (!parsed) return ExitUsage;
    if (parsed->help) {
        std::cout << ListHelp;
        return ExitOk;
    }
    JsonMode mode;
    std::vector<HashAlgo> algos;
    if (!CheckCodePage(*parsed) || !CheckJsonMode(*parsed, "list", mode) ||
        !HashOptions(*parsed, "list", algos))
        return ExitUsage;
    if (mode != JsonMode::None && parsed->Has("names-only"))
        return UsageError("list", "--json and -1 exclude each other");
    if (!algos.empty() && parsed->Has("names-only"))
        return UsageError("list", "--hash and -1 exclude each other");
    const std::optional<unsigned> jobs = JobsOf(*parsed, "list");
    if (!jobs) return ExitUsage;
    return ForEachFile(*parsed, "list", mode, false,
                       [&](const std::string& path, std::string& json) {
                           return ListOne(path, *parsed, mode, algos, *jobs, json);
                       });
}

int RunTest(const std::vector<std::string>& args) {
    auto parsed = ParseArgs(args, {{"offset", 0, true},
                                   {"verbose", 'v', false},
                                   {"quiet", 'q', false},
                                   {"json", 0, false},
                                   {"json-lines", 0, false},
                                   {"hash", 0, true},
                                   {"manifest", 0, true},
                                   {"progress", 0, true},
                                   {"jobs", 'j', true},
                                   {"codepage", 0, true}});
    if (!parsed) return ExitUsage;
    if (parsed->help) {
        std::cout << TestHelp;
        return ExitOk;
    }
    JsonMode mode;
    std::vector<HashAlgo> algos;
    if (!CheckCodePage(*parsed) || !ProgressWanted(*parsed) ||
        !CheckJsonMode(*parsed, "test", mode) || !HashOptions(*parsed, "test", algos))
        return ExitUsage;
    Manifest manifest;
    if (parsed->Has("manifest")) {
        std::string error;
        if (!LoadManifest(parsed->Value("manifest"), manifest, error)) {
            Error(error);
            return ExitUsage;
        }
    }
    const Manifest* against = parsed->Has("manifest") ? &manifest : nullptr;
    const std::optional<unsigned> jobs = JobsOf(*parsed, "test");
    if (!jobs) return ExitUsage;
    return ForEachFile(*parsed, "test", mode, true,
                       [&](const std::string& path, std::string& json) {
                           return TestOne(path, *parsed, mode, algos, against, *jobs, json);
                       });
}

}  // namespace qvarc
