#include "dir_chain.h"

#include "sandbox.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

using kravncat::DirChain;
using Step = DirChain::Step;

struct stat lstat_of(const std::string &path)
{
    struct stat st {
    };
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st;
}

// Goes down `depth` levels named "d" from the start.
void go_down(DirChain &chain, const kt::Sandbox &sb, int depth)
{
    std::string rel = "t";
    for (int i = 0; i < depth; i++) {
        rel += "/d";
        ASSERT_EQ(chain.enter("d", lstat_of(sb.path(rel))), Step::ok) << rel;
    }
}

std::string chain_of(int depth)
{
    std::string rel = "t";
    for (int i = 0; i < depth; i++)
        rel += "/d";
    return rel;
}

// Down 40 levels with 4 descriptors and back up: each level is the one
// left, and no more than 4 are ever held.
TEST(DirChain, DeepChainKeepsToItsBudgetAndComesBackToTheSameDirectories)
{
    kt::Sandbox sb;
    sb.mkdir(chain_of(40));
    DirChain chain(4);
    ASSERT_EQ(chain.start(sb.path("t"), lstat_of(sb.path("t"))), Step::ok);
    go_down(chain, sb, 40);
    EXPECT_LE(chain.open_count(), 4u);
    for (int depth = 40; depth >= 0; depth--) {
        SCOPED_TRACE(depth);
        ASSERT_GE(chain.fd(), 0);
        EXPECT_LE(chain.open_count(), 4u);
        struct stat held {
        };
        ASSERT_EQ(fstat(chain.fd(), &held), 0);
        struct stat named = lstat_of(sb.path(chain_of(depth)));
        EXPECT_EQ(held.st_ino, named.st_ino);
        chain.leave();
    }
    EXPECT_EQ(chain.open_count(), 0u);
}

// What stands at a name when the chain goes there, or comes back to a
// closed level: anything but the directory listed is refused.
TEST(DirChain, AnythingButTheListedDirectoryIsRefused)
{
    struct Case {
        const char *what;
        std::function<void(const kt::Sandbox &, const std::string &)> swap; // rel of a level
        Step step;
    } const cases[] = {
        {"a link to a directory",
         [](const kt::Sandbox &sb, const std::string &rel) {
             ASSERT_EQ(rename(sb.path(rel).c_str(), sb.path("moved").c_str()), 0);
             sb.symlink(sb.path("moved"), rel);
         },
         Step::changed},
        {"another directory",
         [](const kt::Sandbox &sb, const std::string &rel) {
             ASSERT_EQ(rename(sb.path(rel).c_str(), sb.path("moved").c_str()), 0);
             sb.mkdir(rel);
         },
         Step::changed},
        {"a file",
         [](const kt::Sandbox &sb, const std::string &rel) {
             ASSERT_EQ(rename(sb.path(rel).c_str(), sb.path("moved").c_str()), 0);
             sb.write(rel, "x");
         },
         Step::changed},
        {"nothing",
         [](const kt::Sandbox &sb, const std::string &rel) {
             ASSERT_EQ(rename(sb.path(rel).c_str(), sb.path("moved").c_str()), 0);
         },
         Step::vanished},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        {
            // Between the listing's look and the open.
            kt::Sandbox sb;
            sb.mkdir("t/d");
            DirChain chain(4);
            ASSERT_EQ(chain.start(sb.path("t"), lstat_of(sb.path("t"))), Step::ok);
            struct stat listed = lstat_of(sb.path("t/d"));
            c.swap(sb, "t/d");
            EXPECT_EQ(chain.enter("d", listed), c.step);
            EXPECT_EQ(chain.depth(), 1u);
        }
        {
            // An ancestor closed for the budget, replaced while the walk
            // was below it.
            kt::Sandbox sb;
            sb.mkdir(chain_of(10));
            DirChain chain(3);
            ASSERT_EQ(chain.start(sb.path("t"), lstat_of(sb.path("t"))), Step::ok);
            go_down(chain, sb, 10);
            c.swap(sb, "t/d");
            chain.leave_to(3);
            EXPECT_EQ(chain.fd(), -1);
            EXPECT_EQ(chain.lost(), c.step == Step::vanished ? Step::vanished : Step::changed);
            chain.leave_to(1);
            EXPECT_GE(chain.fd(), 0) << "the start stays open";
        }
    }
}

// The start's last component is never followed.
TEST(DirChain, StartIsNotFollowed)
{
    kt::Sandbox sb;
    sb.mkdir("real");
    sb.symlink(sb.path("real"), "link");
    DirChain chain;
    EXPECT_EQ(chain.start(sb.path("link"), lstat_of(sb.path("real"))), Step::changed);
    EXPECT_EQ(chain.fd(), -1);
}

} // namespace
