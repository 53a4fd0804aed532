// The image name grammar and the three classifiers of catalog file names.
#include "zovodeviv_int.h"

#include <climits>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace
{

// A modifiable copy of a name, as the library's callers make one.
std::vector<char> buffer(const std::string &name)
{
    // The copy takes size() + 1 bytes so that the terminator comes along; an empty name therefore
    // still gives a one-byte buffer that can be read as a C string.
    return std::vector<char>(name.c_str(), name.c_str() + name.size() + 1);
}

TEST(ScheduleType, Table)
{
    // INCR and CINC share number 1, so a number cannot always be turned back into its text. A
    // match has to be exact and whole: a shorter or longer word, another case, or a space or
    // newline at either end gives -1.
    struct Case {
        const char *text;
        int number;
    } cases[] = {
        {"FULL", 0},   {"INCR", 1},   {"CINC", 1},    {"UBAK", 2},  {"UARC", 3},
        {"", -1},      {"FULLX", -1}, {"FUL", -1},    {"full", -1}, {"Incr", -1},
        {" FULL", -1}, {"FULL ", -1}, {"UARC\n", -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(cat_db_str2schedtype(c.text), c.number) << '"' << c.text << '"';
}

TEST(CompressSuffix, RemovesAtMostOneWholeSuffix)
{
    // The removed count includes the dot, so it can be subtracted directly from the length. Only
    // the end of the name counts and only one suffix goes: "a.Z.Zs" loses 3 characters and keeps
    // its inner ".Z". A name that is nothing but a suffix becomes empty.
    struct Case {
        const char *name;
        unsigned long removed;
        const char *left;
    } cases[] = {
        {"x.Zs", 3, "x"},
        {"x.Z", 2, "x"},
        {"x.Zl", 3, "x"},
        {"x.gz", 0, "x.gz"},
        {".Z", 2, ""},
        {".Zs", 3, ""},
        {"a.Z.Z", 2, "a.Z"},
        {"a.Zs.Zl", 3, "a.Zs"},
        {"a.Z.Zs", 3, "a.Z"},
        {"a.zl", 0, "a.zl"},
        {"a.ZS", 0, "a.ZS"},
        {"aZs", 0, "aZs"},
        {"Z", 0, "Z"},
        {"", 0, ""},
        {"pol_1234567890_FULL.f.Zl", 3, "pol_1234567890_FULL.f"},
    };
    for (const auto &c : cases) {
        std::vector<char> name = buffer(c.name);
        unsigned long len = std::strlen(c.name);
        EXPECT_EQ(local_remove_compress_suffix(name.data(), len), c.removed) << c.name;
        EXPECT_STREQ(name.data(), c.left) << c.name;
        // Nothing but the terminator was written.
        std::vector<char> expected = buffer(c.name);
        // EXPECT_STREQ stops at the first terminator, so the whole buffer is compared as well. For
        // "x.Zs", length 4 less 3 puts the terminator at index 1, and the old "Zs" must still lie
        // behind it. When nothing is removed, this overwrites the existing terminator with itself.
        expected[len - c.removed] = '\0';
        EXPECT_EQ(name, expected) << c.name;
    }
}

TEST(HeaderExtension, RemovedAfterTheSuffix)
{
    // Each step runs once, in a fixed order. "pol.f.Z.Z" loses one ".Z" and then ends in ".Z", not
    // ".f", so no header extension is found; "pol.f.f" loses just its last ".f". An uppercase ".F"
    // does not count.
    struct Case {
        const char *name;
        bool header;
        const char *base;
    } cases[] = {
        {"pol_1234567890_FULL.f", true, "pol_1234567890_FULL"},
        {"pol_1234567890_FULL.f.Z", true, "pol_1234567890_FULL"},
        {"pol_1234567890_FULL.f.Zs", true, "pol_1234567890_FULL"},
        {"pol_1234567890_FULL.f.Zl", true, "pol_1234567890_FULL"},
        {"pol_1234567890_FULL", false, "pol_1234567890_FULL"},
        {"pol_1234567890_FULL.Z", false, "pol_1234567890_FULL"},
        {"pol_1234567890_FULL.F", false, "pol_1234567890_FULL.F"},
        {"pol.f.f", true, "pol.f"},
        {"pol.f.Z.Z", false, "pol.f.Z"},
        {".f", true, ""},
        {".f.Z", true, ""},
        {"f", false, "f"},
        {"", false, ""},
    };
    for (const auto &c : cases) {
        std::vector<char> name = buffer(c.name);
        unsigned long len = std::strlen(c.name);
        // The second call needs the length of the name as already cut: "pol_1234567890_FULL.f.Z"
        // goes from 23 to 21, which makes ".f" its ending.
        len -= local_remove_compress_suffix(name.data(), len);
        EXPECT_EQ(kv_remove_header_extension(name.data(), len), c.header) << c.name;
        EXPECT_STREQ(name.data(), c.base) << c.name;
    }
}

TEST(ImageNameParse, Fields)
{
    // Rows that fail to parse give only a name and a result; the defaults fill the rest. Fields
    // are found from the right: if the last one is no schedule type, the one before it must be,
    // which is why "INCR_x_y" fails. The timestamp is simply the field left of the type, so
    // "x_pol_FULL_1234567890" has "pol" as its timestamp and the digits as its extra field.
    struct Case {
        const char *name;
        KvNameParse result;
        const char *name_part = nullptr;
        const char *timestamp = nullptr;
        const char *schedule = nullptr;
        const char *extra = nullptr;
        int type = -1;
    } cases[] = {
        {"my_pol_1234567890_CINC_ext.f.Zl", KvNameParse::ok, "my_pol", "1234567890", "CINC", "ext",
         1},
        {"pol_1234567890_UBAK", KvNameParse::ok, "pol", "1234567890", "UBAK", nullptr, 2},
        {"_1_FULL.f", KvNameParse::ok, "", "1", "FULL", nullptr, 0},
        {"a__UARC_", KvNameParse::ok, "a", "", "UARC", "", 3},
        // The last field is a schedule type: nothing further left is looked at.
        {"pol_1234567890_FULL_INCR", KvNameParse::ok, "pol_1234567890", "FULL", "INCR", nullptr, 1},
        {"x_pol_FULL_1234567890", KvNameParse::ok, "x", "pol", "FULL", "1234567890", 0},
        // No `_` at all, once the endings are gone; told apart from the rest.
        {"abcdefghijklmnopqrst", KvNameParse::no_underscore},
        {"abcdefghijklmnop.f.Zs", KvNameParse::no_underscore},
        {"", KvNameParse::no_underscore},
        {"_x.f", KvNameParse::invalid},
        {"_FULL", KvNameParse::invalid},
        {"FULL_x", KvNameParse::invalid},
        {"abcdefghijklmnop_FULL", KvNameParse::invalid},
        {"pol_1234567890_INCR_x_y", KvNameParse::invalid},
        {"pol_1234567890_full", KvNameParse::invalid},
    };
    for (const auto &c : cases) {
        std::vector<char> name = buffer(c.name);
        // Starting from zeroed fields makes the null check on a failed parse meaningful: a name
        // part must not appear in the result of a refused name.
        KvImageName out = {};
        ASSERT_EQ(kv_parse_image_name(name.data(), &out), c.result) << c.name;
        if (c.result != KvNameParse::ok) {
            EXPECT_EQ(out.name_part, nullptr) << c.name;
            continue;
        }
        EXPECT_STREQ(out.name_part, c.name_part) << c.name;
        EXPECT_STREQ(out.timestamp, c.timestamp) << c.name;
        EXPECT_STREQ(out.schedule, c.schedule) << c.name;
        // A missing extra field and an empty one are different results: "pol_1234567890_UBAK"
        // gives null, while the trailing underscore of "a__UARC_" gives "".
        if (c.extra == nullptr)
            EXPECT_EQ(out.extra, nullptr) << c.name;
        else
            EXPECT_STREQ(out.extra, c.extra) << c.name;
        EXPECT_EQ(out.schedule_type, c.type) << c.name;
    }
}

// No expected timestamp in the tables has this value, so finding it afterwards shows that nothing
// was stored.
constexpr int untouched = -777;

struct ImageCase {
    std::string name;
    int result;
    int timestamp; // stored only when result is 1
};

void check_image_cases(const std::vector<ImageCase> &cases)
{
    for (const auto &c : cases) {
        std::string before = c.name;
        int ts = untouched;
        EXPECT_EQ(is_an_image_file(c.name.c_str(), &ts), c.result) << c.name;
        // A refused name must leave the caller's variable alone, which is a different outcome from
        // storing 0: "pol_abcdefgh_UARC" is accepted and does store 0.
        EXPECT_EQ(ts, c.result == 1 ? c.timestamp : untouched) << c.name;
        // The parsing helpers cut names in place, so this makes sure that the caller's const
        // string is not what gets cut.
        EXPECT_EQ(c.name, before) << "the name was changed";
    }
}

TEST(IsAnImageFile, Grammar)
{
    // Some names are padded with x only to reach the minimum length, so that the grammar decides
    // and not the length. "FULL.Z.f" fails because the suffix is looked for before the ".f": it is
    // not at the end then, and "FULL.Z" is no type. With a 64-bit long, 3000000000 wraps to
    // -1294967296, and values past LONG_MAX are clamped to it and then become -1.
    check_image_cases({
        {"pol_1234567890_FULL", 1, 1234567890},
        {"pol_1234567890_INCR", 1, 1234567890},
        {"pol_1234567890_CINC", 1, 1234567890},
        {"pol_1234567890_UBAK", 1, 1234567890},
        {"pol_1234567890_UARC", 1, 1234567890},
        // Each ending, alone and together; only one suffix goes.
        {"pol_1234567890_FULL.f", 1, 1234567890},
        {"pol_1234567890_FULL.f.Z", 1, 1234567890},
        {"pol_1234567890_FULL.f.Zl", 1, 1234567890},
        {"pol_1234567890_FULL.f.Zs", 1, 1234567890},
        {"pol_1234567890_FULL.Zs", 1, 1234567890},
        {"pol_1234567890_FULL.Zs.Z", 0, 0},
        {"pol_1234567890_FULL.Z.f", 0, 0},
        {"pol_1234567890_FULL.f.f", 0, 0},
        {"pol_1234567890_FULL.gz", 0, 0},
        // One extra field after the schedule type, never two.
        {"pol_1234567890_INCR_xyz", 1, 1234567890},
        {"pol_1234567890_UBAK_x.f.Zs", 1, 1234567890},
        {"pol_1234567890_FULL_", 1, 1234567890},
        {"pol_1234567890_INCR_x_y", 0, 0},
        {"pol_1234567890_FULL__", 0, 0},
        // The name part may hold `_` or be empty; the type is case-sensitive.
        {"my_pol_1234567890_CINC", 1, 1234567890},
        {"pol_a_1234567890_INCR.f", 1, 1234567890},
        {"_1234567890_FULL.f", 1, 1234567890},
        {"pol_1234567890_full", 0, 0},
        {"pol_1234567890_Full.f", 0, 0},
        {"abcdefghijklmnop_FULL", 0, 0},
        {"abcdefghijklmnopqrstu", 0, 0},
        // The timestamp is what atoi reads: no digit test.
        {"pol_12ab34_UARC_extra.f", 1, 12},
        {"pol_abcdefgh_UARC", 1, 0},
        {"polxxxxxxxxxxxx__FULL", 1, 0},
        {"pol_-1234567_FULL.f", 1, -1234567},
        {"pol_ 42_INCR_xxxxxx", 1, 42},
        {"pol_1234567890_FULL_INCR", 1, 0},
        // Beyond the range of int the value wraps, as atoi's does.
        {"pol_3000000000_FULL", 1, static_cast<int>(3000000000LL)},
        {"pol_99999999999999999999999_FULL", 1, static_cast<int>(LONG_MAX)},
        // Around the longest field that is read without strtol.
        {"pol_123456789012345678_FULL", 1, static_cast<int>(123456789012345678LL)},
        {"pol_1234567890123456789_FULL", 1, static_cast<int>(1234567890123456789LL)},
        {"pol_9223372036854775808_FULL", 1, static_cast<int>(LONG_MAX)},
        {"pol_+42_FULL_xxxxxxxxxx", 1, 42},
    });
}

TEST(IsAnImageFile, LengthBoundaries)
{
    // The refused names that are not empty have 16 characters and would otherwise fit the grammar,
    // so length alone rules them out. "p_1234567890_FULL" is 1+1+10+1+4 = 17, and
    // "_123456789_FULL.f" reaches 17 only through its ending.
    check_image_cases({
        // 17 characters, endings included, is the least.
        {"p_1234567890_FULL", 1, 1234567890},
        {"p_123456789_FULL", 0, 0},
        {"_123456789_FULL.f", 1, 123456789},
        {"_12345678_FULL.f", 0, 0},
        {"_1234567_FULL.Zs", 0, 0},
        {"_12345678_FULL.Z", 0, 0},
        {"", 0, 0},
    });
    // 1024 characters is the most; a longer name is not judged from its
    // first 1024, even when those would make an image name.
    std::string tail = "_1234567890_INCR.f";
    // The tail has 18 characters, so 1006 fill characters bring the name to the limit.
    std::string longest = std::string(KV_IMAGE_NAME_MAX - tail.size(), 'p') + tail;
    // The fill is computed from KV_IMAGE_NAME_MAX, so this check is what ties the constant to
    // 1024.
    ASSERT_EQ(longest.size(), 1024u);
    // The two rows just over the limit catch different mistakes. "p" + longest fits the grammar,
    // so it would pass if there were no limit; longest + "_x_y" would pass if the name were cut to
    // 1024 first.
    check_image_cases({
        {longest, 1, 1234567890},
        {"p" + longest, 0, 0},
        {longest + "_x_y", 0, 0},
        {std::string(100000, 'p') + tail, 0, 0},
    });
}

TEST(IsAnImageFile, NullArguments)
{
    EXPECT_EQ(is_an_image_file(nullptr, nullptr), 0);
    int ts = untouched;
    EXPECT_EQ(is_an_image_file(nullptr, &ts), 0);
    EXPECT_EQ(ts, untouched);
    // The timestamp pointer is optional: a caller that wants only the verdict may pass null.
    EXPECT_EQ(is_an_image_file("pol_1234567890_FULL", nullptr), 1);
}

TEST(IsStreamsFile, Table)
{
    // The name must begin with "STREAMS" in capitals and must not end in exactly ".lck". No
    // compression suffix is stripped first, so "STREAMS.lck.Z" counts as a streams file.
    struct Case {
        const char *name;
        int result;
    } cases[] = {
        {"STREAMS", 1},       {"STREAMS_2", 1},   {"STREAMS.lck", 0}, {"STREAMS_2.lck", 0},
        {"streams", 0},       {"xSTREAMS", 0},    {"STREAM", 0},      {"", 0},
        {"STREAMS.lc", 1},    {"STREAMS.LCK", 1}, {"STREAMSlck", 1},  {"STREAMS.lck.Z", 1},
        {"STREAMS_x.lck", 0}, {"Streams_2", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(is_streams_file(c.name), c.result) << c.name;
    EXPECT_EQ(is_streams_file(nullptr), 0);
}

// The name grammar compares bytes: one above 0x7F is neither a digit, nor
// '_', nor '.', and a name takes the same reading with it as with any other
// such byte ('x') in its place, whether char is signed or not.
TEST(NameBytesAboveAscii, ReadLikeAnyOtherNonDigit)
{
    // Each '@' marks the place where the byte under test goes, so that it lands in every field,
    // next to the separators and after the endings.
    const std::vector<std::string> forms = {
        "pol@_1234567890_FULL.f",  "pol_1234567890_FULL@.f",   "pol_12345@7890_FULL.f",
        "pol_1234567890@_FULL.f",  "@pol_1234567890_FULL.f",   "pol_1234567890_FULL.f@",
        "pol_1234567890_FULL.f_@", "pol_1234567890_FULL.f.Z@", "@_1234567890_FULL"};
    // Each of these is ten characters long, so the byte itself must cause the refusal, not the
    // length.
    const std::vector<std::string> dirs = {"123456789@", "@123456789", "12345@7890"};
    // The form is taken by value, so the tables keep their '@' for the next byte.
    auto with = [](std::string form, char byte) {
        for (char &c : form)
            if (c == '@')
                c = byte;
        return form;
    };
    // The counter is an int because a char could not count past 0xff to end the loop.
    for (int b = 0x80; b <= 0xff; b++) {
        const char byte = static_cast<char>(b);
        SCOPED_TRACE(b);
        for (const std::string &form : forms) {
            // Both start from the same value, so they also compare equal when both names are
            // refused and nothing is stored.
            int ts_high = -7, ts_plain = -7;
            const std::string high = with(form, byte), plain = with(form, 'x');
            EXPECT_EQ(is_an_image_file(high.c_str(), &ts_high),
                      is_an_image_file(plain.c_str(), &ts_plain))
                << form;
            EXPECT_EQ(ts_high, ts_plain) << form;
            EXPECT_EQ(is_streams_file(high.c_str()), is_streams_file(plain.c_str())) << form;
        }
        for (const std::string &dir : dirs)
            EXPECT_EQ(is_timestamp_dir(with(dir, byte).c_str()), 0) << dir;
    }
}

TEST(IsTimestampDir, Table)
{
    // Exactly ten bytes from '0' to '9' are needed, with no limit on the value. '/' and ':' are
    // the neighbours of that range in ASCII and catch a bound that is off by one; 0xb9 is '9' with
    // the high bit set. One literal is split so that its hex escape does not swallow the digits
    // after it.
    struct Case {
        const char *name;
        int result;
    } cases[] = {
        {"1234567890", 1},
        {"0000000000", 1},
        {"9999999999", 1},
        {"1234000000", 1},
        {"123456789", 0},
        {"12345678901", 0},
        {"12345a7890", 0},
        {"-123456789", 0},
        {" 123456789", 0},
        {"123456789 ", 0},
        {"1234/67890", 0},
        {"12345678:0", 0},
        {"123456789\xb9", 0},
        {"\xd9\xa1"
         "23456789",
         0},
        {"", 0},
        {"+123456789", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(is_timestamp_dir(c.name), c.result) << c.name;
    EXPECT_EQ(is_timestamp_dir(nullptr), 0);
}

} // namespace
