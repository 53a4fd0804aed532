/*
 * Opens directories by path and by held descriptor in a temporary tree, reads their entries, and
 * checks the errno of what does not open. Two of the tests also look for leaks by counting this
 * process's descriptors. That count is itself made with open_dir and next_entry, so it is compared
 * with an earlier count and not with a fixed number.
 */
#include "dir_stream.h"

#include "sandbox.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <string>
#include <unistd.h>
#include <utility>

namespace
{

using kravncat::DirStream;
using kravncat::next_entry;
using kravncat::open_dir;

// The descriptors this process has open.
int open_descriptors()
{
    // The total includes ".", ".." and the descriptor this stream holds itself. They are in every
    // total alike, so they cancel out when two totals are compared.
    DirStream d = open_dir("/proc/self/fd");
    int n = 0;
    while (next_entry(d.get()) != nullptr)
        n++;
    return n;
}

TEST(DirStream, ListsEveryEntryAndClosesOnEveryWayOut)
{
    kt::Sandbox sb;
    sb.write("d/a", "1");
    sb.write("d/b", "2");
    sb.write("d/sub/c", "3");
    const int before = open_descriptors();
    std::set<std::string> names;
    // Starts at -1 so that the 0 expected after the loop must have been written by next_entry.
    int err = -1;
    {
        DirStream d = open_dir(sb.path("d"));
        ASSERT_TRUE(d);
        while (const dirent *e = next_entry(d.get(), &err))
            names.insert(e->d_name);
        EXPECT_EQ(err, 0) << "the end is no failure";
        EXPECT_EQ(open_descriptors(), before + 1);
    }
    EXPECT_EQ(names, (std::set<std::string>{".", "..", "a", "b", "sub"}));
    EXPECT_EQ(open_descriptors(), before);
}

TEST(DirStream, WhatDoesNotOpenSaysWhy)
{
    kt::Sandbox sb;
    sb.write("file", "x");
    struct Case {
        std::string path;
        int err;
    };
    const Case cases[] = {
        {sb.path("missing"), ENOENT},
        {sb.path("file"), ENOTDIR},
        {sb.path("file") + "/below", ENOTDIR},
        {"", ENOENT},
    };
    for (const Case &c : cases) {
        errno = 0;
        DirStream d = open_dir(c.path);
        // Saved at once, since the checks below could change errno before it is compared.
        int err = errno;
        EXPECT_FALSE(d) << c.path;
        EXPECT_EQ(err, c.err) << c.path;
    }
}

// A stream of a descriptor the caller holds reads through its own: the
// caller's stays open and usable after the stream goes, and one that is
// no directory (or none at all) gives no stream and leaks nothing.
TEST(DirStream, StreamOfAHeldDescriptorLeavesItTheCallers)
{
    kt::Sandbox sb;
    sb.write("d/a", "x");
    sb.write("file", "x");
    int before = open_descriptors();
    int fd = open(sb.path("d").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Both passes use the same fd: if the first left a shared read position at the end, the second
    // would find no names.
    for (int pass = 0; pass < 2; pass++) {
        std::set<std::string> names;
        DirStream d = open_dir(fd);
        ASSERT_TRUE(d);
        while (const dirent *e = next_entry(d.get()))
            names.insert(e->d_name);
        EXPECT_EQ(names, (std::set<std::string>{".", "..", "a"})) << pass;
    }
    close(fd);
    int file = open(sb.path("file").c_str(), O_RDONLY | O_CLOEXEC);
    for (auto [held, err] : {std::pair{file, ENOTDIR}, std::pair{-1, EBADF}}) {
        errno = 0;
        EXPECT_FALSE(open_dir(held));
        EXPECT_EQ(errno, err);
    }
    close(file);
    EXPECT_EQ(open_descriptors(), before);
}

} // namespace
