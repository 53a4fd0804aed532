#include "procfs.h"

#include "sandbox.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

using kravncat::procfs::LockKind;
using kravncat::procfs::LockLine;
using kravncat::procfs::LockMode;
using kravncat::procfs::LockRecord;

// The rows the kernel writes: POSIX, OFD (pid -1), FLOCK, LEASE, a waiter
// ("->", indented by its depth), an fdinfo row, and what is no lock row.
TEST(ProcfsLockLine, ParsesEveryKindOfRow)
{
    struct Case {
        const char *text;
        bool waiter;
        LockKind kind;
        LockMode mode;
        long pid;
        unsigned major, minor;
        unsigned long long inode;
        long long start, end;
    } const cases[] = {
        {"1: POSIX  ADVISORY  WRITE 4242 fe:00:1234 0 EOF", false, LockKind::posix, LockMode::write,
         4242, 0xfe, 0, 1234, 0, -1},
        {"2: OFDLCK ADVISORY  READ  -1 00:2e:9 5 5", false, LockKind::ofd, LockMode::read, -1, 0,
         0x2e, 9, 5, 5},
        {"3: FLOCK  ADVISORY  WRITE 17 08:01:77 0 EOF", false, LockKind::flock, LockMode::write, 17,
         8, 1, 77, 0, -1},
        {"4: LEASE  ACTIVE    READ  99 08:01:78 0 EOF", false, LockKind::lease, LockMode::read, 99,
         8, 1, 78, 0, -1},
        {"5: -> POSIX  ADVISORY  READ 4243 fe:00:1234 0 0", true, LockKind::posix, LockMode::read,
         4243, 0xfe, 0, 1234, 0, 0},
        {"5:  -> POSIX  ADVISORY  WRITE 4244 fe:00:1234 0 0", true, LockKind::posix,
         LockMode::write, 4244, 0xfe, 0, 1234, 0, 0},
        {"\t1: OFDLCK ADVISORY  WRITE -1 fe:00:5 0 EOF", false, LockKind::ofd, LockMode::write, -1,
         0xfe, 0, 5, 0, -1},
    };
    // The last row of a read cut short, a file the kernel cannot name,
    // and rows that are not lock rows at all.
    for (const char *bad : {"6: POSIX  ADVISORY  WRITE 4242 fe:00:12",
                            "7: POSIX  ADVISORY  WRITE 4242 <none>:0 0 EOF",
                            "8: POSIX  ADVISORY  WRITE 4242 fe:00:1x 0 EOF", "pos:\t0", ""}) {
        LockLine l;
        EXPECT_FALSE(kravncat::procfs::parse_lock_line(bad, &l)) << bad;
    }
    for (const Case &c : cases) {
        LockLine l;
        ASSERT_TRUE(kravncat::procfs::parse_lock_line(c.text, &l)) << c.text;
        EXPECT_EQ(l.waiter, c.waiter) << c.text;
        EXPECT_EQ(l.kind, c.kind) << c.text;
        EXPECT_EQ(l.mode, c.mode) << c.text;
        EXPECT_EQ(l.pid, c.pid) << c.text;
        EXPECT_EQ(l.file.device.major, c.major) << c.text;
        EXPECT_EQ(l.file.device.minor, c.minor) << c.text;
        EXPECT_EQ(l.file.inode, c.inode) << c.text;
        EXPECT_EQ(l.start, c.start) << c.text;
        EXPECT_EQ(l.end, c.end) << c.text;
    }
}

// Waiters belong to the lock they follow; a waiter of a row that named no
// file goes with it, and a last row without its newline still counts.
TEST(ProcfsLocks, KeepsEachWaiterWithItsLock)
{
    std::vector<LockRecord> r =
        kravncat::procfs::parse_locks("1: POSIX  ADVISORY  WRITE 10 fe:00:1 0 0\n"
                                      "1: -> POSIX  ADVISORY  READ 11 fe:00:1 0 0\n"
                                      "2: POSIX  ADVISORY  WRITE 12 <none>:0 0 EOF\n"
                                      "2: -> POSIX  ADVISORY  WRITE 13 fe:00:2 0 EOF\n"
                                      "3: FLOCK  ADVISORY  WRITE 14 fe:00:3 0 EOF");
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].holder.pid, 10);
    ASSERT_EQ(r[0].waiters.size(), 1u);
    EXPECT_EQ(r[0].waiters[0].pid, 11);
    EXPECT_EQ(r[1].holder.pid, 14);
    EXPECT_TRUE(r[1].waiters.empty());
}

// Where the kernel walked its list anew, the rows that the new walk
// repeats from the end of the last one (locks taken meanwhile moved them
// on) are shown once; rows it skipped cannot be told here.
TEST(ProcfsLocks, DropsWhatANewWalkRepeats)
{
    auto row = [](long pid) {
        return "1: POSIX  ADVISORY  READ " + std::to_string(pid) + " fe:00:1 0 0\n";
    };
    struct Case {
        const char *label;
        std::vector<std::vector<long>> walks;
        std::vector<long> shown;
    } const cases[] = {
        {"no repeat", {{1, 2}, {3, 4}}, {1, 2, 3, 4}},
        {"the last row again", {{1, 2}, {2, 3}}, {1, 2, 3}},
        {"the last two again", {{1, 2, 3}, {2, 3, 4}}, {1, 2, 3, 4}},
        {"a walk that is all repeats", {{1, 2}, {2}, {2, 3}}, {1, 2, 3}},
        {"a row skipped stays skipped", {{1, 2}, {4}}, {1, 2, 4}},
        {"not the same order: no repeat", {{1, 2}, {1, 3}}, {1, 2, 1, 3}},
    };
    for (const Case &c : cases) {
        std::string text;
        std::vector<std::size_t> restarts;
        for (const std::vector<long> &walk : c.walks) {
            if (!text.empty())
                restarts.push_back(text.size());
            for (long pid : walk)
                text += row(pid);
        }
        std::vector<long> shown;
        for (const LockRecord &r : kravncat::procfs::parse_locks(text, restarts))
            shown.push_back(r.holder.pid);
        EXPECT_EQ(shown, c.shown) << c.label;
    }
}

std::vector<LockRecord> pass(const std::vector<long> &pids)
{
    std::string text;
    for (long pid : pids)
        text += "1: POSIX  ADVISORY  READ " + std::to_string(pid) + " fe:00:1 0 0\n";
    return kravncat::procfs::parse_locks(text);
}

std::vector<long> pids_of(const kravncat::procfs::LockTable &t)
{
    std::vector<long> out;
    for (const LockRecord &r : t.records)
        out.push_back(r.holder.pid);
    std::sort(out.begin(), out.end());
    return out;
}

// Torn passes skip or repeat rows: two passes in a row that agree are the
// view; otherwise each lock as often as most passes showed it.
TEST(ProcfsLocks, AgreesOnWhatTwoPassesShow)
{
    using kravncat::procfs::agree;
    struct Case {
        const char *label;
        std::vector<std::vector<long>> passes;
        std::vector<long> shown;
        bool changing;
    } const cases[] = {
        {"one pass", {{1, 2, 3}}, {1, 2, 3}, false},
        {"two that agree, in another order", {{1, 2, 3}, {3, 1, 2}}, {1, 2, 3}, false},
        {"a row skipped once", {{1, 3}, {1, 2, 3}, {1, 2}}, {1, 2, 3}, true},
        {"a row repeated once", {{1, 2, 3}, {1, 2, 2, 3}, {1, 3}}, {1, 2, 3}, true},
        {"a lock taken by the last pass", {{1}, {1, 2}}, {1}, true},
        {"repeated by two passes of five, skipped by one",
         {{1, 2, 2}, {1, 2}, {1, 2, 2}, {1}, {1, 2}},
         {1, 2},
         true},
        {"two locks of one key (OFD, pid -1) stay two",
         {{-1, -1, 5}, {-1, 5}, {-1, -1}},
         {-1, -1, 5},
         true},
    };
    for (const Case &c : cases) {
        std::vector<std::vector<LockRecord>> passes;
        for (const std::vector<long> &p : c.passes)
            passes.push_back(pass(p));
        kravncat::procfs::LockTable t = agree(passes);
        EXPECT_EQ(pids_of(t), c.shown) << c.label;
        EXPECT_EQ(t.changing, c.changing) << c.label;
        EXPECT_EQ(t.passes, static_cast<int>(c.passes.size())) << c.label;
        EXPECT_EQ(t.unsettled.empty(), !c.changing) << c.label;
    }
}

// One pass read in walks: the rows of each walk and where each walk began.
std::vector<LockRecord> pass_in_walks(const std::vector<std::vector<long>> &walks)
{
    std::string text;
    std::vector<std::size_t> restarts;
    for (const std::vector<long> &walk : walks) {
        if (!text.empty())
            restarts.push_back(text.size());
        for (long pid : walk)
            text += "1: POSIX  ADVISORY  READ " + std::to_string(pid) + " fe:00:1 0 0\n";
    }
    return kravncat::procfs::parse_locks(text, restarts);
}

// Rows next to a place where the kernel walked anew may be doubled or
// stand next to one skipped; after the repeats are dropped, the rows
// within two of each such place are marked, the rest are as the list was.
TEST(ProcfsLocks, MarksTheRowsNextToANewWalk)
{
    struct Case {
        const char *label;
        std::vector<std::vector<long>> walks;
        std::vector<long> edges;
    } const cases[] = {
        {"one walk", {{1, 2, 3, 4, 5}}, {}},
        {"two walks", {{1, 2, 3, 4, 5}, {6, 7, 8, 9}}, {4, 5, 6, 7}},
        {"a repeat dropped first", {{1, 2, 3, 4, 5}, {5, 6, 7, 8, 9}}, {4, 5, 6, 7}},
        {"a short walk between two", {{1, 2, 3, 4}, {5}, {6, 7, 8, 9}}, {3, 4, 5, 6, 7}},
        {"a walk that is all repeats", {{1, 2, 3, 4}, {4}, {5, 6, 7}}, {3, 4, 5, 6}},
        {"a short pass is all edge", {{1}, {2}}, {1, 2}},
    };
    for (const Case &c : cases) {
        std::vector<long> edges;
        for (const LockRecord &r : pass_in_walks(c.walks))
            if (r.edge)
                edges.push_back(r.holder.pid);
        EXPECT_EQ(edges, c.edges) << c.label;
    }
}

// A lock that some pass showed away from a tear was held: a pass that
// lacks it counts it when it tore next to where it would be, and not when
// its neighbours there are as the list was (taken or let go meanwhile).
TEST(ProcfsLocks, KeepsASteadyLockThatMostPassesToreAt)
{
    using kravncat::procfs::agree;
    struct Case {
        const char *label;
        std::vector<std::vector<std::vector<long>>> passes; // each pass in walks
        std::vector<long> shown;
    } const cases[] = {
        {"skipped at a tear by two passes of three",
         {{{1, 2, 3}, {5, 6, 7}}, {{1, 2, 3, 4, 5, 6, 7}}, {{1, 2, 3}, {5, 6, 7}}},
         {1, 2, 3, 4, 5, 6, 7}},
        {"skipped at tears in each place by four passes of five",
         {{{1, 2, 3}, {5, 6, 7, 8}},
          {{1, 2}, {3, 5, 6, 7, 8}},
          {{1, 2, 3, 5}, {6, 7, 8}},
          {{1, 2, 3}, {5, 6, 7, 8}},
          {{1, 2, 3, 4, 5, 6, 7, 8}}},
         {1, 2, 3, 4, 5, 6, 7, 8}},
        {"its neighbours missing too",
         {{{1, 2}, {6, 7}}, {{1, 2, 3, 4, 5, 6, 7}}, {{1, 2}, {6, 7}}},
         {1, 2, 3, 4, 5, 6, 7}},
        {"held a moment: missing between rows as the list was",
         {{{1, 2, 3, 5, 6, 7}}, {{1, 2, 3, 4, 5, 6, 7}}, {{1, 2, 3, 5, 6, 7}}},
         {1, 2, 3, 5, 6, 7}},
        {"taken by the last pass only",
         {{{1, 2, 3, 5, 6}}, {{1, 2, 3, 5, 6}}, {{1, 2, 3, 4, 5, 6}}},
         {1, 2, 3, 5, 6}},
        {"shown only at tears: as often as most passes",
         {{{1, 2, 3, 4}, {9, 5, 6, 7}}, {{1, 2, 3, 4, 5, 6, 7}}, {{1, 2, 3, 4, 5, 6, 7, 8}}},
         {1, 2, 3, 4, 5, 6, 7}},
    };
    for (const Case &c : cases) {
        std::vector<std::vector<LockRecord>> passes;
        for (const auto &walks : c.passes)
            passes.push_back(pass_in_walks(walks));
        kravncat::procfs::LockTable t = agree(passes);
        EXPECT_EQ(pids_of(t), c.shown) << c.label;
        EXPECT_TRUE(t.changing) << c.label;
        EXPECT_FALSE(t.unsettled.empty()) << c.label;
    }
}

// mountinfo's \ooo escapes (a blank is \040), and what only looks like one.
TEST(ProcfsMounts, UnescapesMountPoints)
{
    struct Case {
        const char *text;
        const char *plain;
    } const cases[] = {
        {"/mnt/a\\040b", "/mnt/a b"},
        {"/x\\011y\\012z", "/x\ty\nz"},
        {"/back\\134", "/back\\"},
        {"/short\\04", "/short\\04"},
        {"/notoctal\\089", "/notoctal\\089"},
        {"/", "/"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(kravncat::procfs::unescape_octal(c.text), c.plain) << c.text;

    std::vector<kravncat::procfs::Mount> m = kravncat::procfs::parse_mountinfo(
        "36 35 98:0 /mnt1 /mnt\\040two rw,noatime master:1 - ext3 /dev/root rw\n"
        "37 36 0:45 / /srv rw - btrfs /dev/sdb rw\n"
        "garbage\n");
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0].id, 36u);
    EXPECT_EQ(m[0].device.major, 98u);
    EXPECT_EQ(m[0].point, "/mnt two");
    EXPECT_EQ(m[1].device.minor, 45u);
}

// A file read whole past any buffer size, and a read that fails says why.
TEST(ProcfsRead, ReadsAFileWholeAndReportsFailures)
{
    kt::Sandbox sb;
    std::string big(300 * 1024, 'x');
    sb.write("big", big);
    std::string text;
    EXPECT_EQ(kravncat::procfs::read_all(sb.path("big"), &text), 0);
    EXPECT_EQ(text.size(), big.size());
    EXPECT_EQ(kravncat::procfs::read_all(sb.path("missing"), &text), ENOENT);
    EXPECT_EQ(kravncat::procfs::read_all(sb.dir(), &text), EISDIR);
    EXPECT_TRUE(kravncat::procfs::vanished_or_denied(ESRCH));
    EXPECT_FALSE(kravncat::procfs::vanished_or_denied(EMFILE));
}

// Our own process as /proc shows it.
TEST(ProcfsProcesses, NamesOurOwnProcess)
{
    std::vector<long> all;
    ASSERT_EQ(kravncat::procfs::pids(&all), 0);
    EXPECT_NE(std::find(all.begin(), all.end(), static_cast<long>(getpid())), all.end());
    EXPECT_EQ(kravncat::procfs::parent_of(getpid()), static_cast<long>(getppid()));
    EXPECT_FALSE(kravncat::procfs::cmdline(getpid()).empty());
    EXPECT_FALSE(kravncat::procfs::comm(getpid()).empty());
    EXPECT_FALSE(kravncat::procfs::ending(getpid()));
    EXPECT_TRUE(kravncat::procfs::ending(-1));
    std::vector<std::string> fds;
    ASSERT_EQ(kravncat::procfs::fds(getpid(), &fds), 0);
    EXPECT_NE(std::find(fds.begin(), fds.end(), "0"), fds.end());
    std::optional<bool> same = kravncat::procfs::same_description(getpid(), 1, getpid(), 1);
    if (same) {
        EXPECT_TRUE(*same);
    }
}

} // namespace
