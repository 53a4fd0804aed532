/*
 * Checks the manifest's line format from both ends: members turned to JSON and back, bad lines
 * refused, a byte stream cut into lines, and lines spooled to a file and read again. Most of it
 * works on strings in memory; only the spool test reads from a file. The line reader keeps state
 * between feeds, so each piece size gets a new one.
 */
#include "manifest.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace
{

using kravncat::manifest::Member;

// A member line read back is the member written, a name that is not UTF-8
// included (its exact bytes ride in name_base64).
TEST(Manifest, MemberLinesReadBackExactly)
{
    // The lengths 9 and 2 are the full byte counts, with the newline or the \xff as the last byte.
    // The rows also cover a negative mtime, a size of 0 and modes that carry the file type bits.
    std::vector<Member> members = {
        {"usr/kravn/a", "file", 12, 0100644, 1234567890, std::string(64, 'a'), "", false},
        {std::string("usr/caf\xe9\n", 9), "file", 0, 0100600, -1, std::string(64, 'b'), "", true},
        {"usr/kravn/d", "directory", 0, 040755, 5, "", "", false},
        {"usr/kravn/l", "symlink", 0, 0120777, 5, "", std::string("t\xff", 2), false},
    };
    for (const Member &m : members) {
        Member back;
        nlohmann::json line = nlohmann::json::parse(kravncat::manifest::to_json(m).dump(
            -1, ' ', false, nlohmann::json::error_handler_t::replace));
        ASSERT_TRUE(kravncat::manifest::from_json(line, &back)) << line.dump();
        EXPECT_EQ(back.name, m.name);
        EXPECT_EQ(back.type, m.type);
        EXPECT_EQ(back.size, m.size);
        EXPECT_EQ(back.mode, m.mode);
        EXPECT_EQ(back.mtime, m.mtime);
        // A digest is expected back for files alone; other types must read back with an empty one.
        EXPECT_EQ(back.sha256, m.type == "file" ? m.sha256 : "");
        EXPECT_EQ(back.target, m.target);
        EXPECT_EQ(back.changed, m.changed);
    }
}

// Lines a damaged or foreign manifest holds are refused, not half read.
TEST(Manifest, RefusesLinesThatAreNoMember)
{
    // Each row is valid JSON, so a refusal comes from from_json and not from the parser. The
    // symlink row has no target, and the last row is an array where an object is needed.
    const char *const lines[] = {
        R"({"kind":"image","name":"a","type":"file","size":1,"mode":1,"mtime":1})",
        R"({"kind":"member","type":"file","size":1,"mode":1,"mtime":1,"sha256":"x"})",
        R"({"kind":"member","name":"a","type":"file","size":1,"mode":1,"mtime":1,"sha256":"ab"})",
        R"({"kind":"member","name":"a","type":"file","size":-1,"mode":1,"mtime":1})",
        R"({"kind":"member","name":"a","type":"file","size":"1","mode":1,"mtime":1})",
        R"({"kind":"member","name":"a","name_base64":"!!!!","type":"directory","size":0,"mode":1,"mtime":1})",
        R"({"kind":"member","name":"a","type":"symlink","size":0,"mode":1,"mtime":1})",
        R"([1,2])",
    };
    for (const char *l : lines) {
        Member m;
        EXPECT_FALSE(kravncat::manifest::from_json(nlohmann::json::parse(l), &m)) << l;
    }
}

// Lines come whole whatever the reads' boundaries; a last line without its
// newline is told.
TEST(Manifest, LineReaderJoinsPiecesAndTellsACutLine)
{
    std::string text = "one\ntwo\n\nthree";
    // A piece of 1 splits every line, 3 makes the third piece "o\n\n", which ends two lines in one
    // feed, and 100 passes the whole text at once.
    for (std::size_t piece : {1, 2, 3, 5, 100}) {
        SCOPED_TRACE(piece);
        std::vector<std::string> got;
        kravncat::manifest::LineReader r;
        for (std::size_t at = 0; at < text.size(); at += piece)
            r.feed(text.data() + at, std::min(piece, text.size() - at),
                   [&](const std::string &l) { return got.push_back(l), true; });
        EXPECT_EQ(got, (std::vector<std::string>{"one", "two", ""}));
        EXPECT_FALSE(r.at_line_end());
        // "three" was held back for want of a newline; this single byte completes it.
        r.feed("\n", 1, [&](const std::string &l) { return got.push_back(l), true; });
        EXPECT_TRUE(r.at_line_end());
        EXPECT_EQ(got.back(), "three");
    }
    // A taker that says stop is not called again for the rest of the piece.
    kravncat::manifest::LineReader r;
    // The text holds three complete lines, so a count of 1 shows that the reader stopped at the
    // first false, which feed also returns.
    int calls = 0;
    EXPECT_FALSE(
        r.feed(text.data(), text.size(), [&](const std::string &) { return ++calls, false; }));
    EXPECT_EQ(calls, 1);
}

TEST(Manifest, SpoolGivesBackItsLinesAndSize)
{
    kravncat::manifest::Spool spool;
    ASSERT_EQ(spool.error(), 0);
    spool.add({{"kind", "end"}});
    spool.add({{"kind", "x"}});
    std::uint64_t size = 0;
    ASSERT_EQ(spool.rewind(&size), 0);
    // The size must be exact: 15 bytes for the first line and 13 for the second, newlines
    // included, make 28. Too large a size fails the read, too small a one fails the comparison.
    std::string back(size, '\0');
    ASSERT_EQ(std::fread(back.data(), 1, size, spool.file()), size);
    EXPECT_EQ(back, "{\"kind\":\"end\"}\n{\"kind\":\"x\"}\n");
}

} // namespace
