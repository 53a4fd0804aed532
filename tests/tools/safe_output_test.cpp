#include "safe_output.h"

#include "sandbox.h"

#include <cerrno>
#include <dirent.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

std::vector<std::string> names_in(const std::string &dir)
{
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    while (const dirent *e = d != nullptr ? readdir(d) : nullptr)
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
            names.emplace_back(e->d_name);
    if (d != nullptr)
        closedir(d);
    return names;
}

void put(const kravncat::SafeOutput &out, const std::string &text)
{
    ASSERT_EQ(write(out.fd(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

// Until commit() the name holds what it held before (nothing, or the old
// file); after it, the whole new file, for its owner only.
TEST(SafeOutput, TheNameHoldsTheOldFileUntilCommit)
{
    kt::Sandbox sb;
    sb.write("out/a", "old\n");
    {
        kravncat::SafeOutput out;
        ASSERT_EQ(out.open(sb.path("out/a")), 0) << out.error();
        put(out, "new\n");
        EXPECT_EQ(sb.read("out/a"), "old\n");
        ASSERT_EQ(out.commit(), 0) << out.error();
    }
    EXPECT_EQ(sb.read("out/a"), "new\n");
    EXPECT_EQ(sb.mode("out/a"), 0600u);
    EXPECT_EQ(names_in(sb.path("out")), std::vector<std::string>{"a"});
}

// A new name is taken in one step and an old one replaced; a dangling
// link at the name is replaced, never followed.  Nothing else is left.
TEST(SafeOutput, CommitTakesOrReplacesTheNameOnly)
{
    struct Case {
        const char *what;
        void (*before)(kt::Sandbox &);
    };
    const Case cases[] = {
        {"no file yet", [](kt::Sandbox &sb) { sb.mkdir("out"); }},
        {"a dangling link",
         [](kt::Sandbox &sb) {
             sb.mkdir("out");
             ASSERT_EQ(symlink("../elsewhere", sb.path("out/a").c_str()), 0);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        kt::Sandbox sb;
        c.before(sb);
        {
            kravncat::SafeOutput out;
            ASSERT_EQ(out.open(sb.path("out/a")), 0) << out.error();
            put(out, "new\n");
            ASSERT_EQ(out.commit(), 0) << out.error();
        }
        struct stat st = {};
        ASSERT_EQ(lstat(sb.path("out/a").c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(sb.read("out/a"), "new\n");
        EXPECT_EQ(names_in(sb.path("out")), std::vector<std::string>{"a"});
        EXPECT_FALSE(sb.exists("elsewhere"));
    }
}

// Dropped before commit(), nothing is left: not at the name, not beside it.
TEST(SafeOutput, DroppedLeavesNothing)
{
    kt::Sandbox sb;
    sb.mkdir("out");
    {
        kravncat::SafeOutput out;
        ASSERT_EQ(out.open(sb.path("out/a")), 0) << out.error();
        put(out, "half");
    }
    EXPECT_TRUE(names_in(sb.path("out")).empty());
}

// Places it can never write to fail at open, before any data is made.
TEST(SafeOutput, RefusesDirectoriesAndMissingPlaces)
{
    kt::Sandbox sb;
    sb.mkdir("dir");
    struct Case {
        std::string path;
        int err;
    } const cases[] = {{sb.path("dir"), EISDIR}, {sb.path("no/such/a"), ENOENT}};
    for (const Case &c : cases) {
        kravncat::SafeOutput out;
        EXPECT_EQ(out.open(c.path), c.err) << c.path;
        EXPECT_FALSE(out.error().empty());
    }
    EXPECT_TRUE(names_in(sb.path("dir")).empty());
}

} // namespace
