#include "safe_output.h"

#include "sandbox.h"
#include "terminal.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <thread>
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

// A device or a FIFO named as FILE is written as it is: the archive
// reaches whoever reads it, and the node is still the node afterwards (a
// rename over it would have put a regular file in its place).
TEST(SafeOutput, DevicesAndPipesAreWrittenNotReplaced)
{
    kt::Sandbox sb;
    ASSERT_EQ(mkfifo(sb.path("fifo").c_str(), 0600), 0);
    std::string got;
    std::thread reader([&] {
        int fd = open(sb.path("fifo").c_str(), O_RDONLY | O_CLOEXEC);
        char buf[64];
        ssize_t n = 0;
        while (fd >= 0 && (n = read(fd, buf, sizeof buf)) > 0)
            got.append(buf, static_cast<std::size_t>(n));
        if (fd >= 0)
            close(fd);
    });
    {
        kravncat::SafeOutput out;
        ASSERT_EQ(out.open(sb.path("fifo")), 0) << out.error();
        EXPECT_TRUE(out.is_stream());
        put(out, "archive");
        EXPECT_EQ(out.commit(), 0) << out.error();
    }
    reader.join();
    EXPECT_EQ(got, "archive");
    struct stat st;
    ASSERT_EQ(lstat(sb.path("fifo").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(names_in(sb.dir()), std::vector<std::string>{"fifo"});

    kravncat::SafeOutput null;
    ASSERT_EQ(null.open("/dev/null"), 0) << null.error();
    put(null, "archive");
    EXPECT_EQ(null.commit(), 0) << null.error();
    ASSERT_EQ(lstat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
}

// A terminal is refused, named or behind standard output; a link to a
// device or pipe is refused and left as it is, never followed or
// replaced; a link to a regular file is replaced, its target untouched.
TEST(SafeOutput, TerminalsAndLinksToDevicesAreRefused)
{
    kt::Sandbox sb;
    kt::Terminal pty;
    ASSERT_TRUE(pty.ok()) << std::strerror(errno);
    std::string tty = pty.name();
    sb.symlink("/dev/null", "to-null");
    sb.write("target", "kept");
    sb.symlink("target", "to-file");
    struct Case {
        std::string path;
        int err;
    } const cases[] = {{tty, ENOTTY}, {sb.path("to-null"), ENOTSUP}};
    for (const Case &c : cases) {
        kravncat::SafeOutput out;
        EXPECT_EQ(out.open(c.path), c.err) << c.path << ": " << out.error();
    }
    struct stat st;
    ASSERT_EQ(lstat(sb.path("to-null").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));

    kravncat::SafeOutput out;
    ASSERT_EQ(out.open(sb.path("to-file")), 0) << out.error();
    put(out, "new");
    EXPECT_EQ(out.commit(), 0) << out.error();
    EXPECT_EQ(sb.read("to-file"), "new");
    ASSERT_EQ(lstat(sb.path("to-file").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(sb.read("target"), "kept");
}

} // namespace
