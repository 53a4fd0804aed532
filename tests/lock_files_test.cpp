// Stand-alone lock files: names, locks, removal at release, and a stress
// run of many processes taking and removing one lock file.
#include "kt.h"
#include "privilege.h"
#include "spawn.h"
#include "terminal.h"
#include "zovodeviv_int.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace
{

using kt::open_descriptors;

using kt::LockHolder;
using kt::LogLine;

std::string sys(int err)
{
    return std::string(std::strerror(err)) + " (" + std::to_string(err) + ")";
}

// Whether the handle's stream is the file that `path` names now.
bool names_locked_file(const CatLock *lock, const std::string &path)
{
    struct stat held = {}, named = {};
    return fstat(fileno(lock->file), &held) == 0 && stat(path.c_str(), &named) == 0 &&
           held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

class LockFiles : public kt::SandboxTest
{
protected:
    // The retry policy is read afresh for the configuration of this test.
    kt::FakeClock policy_clock_{kt::fresh_policy_time()};

    LockFiles() { path = sb.path("lk"); }
    std::string path;
};

TEST(LockName, DerivedFromTheImageHeaderName)
{
    struct Case {
        const char *header;
        const char *lock;
    } cases[] = {
        {"/x/y/img_1.f", "/x/y/img_1.lck"},
        {"/x/y/tmp/img_1.f", "/x/y/img_1.lck"},
        {"/tmp/img_1.f", "/img_1.lck"},
        {"tmp/img_1.f", "tmp/img_1.lck"},
        {"img_1.f", "img_1.lck"},
        {"/x/y.d/img", "/x/y.lck"},
        {"/x/y/img_1", "/x/y/img_1.lck"},
        {"/x/y/img_1.f.Z", "/x/y/img_1.f.lck"},
        {"/x/tmp/tmp/img_1.f", "/x/tmp/img_1.lck"}, // one level only
        {"/x/tmpdir/img_1.f", "/x/tmpdir/img_1.lck"},
        {"/x/TMP/img_1.f", "/x/TMP/img_1.lck"},
        {"C:\\x\\tmp\\img_1.f", "C:\\x\\img_1.lck"},
        {"x\\img_1.f", "x\\img_1.lck"},
        {"a\\tmp/img_1.f", "a\\img_1.lck"}, // the parent has no '/': its '\' counts
        {"/a\\tmp/img_1.f", "/a\\tmp/img_1.lck"},
        {"/x/y/", "/x/y/.lck"},
        {"", ".lck"},
    };
    for (const auto &c : cases) {
        char name[KV_IMAGE_PATH_SIZE];
        Zp_strlcpy(name, c.header, sizeof name);
        EXPECT_TRUE(convert_dotf_to_lock_name(name, sizeof name)) << c.header;
        EXPECT_STREQ(name, c.lock) << c.header;
    }

    // ".lck" that does not fit is cut, and said so.
    char small[13] = "abcdefgh.f";
    EXPECT_TRUE(convert_dotf_to_lock_name(small, sizeof small));
    EXPECT_STREQ(small, "abcdefgh.lck");
    char tight[12] = "abcdefgh.f";
    EXPECT_FALSE(convert_dotf_to_lock_name(tight, sizeof tight));
    EXPECT_STREQ(tight, "abcdefgh.lc");
}

TEST_F(LockFiles, EachTypeLocksByteZeroAndReleaseKeepsTheFile)
{
    struct Case {
        int type;
        char held;
    } cases[] = {{CATIMG_LOCK_GET, 'R'}, {CATIMG_LOCK_READ, 'R'}, {CATIMG_LOCK_WRITE, 'W'}};
    LockHolder other;
    for (const auto &c : cases) {
        ::unlink(path.c_str());
        CatLock *lk = lock_file_by_path(path.c_str(), c.type, 1, 0, false);
        ASSERT_NE(lk, nullptr) << log.dump();
        EXPECT_TRUE(sb.exists("lk")) << "created when missing";
        EXPECT_STREQ(lk->path, path.c_str());
        EXPECT_NE(lk->path, path.c_str()) << "the handle owns a copy";
        EXPECT_FALSE(lk->unlink_on_close);
        LockHolder::Probe p = other.probe(path, 0, 'W');
        EXPECT_EQ(p.type, c.held);
        EXPECT_EQ(p.pid, getpid());
        unlock_image(lk);
        EXPECT_FALSE(other.probe(path, 0, 'W').held);
        other.close(path); // the next case has a new file
        EXPECT_TRUE(sb.exists("lk"));
    }
    // An existing file keeps its content.
    sb.write("lk", "left alone\n");
    CatLock *lk = lock_file_by_path(path.c_str(), CATIMG_LOCK_WRITE, 1, 0, false);
    ASSERT_NE(lk, nullptr);
    unlock_image(lk);
    EXPECT_EQ(sb.read("lk"), "left alone\n");
    EXPECT_TRUE(log.empty()) << log.dump();
}

TEST_F(LockFiles, VerboseLineNamesTypeStreamAndPath)
{
    set_zirazerurk_verbose(5);
    CatLock *lk = lock_file_by_path(path.c_str(), CATIMG_LOCK_READ, 1, 0, false);
    ASSERT_NE(lk, nullptr);
    char ptr[32];
    std::snprintf(ptr, sizeof ptr, "%p", static_cast<void *>(lk->file));
    EXPECT_EQ(
        log.of("lock_file_by_path"),
        (std::vector<LogLine>{{CB_LOG_DEBUG, "lock_file_by_path",
                               std::string("Acquired db_Imglock(READ) ") + ptr + " in " + path}}));
    unlock_image(lk);
    set_zirazerurk_verbose(1);
}

TEST_F(LockFiles, OnlyAWriteLockRemovesItsFile)
{
    struct Case {
        int type;
        bool marked;
    } cases[] = {{CATIMG_LOCK_WRITE, true}, {CATIMG_LOCK_READ, false}, {CATIMG_LOCK_GET, false}};
    const LogLine refused = {CB_LOG_INFO, "lock_file_by_path",
                             "Won't unlink lock file without a write lock"};
    for (const auto &c : cases) {
        log.clear();
        CatLock *lk = lock_file_by_path(path.c_str(), c.type, 1, 0, true);
        ASSERT_NE(lk, nullptr);
        EXPECT_EQ(lk->unlink_on_close, c.marked);
        unlock_image(lk);
        EXPECT_EQ(sb.exists("lk"), !c.marked) << c.type;
        EXPECT_EQ(log.lines(), c.marked ? std::vector<LogLine>{} : std::vector<LogLine>{refused})
            << log.dump();
    }
}

TEST_F(LockFiles, BusyLockFailsAndLeavesTheHoldersFile)
{
    LockHolder holder;
    ASSERT_EQ(holder.lock(path, 0, 'W'), 0);
    int fds = open_descriptors();
    EXPECT_EQ(lock_file_by_path(path.c_str(), CATIMG_LOCK_WRITE, 1, 0, true), nullptr);
    EXPECT_EQ(open_descriptors(), fds);
    EXPECT_TRUE(sb.exists("lk"));
    LockHolder other;
    EXPECT_EQ(other.probe(path, 0, 'R').pid, holder.pid()) << "the holder still has it";
    std::vector<LogLine> expected = {
        {CB_LOG_ERROR, "db_Imglock",
         std::string(std::strerror(EAGAIN)) + " [" + std::to_string(EAGAIN) + "]"},
        {CB_LOG_ERROR, "lock_file_by_path",
         "db_Imglock(" + path + ") WRITE failed: " + getECmsg(CATBK_ERR_SYSCALL) + " (11)"},
    };
    EXPECT_EQ(log.lines(), expected) << log.dump();
}

TEST_F(LockFiles, FileThatCannotBeOpened)
{
    sb.mkdir("dir");
    ASSERT_EQ(::mkfifo(sb.path("fifo").c_str(), 0644), 0);
    sb.symlink("/dev/null", "device");
    sb.symlink("fifo", "to-fifo");
    sb.symlink("nowhere/new", "dangling");
    const std::string not_regular = " - it is not a regular file";
    struct Case {
        const char *path;
        int type;
        std::string line; // after "failed to open lock file PATH"
        int err;
    } cases[] = {
        {nullptr, CATIMG_LOCK_WRITE, ": " + sys(EINVAL), EINVAL},
        {"gone/lk", CATIMG_LOCK_WRITE, ": " + sys(ENOENT), ENOENT},
        // What is not a regular file is refused at once, whichever lock
        // is asked for: nothing blocks, nothing is read or written.
        {"dir", CATIMG_LOCK_WRITE, not_regular, EISDIR},
        {"dir", CATIMG_LOCK_READ, not_regular, EISDIR},
        {"dir/", CATIMG_LOCK_READ, not_regular, EISDIR},
        {"fifo", CATIMG_LOCK_WRITE, not_regular, ENXIO},
        {"to-fifo", CATIMG_LOCK_READ, not_regular, ENXIO},
        {"device", CATIMG_LOCK_WRITE, not_regular, ENXIO},
        // A dangling link makes nothing where it points.
        {"dangling", CATIMG_LOCK_WRITE, ": " + sys(ENOENT), ENOENT},
        // No lock is taken for a type that is none of the three.
        {"lk", 3, ": " + sys(EINVAL), EINVAL},
        {"lk", -1, ": " + sys(EINVAL), EINVAL},
        {"lk", 99, ": " + sys(EINVAL), EINVAL},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path != nullptr ? c.path : "(null)");
        log.clear();
        int fds = open_descriptors();
        errno = 0;
        EXPECT_EQ(lock_file_by_path(c.path, c.type, 1, 0, false), nullptr);
        EXPECT_EQ(errno, c.err);
        EXPECT_EQ(open_descriptors(), fds);
        EXPECT_EQ(log.lines(),
                  (std::vector<LogLine>{{CB_LOG_ERROR, "lock_file_by_path",
                                         std::string("failed to open lock file ") +
                                             (c.path != nullptr ? c.path : "(null)") + c.line}}))
            << log.dump();
    }
    EXPECT_FALSE(sb.exists("gone"));
    EXPECT_FALSE(sb.lexists("nowhere"));
    EXPECT_FALSE(sb.lexists("lk"));
}

TEST_F(LockFiles, AllocationFailuresLeakNothing)
{
    if (!kt::AllocScope::supported())
        GTEST_SKIP() << "no fault injection under AddressSanitizer";
    CatLock *lk = nullptr;
    bool has_path = false;
    kt::alloc_sweep(
        [&] {
            log.clear();
            ::unlink(path.c_str());
        },
        [&] {
            lk = lock_file_by_path(path.c_str(), CATIMG_LOCK_WRITE, 1, 0, true);
            has_path = lk != nullptr && lk->path != nullptr;
            if (lk != nullptr)
                unlock_image(lk);
        },
        [&](long n) {
            if (n == 1) {
                EXPECT_EQ(lk, nullptr);
                EXPECT_EQ(log.lines(),
                          (std::vector<LogLine>{{CB_LOG_ERROR, "lock_file_by_path",
                                                 "allocation of size " +
                                                     std::to_string(sizeof(KvLockFile)) +
                                                     " failed: " + sys(ENOMEM)}}));
            } else if (lk == nullptr) {
                EXPECT_EQ(log.count_containing("failed to open lock file"), 1u) << log.dump();
            } else if (!has_path) {
                // Without its path copy the handle locks, but cannot remove.
                EXPECT_TRUE(sb.exists("lk"));
            }
        },
        3); // the handle, the stream, the path copy
}

TEST_F(LockFiles, ByImageHeaderNameWithItsDirectory)
{
    struct Case {
        std::string header;
        const char *lock; // relative to the sandbox
        const char *made; // a directory that the call created, or null
    } cases[] = {
        {sb.path("x/y/tmp/img_1.f"), "x/y/img_1.lck", "x/y"},
        {sb.path("x/y/img_2.f"), "x/y/img_2.lck", nullptr},
        {"img_1.f", "img_1.lck", nullptr},
        {"tmp/img_1.f", "tmp/img_1.lck", "tmp"},
        {"w\\img_1.f", "w\\img_1.lck", "w"},
    };
    for (const auto &c : cases) {
        bool existed = c.made != nullptr && sb.exists(c.made);
        CatLock *lk = lock_image_by_dotf(c.header.c_str(), CATIMG_LOCK_WRITE, 1, 0, true);
        ASSERT_NE(lk, nullptr) << c.header << "\n" << log.dump();
        EXPECT_TRUE(names_locked_file(lk, sb.path(c.lock))) << c.header;
        if (c.made != nullptr) {
            EXPECT_FALSE(existed);
            EXPECT_EQ(sb.mode(c.made), 0755u) << c.made;
        }
        unlock_image(lk);
        EXPECT_FALSE(sb.exists(c.lock)) << "removed at release";
    }
    // Nothing but the named directories was made.
    EXPECT_FALSE(sb.exists("x/y/tmp"));
    EXPECT_TRUE(log.empty()) << log.dump();
}

TEST_F(LockFiles, ByImageHeaderNameRefusals)
{
    // A header name under a 200-character directory level, `length` long.
    auto header_of_length = [&](size_t length) {
        std::string h = sb.path("long");
        while (h.size() + 1 + 200 + 10 < length)
            h += "/" + std::string(200, 'd');
        h += "/";
        h += std::string(length - h.size() - 2, 'h') + ".f";
        return h;
    };
    const std::string fits = header_of_length(1022); // the lock name is 1024 long
    const std::string cut = header_of_length(1023);  // ".lck" would be cut
    const std::string over = header_of_length(1030); // the copy would be cut
    ASSERT_EQ(fits.size(), 1022u);

    CatLock *lk = lock_image_by_dotf(fits.c_str(), CATIMG_LOCK_WRITE, 1, 0, false);
    ASSERT_NE(lk, nullptr) << log.dump();
    EXPECT_EQ(std::strlen(lk->path), 1024u);
    unlock_image(lk);
    kt::remove_tree(sb.path("long"));

    for (const std::string &h : {cut, over}) {
        log.clear();
        EXPECT_EQ(lock_image_by_dotf(h.c_str(), CATIMG_LOCK_WRITE, 1, 0, false), nullptr);
        EXPECT_EQ(log.lines(),
                  (std::vector<LogLine>{{CB_LOG_ERROR, "lock_image_by_dotf",
                                         "Invalid path " + h + " - lock file name is too long"}}));
        EXPECT_FALSE(sb.exists("long")) << "nothing was created";
    }

    // A lock directory that cannot be made.
    sb.write("file");
    log.clear();
    std::string header = sb.path("file/sub/img_1.f");
    EXPECT_EQ(lock_image_by_dotf(header.c_str(), CATIMG_LOCK_READ, 1, 0, false), nullptr);
    EXPECT_EQ(log.lines(),
              (std::vector<LogLine>{{CB_LOG_ERROR, "lock_image_by_dotf",
                                     "mkdirpath(" + sb.path("file/sub") + ") failed with error " +
                                         std::to_string(ENOTDIR)}}));
}

// A header name without a name part would lock (and perhaps remove) some
// directory's ".lck", the working directory's or the file-system root's:
// refused, and nothing is made anywhere, the lock directory included.
TEST_F(LockFiles, HeaderNamesWithoutANamePartAreRefused)
{
    const bool root_had_one = ::access("/.lck", F_OK) == 0;
    const char *const headers[] = {"",      ".",      ".f",     "..",         "/",       "dir/",
                                   "dir/.", "dir/..", "dir/.f", "dir/tmp/.f", "/tmp/.f", "/.x/img"};
    for (const char *h : headers) {
        SCOPED_TRACE(std::string("header \"") + h + "\"");
        for (int type : {CATIMG_LOCK_READ, CATIMG_LOCK_WRITE}) {
            log.clear();
            errno = 0;
            EXPECT_EQ(lock_image_by_dotf(h, type, 1, 0, true), nullptr);
            EXPECT_EQ(errno, EINVAL);
            EXPECT_EQ(log.lines(), (std::vector<LogLine>{{CB_LOG_ERROR, "lock_image_by_dotf",
                                                          std::string("Invalid path ") + h +
                                                              " - it names no image header"}}));
        }
    }
    EXPECT_FALSE(sb.lexists(".lck"));
    EXPECT_FALSE(sb.lexists("..lck"));
    EXPECT_FALSE(sb.lexists("dir"));
    if (!root_had_one) {
        EXPECT_NE(::access("/.lck", F_OK), 0) << "a lock file was made at the root";
    }

    // A lock type that is none of the three makes no lock directory either.
    log.clear();
    errno = 0;
    EXPECT_EQ(lock_image_by_dotf(sb.path("made/img_1.f").c_str(), 7, 1, 0, false), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_FALSE(sb.lexists("made"));
    EXPECT_EQ(log.lines(),
              (std::vector<LogLine>{
                  {CB_LOG_ERROR, "lock_file_by_path",
                   "failed to open lock file " + sb.path("made/img_1.f") + ": " + sys(EINVAL)}}));
}

TEST_F(LockFiles, LockNameRightUnderTheRootNeedsNoDirectory)
{
    KT_NEEDS_OTHER_USER();
    // "/tmp/<name>.f" locks "/<name>.lck": the directory is "/", which
    // exists.  Seen as the unprivileged user, who cannot create anything
    // there, so nothing is left in the real root.
    std::string name = "kravn-lock-test-" + std::to_string(getpid());
    kt::ChildResult r = kt::run_unprivileged([&](kt::ChildChannel &ch) {
        CatLock *lk =
            lock_image_by_dotf(("/tmp/" + name + ".f").c_str(), CATIMG_LOCK_WRITE, 1, 0, false);
        ch.send(log.dump());
        return lk == nullptr &&
                       log.lines() == std::vector<LogLine>{{CB_LOG_ERROR, "lock_file_by_path",
                                                            "failed to open lock file /" + name +
                                                                ".lck: " + sys(EACCES)}}
                   ? 0
                   : 1;
    });
    EXPECT_EQ(r.exit_code, 0) << r.output;
}

TEST_F(LockFiles, LeadingBackslashIsNoRootDirectory)
{
    // Only "/" stands for the root: a name that begins with "\\" has the
    // empty directory, which cannot be made, and nothing is created.
    EXPECT_EQ(lock_image_by_dotf("\\img_1.f", CATIMG_LOCK_WRITE, 1, 0, false), nullptr);
    EXPECT_EQ(log.lines(), (std::vector<LogLine>{{CB_LOG_ERROR, "lock_image_by_dotf",
                                                  "mkdirpath() failed with error 2"}}))
        << log.dump();
    EXPECT_FALSE(sb.lexists("\\"));
    EXPECT_FALSE(sb.lexists("\\img_1.lck"));
}

TEST_F(LockFiles, UnlockImageOfNullLogsOneCriticalLine)
{
    unlock_image(nullptr);
    EXPECT_EQ(log.lines(), (std::vector<LogLine>{
                               {CB_LOG_CRITICAL, "unlock_image", "image_lock mechanism failed"}}));
}

TEST_F(LockFiles, RemovalThatFailsAtReleaseIsLogged)
{
    CatLock *lk = lock_file_by_path(path.c_str(), CATIMG_LOCK_WRITE, 1, 0, true);
    ASSERT_NE(lk, nullptr);
    ::unlink(path.c_str());
    int fds = open_descriptors();
    unlock_image(lk);
    EXPECT_EQ(open_descriptors(), fds - 2)
        << "the stream and the directory are closed all the same";
    EXPECT_EQ(log.lines(),
              (std::vector<LogLine>{{CB_LOG_ERROR, "close_CatLock",
                                     "Unable to unlink (" + path + "): " + sys(ENOENT)}}));
}

// ---- what other users plant or swap ------------------------------------------------

// Removal at release goes by the file, not the name: the lock file is
// removed in the directory it was opened in, and only while its name there
// is still the locked file.
TEST_F(LockFiles, RemovalAtReleaseFollowsTheLockedFileNotThePath)
{
    struct Case {
        const char *what;
        std::function<void()> meddle;
        bool lock_file_stays; // in the directory the file was opened in
        std::vector<LogLine> lines;
    };
    const std::string shown = sb.path("locks/lk");
    const LogLine not_removed = {CB_LOG_WARNING, "close_CatLock",
                                 "Not removing " + shown +
                                     ": the name no longer belongs to the locked file"};
    const Case cases[] = {
        // The directory renamed away and a link to another directory put in
        // its place: the victim there is not touched; the lock file, still
        // named in the directory that was renamed, goes as asked.
        {"directory swapped for a link",
         [&] {
             ASSERT_EQ(::rename(sb.path("locks").c_str(), sb.path("locks.old").c_str()), 0);
             sb.symlink(sb.path("victims"), "locks");
         },
         false,
         {}},
        // The name given to another file in the same directory: neither goes.
        {"name given to another file",
         [&] {
             ASSERT_EQ(::rename(sb.path("locks/lk").c_str(), sb.path("locks/lk.away").c_str()), 0);
             ASSERT_EQ(::link(sb.path("victims/lk").c_str(), sb.path("locks/lk").c_str()), 0);
         },
         true,
         {not_removed}},
        {"name made a link to another file",
         [&] {
             ASSERT_EQ(::rename(sb.path("locks/lk").c_str(), sb.path("locks/lk.away").c_str()), 0);
             sb.symlink(sb.path("victims/lk"), "locks/lk");
         },
         true,
         {not_removed}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        kt::remove_tree(sb.path("locks"));
        kt::remove_tree(sb.path("locks.old"));
        kt::remove_tree(sb.path("victims"));
        ::unlink(sb.path("locks").c_str());
        sb.mkdir("locks");
        sb.write("victims/lk", "precious");
        log.clear();
        CatLock *lk = lock_file_by_path(shown.c_str(), CATIMG_LOCK_WRITE, 1, 0, true);
        ASSERT_NE(lk, nullptr) << log.dump();
        c.meddle();
        int fds = open_descriptors();
        unlock_image(lk);
        EXPECT_EQ(open_descriptors(), fds - 2);
        EXPECT_EQ(sb.read("victims/lk"), "precious");
        EXPECT_EQ(sb.lexists("locks.old/lk") || sb.lexists("locks/lk.away"), c.lock_file_stays);
        EXPECT_EQ(log.lines(), c.lines) << log.dump();
    }
}

// A terminal under the lock file's name (a link to it planted in a lock
// directory) never becomes the controlling terminal of a session leader,
// as a service is, so whoever holds the terminal's other side cannot
// signal the host: the name is refused without the terminal being opened.
TEST_F(LockFiles, ATerminalNeverBecomesTheControllingTerminal)
{
    kt::Terminal pty;
    ASSERT_TRUE(pty.ok()) << std::strerror(errno);
    const std::string slave = pty.name();
    sb.symlink(slave, "lk");
    for (const std::string &name : {slave, path}) {
        SCOPED_TRACE(name);
        kt::Spawn leader([&](kt::Spawn::Link &link) {
            if (::setsid() < 0)
                return 2;
            int type = name == slave ? CATIMG_LOCK_READ : CATIMG_LOCK_WRITE;
            CatLock *lk = lock_file_by_path(name.c_str(), type, 1, 0, false);
            std::string tty = kt::controlling_terminal();
            link.send(std::string(lk == nullptr ? "refused" : "locked") + " tty " + tty +
                      " errno " + std::to_string(errno));
            link.receive();
            link.send("alive");
            return 0;
        });
        EXPECT_EQ(leader.receive(), "refused tty 0 errno " + std::to_string(ENXIO));
        // ^C on the terminal: had it become the leader's terminal, the
        // leader would get SIGINT.  Once the line after it can be read, the
        // line discipline has dealt with the ^C.
        int reader = ::open(slave.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        ASSERT_EQ(::write(pty.master(), "\x03x\n", 3), 3);
        char buf[16];
        EXPECT_GT(::read(reader, buf, sizeof buf), 0);
        ::close(reader);
        leader.send("go");
        EXPECT_EQ(leader.receive(), "alive");
        EXPECT_EQ(leader.wait().exit_code, 0);
    }
}

// A shared lock needs only read access, so a file the caller may only
// read is locked on a read-only open; an exclusive lock still needs write
// access.  Nothing is created where the caller may not write.
TEST_F(LockFiles, ASharedLockOnAFileThatCannotBeWritten)
{
    KT_NEEDS_OTHER_USER();
    sb.write("ro/lk", "content");
    sb.chmod("ro/lk", 0644);
    sb.chmod("ro", 0755);
    const std::string ro = sb.path("ro/lk");
    const std::string missing = sb.path("ro/new");
    kt::ChildResult r = kt::run_unprivileged([&](kt::ChildChannel &ch) {
        struct Case {
            const std::string &path;
            int type;
            int err; // 0: locked
        } const cases[] = {
            {ro, CATIMG_LOCK_READ, 0},
            {ro, CATIMG_LOCK_GET, 0},
            {ro, CATIMG_LOCK_WRITE, EACCES},
            {missing, CATIMG_LOCK_READ, EACCES},
        };
        int bad = 0;
        for (const Case &c : cases) {
            errno = 0;
            CatLock *lk = lock_file_by_path(c.path.c_str(), c.type, 1, 0, false);
            int err = lk == nullptr ? errno : 0;
            if (lk != nullptr) {
                LockHolder other;
                LockHolder::Probe p = other.probe(c.path, 0, 'W');
                if (p.type != 'R' || p.pid != getpid())
                    bad++;
                unlock_image(lk);
            }
            if (err != c.err) {
                ch.send(c.path + " type " + std::to_string(c.type) + ": " + std::strerror(err) +
                        "\n");
                bad++;
            }
        }
        ch.send(log.dump());
        return bad;
    });
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_EQ(sb.read("ro/lk"), "content");
    EXPECT_FALSE(sb.exists("ro/new"));
}

// A host whose log callback is slow just after an unlock.
void slow_after_unlock(int, const char *, const char *message, void *)
{
    if (std::strstr(message, ") unlocked") != nullptr)
        usleep(100 * 1000);
}

TEST_F(LockFiles, ReleaseRemovesTheFileBeforeItUnlocks)
{
    // A waiter in another process gets the lock only once the name is gone:
    // it never finds the name still on the file it locked, however long
    // the release takes after its unlock.
    CatLock *lk = lock_file_by_path(path.c_str(), CATIMG_LOCK_WRITE, 1, 0, true);
    ASSERT_NE(lk, nullptr);
    kt::Spawn waiter([&](kt::Spawn::Link &link) {
        int fd = ::open(path.c_str(), O_RDWR);
        struct flock fl = {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        fl.l_len = 1;
        link.send("waiting");
        if (fd < 0 || fcntl(fd, F_SETLKW, &fl) != 0)
            return 1;
        struct stat st;
        link.send(::stat(path.c_str(), &st) == 0 ? "named" : "removed");
        return 0;
    });
    ASSERT_EQ(waiter.receive(), "waiting");
    ASSERT_TRUE(kt::eventually([&] { return kt::waits_for_a_lock(waiter.pid()); }))
        << "the waiter never blocked on the held file";
    set_zirazerurk_verbose(5);
    db_log_set_callback(slow_after_unlock, nullptr);
    unlock_image(lk);
    set_zirazerurk_verbose(1);
    EXPECT_EQ(waiter.receive(), "removed");
    EXPECT_EQ(waiter.wait().exit_code, 0);
}

// ---- a lock on a file that the path no longer names ------------------------------------

// Acts between the engine's lock and the check of the path, through the
// host's log callback (the "Acquired" line comes between the two).
struct Meddler {
    std::string path;
    int removals = 0;     // unlink the name this many times
    int replacements = 0; // rename it away (the file stays linked) this many times
    int acquired = 0;
    std::vector<LogLine> errors;
};
Meddler *meddler = nullptr;

void meddling_log(int level, const char *context, const char *message, void *)
{
    if (level >= CB_LOG_ERROR)
        meddler->errors.push_back({level, context, message});
    if (std::strncmp(message, "Acquired db_Imglock(", 20) != 0)
        return;
    meddler->acquired++;
    if (meddler->removals > 0) {
        meddler->removals--;
        ::unlink(meddler->path.c_str());
    } else if (meddler->replacements > 0) {
        meddler->replacements--;
        std::string away = meddler->path + ".away" + std::to_string(meddler->acquired);
        ::rename(meddler->path.c_str(), away.c_str());
        int fd = ::open(meddler->path.c_str(), O_CREAT | O_WRONLY, 0644);
        if (fd >= 0)
            ::close(fd);
    }
}

class Meddling : public LockFiles
{
protected:
    Meddling()
    {
        m.path = path;
        meddler = &m;
        set_zirazerurk_verbose(5);
        db_log_set_callback(meddling_log, nullptr);
    }
    ~Meddling() override { set_zirazerurk_verbose(1); }
    Meddler m;
};

TEST_F(Meddling, RemovedFilesAreLockedAgainWithoutLimit)
{
    m.removals = 25; // each one another holder's finished turn
    int fds = open_descriptors();
    CatLock *lk = lock_file_by_path(path.c_str(), CATIMG_LOCK_WRITE, 1, 0, true);
    ASSERT_NE(lk, nullptr);
    EXPECT_EQ(m.acquired, 26);
    EXPECT_TRUE(names_locked_file(lk, path));
    EXPECT_EQ(open_descriptors(), fds + 2) << "the stale streams and directories are closed";
    unlock_image(lk);
    EXPECT_FALSE(sb.exists("lk"));
    EXPECT_TRUE(m.errors.empty());
}

TEST_F(Meddling, ReplacedFilesAreLockedAgainAFewTimes)
{
    m.replacements = 3;
    CatLock *lk = lock_file_by_path(path.c_str(), CATIMG_LOCK_READ, 1, 0, false);
    ASSERT_NE(lk, nullptr);
    EXPECT_EQ(m.acquired, 4);
    EXPECT_TRUE(names_locked_file(lk, path));
    unlock_image(lk);
    // The files renamed away belong to whoever moved them; none is removed.
    EXPECT_TRUE(sb.exists("lk.away1") && sb.exists("lk.away2") && sb.exists("lk.away3"));
    EXPECT_TRUE(m.errors.empty());

    // A name that never stays on the locked file is given up.
    m.replacements = 1000;
    m.acquired = 0;
    int fds = open_descriptors();
    EXPECT_EQ(lock_file_by_path(path.c_str(), CATIMG_LOCK_WRITE, 1, 0, true), nullptr);
    EXPECT_EQ(m.acquired, 10);
    EXPECT_EQ(open_descriptors(), fds);
    EXPECT_EQ(m.errors, (std::vector<LogLine>{
                            {CB_LOG_ERROR, "lock_file_by_path",
                             path + " names another file each time it is locked; gave up after "
                                    "10 tries"}}));
}

TEST_F(LockFiles, WaiterWhoseFileWasRemovedLocksTheNewOne)
{
    // Another process holds the file; its name goes while it holds it (as a
    // holder marked for removal does), then it lets go.
    LockHolder holder;
    ASSERT_EQ(holder.lock(path, 0, 'W'), 0);
    // Once this process waits for the file in the kernel.
    bool waited = false;
    std::thread release([&] {
        waited = kt::eventually([] { return kt::waits_for_a_lock(getpid()); });
        ::unlink(path.c_str());
        holder.unlock(path, 0);
    });
    CatLock *lk = lock_file_by_path(path.c_str(), CATIMG_LOCK_WRITE, -2, 0, true);
    release.join();
    EXPECT_TRUE(waited) << "the lock never waited in the kernel";
    ASSERT_NE(lk, nullptr) << log.dump();
    EXPECT_TRUE(names_locked_file(lk, path)) << "locked the file the name now has";
    holder.close(path); // its descriptor is of the removed file
    EXPECT_EQ(holder.probe(path, 0, 'R').pid, getpid());
    unlock_image(lk);
}

// ---- stress -------------------------------------------------------------------------

// A host whose logging takes time, as one writing to the product log does:
// the pauses fall between the steps of a release and of a lock.
std::atomic<unsigned> pause_seed{1};
int restarts_in_call = 0;

void slow_host_log(int, const char *, const char *message, void *)
{
    if (std::strncmp(message, "Acquired db_Imglock(", 20) == 0)
        restarts_in_call++;
    unsigned x = pause_seed.fetch_add(2654435761u);
    usleep(x % 200);
}

struct Counter {
    int fd;
    long read() const
    {
        char buf[32] = {};
        ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
        return n > 0 ? std::atol(buf) : -1;
    }
    bool write(long v) const
    {
        std::string s = std::to_string(v);
        return pwrite(fd, s.data(), s.size(), 0) == static_cast<ssize_t>(s.size()) &&
               ftruncate(fd, static_cast<off_t>(s.size())) == 0;
    }
};

TEST_F(LockFiles, StressWriteLocksWithRemovalNeverOverlap)
{
    constexpr int kProcs = 8, kRounds = 200;
    sb.write("counter", "0");
    const std::string counter = sb.path("counter");
    const std::string inside = sb.path("inside");
    std::vector<std::unique_ptr<kt::Spawn>> procs;
    for (int p = 0; p < kProcs; p++)
        procs.push_back(std::make_unique<kt::Spawn>([&, p](kt::Spawn::Link &link) {
            pause_seed = static_cast<unsigned>(p * 7919 + 1);
            set_zirazerurk_verbose(5);
            db_log_set_callback(slow_host_log, nullptr);
            Counter c{::open(counter.c_str(), O_RDWR)};
            int overlaps = 0, failures = 0, max_restarts = 0;
            link.receive(); // all start together
            for (int round = 0; round < kRounds; round++) {
                restarts_in_call = 0;
                CatLock *lk = lock_file_by_path(path.c_str(), CATIMG_LOCK_WRITE, 0, 0, true);
                max_restarts = std::max(max_restarts, restarts_in_call - 1);
                if (lk == nullptr) {
                    failures++;
                    continue;
                }
                int mark = ::open(inside.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
                if (mark < 0)
                    overlaps++;
                long v = c.read();
                // Some work under the lock, long enough for an intruder to
                // be seen.
                usleep(pause_seed.fetch_add(2654435761u) % 200);
                if (v < 0 || !c.write(v + 1))
                    failures++;
                if (mark >= 0) {
                    ::close(mark);
                    ::unlink(inside.c_str());
                }
                unlock_image(lk);
            }
            link.send("overlaps " + std::to_string(overlaps) + " failures " +
                      std::to_string(failures) + " restarts " + std::to_string(max_restarts));
            return 0;
        }));
    for (auto &p : procs)
        p->send("go");
    for (auto &p : procs) {
        std::string report = p->receive();
        int overlaps = -1, failures = -1, restarts = -1;
        ASSERT_EQ(std::sscanf(report.c_str(), "overlaps %d failures %d restarts %d", &overlaps,
                              &failures, &restarts),
                  3)
            << report;
        EXPECT_EQ(overlaps, 0) << report;
        EXPECT_EQ(failures, 0) << report;
        RecordProperty("restarts_" + std::to_string(p->pid()), restarts);
        EXPECT_EQ(p->wait().exit_code, 0);
    }
    EXPECT_EQ(sb.read("counter"), std::to_string(kProcs * kRounds));
    EXPECT_FALSE(sb.exists("lk")) << "the last holder removed it";
    EXPECT_FALSE(sb.exists("inside"));
}

} // namespace

// Each call of a stand-alone lock and its release, failing: the result,
// the lines, no descriptor left open, nothing leaked, and nothing left
// locked (seen from another process).
// A null handle leaves errno as the failing call left it, through the log
// lines written since: a caller tells a busy lock (EAGAIN, EACCES) from a
// file system that cannot lock or a file that does not open.
TEST_F(LockFiles, AFailedLockLeavesTheCallsErrno)
{
    struct Case {
        const char *what;
        std::vector<kt::SysFault> faults;
        int attempts;
        std::vector<int> errnos; // any of them
    };
    const Case cases[] = {
        {"busy, one try", {}, 1, {EAGAIN, EACCES}},
        {"busy, tries", {}, 2, {EAGAIN, EACCES}},
        {"no locks, one try", {{kt::Sys::fcntl, ENOLCK, 1, 1, "", F_SETLK}}, 1, {ENOLCK}},
        {"no locks, waiting", {{kt::Sys::fcntl, ENOLCK, 1, -1, "", F_SETLKW}}, 0, {ENOLCK}},
        {"not supported, waiting",
         {{kt::Sys::fcntl, EOPNOTSUPP, 1, -1, "", F_SETLKW}},
         0,
         {EOPNOTSUPP}},
        {"open", {{kt::Sys::openat, EMFILE, 1, 1, "lk"}}, 1, {EMFILE}},
    };
    LockHolder holder;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        bool busy = c.faults.empty() || c.faults[0].cmd == F_SETLKW;
        if (busy) {
            ASSERT_EQ(holder.lock(path, 0, 'W'), 0);
        }
        errno = 0;
        CatLock *lk = nullptr;
        int err = 0;
        {
            kt::SysFaultScope seam(c.faults);
            lk = lock_file_by_path(path.c_str(), CATIMG_LOCK_WRITE, c.attempts, 0, false);
            err = errno;
        }
        EXPECT_EQ(lk, nullptr);
        EXPECT_NE(std::find(c.errnos.begin(), c.errnos.end(), err), c.errnos.end())
            << std::strerror(err);
        if (busy) {
            ASSERT_EQ(holder.unlock(path, 0), 0);
        }
        if (lk != nullptr)
            unlock_image(lk);
    }
}

TEST_F(LockFiles, EachCallFailingIsHandled)
{
    const std::string gave_up =
        path + " names another file each time it is locked; gave up after 10 tries";
    struct Case {
        const char *what;
        kt::SysFault fault;
        bool locks; // whether the handle comes back
        std::vector<LogLine> lines;
        bool file_stays; // a file that was not locked, or not removed at release
    };
    const Case cases[] = {
        {"open",
         {kt::Sys::openat, EMFILE, 1, 1, "lk"},
         false,
         {{CB_LOG_ERROR, "lock_file_by_path",
           "failed to open lock file " + path + ": " + sys(EMFILE)}},
         false},
        {"directory",
         {kt::Sys::open, EMFILE, 1, 1},
         false,
         {{CB_LOG_ERROR, "lock_file_by_path",
           "failed to open lock file " + path + ": " + sys(EMFILE)}},
         false},
        {"stream",
         {kt::Sys::fdopen, EMFILE, 1, 1},
         false,
         {{CB_LOG_ERROR, "lock_file_by_path",
           "failed to open lock file " + path + ": " + sys(EMFILE)}},
         true},
        {"the opened file cannot be examined",
         {kt::Sys::fstat, EIO, 1, 1},
         false,
         {{CB_LOG_ERROR, "lock_file_by_path",
           "failed to open lock file " + path + ": " + sys(EIO)}},
         true},
        {"lock",
         {kt::Sys::fcntl, ENOLCK, 1, 1, "", F_SETLK},
         false,
         {{CB_LOG_ERROR, "db_Imglock", std::string(std::strerror(ENOLCK)) + " [37]"},
          {CB_LOG_ERROR, "lock_file_by_path",
           "db_Imglock(" + path + ") WRITE failed: " + getECmsg(CATBK_ERR_SYSCALL) + " (11)"}},
         true},
        // The identity check cannot tell: the lock is taken again.
        // The first fstat is the open's own check of what it opened.
        {"identity of the held file, once", {kt::Sys::fstat, EIO, 2, 1}, true, {}, false},
        {"identity of the named file, once", {kt::Sys::stat, EACCES, 1, 1, "/lk"}, true, {}, false},
        {"identity of the named file, always",
         {kt::Sys::stat, EACCES, 1, -1, "/lk"},
         false,
         {{CB_LOG_ERROR, "lock_file_by_path", gave_up}},
         true},
        {"removal at release",
         {kt::Sys::unlinkat, EBUSY, 1, 1, "lk"},
         true,
         {{CB_LOG_ERROR, "close_CatLock", "Unable to unlink (" + path + "): " + sys(EBUSY)}},
         true},
        // The first F_SETLK locks; the second is the release's unlock.
        {"unlock at release",
         {kt::Sys::fcntl, EINTR, 2, 1, "", F_SETLK},
         true,
         {{CB_LOG_ERROR, "db_ImgUnlock",
           "db_ImgUnlock(%p) error " + std::string(std::strerror(EINTR)) + " (4)"}},
         false},
    };
    LockHolder probe;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ::unlink(path.c_str());
        probe.close(path); // the prober's descriptor of the last file
        log.clear();
        int fds = open_descriptors();
        CatLock *lk;
        {
            kt::AllocScope leaks;
            kt::SysFaultScope seam(c.fault);
            lk = lock_file_by_path(path.c_str(), CATIMG_LOCK_WRITE, 1, 0, true);
            EXPECT_EQ(lk != nullptr, c.locks);
            if (lk != nullptr) {
                {
                    // The test's own look, neither counted nor failed.
                    kt::AllocSuspend own;
                    kt::SysSuspend own_calls;
                    EXPECT_TRUE(names_locked_file(lk, path));
                    EXPECT_TRUE(probe.probe(path, 0, 'W').held);
                    probe.close(path);
                }
                unlock_image(lk);
            }
            seam.stop();
            leaks.stop();
            EXPECT_TRUE(seam.injected());
            EXPECT_EQ(leaks.live(), 0);
        }
        std::vector<LogLine> lines = log.lines();
        static const std::regex pointer("0x[0-9a-f]+");
        for (auto &l : lines)
            l.message = std::regex_replace(l.message, pointer, "%p");
        EXPECT_EQ(lines, c.lines) << log.dump();
        EXPECT_EQ(open_descriptors(), fds);
        EXPECT_EQ(sb.exists("lk"), c.file_stays);
        if (sb.exists("lk")) {
            EXPECT_FALSE(probe.probe(path, 0, 'W').held);
            probe.close(path);
        }
    }
}
