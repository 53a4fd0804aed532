/*
 * Feeds bytes to a nettle SHA-256 context piece by piece and turns the finished 32-byte digest
 * into hex text.
 */
#include "digest.h"

namespace kravncat
{

Sha256::Sha256()
{
    sha256_init(&ctx_);
}

void Sha256::update(const void *data, std::size_t size)
{
    sha256_update(&ctx_, size, static_cast<const std::uint8_t *>(data));
}

Sha256::Digest Sha256::digest()
{
    Digest d;
    sha256_digest(&ctx_, d.size(), d.data());
    return d;
}

std::string Sha256::hex_of(const Digest &d)
{
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * d.size());
    for (std::uint8_t b : d) {
        // The high half goes first, so byte 0xa5 gives "a5".
        text += kHex[b >> 4];
        text += kHex[b & 15];
    }
    return text;
}

} // namespace kravncat
