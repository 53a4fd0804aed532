// SHA-256 of archive members, through nettle.
//
// Each member of a catalog archive carries its SHA-256 in the manifest, so
// that a restore or a check can tell a changed byte from a good copy.
// nettle is the library libarchive itself links, so the tool gains no
// runtime library for it, and it uses the processor's SHA instructions
// where they exist.  sha256sum(1) gives the same hex text, so an operator
// can check one extracted file by hand.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <nettle/sha2.h>
#include <string>

namespace kravncat
{

class Sha256
{
public:
    using Digest = std::array<std::uint8_t, SHA256_DIGEST_SIZE>;

    Sha256();
    void update(const void *data, std::size_t size);
    // The digest; the object starts over.
    Digest digest();
    // The digest in lower-case hex (64 characters); the object starts over.
    std::string hex() { return hex_of(digest()); }
    static std::string hex_of(const Digest &d);

private:
    sha256_ctx ctx_;
};

} // namespace kravncat
