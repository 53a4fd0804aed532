#include "digest.h"

#include <gtest/gtest.h>
#include <string>

namespace
{

// The published SHA-256 values, and a digest fed in pieces that straddle
// the 64-byte blocks equal to one fed at once.
TEST(Sha256, GivesThePublishedDigestsWhateverThePieces)
{
    struct Case {
        std::string text;
        const char *hex;
    } const cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Case &c : cases) {
        kravncat::Sha256 whole;
        whole.update(c.text.data(), c.text.size());
        EXPECT_EQ(whole.hex(), c.hex) << c.text.size();
        kravncat::Sha256 pieces;
        for (std::size_t at = 0; at < c.text.size(); at += 63)
            pieces.update(c.text.data() + at, std::min<std::size_t>(63, c.text.size() - at));
        EXPECT_EQ(pieces.hex(), c.hex) << c.text.size();
    }
}

} // namespace
