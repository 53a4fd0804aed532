#include "tree_remove.h"

#include "privilege.h"
#include "sandbox.h"

#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <thread>
#include <unistd.h>

namespace
{

using kravncat::tree_remove::remove_dir;

// What lies outside the tree: it must come through every removal as it was.
class TreeRemove : public ::testing::Test
{
protected:
    void SetUp() override
    {
        sb.write("outside/keep", "keep\n");
        sb.write("outside/deep/keep", "keep\n");
    }
    // Removes the tree `rel` (a directory of the sandbox) as a restore does.
    bool remove(const std::string &rel, std::string *why)
    {
        int parent = open(sb.dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        int fd = open(sb.path(rel).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        EXPECT_GE(fd, 0) << rel;
        bool ok = remove_dir(parent, rel.c_str(), fd, why);
        close(fd);
        close(parent);
        return ok;
    }
    void expect_outside_intact()
    {
        EXPECT_EQ(sb.read("outside/keep"), "keep\n");
        EXPECT_EQ(sb.read("outside/deep/keep"), "keep\n");
        struct stat st;
        ASSERT_EQ(stat(sb.path("outside/keep").c_str(), &st), 0);
        EXPECT_EQ(st.st_nlink, 1u) << "a hard link outside the tree is gone, not its file";
    }
    kt::Sandbox sb;
};

// Every kind of entry, links out of the tree at every depth, modes that
// forbid listing or removing: all of the tree goes, nothing outside it.
TEST_F(TreeRemove, RemovesEveryEntryAndNothingALinkNames)
{
    std::string outside = sb.path("outside");
    sb.write("t/file", "x");
    sb.symlink(outside, "t/out");
    sb.symlink(outside + "/keep", "t/a/b/c/keep-link");
    sb.symlink("../../../outside", "t/a/b/up");
    ASSERT_EQ(link(sb.path("outside/keep").c_str(), sb.path("t/a/hard").c_str()), 0);
    ASSERT_EQ(mkfifo(sb.path("t/a/fifo").c_str(), 0600), 0);
    std::string deep = "t/d";
    for (int i = 0; i < 200; i++)
        deep += "/d";
    sb.write(deep + "/leaf", "x");
    sb.chmod("t/a/b/c", 0500);
    sb.chmod("t/a/b", 0);
    sb.chmod("t/a", 0555);
    std::string why;
    EXPECT_TRUE(remove("t", &why)) << why;
    EXPECT_FALSE(sb.lexists("t"));
    expect_outside_intact();
}

// The name no longer names the directory held open: nothing is removed.
TEST_F(TreeRemove, RefusesANameThatNamesAnotherDirectoryNow)
{
    sb.write("t/file", "x");
    int parent = open(sb.dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int fd = open(sb.path("t").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_EQ(rename(sb.path("t").c_str(), sb.path("moved").c_str()), 0);
    sb.symlink(sb.path("outside"), "t");
    std::string why;
    EXPECT_FALSE(remove_dir(parent, "t", fd, &why));
    EXPECT_NE(why.find("changed while it was being removed"), std::string::npos) << why;
    EXPECT_EQ(sb.read("moved/file"), "x");
    close(fd);
    close(parent);
    expect_outside_intact();
}

// A directory of the tree swapped again and again for a link out of it
// while the removal runs: whatever the removal then says, it never
// reaches through the link.
TEST_F(TreeRemove, ChurnOfDirectoriesAndLinksNeverLeadsOutside)
{
    std::string outside = sb.path("outside");
    for (int round = 0; round < 100; round++) {
        SCOPED_TRACE(round);
        for (int i = 0; i < 50; i++)
            sb.write("t/w/f" + std::to_string(i), "x");
        sb.write("t/w/sub/f", "x");
        for (int i = 0; i < 50; i++)
            sb.write("t/z" + std::to_string(i), "x");
        sb.symlink(outside, "spare");
        std::atomic<bool> stop{false};
        std::thread swapper([&] {
            std::string w = sb.path("t/w");
            std::string spare = sb.path("spare");
            while (!stop.load())
                renameat2(AT_FDCWD, w.c_str(), AT_FDCWD, spare.c_str(), RENAME_EXCHANGE);
        });
        std::string why;
        remove("t", &why);
        stop = true;
        swapper.join();
        expect_outside_intact();
        kt::remove_tree(sb.path("t"));
        unlink(sb.path("spare").c_str());
        kt::remove_tree(sb.path("spare"));
    }
}

// A file system mounted inside the tree is left alone, and said.
TEST_F(TreeRemove, LeavesAMountedFileSystemAlone)
{
    KT_NEEDS_MOUNTS();
    sb.mkdir("t/mnt");
    ASSERT_EQ(mount("tmpfs", sb.path("t/mnt").c_str(), "tmpfs", 0, nullptr), 0);
    struct Unmount {
        std::string point;
        ~Unmount() { umount2(point.c_str(), MNT_DETACH); }
    } unmount{sb.path("t/mnt")};
    sb.write("t/mnt/inside", "x");
    std::string why;
    EXPECT_FALSE(remove("t", &why));
    EXPECT_NE(why.find("another file system"), std::string::npos) << why;
    EXPECT_EQ(sb.read("t/mnt/inside"), "x");
}

} // namespace
