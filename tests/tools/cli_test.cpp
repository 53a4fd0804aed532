#include "cli.h"

#include <gtest/gtest.h>

#include <climits>

namespace
{

using kravncat::cli::parse_int;

// The numbers an operator types for -E, --level and the like: exactly a
// decimal integer in range, nothing strtol would also let through.
TEST(CliParseInt, TakesExactlyADecimalIntegerInRange)
{
    struct Case {
        const char *text;
        bool ok;
        int value;
    } const cases[] = {
        {"0", true, 0},     {"7", true, 7},    {"-1", true, -1},
        {"255", true, 255}, {"256", false, 0}, {"-2", false, 0},
        {"", false, 0},     {" 1", false, 0},  {"+1", false, 0},
        {"1 ", false, 0},   {"1x", false, 0},  {"0x10", false, 0},
        {"-", false, 0},    {"--1", false, 0}, {"99999999999999999999", false, 0},
    };
    for (const Case &c : cases) {
        int v = INT_MIN;
        EXPECT_EQ(parse_int(c.text, -1, 255, &v), c.ok) << '"' << c.text << '"';
        EXPECT_EQ(v, c.ok ? c.value : INT_MIN) << '"' << c.text << '"';
    }
    int v = 0;
    EXPECT_FALSE(parse_int(nullptr, 0, 1, &v));
}

} // namespace
