#include "quote.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace
{

namespace quote = kravncat::quote;

// Every byte a terminal acts on, and every byte outside valid UTF-8.
bool terminal_safe(const std::string &text)
{
    for (std::size_t i = 0; i < text.size();) {
        std::size_t len = quote::utf8_sequence(std::string_view(text).substr(i));
        auto c = static_cast<unsigned char>(text[i]);
        if (len == 0 || c < 0x20 || c == 0x7f ||
            (len == 2 && c == 0xc2 && static_cast<unsigned char>(text[i + 1]) < 0xa0))
            return false;
        i += len;
    }
    return true;
}

TEST(QuoteUtf8, SequenceLengths)
{
    struct Case {
        std::string bytes;
        std::size_t len;
    } const cases[] = {
        {"a", 1},
        {std::string(1, '\0'), 1},
        {"\x7f", 1},
        {"\xc2\x80", 2},         // U+0080, the first two-byte form
        {"\xdf\xbf", 2},         // U+07FF
        {"\xe0\xa0\x80", 3},     // U+0800
        {"\xed\x9f\xbf", 3},     // U+D7FF, just below the surrogates
        {"\xee\x80\x80", 3},     // U+E000, just above them
        {"\xef\xbf\xbf", 3},     // U+FFFF
        {"\xf0\x90\x80\x80", 4}, // U+10000
        {"\xf4\x8f\xbf\xbf", 4}, // U+10FFFF, the last code point
        {"caf\xc3\xa9", 1},      // only the first sequence counts
        {"", 0},
        {"\x80", 0}, // a continuation byte alone
        {"\xbf", 0},
        {"\xc0\x80", 0},     // overlong NUL
        {"\xc1\xbf", 0},     // overlong U+007F
        {"\xe0\x80\x80", 0}, // overlong three-byte forms
        {"\xe0\x9f\xbf", 0},
        {"\xf0\x80\x80\x80", 0}, // overlong four-byte forms
        {"\xf0\x8f\xbf\xbf", 0},
        {"\xed\xa0\x80", 0},     // U+D800, a surrogate
        {"\xed\xbf\xbf", 0},     // U+DFFF
        {"\xf4\x90\x80\x80", 0}, // above U+10FFFF
        {"\xf5\x80\x80\x80", 0},
        {"\xff", 0},
        {"\xc3", 0}, // cut sequences
        {"\xe2\x82", 0},
        {"\xf0\x9f\x98", 0},
        {"\xc3\x28", 0}, // a second byte that does not continue
        {"\xe2\x28\xa1", 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(quote::utf8_sequence(c.bytes), c.len) << quote::base64(c.bytes);
}

TEST(QuoteUtf8, ReplacementMarksEachInvalidByte)
{
    struct Case {
        std::string bytes;
        std::string text;
        bool valid;
    } const cases[] = {
        {"plain", "plain", true},
        {"caf\xc3\xa9", "caf\xc3\xa9", true},
        {"caf\xe9", "caf\xef\xbf\xbd", false},
        {"\xc0\x80x", "\xef\xbf\xbd\xef\xbf\xbdx", false},
        {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", false},
        {"\xe2\x82", "\xef\xbf\xbd\xef\xbf\xbd", false},
        {"", "", true},
    };
    for (const Case &c : cases) {
        bool valid = !c.valid;
        EXPECT_EQ(quote::utf8_or_replacement(c.bytes, &valid), c.text) << quote::base64(c.bytes);
        EXPECT_EQ(valid, c.valid) << quote::base64(c.bytes);
    }
}

// RFC 4648's test vectors, and bytes that are not text.
TEST(QuoteBase64, StandardAlphabetPadded)
{
    struct Case {
        std::string bytes;
        const char *text;
    } const cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\0\xff\xfe", 3), "AP/+"},
        {"\xfb\xff", "+/8="},
    };
    for (const Case &c : cases)
        EXPECT_EQ(quote::base64(c.bytes), c.text);
}

// Names with every kind of byte a shell or a terminal treats apart.
const std::vector<std::string> &hostile_names()
{
    static const std::vector<std::string> names = {
        "plain",
        "with space",
        "it's",
        "$HOME",
        "`date`",
        "a\\b",
        "*?[x]",
        "-n",
        "~root",
        "new\nline",
        "tab\there",
        "cr\rret",
        "\x1b[2J\x1b[31mEVIL",
        "bell\a",
        "del\x7f",
        "caf\xe9",
        "caf\xc3\xa9",
        "\xc2\x9b"
        "31m",          // the C1 control that starts a sequence
        "\xc0\x80",     // overlong NUL
        "\xed\xa0\x80", // a surrogate
        "'\\''",
        "!event",
        "",
    };
    return names;
}

TEST(QuoteShell, Forms)
{
    struct Case {
        std::string name;
        const char *quoted;
    } const cases[] = {
        {"plain", "plain"},
        {"a/b-c_d.e:f@g%h+i,j=k", "a/b-c_d.e:f@g%h+i,j=k"},
        {"", "''"},
        {"sp ace", "'sp ace'"},
        {"it's", "'it'\\''s'"},
        {"caf\xc3\xa9", "'caf\xc3\xa9'"},
        {"new\nline", "$'new\\nline'"},
        {"caf\xe9", "$'caf\\351'"},
        {"\x1b[2J", "$'\\033[2J'"},
        {"it's\n", "$'it\\'s\\n'"},
        {"\xc2\x9b", "$'\\302\\233'"},
        {"a\\b\t", "$'a\\\\b\\t'"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(quote::shell(c.name), c.quoted) << quote::base64(c.name);
    for (const std::string &name : hostile_names())
        EXPECT_TRUE(terminal_safe(quote::shell(name))) << quote::shell(name);
}

// What bash reads back from each quoted name is the name, byte for byte.
TEST(QuoteShell, BashReadsTheExactBytesBack)
{
    std::string script = "printf '%s\\0'";
    for (const std::string &name : hostile_names())
        script += " " + quote::shell(name);
    std::string file = testing::TempDir() + "quote_test_script";
    FILE *f = std::fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(script.c_str(), f);
    std::fclose(f);
    FILE *bash = popen(("/bin/bash --norc --noprofile " + file).c_str(), "r");
    ASSERT_NE(bash, nullptr);
    std::string out;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, bash)) > 0;)
        out.append(buf, n);
    EXPECT_EQ(pclose(bash), 0);
    std::vector<std::string> back;
    for (std::size_t start = 0, nul; (nul = out.find('\0', start)) != std::string::npos;
         start = nul + 1)
        back.push_back(out.substr(start, nul - start));
    ASSERT_EQ(back.size(), hostile_names().size()) << out;
    for (std::size_t i = 0; i < back.size(); i++)
        EXPECT_EQ(back[i], hostile_names()[i]) << quote::shell(hostile_names()[i]);
    std::remove(file.c_str());
}

TEST(QuoteTerminal, ControlBytesAndInvalidUtf8AsOctal)
{
    struct Case {
        std::string text;
        const char *terminal;
        const char *foreign;
    } const cases[] = {
        {"plain text", "plain text", "plain text"},
        {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},
        {"\x1b[2J\x1b[31mEVIL", "\\033[2J\\033[31mEVIL", "\\033[2J\\033[31mEVIL"},
        {"a\nb\rc\td\a", "a\\012b\\015c\\011d\\007", "a\\012b\\015c\\011d\\007"},
        {"del\x7f", "del\\177", "del\\177"},
        {"\xc2\x9b"
         "31m",
         "\\302\\23331m", "\\302\\23331m"},
        {"\xc2\xa0nbsp", "\xc2\xa0nbsp", "\xc2\xa0nbsp"}, // U+00A0 is no control
        {"caf\xe9", "caf\\351", "caf\\351"},
        {"\xe2\x82", "\\342\\202", "\\342\\202"},
        {"\xed\xa0\x80", "\\355\\240\\200", "\\355\\240\\200"},
        // A name quoted for the shell keeps its backslashes in a tool's
        // line; in foreign text a backslash is doubled so that \033 there
        // is never taken for an escaped ESC.
        {"$'a\\nb'", "$'a\\nb'", "$'a\\\\nb'"},
        {"C:\\x\\033", "C:\\x\\033", "C:\\\\x\\\\033"},
        {std::string("nul\0in", 6), "nul\\000in", "nul\\000in"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(quote::terminal(c.text), c.terminal) << quote::base64(c.text);
        EXPECT_EQ(quote::foreign(c.text), c.foreign) << quote::base64(c.text);
    }
    for (const std::string &name : hostile_names()) {
        EXPECT_TRUE(terminal_safe(quote::terminal(name))) << quote::base64(name);
        EXPECT_TRUE(terminal_safe(quote::foreign(name))) << quote::base64(name);
    }
}

} // namespace
