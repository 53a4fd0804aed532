/*
 * Checks how names and optional values become JSON fields, and how a name comes back from them.
 * The writers put readable text in the field and, where that text would lose bytes, a second field
 * ending in _base64; get_name rebuilds the bytes from the pair. The read-back test sends each
 * object through dump and parse, so it covers the serialized form too.
 */
#include "json_fields.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

using kravncat::json_fields::number_or_null;
using kravncat::json_fields::put_name;
using kravncat::json_fields::put_names;
using kravncat::json_fields::text_or_null;
using nlohmann::json;

// A name is its UTF-8 text; bytes outside valid UTF-8 become U+FFFD there,
// and only then does NAME_base64 carry the exact bytes.
TEST(JsonFields, NamesAndTheirExactBytes)
{
    struct Case {
        const char *bytes;
        const char *text;
        const char *base64; // null: no NAME_base64 field
    };
    // In "caf\xe9" the last byte starts a sequence that never continues, so it alone becomes
    // U+FFFD (ef bf bd). The base64 covers all four original bytes: 63 61 66 gives Y2Fm and e9
    // gives 6Q==. The overlong and surrogate rows get one U+FFFD for each byte, two and three.
    const Case cases[] = {
        {"plain", "plain", nullptr},
        {"", "", nullptr},
        {"sp ace\nnew line", "sp ace\nnew line", nullptr},
        {"caf\xc3\xa9", "caf\xc3\xa9", nullptr},
        {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80", nullptr},
        {"caf\xe9", "caf\xef\xbf\xbd", "Y2Fm6Q=="},
        {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd", "wK8="},                 // overlong "/"
        {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", "7aCA"}, // a surrogate
        {"ab\xff", "ab\xef\xbf\xbd", "YWL/"},
    };
    for (const Case &c : cases) {
        json obj = json::object();
        put_name(obj, "path", c.bytes);
        EXPECT_EQ(obj["path"], c.text) << c.bytes;
        if (c.base64 == nullptr) {
            EXPECT_FALSE(obj.contains("path_base64")) << c.bytes;
        } else {
            EXPECT_EQ(obj["path_base64"], c.base64) << c.bytes;
        }
        // The field count catches any extra field that the lookups by key would miss.
        EXPECT_EQ(obj.size(), c.base64 == nullptr ? 1u : 2u) << c.bytes;
    }
}

TEST(JsonFields, ListsOfNamesCarryEveryNamesBytesWhenOneNeedsThem)
{
    json plain = json::object();
    put_names(plain, "argv", {"lock", "sp ace", ""});
    EXPECT_EQ(plain, json({{"argv", {"lock", "sp ace", ""}}}));

    json mixed = json::object();
    // "ls" needs no base64 itself but gets bHM= all the same, so both arrays have one entry per
    // name and an index means the same name in each.
    put_names(mixed, "argv", {"ls", "caf\xe9"});
    EXPECT_EQ(mixed["argv"], json({"ls", "caf\xef\xbf\xbd"}));
    EXPECT_EQ(mixed["argv_base64"], json({"bHM=", "Y2Fm6Q=="}));

    json empty = json::object();
    put_names(empty, "argv", {});
    EXPECT_EQ(empty, json({{"argv", json::array()}}));
}

TEST(JsonFields, UnknownValuesAreNull)
{
    // The flag decides, not the value: -1 is kept when known, and 7 is dropped when not.
    EXPECT_EQ(number_or_null(7, true), json(7));
    EXPECT_EQ(number_or_null(-1, true), json(-1));
    EXPECT_TRUE(number_or_null(7, false).is_null());
    EXPECT_EQ(text_or_null("POSIX"), json("POSIX"));
    EXPECT_TRUE(text_or_null("").is_null());
}

// What put_name wrote reads back as the exact bytes, every length of the
// base64's padding included; a name field that lies is refused, not half
// read.
TEST(JsonFields, NamesReadBackExactly)
{
    for (const char *bytes : {"", "a", "ab", "abc", "caf\xe9", "\xff\xfe", "x\xffyz", "sp ace\n"}) {
        json obj = json::object();
        kravncat::json_fields::put_name(obj, "path", bytes);
        std::string back;
        ASSERT_TRUE(kravncat::json_fields::get_name(
            json::parse(obj.dump(-1, ' ', false, json::error_handler_t::replace)), "path", &back))
            << obj.dump();
        EXPECT_EQ(back, bytes);
    }
    // Three rows pair a good "path" with a bad "path_base64", so falling back to the text would
    // wrongly succeed.
    const char *const refused[] = {R"({})",
                                   R"({"path":1})",
                                   R"({"path":"a","path_base64":"YQ"})",
                                   R"({"path":"a","path_base64":"Y!=="})",
                                   R"({"path":"a","path_base64":7})",
                                   R"([1])"};
    for (const char *text : refused) {
        std::string back;
        EXPECT_FALSE(kravncat::json_fields::get_name(json::parse(text), "path", &back)) << text;
    }
}

} // namespace
