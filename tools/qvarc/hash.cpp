// SPDX-License-Identifier: MIT
#include "tools/qvarc/hash.h"

#include <cstdint>
#include <cstdio>
#include <new>
#include <stdexcept>

#ifdef _WIN32
#include <windows.h>
// bcrypt.h needs the types of windows.h first.
#include <bcrypt.h>
#else
#include <nettle/md5.h>
#include <nettle/sha1.h>
#include <nettle/sha2.h>
#include <zlib.h>
#endif

#ifdef _WIN32
// ntdll's CRC-32 (the polynomial of zlib and of the zip format), exported since Windows XP.
extern "C" __declspec(dllimport) DWORD WINAPI
    RtlComputeCrc32(DWORD initial, const BYTE* data, INT size);
#endif

namespace qvarc {

namespace {

// Runs one stream of bytes through several digest algorithms in a single pass and gives the
// results as lowercase hexadecimal. A Hasher owns a State per requested algorithm: Update hands
// the same bytes to them in turn, and Finish collects their results in the order the algorithms
// were given. State has two bodies, picked at build time, one on Windows system calls and one on
// Nettle and zlib, with the same steps: construct, Update as often as needed, Finish. One table
// ties algorithms, names and digest lengths together.
struct Named {
    HashAlgo algo;
    const char* name;
    // Two digits per digest byte, so 32 bytes of SHA-256 give 64. The Windows Finish halves this
    // to get the byte count.
    size_t hexSize;
};
// Names must be lowercase, since HashAlgoNamed compares lowered input with them. The first entry
// is also what Entry falls back on.
constexpr Named Algos[] = {{HashAlgo::Sha256, "sha256", 64},
                           {HashAlgo::Sha1, "sha1", 40},
                           {HashAlgo::Md5, "md5", 32},
                           {HashAlgo::Crc32, "crc32", 8}};

// The reference points into static storage, so the name HashAlgoName returns stays valid for the
// whole run.
const Named& Entry(HashAlgo algo) {
    for (const Named& n : Algos)
        if (n.algo == algo) return n;
    return Algos[0];
}

std::string Hex(const unsigned char* bytes, size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < size; ++i) {
        // High half first, so byte 0xA5 becomes "a5".
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

}  // namespace

std::optional<HashAlgo> HashAlgoNamed(const std::string& name) {
    std::string lower;
    // Folds ASCII letters without asking the locale: 'S' (83) + 32 is 's' (115).
    for (char c : name) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    // "SHA-256" is lowered, then loses its hyphen here; "sha_256" matches nothing.
    if (lower == "sha-256") lower = "sha256";
    if (lower == "sha-1") lower = "sha1";
    for (const Named& n : Algos)
        if (lower == n.name) return n.algo;
    return std::nullopt;
}

const char* HashAlgoName(HashAlgo algo) {
    return Entry(algo).name;
}

const char* HashAlgoList() {
    return "sha256, sha1, md5 or crc32";
}

size_t HashHexSize(HashAlgo algo) {
    return Entry(algo).hexSize;
}

#ifdef _WIN32
struct Hasher::State {
    explicit State(HashAlgo a) : algo(a) {
        // CRC-32 needs no provider. Both handles stay null, which the destructor checks for.
        if (algo == HashAlgo::Crc32) return;
        const wchar_t* id = algo == HashAlgo::Sha256 ? BCRYPT_SHA256_ALGORITHM
                            : algo == HashAlgo::Sha1 ? BCRYPT_SHA1_ALGORITHM
                                                     : BCRYPT_MD5_ALGORITHM;
        // A negative status is a failure, and the hash is created only once the provider is open.
        // Null and 0 for the object buffer let the system allocate it.
        if (BCryptOpenAlgorithmProvider(&provider, id, nullptr, 0) < 0 ||
            BCryptCreateHash(provider, &hash, nullptr, 0, nullptr, 0, 0) < 0)
            throw std::runtime_error("the system's hash functions are not available");
    }
    ~State() {
        // The hash goes before the provider it was created from.
        if (hash != nullptr) BCryptDestroyHash(hash);
        if (provider != nullptr) BCryptCloseAlgorithmProvider(provider, 0);
    }
    void Update(const void* data, size_t size) {
        const auto* p = static_cast<const unsigned char*>(data);
        while (size > 0) {
            // The system calls take 32-bit counts, a signed one for the CRC, so input goes in
            // pieces of at most 1 GiB: 2.5 GiB takes three rounds.
            const ULONG n = size > 0x40000000 ? 0x40000000 : static_cast<ULONG>(size);
            if (algo == HashAlgo::Crc32)
                crc = RtlComputeCrc32(crc, p, static_cast<INT>(n));
            else
                BCryptHashData(hash, const_cast<PUCHAR>(p), n, 0);
            p += n;
            size -= n;
        }
    }
    std::string Finish() {
        if (algo == HashAlgo::Crc32) {
            char text[16];
            // Padding keeps leading zeros: 0x1F prints as "0000001f", the eight digits HashHexSize
            // promises.
            std::snprintf(text, sizeof text, "%08lx", static_cast<unsigned long>(crc));
            return text;
        }
        unsigned char digest[32];
        // 40 / 2 = 20 bytes for SHA-1. The largest digest, SHA-256, just fills the 32-byte buffer.
        const ULONG size = static_cast<ULONG>(HashHexSize(algo) / 2);
        BCryptFinishHash(hash, digest, size, 0);
        return Hex(digest, size);
    }
    HashAlgo algo;
    BCRYPT_ALG_HANDLE provider = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    // The running value, passed back in as the start value of the next piece.
    DWORD crc = 0;
};
#else
struct Hasher::State {
    explicit State(HashAlgo a) : algo(a) {
        switch (algo) {
            case HashAlgo::Sha256:
                sha256_init(&sha256);
                break;
            case HashAlgo::Sha1:
                sha1_init(&sha1);
                break;
            case HashAlgo::Md5:
                md5_init(&md5);
                break;
            case HashAlgo::Crc32:
                // With a null buffer zlib returns the start value of a CRC.
                crc = crc32(0, nullptr, 0);
                break;
        }
    }
    void Update(const void* data, size_t size) {
        const auto* p = static_cast<const uint8_t*>(data);
        switch (algo) {
            case HashAlgo::Sha256:
                sha256_update(&sha256, size, p);
                return;
            case HashAlgo::Sha1:
                sha1_update(&sha1, size, p);
                return;
            case HashAlgo::Md5:
                md5_update(&md5, size, p);
                return;
            case HashAlgo::Crc32:
                // Leaves the switch for the loop below, because zlib counts in uInt, which can be
                // narrower than size_t.
                break;
        }
        while (size > 0) {
            const uInt n = size > 0x40000000 ? 0x40000000 : static_cast<uInt>(size);
            crc = crc32(crc, p, n);
            p += n;
            size -= n;
        }
    }
    std::string Finish() {
        unsigned char digest[SHA256_DIGEST_SIZE];
        switch (algo) {
            case HashAlgo::Sha256:
                // Nettle's digest calls also reset the context, so a second Finish would give the
                // digest of no bytes.
                sha256_digest(&sha256, SHA256_DIGEST_SIZE, digest);
                return Hex(digest, SHA256_DIGEST_SIZE);
            case HashAlgo::Sha1:
                sha1_digest(&sha1, SHA1_DIGEST_SIZE, digest);
                return Hex(digest, SHA1_DIGEST_SIZE);
            case HashAlgo::Md5:
                md5_digest(&md5, MD5_DIGEST_SIZE, digest);
                return Hex(digest, MD5_DIGEST_SIZE);
            case HashAlgo::Crc32:
                break;
        }
        char text[16];
        std::snprintf(text, sizeof text, "%08lx", crc);
        return text;
    }
    HashAlgo algo;
    // Of the three contexts just the one that `algo` names is used; the switches in the methods
    // must agree on it.
    sha256_ctx sha256{};
    sha1_ctx sha1{};
    md5_ctx md5{};
    unsigned long crc = 0;
};
#endif

// An algorithm listed twice gets two states and two equal results; an empty list gives an empty
// result.
Hasher::Hasher(const std::vector<HashAlgo>& algos) {
    for (HashAlgo a : algos) states_.push_back(std::make_unique<State>(a));
}

// Defined here, where State is complete, as unique_ptr needs that to delete it.
Hasher::~Hasher() = default;

void Hasher::Update(const void* data, size_t size) {
    for (auto& s : states_) s->Update(data, size);
}

std::vector<std::string> Hasher::Finish() {
    std::vector<std::string> out;
    for (auto& s : states_) out.push_back(s->Finish());
    return out;
}

}  // namespace qvarc
