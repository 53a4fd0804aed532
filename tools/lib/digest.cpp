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

std::string Sha256::hex()
{
    std::uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_digest(&ctx_, sizeof digest, digest);
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * sizeof digest);
    for (std::uint8_t b : digest) {
        text += kHex[b >> 4];
        text += kHex[b & 15];
    }
    return text;
}

} // namespace kravncat
