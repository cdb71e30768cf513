// SPDX-License-Identifier: MIT
// Digests of members' bytes for --hash and --manifest: SHA-256, SHA-1 and MD5 from the system's
// cryptography (Nettle on POSIX systems, CNG's bcrypt on Windows) and CRC-32 from
// zlib (ntdll's on Windows), each as lowercase hexadecimal.
#ifndef QV_TOOLS_QVARC_HASH_H
#define QV_TOOLS_QVARC_HASH_H

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qvarc {

enum class HashAlgo { Sha256, Sha1, Md5, Crc32 };

// The algorithm of --hash NAME (case ignored); nothing for another name.
std::optional<HashAlgo> HashAlgoNamed(const std::string& name);
// "sha256", "sha1", "md5", "crc32": the --hash name, the JSON key.
const char* HashAlgoName(HashAlgo algo);
// The names --hash takes, for messages.
const char* HashAlgoList();
// Hexadecimal digits in a digest of `algo`.
size_t HashHexSize(HashAlgo algo);

// The digests of one run of bytes, one per algorithm, computed as the bytes come.
class Hasher {
  public:
    explicit Hasher(const std::vector<HashAlgo>& algos);
    ~Hasher();
    Hasher(const Hasher&) = delete;
    Hasher& operator=(const Hasher&) = delete;

    void Update(const void* data, size_t size);
    // The digests in the order of the algorithms, lowercase hexadecimal. Once only.
    std::vector<std::string> Finish();

  private:
    struct State;
    std::vector<std::unique_ptr<State>> states_;
};

}  // namespace qvarc

#endif  // QV_TOOLS_QVARC_HASH_H
