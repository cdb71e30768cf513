// SPDX-License-Identifier: MIT
// The streaming writer. A member's bytes are compressed as they come, block by block, so memory
// does not grow with the input: the compressor's window and chains, a probe of the member's first
// ProbeSize bytes, and an output buffer.
//
// A header needs PackedSize before the data. The probe settles the common case: a member that
// ends within it is known whole (its packed size, and whether compression would grow it) before
// anything of it is written, so it goes out header first to any output. A longer member is
// decided on its probe; then, with an output that can write back (write_at), its header goes out
// with placeholder sizes, its blocks follow as they are made and the header is written again at
// its end. An output that cannot write back has the member held in memory up to stream_buffer
// bytes; a member from memory or a random-access reader is instead encoded twice, once to count
// and once to write.
#include <string.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "codec/lzss.h"
#include "internal.h"
#include "writer_internal.h"

namespace qv {
namespace {

constexpr size_t ProbeSize = 4u << 20;          // bytes of a member held to decide its form
constexpr size_t OutputBufferSize = 64u << 10;  // appends gathered into one write
constexpr size_t ReadChunk = 64u << 10;         // bytes read from a reader at a time
// The longest member that can be stored: its block stream, two bytes of framing per stored block
// of MaxStoredBlock bytes, is then exactly 2^31 - 1 bytes.
constexpr uint64_t MaxStoredMember = 2147333839;
static_assert(lzss::StoredPackedSize(MaxStoredMember) ==
                      static_cast<uint64_t>(format::MaxMemberSize) &&
                  lzss::StoredPackedSize(MaxStoredMember + 1) >
                      static_cast<uint64_t>(format::MaxMemberSize),
              "the stored limit fills PackedSize exactly");
static_assert(ProbeSize % format::BlockOutputSize == 0, "the probe ends at a block's end");

struct Failure {
    qv_error error;
    std::string text;
};

}  // namespace

// One member being encoded.
struct MemberState {
    std::string name;  // stored bytes
    uint32_t dateTime = 0;
    int level = QV_LEVEL_DEFAULT;
    bool decided = false;
    bool stored = false;
    bool headerOut = false;    // the header (perhaps with placeholder sizes) is in the output
    bool headerFinal = false;  // ... and with the final sizes, known from a first pass
    bool countOnly = false;    // the first of two passes: nothing is written
    uint64_t raw = 0;          // bytes taken
    uint64_t packed = 0;       // bytes of block stream made
    uint64_t headerOffset = 0;
    std::vector<uint8_t> probe;  // raw bytes while undecided
    std::vector<uint8_t> held;   // block stream not yet in the output
    std::vector<uint8_t> storedBlock;
    lzss::Compressor* compressor = nullptr;        // the writer's, for this member's level
    std::optional<bool> forcedStored;              // the second pass repeats the first one's choice
    uint64_t expectedRaw = 0, expectedPacked = 0;  // the sizes in a final header
    std::optional<uint64_t> knownSize;             // a whole member's size, given in advance
};

}  // namespace qv

struct qv_writer {
    qv_output out{};
    bool seekable = false;
    std::vector<uint8_t>* memory = nullptr;  // a memory writer's output
    std::vector<uint8_t> memoryBytes;
    qv_kind kind = QV_KIND_ARCHIVE;
    std::string stub;
    size_t streamBuffer = 0;
    uint64_t position = 0;  // bytes handed to the output, buffered ones included
    std::vector<uint8_t> buffer;
    bool started = false, inMember = false, failed = false, finished = false;
    size_t members = 0;
    bool launcherSees = true;
    int64_t setupIndex = -1;
    size_t unreachable = 0;
    int64_t firstUnreachable = -1;
    std::string detail;
    std::unique_ptr<qv::NameCodec> names;  // the code page of the stored names
    qv::MemberState m;
    std::shared_ptr<void> outputState;        // what out.user points to, when the writer owns it
    const qv_allocator* allocator = nullptr;  // the caller's, or null: malloc
    unsigned jobs = 1;                        // threads that compress a member's blocks
    // Kept from member to member (its threads and chains are made once), for one level.
    std::unique_ptr<qv::lzss::Compressor> compressor;
    int compressorLevel = 0;
    qv_written_entry last{};  // the last member written (size 0: none)
};

namespace qv {
namespace {

[[noreturn]] void Fail(qv_error error, std::string text) {
    throw Failure{error, std::move(text)};
}

// ---- output ------------------------------------------------------------------------------

void Flush(qv_writer& w) {
    if (w.buffer.empty()) return;
    if (w.out.write(w.out.user, w.buffer.data(), w.buffer.size()) != 0)
        Fail(QV_ERR_WRITE, "the output cannot be written");
    w.buffer.clear();
}

void Append(qv_writer& w, const void* data, size_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    w.position += size;
    if (size >= OutputBufferSize) {
        Flush(w);
        if (w.out.write(w.out.user, p, size) != 0)
            Fail(QV_ERR_WRITE, "the output cannot be written");
        return;
    }
    if (w.buffer.size() + size > OutputBufferSize) Flush(w);
    w.buffer.insert(w.buffer.end(), p, p + size);
}

void WriteBack(qv_writer& w, uint64_t offset, const void* data, size_t size) {
    Flush(w);
    if (w.out.write_at(w.out.user, offset, data, size) != 0)
        Fail(QV_ERR_WRITE, "the output cannot be written back");
}

void Start(qv_writer& w) {
    if (w.started) return;
    if (w.kind == QV_KIND_INSTALLER) {
        std::vector<uint8_t> front(format::EmbeddedArchiveOffset, 0);
        memcpy(front.data(), w.stub.data(), w.stub.size());
        Append(w, front.data(), front.size());
    }
    uint8_t signature[format::SignatureSize];
    format::WriteLe16(signature, format::ArchiveSignature);
    Append(w, signature, sizeof signature);
    w.started = true;
}

// ---- one member --------------------------------------------------------------------------

std::vector<uint8_t> Header(const MemberState& m, uint64_t packed, uint64_t raw) {
    std::vector<uint8_t> h(format::HeaderMinSize + m.name.size());
    h[0] = static_cast<uint8_t>(m.name.size());
    memcpy(h.data() + 1, m.name.data(), m.name.size());
    format::WriteHeaderFields(
        h.data() + 1 + m.name.size(),
        format::HeaderFields{m.stored ? uint8_t{0} : format::FlagCompressed, m.dateTime,
                             static_cast<int32_t>(raw), static_cast<int32_t>(packed)});
    return h;
}

// A framed block of the member's stream.
void Emit(qv_writer& w, const uint8_t* block, size_t size) {
    MemberState& m = w.m;
    m.packed += format::BlockFramingSize + size;
    if (m.packed > static_cast<uint64_t>(format::MaxMemberSize))
        Fail(QV_ERR_TOO_LARGE, "the member's block stream goes past 2^31 - 1 bytes");
    if (m.countOnly) return;
    uint8_t framing[format::BlockFramingSize];
    format::WriteLe16(framing, static_cast<uint16_t>(size));
    if (m.headerOut) {
        Append(w, framing, sizeof framing);
        Append(w, block, size);
        return;
    }
    // Only an output without write_at holds a decided member back; the probe itself always fits.
    const size_t limit = std::max(w.streamBuffer, ProbeSize + ProbeSize / 8 + 64);
    if (m.decided && m.held.size() + sizeof framing + size > limit)
        Fail(QV_ERR_NOT_SEEKABLE, "the member is longer than the output can hold back");
    m.held.insert(m.held.end(), framing, framing + sizeof framing);
    m.held.insert(m.held.end(), block, block + size);
}

void Store(qv_writer& w, const uint8_t* data, size_t size) {
    std::vector<uint8_t>& b = w.m.storedBlock;
    while (size > 0) {
        const size_t n = std::min(size, format::MaxStoredBlock - b.size());
        b.insert(b.end(), data, data + n);
        data += n;
        size -= n;
        if (b.size() == format::MaxStoredBlock) {
            Emit(w, b.data(), b.size());
            b.clear();
        }
    }
}

void Compress(qv_writer& w, const uint8_t* data, size_t size) {
    w.m.compressor->Write(data, size, [&](const uint8_t* block, size_t n) { Emit(w, block, n); });
}

// Puts the header out with the sizes known so far (placeholders while the member goes on),
// then what was held.
void HeaderOut(qv_writer& w) {
    MemberState& m = w.m;
    const std::vector<uint8_t> h = Header(m, m.packed, m.raw);
    Append(w, h.data(), h.size());
    Append(w, m.held.data(), m.held.size());
    m.held.clear();
    m.held.shrink_to_fit();
    m.headerOut = true;
}

// Chooses the member's form from its probe: stored when compression would grow it.
void Decide(qv_writer& w, bool atEnd) {
    MemberState& m = w.m;
    if (atEnd) m.compressor->Finish([&](const uint8_t* block, size_t n) { Emit(w, block, n); });
    const bool grows = m.packed > lzss::StoredPackedSize(m.probe.size());
    m.stored = m.forcedStored ? *m.forcedStored : grows;
    if (m.stored && m.knownSize && *m.knownSize > MaxStoredMember)
        Fail(QV_ERR_TOO_LARGE, "the member does not compress and is longer than the " +
                                   std::to_string(MaxStoredMember) +
                                   " bytes a stored member can hold");
    m.decided = true;
    if (m.stored) {
        m.packed = 0;
        m.held.clear();
        std::vector<uint8_t> probe = std::move(m.probe);
        Store(w, probe.data(), probe.size());
    }
    m.probe.clear();
    m.probe.shrink_to_fit();
    if (!atEnd && w.seekable && !m.countOnly) HeaderOut(w);
}

void Take(qv_writer& w, const uint8_t* data, size_t size) {
    MemberState& m = w.m;
    if (size > static_cast<uint64_t>(format::MaxMemberSize) - m.raw)
        Fail(QV_ERR_TOO_LARGE, "the member is longer than 2^31 - 1 bytes");
    if (m.decided && m.stored && size > MaxStoredMember - std::min(m.raw, MaxStoredMember))
        Fail(QV_ERR_TOO_LARGE,
             "a stored member holds at most " + std::to_string(MaxStoredMember) + " bytes");
    m.raw += size;
    while (size > 0 && !m.decided) {
        const size_t n = std::min(size, ProbeSize - m.probe.size());
        m.probe.insert(m.probe.end(), data, data + n);
        Compress(w, data, n);
        data += n;
        size -= n;
        if (m.probe.size() == ProbeSize) Decide(w, false);
    }
    if (size == 0) return;
    if (m.stored)
        Store(w, data, size);
    else
        Compress(w, data, size);
}

void Begin(qv_writer& w, const qv_member_spec& spec, std::string name) {
    Start(w);
    MemberState& m = w.m;
    m = MemberState{};
    m.name = std::move(name);
    m.dateTime = spec.dos_datetime;
    m.level = spec.level;
    m.headerOffset = w.position;
    // A setup member the launcher cannot reach is refused before any of it goes out, where that
    // is known at its start.
    const bool setup = w.kind == QV_KIND_INSTALLER && w.setupIndex < 0 &&
                       MatchName(format::SetupProgramName, m.name.data(), m.name.size());
    if (setup && !w.launcherSees)
        Fail(QV_ERR_UNREACHABLE,
             "the setup member lies behind an empty member, where the "
             "launcher's lookup has ended");
    if (setup && m.headerOffset + format::HeaderMinSize + m.name.size() >
                     static_cast<uint64_t>(QV_LAUNCHER_LIMIT))
        Fail(QV_ERR_UNREACHABLE,
             "the setup member would start behind byte 2^31 - 1, where the "
             "launcher cannot reach it");
    if (spec.level == QV_LEVEL_STORE) {
        m.decided = true;
        m.stored = true;
        if (w.seekable) HeaderOut(w);
    } else {
        if (!w.compressor || w.compressorLevel != spec.level) {
            w.compressor = std::make_unique<lzss::Compressor>(spec.level, w.jobs);
            w.compressorLevel = spec.level;
        }
        w.compressor->Reset();  // a member that failed half way may have left bytes in it
        m.compressor = w.compressor.get();
    }
    w.inMember = true;
}

void End(qv_writer& w, qv_written_member* written) {
    MemberState& m = w.m;
    if (!m.decided)
        Decide(w, true);
    else if (!m.stored)
        m.compressor->Finish([&](const uint8_t* block, size_t n) { Emit(w, block, n); });
    if (m.stored && !m.storedBlock.empty()) {
        Emit(w, m.storedBlock.data(), m.storedBlock.size());
        m.storedBlock.clear();
    }
    if (m.countOnly) return;
    // An empty stored member without name or date would be all zeros, which is the terminator:
    // readers would end the archive there. An empty member has no blocks, so its form does not
    // matter: it is marked compressed.
    if (m.raw == 0 && m.name.empty() && m.dateTime == 0) m.stored = false;
    if (m.headerFinal) {
        if (m.packed != m.expectedPacked || m.raw != m.expectedRaw)
            Fail(QV_ERR_READ, "the member's source changed between its two reads");
    } else if (m.headerOut) {
        const std::vector<uint8_t> h = Header(m, m.packed, m.raw);
        WriteBack(w, m.headerOffset, h.data(), h.size());
    } else {
        HeaderOut(w);
    }

    const size_t index = w.members++;
    const uint64_t dataOffset = m.headerOffset + format::HeaderMinSize + m.name.size();
    const uint64_t end = dataOffset + m.packed;
    uint32_t status = 0;
    const bool setupName = MatchName(format::SetupProgramName, m.name.data(), m.name.size());
    if (m.packed == 0) w.launcherSees = false;  // an empty member ends the launcher's lookup
    if (w.launcherSees) {
        status |= QV_MEMBER_LAUNCHER_SEES;
        if (w.setupIndex < 0 && setupName) {
            status |= QV_MEMBER_LAUNCHER_PICKS;
            w.setupIndex = static_cast<int64_t>(index);
        }
    }
    if (end <= static_cast<uint64_t>(QV_LAUNCHER_LIMIT)) {
        status |= QV_MEMBER_LAUNCHER_REACHES;
    } else {
        if (w.firstUnreachable < 0) w.firstUnreachable = static_cast<int64_t>(index);
        ++w.unreachable;
    }
    std::string utf8;
    w.names->ToUtf8(reinterpret_cast<const uint8_t*>(m.name.data()), m.name.size(), utf8);
    if (SafeName(utf8.data(), utf8.size())) status |= QV_MEMBER_SAFE_NAME;
    w.inMember = false;
    w.last = qv_written_entry{sizeof w.last,
                              index,
                              m.stored ? uint8_t{0} : uint8_t{QV_FLAG_COMPRESSED},
                              static_cast<int32_t>(m.raw),
                              static_cast<int32_t>(m.packed),
                              m.headerOffset,
                              dataOffset,
                              status};
    const qv_written_entry& e = w.last;
    if (written != nullptr)
        *written = qv_written_member{e.index,         e.flags,       e.original_size, e.packed_size,
                                     e.header_offset, e.data_offset, e.status};
    if (w.kind == QV_KIND_INSTALLER) {
        if ((status & QV_MEMBER_LAUNCHER_PICKS) && !(status & QV_MEMBER_LAUNCHER_REACHES))
            Fail(QV_ERR_UNREACHABLE,
                 "the setup member ends behind byte 2^31 - 1, where the "
                 "launcher cannot reach it");
        if (setupName && w.setupIndex < 0 && !w.launcherSees)
            Fail(QV_ERR_UNREACHABLE,
                 "the setup member lies behind an empty member, where the "
                 "launcher's lookup has ended");
    }
    m = MemberState{};
}

// The member spec checked and the stored name made.
std::string StoredName(qv_writer& w, const qv_member_spec* spec) {
    if (spec == nullptr || spec->name == nullptr)
        Fail(QV_ERR_ARGUMENT, "no member spec or no name");
    qv_member_spec s;
    qv_member_spec_init(&s);
    if (const qv_error e = CopySized(spec, s, sizeof(size_t)); e != QV_OK)
        Fail(e, e == QV_ERR_UNSUPPORTED ? "the member spec has fields this library does not know"
                                        : "the member spec's size is too small");
    if (s.level != QV_LEVEL_STORE && (s.level < 0 || s.level > QV_LEVEL_MAX))
        Fail(QV_ERR_ARGUMENT, "compression level out of range");
    const size_t size = s.name_size == static_cast<size_t>(-1) ? strlen(s.name) : s.name_size;
    std::string name;
    if (s.name_encoding == QV_NAME_RAW) {
        name.assign(s.name, size);
    } else if (s.name_encoding != QV_NAME_UTF8) {
        Fail(QV_ERR_ARGUMENT, "unknown name encoding");
    } else if (!w.names->FromUtf8(s.name, size, name)) {
        Fail(QV_ERR_NAME, w.names->CodePage() == QV_CODEPAGE_1252
                              ? "the name is not UTF-8 text that Windows-1252 can hold"
                              : "the name is not UTF-8 text that code page " +
                                    std::to_string(w.names->CodePage()) + " can hold");
    }
    if (name.size() > format::MaxNameLength) Fail(QV_ERR_NAME, "the name is longer than 255 bytes");
    if (!s.unsafe_name) {
        // What qv_extract_to_dir would refuse is refused here: on the UTF-8 form, where a
        // backslash is one in every code page.
        std::string utf8;
        w.names->ToUtf8(reinterpret_cast<const uint8_t*>(name.data()), name.size(), utf8);
        if (const char* why = UnsafeNameReason(utf8.data(), utf8.size()))
            Fail(QV_ERR_UNSAFE_NAME, "the name would not extract safely: " + std::string(why) +
                                         ": '" + utf8.substr(0, utf8.find('\0')) + "'");
    }
    return name;
}

qv_member_spec SpecOf(const qv_member_spec* spec) {
    qv_member_spec s;
    qv_member_spec_init(&s);
    memcpy(&s, spec, std::min(spec->size, sizeof s));
    return s;
}

// Runs a writer call: refuses it after a failure or the finish, and turns a failure into the
// writer's state.
template <typename Body>
qv_error Run(qv_writer* w, Body&& body) {
    if (w == nullptr) return QV_ERR_ARGUMENT;
    if (w->failed || w->finished) return QV_ERR_STATE;
    AllocatorScope scope(w->allocator);
    w->detail.clear();
    const uint64_t before = w->position;
    const qv_error error = Guard([&] {
        try {
            body(*w);
            return QV_OK;
        } catch (const Failure& f) {
            SetDetail(w->detail, f.text);
            return f.error;
        }
    });
    // A refusal before anything of the member went out (a bad name, a size over the limit, an
    // unreachable setup member refused at its start, a call out of order, memory) leaves the
    // writer usable, the refused member dropped; a failure once a member's bytes are in the
    // output ends it.
    if (error != QV_OK && error != QV_ERR_STATE) {
        const bool untouched =
            w->inMember ? w->position == w->m.headerOffset : w->position == before;
        if (!untouched) {
            w->failed = true;
        } else if (w->inMember) {
            w->inMember = false;
            w->m = MemberState{};
        }
    }
    return error;
}

// Feeds a reader's bytes to the member.
void TakeReader(qv_writer& w, const qv_reader& r) {
    std::vector<uint8_t> chunk(static_cast<size_t>(std::min<uint64_t>(ReadChunk, r.size)));
    uint64_t offset = 0;
    while (offset < r.size) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(chunk.size(), r.size - offset));
        const int64_t got = r.read_at(r.user, offset, chunk.data(), want);
        if (got <= 0 || static_cast<uint64_t>(got) > want)
            Fail(QV_ERR_READ, "the member's source cannot be read");
        Take(w, chunk.data(), static_cast<size_t>(got));
        offset += static_cast<uint64_t>(got);
    }
}

// A whole member from a source that can be read again: for an output that cannot write back,
// a member beyond the probe is counted first, then written header first.
template <typename Feed>
void AddWhole(qv_writer& w, const qv_member_spec* spec, uint64_t size, Feed&& feed,
              qv_written_member* written) {
    std::string name = StoredName(w, spec);
    const qv_member_spec s = SpecOf(spec);
    if (size > static_cast<uint64_t>(format::MaxMemberSize))
        Fail(QV_ERR_TOO_LARGE, "the member is longer than 2^31 - 1 bytes");
    if (s.level == QV_LEVEL_STORE && size > MaxStoredMember)
        Fail(QV_ERR_TOO_LARGE,
             "a stored member holds at most " + std::to_string(MaxStoredMember) + " bytes");
    std::optional<bool> stored;
    uint64_t packed = 0;
    if (!w.seekable && size > ProbeSize) {
        if (s.level == QV_LEVEL_STORE) {
            stored = true;
            packed = lzss::StoredPackedSize(size);
        } else {
            Begin(w, s, name);
            w.m.countOnly = true;
            w.m.knownSize = size;
            feed();
            End(w, nullptr);
            stored = w.m.stored;
            packed = w.m.packed;
            w.inMember = false;
        }
    }
    Begin(w, s, std::move(name));
    w.m.knownSize = size;
    if (stored) {
        // The sizes are known: the header goes out first and the blocks straight behind it.
        MemberState& m = w.m;
        m.forcedStored = stored;
        m.stored = *stored;
        m.decided = true;
        m.expectedRaw = m.raw = size;
        m.expectedPacked = m.packed = packed;
        HeaderOut(w);
        m.headerFinal = true;
        m.raw = 0;
        m.packed = 0;
    }
    feed();
    End(w, written);
}

}  // namespace

qv_error CreateWriter(const qv_output& out, bool seekable, const qv_writer_options* options,
                      qv_writer** writer) {
    qv_writer_options o;
    qv_writer_options_init(&o);
    if (const qv_error e = CopySized(options, o, sizeof(size_t)); e != QV_OK) return e;
    if (const qv_error e = AllocatorOf(o.allocator); e != QV_OK) return e;
    AllocatorScope scope(o.allocator);
    const int kind = EnumValue(o.kind);
    if (kind != QV_KIND_ARCHIVE && kind != QV_KIND_INSTALLER) return QV_ERR_ARGUMENT;
    if (o.kind == QV_KIND_INSTALLER && o.stub == nullptr && o.stub_size != 0)
        return QV_ERR_ARGUMENT;
    if (o.kind == QV_KIND_INSTALLER && o.stub_size > static_cast<size_t>(QV_INSTALLER_OFFSET))
        return QV_ERR_TOO_LARGE;
    return Guard([&] {
        auto w = std::make_unique<qv_writer>();
        w->allocator = o.allocator;
        w->names = qv::NameCodec::Make(o.codepage);
        if (!w->names) return QV_ERR_UNSUPPORTED;
        w->out = out;
        w->seekable = seekable;
        w->kind = o.kind;
        if (o.kind == QV_KIND_INSTALLER && o.stub_size > 0)
            w->stub.assign(static_cast<const char*>(o.stub), o.stub_size);
        w->streamBuffer = o.stream_buffer;
        w->jobs = o.jobs == 0 ? 1 : o.jobs;
        w->buffer.reserve(OutputBufferSize);
        *writer = w.release();
        return QV_OK;
    });
}

void AdoptWriterStateRaw(qv_writer* writer, std::shared_ptr<void> state) {
    writer->outputState = std::move(state);
}

}  // namespace qv

namespace {

// The memory output is called from inside the writer only: running out of memory there
// reaches the writer's guard as std::bad_alloc and the caller as QV_ERR_NO_MEMORY.
int MemoryWrite(void* user, const void* data, size_t size) {
    auto* v = static_cast<std::vector<uint8_t>*>(user);
    const auto* p = static_cast<const uint8_t*>(data);
    v->insert(v->end(), p, p + size);
    return 0;
}

int MemoryWriteAt(void* user, uint64_t offset, const void* data, size_t size) {
    auto* v = static_cast<std::vector<uint8_t>*>(user);
    if (offset > v->size() || size > v->size() - offset) return 1;
    memcpy(v->data() + offset, data, size);
    return 0;
}

}  // namespace

extern "C" {

void qv_writer_options_init(qv_writer_options* options) {
    if (options == nullptr) return;
    memset(options, 0, sizeof *options);
    options->size = sizeof *options;
    options->kind = QV_KIND_ARCHIVE;
    options->codepage = QV_CODEPAGE_DEFAULT;
    options->stream_buffer = 32u << 20;
}

void qv_member_spec_init(qv_member_spec* spec) {
    if (spec == nullptr) return;
    memset(spec, 0, sizeof *spec);
    spec->size = sizeof *spec;
    spec->name_size = static_cast<size_t>(-1);
    spec->name_encoding = QV_NAME_UTF8;
    spec->level = QV_LEVEL_DEFAULT;
}

qv_error qv_writer_create(const qv_output* output, const qv_writer_options* options,
                          qv_writer** writer) {
    if (writer == nullptr) return QV_ERR_ARGUMENT;
    *writer = nullptr;
    if (output == nullptr || output->write == nullptr) return QV_ERR_ARGUMENT;
    return qv::CreateWriter(*output, output->write_at != nullptr, options, writer);
}

qv_status qv_writer_create_target(const qv_target* target, const qv_writer_options* options,
                                  qv_writer** writer) {
    if (writer != nullptr) *writer = nullptr;
    qv_target t{};
    if (const qv_error e = qv::TakeSized(target, t); e != QV_OK) return e;
    const qv_output out{t.user, t.write, t.write_at};
    return qv_writer_create(&out, options, writer);
}

qv_error qv_writer_create_memory(const qv_writer_options* options, qv_writer** writer) {
    if (writer == nullptr) return QV_ERR_ARGUMENT;
    *writer = nullptr;
    const qv_error error =
        qv::CreateWriter(qv_output{nullptr, MemoryWrite, MemoryWriteAt}, true, options, writer);
    if (error == QV_OK) {
        (*writer)->memory = &(*writer)->memoryBytes;
        (*writer)->out.user = (*writer)->memory;
    }
    return error;
}

qv_error qv_writer_memory(const qv_writer* writer, const void** data, size_t* size) {
    if (writer == nullptr || data == nullptr || size == nullptr || writer->memory == nullptr)
        return QV_ERR_ARGUMENT;
    if (!writer->finished) return QV_ERR_STATE;
    *data = writer->memory->data();
    *size = writer->memory->size();
    return QV_OK;
}

qv_error qv_writer_add_memory(qv_writer* writer, const qv_member_spec* spec, const void* data,
                              size_t size, qv_written_member* written) {
    if (data == nullptr && size != 0) return QV_ERR_ARGUMENT;
    return qv::Run(writer, [&](qv_writer& w) {
        if (w.inMember) qv::Fail(QV_ERR_STATE, "a streamed member is open");
        qv::AddWhole(
            w, spec, size, [&] { qv::Take(w, static_cast<const uint8_t*>(data), size); }, written);
    });
}

qv_error qv_writer_add_reader(qv_writer* writer, const qv_member_spec* spec,
                              const qv_reader* reader, qv_written_member* written) {
    if (reader == nullptr || reader->read_at == nullptr) return QV_ERR_ARGUMENT;
    return qv::Run(writer, [&](qv_writer& w) {
        if (w.inMember) qv::Fail(QV_ERR_STATE, "a streamed member is open");
        qv::AddWhole(
            w, spec, reader->size, [&] { qv::TakeReader(w, *reader); }, written);
    });
}

qv_status qv_writer_add_source(qv_writer* writer, const qv_member_spec* spec,
                               const qv_source* source, qv_written_member* written) {
    qv_source s{};
    if (const qv_error e = qv::TakeSized(source, s); e != QV_OK) return e;
    const qv_reader reader{s.user, s.read_at, s.close, s.length};
    return qv_writer_add_reader(writer, spec, &reader, written);
}

qv_error qv_writer_begin(qv_writer* writer, const qv_member_spec* spec) {
    return qv::Run(writer, [&](qv_writer& w) {
        if (w.inMember) qv::Fail(QV_ERR_STATE, "a streamed member is open");
        std::string name = qv::StoredName(w, spec);
        qv::Begin(w, qv::SpecOf(spec), std::move(name));
    });
}

qv_error qv_writer_write(qv_writer* writer, const void* data, size_t size) {
    if (data == nullptr && size != 0) return QV_ERR_ARGUMENT;
    return qv::Run(writer, [&](qv_writer& w) {
        if (!w.inMember) qv::Fail(QV_ERR_STATE, "no member is open");
        qv::Take(w, static_cast<const uint8_t*>(data), size);
    });
}

qv_error qv_writer_end(qv_writer* writer, qv_written_member* written) {
    return qv::Run(writer, [&](qv_writer& w) {
        if (!w.inMember) qv::Fail(QV_ERR_STATE, "no member is open");
        qv::End(w, written);
    });
}

qv_error qv_writer_finish(qv_writer* writer, qv_writer_report* report) {
    const qv_error error = qv::Run(writer, [&](qv_writer& w) {
        if (w.inMember) qv::Fail(QV_ERR_STATE, "a streamed member is open");
        qv::Start(w);
        uint8_t terminator[format::TerminatorSize] = {};
        qv::Append(w, terminator, sizeof terminator);
        qv::Flush(w);
        w.finished = true;
    });
    if (report != nullptr && writer != nullptr)
        *report = qv_writer_report{writer->members, writer->position, writer->setupIndex,
                                   writer->unreachable, writer->firstUnreachable};
    return error;
}

qv_status qv_writer_last_entry(const qv_writer* writer, qv_written_entry* entry) {
    if (writer == nullptr || entry == nullptr) return QV_ERR_ARGUMENT;
    if (writer->last.size == 0) return QV_ERR_STATE;
    return qv::FillSized(entry, writer->last);
}

qv_status qv_writer_get_summary(const qv_writer* writer, qv_writer_summary* summary) {
    if (writer == nullptr) return QV_ERR_ARGUMENT;
    return qv::FillSized(summary, qv_writer_summary{sizeof(qv_writer_summary), writer->members,
                                                    writer->position, writer->setupIndex,
                                                    writer->unreachable, writer->firstUnreachable});
}

const char* qv_writer_error_detail(const qv_writer* writer) {
    return writer != nullptr ? writer->detail.c_str() : "";
}

void qv_writer_free(qv_writer* writer) {
    delete writer;
}

}  // extern "C"
