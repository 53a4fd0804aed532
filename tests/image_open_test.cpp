// Opening images under their directory lock, against real second processes.
#include "kt.h"
#include "spawn.h"
#include "terminal.h"
#include "ticker.h"
#include "zovodeviv_int.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace
{

// A Unix socket bound at `path`; the name stays after its descriptor goes.
bool bind_socket(const std::string &path)
{
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path)
        return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    if (fd >= 0)
        ::close(fd);
    return bound;
}

using kt::open_descriptors;

using kt::LockHolder;
using kt::LogLine;

// Stream pointers differ from run to run; messages compare with "%p".
std::vector<LogLine> normalized(std::vector<LogLine> lines)
{
    // Static, so the pattern is compiled once and not for each comparison.
    static const std::regex pointer("0x[0-9a-f]+");
    for (auto &l : lines)
        l.message = std::regex_replace(l.message, pointer, "%p");
    return lines;
}

// Builds the error text as the open's own lines print it: the system's message, then the number in
// brackets after a comma. On Linux, ENOENT gives "No such file or directory, (2)".
std::string sys(int err)
{
    return std::string(std::strerror(err)) + ", (" + std::to_string(err) + ")";
}

std::string retry_warning(const std::string &path, int err, int remaining)
{
    return "(db_OpenImgWithLockByPath) Unable to open " + path + ", error: " + sys(err) +
           ", retries remaining " + std::to_string(remaining);
}

// The full series for a failure that does not pass: six warnings, counting down from 5 to 0
// remaining. The tests pair it with six recorded pauses, so a pause follows the last warning too.
std::vector<LogLine> retry_warnings(const std::string &path, int err)
{
    std::vector<LogLine> out;
    for (int remaining = 5; remaining >= 0; remaining--)
        out.push_back({CB_LOG_WARNING, "open_with_retries", retry_warning(path, err, remaining)});
    return out;
}

// Joins the retry warnings with the line that the open itself adds at the end, so that a table row
// can give its whole expected log as one expression. The left side is taken by value and serves as
// the result.
std::vector<LogLine> operator+(std::vector<LogLine> a, const std::vector<LogLine> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Reads from the stream's present position to its end and does not rewind, so it suits a stream
// just opened. Appending by count keeps any zero bytes in the content.
std::string read_all(FILE *f)
{
    std::string s;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        s.append(buf, n);
    return s;
}

// An image directory "img" with its image "pol_1".
class ImageOpen : public kt::SandboxTest
{
protected:
    // The retry policy is read afresh for the configuration of this test.
    kt::FakeClock policy_clock_{kt::fresh_policy_time()};

    // Makes the directory but neither the image nor the lock file: tests that need them create
    // them, and the others rely on their absence. Recorded pauses are cleared so that a test
    // counts just its own.
    ImageOpen()
    {
        sb.mkdir("img");
        image = sb.path("img/pol_1");
        lock_file = sb.path("img/.lck");
        kt::clear_sleeps();
    }

    // After an open, this process holds no lock on the directory lock file.
    bool directory_lock_free(LockHolder &probe) const
    {
        // Nothing is locked on what is not a regular file.
        struct stat st;
        if (::lstat(lock_file.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            return true;
        LockHolder::Probe p = probe.probe(lock_file, 0, 'W');
        return !p.held || p.pid != getpid();
    }

    std::string image;
    std::string lock_file;
};

TEST_F(ImageOpen, EachTypeOpensAndLocksTheImage)
{
    // GET and READ take the same shared lock, and WRITE takes an exclusive one.
    struct Case {
        int type;
        char held;
    } cases[] = {{CATIMG_LOCK_GET, 'R'}, {CATIMG_LOCK_READ, 'R'}, {CATIMG_LOCK_WRITE, 'W'}};
    sb.write("img/pol_1", "catalog data\n");
    LockHolder other;
    for (const auto &c : cases) {
        int status = -1;
        FILE *f = db_OpenImgWithLockByPath(image.c_str(), c.type, 0, &status);
        ASSERT_NE(f, nullptr) << c.type << "\n" << log.dump();
        EXPECT_EQ(status, CATBK_OK);
        // The probe asks for 'W' because a read lock would not stand in the way of another 'R':
        // the two shared types would then look unlocked.
        LockHolder::Probe p = other.probe(image, 0, 'W');
        EXPECT_TRUE(p.held);
        EXPECT_EQ(p.type, c.held) << c.type;
        EXPECT_EQ(p.pid, getpid());
        EXPECT_TRUE(directory_lock_free(other));
        // A write open is for update: the content stays.
        EXPECT_EQ(read_all(f), "catalog data\n") << c.type;
        EXPECT_EQ(db_CloseImgUnlock(f), CATBK_OK);
        EXPECT_FALSE(other.probe(image, 0, 'W').held);
    }
    // Checked once after the loop: the first open made the lock file and the later ones found it
    // there.
    EXPECT_EQ(sb.mode("img/.lck"), 0644u);
    EXPECT_TRUE(log.empty()) << log.dump();

    // Without a status pointer the open is the same.
    FILE *f = db_OpenImgWithLockByPath(image.c_str(), CATIMG_LOCK_READ, 0, nullptr);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(db_CloseImgUnlock(f), CATBK_OK);
}

TEST_F(ImageOpen, WriteCreatesAMissingImageUnderTheCallersUmask)
{
    // With this umask a new file loses group write and everything for others: 0666 less 027 is
    // 0640, the mode expected below.
    mode_t old = umask(027);
    int status = -1;
    FILE *f = db_OpenImgWithLockByPath(image.c_str(), CATIMG_LOCK_WRITE, 0, &status);
    // Put back before the first assertion, which could otherwise leave the test early with the
    // changed umask still in force.
    umask(old);
    ASSERT_NE(f, nullptr) << log.dump();
    EXPECT_EQ(status, CATBK_OK);
    // Looked at through the stream only: any other descriptor of the file
    // that this process closed would drop the lock.
    struct stat st = {};
    ASSERT_EQ(fstat(fileno(f), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    LockHolder other;
    // A request for 'R' is stopped by a write lock alone, so an answer at all already means that
    // the new image is locked exclusively.
    EXPECT_EQ(other.probe(image, 0, 'R').type, 'W');
    EXPECT_TRUE(directory_lock_free(other));
    std::fputs("written under the lock\n", f);
    EXPECT_EQ(db_CloseImgUnlock(f), CATBK_OK);
    // The text is read by path after the close and not before it: until then it may sit in the
    // stream's buffer, and opening and closing the file here would drop the lock.
    EXPECT_EQ(sb.read("img/pol_1"), "written under the lock\n");
}

TEST_F(ImageOpen, VerboseLinesNameTypeOffsetAndStream)
{
    sb.write("img/pol_1");
    // The lines checked here are debug lines, which do not appear at the level the other tests run
    // at: those expect an empty log after a successful open.
    set_zirazerurk_verbose(5);
    for (int type : {CATIMG_LOCK_GET, CATIMG_LOCK_READ, CATIMG_LOCK_WRITE}) {
        log.clear();
        FILE *f = db_OpenImgWithLockByPath(image.c_str(), type, 3, nullptr);
        ASSERT_NE(f, nullptr);
        char ptr[32];
        std::snprintf(ptr, sizeof ptr, "%p", static_cast<void *>(f));
        // The first line is written before the lock is asked for and the second once it is held.
        // The slow creator further down depends on that order to stop between creating and
        // locking.
        std::vector<LogLine> expected = {
            {CB_LOG_DEBUG, "db_OpenImgWithLockByPath",
             std::string("db_Imglock(") + ptr + ") " + kv_lock_type_text(type) + " offset 3 in " +
                 image},
            {CB_LOG_DEBUG, "db_OpenImgWithLockByPath",
             std::string("Acquired db_Imglock(") + ptr + ") offset 3 in " + image},
        };
        EXPECT_EQ(log.of("db_OpenImgWithLockByPath"), expected) << log.dump();
        // The directory lock was let go through the unlock of its stream.
        EXPECT_EQ(log.count_containing(") unlocked"), 1u) << log.dump();
        db_CloseImgUnlock(f);
    }
    // The level is set for the whole process and not for one open, so it is put back for whatever
    // runs next.
    set_zirazerurk_verbose(1);
}

TEST_F(ImageOpen, LockFileIs0644UnderAnyUmask)
{
    // 0777 is the hard case: it would strip every permission from a file whose mode came from the
    // create call alone. The lock file is removed in each round, so that each mask applies to a
    // newly made one.
    for (mode_t mask : {0000, 0002, 0022, 0077, 0777}) {
        ::unlink(lock_file.c_str());
        mode_t old = umask(mask);
        int status = -1;
        // A read of a missing image: the directory lock is taken (and the
        // lock file made) before the image is found missing.
        EXPECT_EQ(db_OpenImgWithLockByPath(image.c_str(), CATIMG_LOCK_READ, 0, &status), nullptr);
        // umask returns the mask it replaces, so this one call restores the old value and shows
        // what the open left behind.
        mode_t now = umask(old);
        EXPECT_EQ(now, mask) << "the caller's umask is back";
        EXPECT_EQ(status, CATBK_ERR_NOENT);
        ASSERT_TRUE(sb.exists("img/.lck"));
        EXPECT_EQ(sb.mode("img/.lck"), 0644u) << "umask " << std::oct << mask;
    }
}

TEST_F(ImageOpen, LockAtAnOffsetGoesWithTheClose)
{
    sb.write("img/pol_1", "x");
    LockHolder other;
    FILE *f = db_OpenImgWithLockByPath(image.c_str(), CATIMG_LOCK_WRITE, 7, nullptr);
    ASSERT_NE(f, nullptr);
    // Locks cover positions in the file. The writer at offset 7 stops a reader there, while offset
    // 0 stays free for anyone, as the next check shows.
    EXPECT_EQ(other.probe(image, 7, 'R').pid, getpid());
    EXPECT_FALSE(other.probe(image, 0, 'W').held);
    EXPECT_EQ(db_CloseImgUnlock(f), CATBK_OK);
    EXPECT_FALSE(other.probe(image, 7, 'W').held);
    EXPECT_TRUE(log.empty()) << log.dump();
}

// Every failure of an open: its status, its lines, and nothing left held or
// open afterwards.
TEST_F(ImageOpen, FailuresReportStatusAndLinesAndLeaveNothingHeld)
{
    // Directories whose lock path is exactly 1024 and exactly 1025 long.
    auto dir_with_lock_path_length = [&](size_t lock_len) {
        std::string d = sb.path("");
        while (d.size() + 1 + 4 < lock_len) {
            size_t part = std::min<size_t>(200, lock_len - 4 - d.size() - 2);
            d += "/" + std::string(part, 'd');
        }
        return d;
    };
    const std::string fits = dir_with_lock_path_length(1024);
    const std::string cut = dir_with_lock_path_length(1025);
    ASSERT_EQ((fits + "/.lck").size(), 1024u);
    ASSERT_EQ((cut + "/.lck").size(), 1025u);
    const std::string too_long = sb.path("img/") + std::string(1025, 'p');
    const std::string missing_dir = sb.path("gone/pol_1");
    const std::string loop = sb.path("img/loop");

    using Setup = std::function<void(LockHolder &)>;
    struct Case {
        const char *what;
        Setup setup;
        std::string path;
        int type;
        int offset;
        int status;
        std::vector<LogLine> lines;
        size_t sleeps;
        std::vector<kt::SysFault> faults = {};
    };
    const char *ctx = "db_OpenImgWithLockByPath";
    auto with_image = [&](LockHolder &) { sb.write("img/pol_1", "data"); };
    const std::string image_refused = "db_Imglock(%p) failed: offset 0 in " + image + ", error 11";
    auto engine_busy =
        LogLine{CB_LOG_ERROR, "db_Imglock",
                std::string(std::strerror(EAGAIN)) + " [" + std::to_string(EAGAIN) + "]"};
    Setup none = [](LockHolder &) {};
    std::vector<Case> cases = {
        {"null path", none, "", CATIMG_LOCK_READ, 0, CATBK_ERR_INVALID, {}, 0},
        {"no separator",
         none,
         "pol_1",
         CATIMG_LOCK_READ,
         0,
         CATBK_ERR_INVALID,
         {{CB_LOG_DEBUG, ctx, "Invalid path pol_1 - does not contain a path separator"}},
         0},
        {"image path over 1024",
         none,
         too_long,
         CATIMG_LOCK_WRITE,
         0,
         CATBK_ERR_INVALID,
         {{CB_LOG_DEBUG, ctx, "Invalid path " + too_long + " - path is too long"}},
         0},
        {"lock path of 1025",
         none,
         cut + "/x",
         CATIMG_LOCK_WRITE,
         0,
         CATBK_ERR_INVALID,
         {{CB_LOG_DEBUG, ctx, "Invalid path " + cut + "/x - parent folder name is too long"}},
         0},
        {"lock path of 1024 is used",
         none,
         fits + "/x",
         CATIMG_LOCK_WRITE,
         0,
         CATBK_ERR_NOENT,
         {{CB_LOG_DEBUG, ctx, "Unable to open " + fits + "/.lck, error: " + sys(ENOENT)}},
         0},
        {"directory missing",
         none,
         missing_dir,
         CATIMG_LOCK_WRITE,
         0,
         CATBK_ERR_NOENT,
         {{CB_LOG_DEBUG, ctx,
           "Unable to open " + sb.path("gone/.lck") + ", error: " + sys(ENOENT)}},
         0},
        // What is not a regular file is refused at once, as a link is:
        // waiting does not make it a lock file, and nothing blocks on it.
        {"lock file is a directory",
         [&](LockHolder &) { sb.mkdir("img/.lck"); },
         image,
         CATIMG_LOCK_READ,
         0,
         CATBK_ERR_INVALID,
         {{CB_LOG_ERROR, ctx, "Unable to open " + lock_file + " - it is not a regular file"}},
         0},
        {"lock file is a FIFO",
         [&](LockHolder &) { ASSERT_EQ(::mkfifo(lock_file.c_str(), 0644), 0); },
         image,
         CATIMG_LOCK_WRITE,
         0,
         CATBK_ERR_INVALID,
         {{CB_LOG_ERROR, ctx, "Unable to open " + lock_file + " - it is not a regular file"}},
         0},
        {"lock file is a socket",
         [&](LockHolder &) { ASSERT_TRUE(bind_socket(lock_file)); },
         image,
         CATIMG_LOCK_READ,
         0,
         CATBK_ERR_INVALID,
         {{CB_LOG_ERROR, ctx, "Unable to open " + lock_file + " - it is not a regular file"}},
         0},
        {"directory lock busy",
         [&](LockHolder &h) { ASSERT_EQ(h.lock(lock_file, 0, 'W'), 0); },
         image,
         CATIMG_LOCK_READ,
         0,
         CATBK_ERR_SYSCALL,
         {engine_busy},
         0},
        {"image missing for reading",
         none,
         image,
         CATIMG_LOCK_GET,
         0,
         CATBK_ERR_NOENT,
         {{CB_LOG_DEBUG, ctx,
           "Unable to open " + image +
               " using lockType CATIMG_LOCK_READ or CATIMG_LOCK_GET, error: " + sys(ENOENT)}},
         0},
        {"image cannot be opened for reading",
         [&](LockHolder &) { sb.symlink("loop", "img/loop"); }, loop, CATIMG_LOCK_READ, 0,
         CATBK_ERR_INVALID,
         retry_warnings(loop, ELOOP) +
             std::vector<LogLine>{
                 {CB_LOG_DEBUG, ctx,
                  "Unable to open " + loop +
                      " using lockType CATIMG_LOCK_READ or CATIMG_LOCK_GET, error: " + sys(ELOOP)}},
         6},
        {"existing image cannot be opened for writing",
         [&](LockHolder &) { sb.mkdir("img/pol_1"); }, image, CATIMG_LOCK_WRITE, 0, CATBK_ERR_OPEN,
         retry_warnings(image, EISDIR), 6},
        // A link in the place of a missing image is never followed: the
        // exclusive create finds the name taken, and that is retried as
        // any failed open is.
        {"image cannot be created", [&](LockHolder &) { sb.symlink("loop", "img/loop"); }, loop,
         CATIMG_LOCK_WRITE, 0, CATBK_ERR_OPEN, retry_warnings(loop, EEXIST), 6},
        // Failures no test could reach without the system-call seam, one
        // per call the open makes.
        {"lock file open fails",
         none,
         image,
         CATIMG_LOCK_READ,
         0,
         CATBK_ERR_INVALID,
         retry_warnings(lock_file, EIO) +
             std::vector<LogLine>{
                 {CB_LOG_DEBUG, ctx, "Unable to open " + lock_file + ", error: " + sys(EIO)}},
         6,
         {{kt::Sys::open, EIO, 1, -1, "/.lck"}}},
        {"lock file cannot be examined",
         [&](LockHolder &) { sb.write("img/.lck", "left over"); },
         image,
         CATIMG_LOCK_READ,
         0,
         CATBK_ERR_INVALID,
         retry_warnings(lock_file, EIO) +
             std::vector<LogLine>{
                 {CB_LOG_DEBUG, ctx, "Unable to open " + lock_file + ", error: " + sys(EIO)}},
         6,
         {{kt::Sys::fstat, EIO, 1, -1}}},
        {"no stream for the lock file",
         none,
         image,
         CATIMG_LOCK_READ,
         0,
         CATBK_ERR_INVALID,
         retry_warnings(lock_file, EMFILE) +
             std::vector<LogLine>{
                 {CB_LOG_DEBUG, ctx, "Unable to open " + lock_file + ", error: " + sys(EMFILE)}},
         6,
         {{kt::Sys::fdopen, EMFILE, 1, -1}}},
        {"directory lock refused: no locks",
         none,
         image,
         CATIMG_LOCK_READ,
         0,
         CATBK_ERR_SYSCALL,
         {{CB_LOG_ERROR, "db_Imglock", std::string(std::strerror(ENOLCK)) + " [37]"}},
         0,
         {{kt::Sys::fcntl, ENOLCK, 1, 1, "", F_SETLK}}},
        // The directory lock, its release, then the image's lock.
        {"image lock refused: interrupted",
         with_image,
         image,
         CATIMG_LOCK_READ,
         0,
         CATBK_ERR_SYSCALL,
         {{CB_LOG_ERROR, "db_Imglock", std::string(std::strerror(EINTR)) + " [4]"},
          {CB_LOG_ERROR, ctx, image_refused}},
         0,
         {{kt::Sys::fcntl, EINTR, 3, 1, "", F_SETLK}}},
        {"image cannot be read",
         with_image,
         image,
         CATIMG_LOCK_READ,
         0,
         CATBK_ERR_INVALID,
         retry_warnings(image, EIO) +
             std::vector<LogLine>{
                 {CB_LOG_DEBUG, ctx,
                  "Unable to open " + image +
                      " using lockType CATIMG_LOCK_READ or CATIMG_LOCK_GET, error: " + sys(EIO)}},
         6,
         {{kt::Sys::open, EIO, 1, -1, "/pol_1"}}},
        {"existing image cannot be updated",
         with_image,
         image,
         CATIMG_LOCK_WRITE,
         0,
         CATBK_ERR_OPEN,
         retry_warnings(image, EIO),
         6,
         {{kt::Sys::open, EIO, 1, -1, "/pol_1"}}},
        {"image create fails",
         none,
         image,
         CATIMG_LOCK_WRITE,
         0,
         CATBK_ERR_OPEN,
         retry_warnings(image, EIO),
         6,
         {{kt::Sys::open, EIO, 1, -1, "/pol_1"}}},
        {"no stream for a created image",
         none,
         image,
         CATIMG_LOCK_WRITE,
         0,
         CATBK_ERR_OPEN,
         retry_warnings(image, EMFILE),
         6,
         {{kt::Sys::fdopen, EMFILE, 2, -1}}},
        {"lock type 3",
         [&](LockHolder &) { sb.write("img/pol_1"); },
         image,
         3,
         0,
         CATBK_ERR_OPEN,
         {},
         0},
        {"image lock busy",
         [&](LockHolder &h) {
             sb.write("img/pol_1");
             ASSERT_EQ(h.lock(image, 0, 'R'), 0);
         },
         image,
         CATIMG_LOCK_WRITE,
         0,
         CATBK_ERR_SYSCALL,
         {engine_busy,
          {CB_LOG_ERROR, ctx, "db_Imglock(%p) failed: offset 0 in " + image + ", error 11"}},
         0},
        {"lock of a created image fails",
         none,
         image,
         CATIMG_LOCK_WRITE,
         -1,
         CATBK_ERR_SYSCALL,
         {{CB_LOG_ERROR, "db_Imglock",
           std::string(std::strerror(EINVAL)) + " [" + std::to_string(EINVAL) + "]"},
          {CB_LOG_ERROR, ctx, "db_Imglock(%p) failed: offset -1 in " + image + ", error 11"}},
         0},
    };

    sb.write_config("IMAGE_LOCK_TRY_COUNT = 1\nIMAGE_LOCK_TRY_DELAY = 0\n");
    kt::SleepScale fast(1);
    for (const auto &c : cases) {
        for (bool with_status : {true, false}) {
            kt::remove_tree(sb.path("img"));
            sb.mkdir("img");
            LockHolder holder;
            c.setup(holder);
            log.clear();
            kt::clear_sleeps();
            int fds = open_descriptors();
            int status = -1;
            const char *path = c.path.empty() ? nullptr : c.path.c_str();
            FILE *f;
            {
                kt::AllocScope leaks;
                kt::SysFaultScope seam(c.faults);
                f = db_OpenImgWithLockByPath(path, c.type, c.offset,
                                             with_status ? &status : nullptr);
                seam.stop();
                leaks.stop();
                EXPECT_TRUE(seam.injected()) << c.what;
                EXPECT_EQ(leaks.live(), 0) << c.what;
            }
            EXPECT_EQ(f, nullptr) << c.what;
            if (f != nullptr)
                std::fclose(f);
            if (with_status)
                EXPECT_EQ(status, c.status) << c.what;
            else
                EXPECT_EQ(status, -1) << c.what;
            EXPECT_EQ(normalized(log.lines()), c.lines) << c.what << "\n" << log.dump();
            EXPECT_EQ(kt::sleeps(), std::vector<unsigned>(c.sleeps, 2)) << c.what;
            EXPECT_EQ(open_descriptors(), fds) << c.what << ": a stream was left open";
            LockHolder probe;
            EXPECT_TRUE(directory_lock_free(probe)) << c.what;
        }
    }
    // A created image whose lock failed stays, empty.
    EXPECT_EQ(sb.read("img/pol_1"), "");
}

// A lock file once created is kept even when its mode cannot be set:
// another opener may have opened and locked it in the meantime, and
// removing it would let a third lock a new file of the same name.
TEST_F(ImageOpen, NewLockFileWhoseModeCannotBeSetIsKept)
{
    sb.write("img/pol_1", "data");
    int status = -1;
    FILE *f = nullptr;
    {
        // A single failing fchmod is enough to show that it is not treated as a failed open: no
        // warning, no pause, and the lock file is still on disk afterwards.
        kt::SysFaultScope seam({kt::Sys::fchmod, EPERM, 1, -1});
        f = db_OpenImgWithLockByPath(image.c_str(), CATIMG_LOCK_READ, 0, &status);
        seam.stop();
        EXPECT_TRUE(seam.injected());
    }
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(status, CATBK_OK);
    EXPECT_TRUE(log.empty()) << log.dump();
    EXPECT_EQ(::access(lock_file.c_str(), F_OK), 0);
    EXPECT_EQ(kt::sleeps(), std::vector<unsigned>{});
    EXPECT_EQ(db_CloseImgUnlock(f), CATBK_OK);
}

TEST_F(ImageOpen, CloseOfNullAndFailedUnlock)
{
    // A null stream is answered with a status and no log line, so callers may pass on the result
    // of an open that failed.
    EXPECT_EQ(db_CloseImgUnlock(nullptr), CATBK_ERR_INVALID);
    EXPECT_TRUE(log.empty());

    sb.write("img/pol_1");
    FILE *f = db_OpenImgWithLockByPath(image.c_str(), CATIMG_LOCK_READ, 0, nullptr);
    ASSERT_NE(f, nullptr);
    ::close(fileno(f)); // the descriptor goes behind the stream's back
    EXPECT_EQ(db_CloseImgUnlock(f), CATBK_ERR_SYSCALL);
    // Two lines, because a failed unlock does not stop the close: the stream is still closed, and
    // that fails in turn with the same error. The status stays the single CATBK_ERR_SYSCALL.
    EXPECT_EQ(normalized(log.lines()),
              (std::vector<LogLine>{
                  {CB_LOG_ERROR, "db_ImgUnlock",
                   std::string("db_ImgUnlock(%p) error ") + std::strerror(EBADF) + " (9)"},
                  {CB_LOG_ERROR, "db_CloseImgUnlock",
                   std::string("Unable to close %p: ") + std::strerror(EBADF) + " (9)"}}))
        << log.dump();
}

// 0 from the close means written and released: a write that cannot land,
// or an unlock that fails, gives 11 and its line, and the stream and its
// locks are gone all the same.
TEST_F(ImageOpen, CloseReportsAWriteThatDidNotLand)
{
    struct Case {
        const char *what;
        kt::SysFault fault;
        std::vector<LogLine> lines;
        const char *content; // of the image afterwards
    } cases[] = {
        {"device full at the flush",
         {kt::Sys::fflush, ENOSPC},
         {{CB_LOG_ERROR, "db_CloseImgUnlock",
           std::string("Unable to write %p: ") + std::strerror(ENOSPC) + " (28)"}},
         "old"},
        {"i/o error at the close",
         {kt::Sys::fclose, EIO},
         {{CB_LOG_ERROR, "db_CloseImgUnlock",
           std::string("Unable to write %p: ") + std::strerror(EIO) + " (5)"}},
         "new"},
        {"unlock interrupted",
         {kt::Sys::fcntl, EINTR, 1, 1, "", F_SETLK},
         {{CB_LOG_ERROR, "db_ImgUnlock",
           std::string("db_ImgUnlock(%p) error ") + std::strerror(EINTR) + " (4)"}},
         "new"},
    };
    LockHolder probe;
    for (const Case &c : cases) {
        sb.write("img/pol_1", "old");
        // The lock is put at offset 3 and not at 0, so the checks below can show that the closing
        // leaves neither position locked.
        FILE *f = db_OpenImgWithLockByPath(image.c_str(), CATIMG_LOCK_WRITE, 3, nullptr);
        ASSERT_NE(f, nullptr);
        // Three characters over three, so the content is exactly "old" or "new" with no need to
        // truncate. They wait in the stream's buffer, which is why a failed flush leaves "old",
        // while in the other two rows they are already written when the fault strikes.
        std::fputs("new", f);
        log.clear();
        // Taken while the image is open, so one descriptor less is expected after the close,
        // whatever it returned.
        int fds = open_descriptors();
        int rc;
        {
            kt::SysFaultScope seam(c.fault);
            rc = db_CloseImgUnlock(f);
            EXPECT_TRUE(seam.injected()) << c.what;
        }
        EXPECT_EQ(rc, CATBK_ERR_SYSCALL) << c.what;
        EXPECT_EQ(normalized(log.lines()), c.lines) << c.what << "\n" << log.dump();
        EXPECT_EQ(open_descriptors(), fds - 1) << c.what;
        EXPECT_FALSE(probe.probe(image, 0, 'W').held) << c.what;
        EXPECT_FALSE(probe.probe(image, 3, 'W').held) << c.what;
        // Read after the probes and not before: opening and closing the file in this process would
        // itself drop a lock that had been left behind.
        EXPECT_EQ(sb.read("img/pol_1"), c.content) << c.what;
    }
}

// The directory lock is unlocked explicitly before its file is closed, at
// any verbosity: an unlock that fails is reported with its line, the open
// goes on, and the close still lets the directory go.
TEST_F(ImageOpen, DirectoryUnlockThatFailsIsReportedAndTheLockStillGoes)
{
    // For an existing image the order is directory lock, directory unlock, image lock, so the
    // unlock is call 2. For a created one it is directory lock, image lock, directory unlock, so
    // it is call 3. Changing that order in the open means changing these numbers.
    struct Case {
        const char *what;
        int type;
        bool image_exists;
        long unlock_call; // which F_SETLK of the open is the directory's unlock
    } cases[] = {
        {"existing image for reading", CATIMG_LOCK_READ, true, 2},
        {"existing image for writing", CATIMG_LOCK_WRITE, true, 2},
        // A created image is locked before the directory is let go.
        {"created image", CATIMG_LOCK_WRITE, false, 3},
    };
    const std::vector<LogLine> unlock_failed = {
        {CB_LOG_ERROR, "db_ImgUnlock",
         std::string("db_ImgUnlock(%p) error ") + std::strerror(EINTR) + " (4)"}};
    LockHolder probe;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ::unlink(image.c_str());
        if (c.image_exists)
            sb.write("img/pol_1", "data");
        log.clear();
        int fds = open_descriptors();
        int status = -1;
        FILE *f;
        {
            kt::SysFaultScope seam({kt::Sys::fcntl, EINTR, c.unlock_call, 1, "", F_SETLK});
            f = db_OpenImgWithLockByPath(image.c_str(), c.type, 0, &status);
            EXPECT_TRUE(seam.injected());
        }
        ASSERT_NE(f, nullptr) << log.dump();
        EXPECT_EQ(status, CATBK_OK);
        EXPECT_EQ(normalized(log.lines()), unlock_failed) << log.dump();
        EXPECT_EQ(open_descriptors(), fds + 1) << "the image stream only";
        // The unlock call failed, yet the lock is gone: closing a descriptor of a file drops the
        // locks that the process holds on it.
        EXPECT_TRUE(directory_lock_free(probe));
        EXPECT_EQ(probe.probe(image, 0, 'W').pid, getpid());
        EXPECT_EQ(db_CloseImgUnlock(f), CATBK_OK);
        // The helper lets go of this image before the next round removes it and puts another file
        // under the same name.
        probe.close(image);
    }
}

// The same on a real full device, when a small file system can be had.
TEST_F(ImageOpen, CloseOnAFullFileSystemReportsTheLoss)
{
    const std::string mnt = sb.path("small");
    sb.mkdir("small");
    KT_NEEDS_MOUNTS();
    if (std::system(("mount -t tmpfs -o size=64k tmpfs " + mnt + " 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "no tmpfs can be mounted here";
    struct Unmount {
        std::string dir;
        ~Unmount() { std::system(("umount " + dir).c_str()); }
    } unmount{mnt};
    std::string img = mnt + "/pol_1";
    {
        FILE *fill = std::fopen((mnt + "/fill").c_str(), "w");
        ASSERT_NE(fill, nullptr);
        std::string block(4096, 'x');
        while (std::fwrite(block.data(), 1, block.size(), fill) == block.size() &&
               std::fflush(fill) == 0) {
        }
        std::fclose(fill);
    }
    // What one block frees is what the .lck and the new image need; the
    // image's data then has nowhere to go: either it waits in the stream's
    // buffer until the close, or a write made during fwrite already failed
    // (the stream's error mark is all that is left of it by the close).
    struct Case {
        size_t size;
        int err;
    } cases[] = {{3000, ENOSPC}, {100000, EIO}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        FILE *f = db_OpenImgWithLockByPath(img.c_str(), CATIMG_LOCK_WRITE, 0, nullptr);
        if (f == nullptr)
            GTEST_SKIP() << "the full file system takes no new file";
        std::string data(c.size, 'd');
        std::fwrite(data.data(), 1, data.size(), f);
        log.clear();
        EXPECT_EQ(db_CloseImgUnlock(f), CATBK_ERR_SYSCALL);
        EXPECT_EQ(
            normalized(log.lines()),
            (std::vector<LogLine>{{CB_LOG_ERROR, "db_CloseImgUnlock",
                                   std::string("Unable to write %p: ") + std::strerror(c.err) +
                                       " (" + std::to_string(c.err) + ")"}}))
            << log.dump();
        LockHolder probe;
        EXPECT_FALSE(probe.probe(img, 0, 'W').held);
    }
}

// A failure that passes is retried with its warnings and whole pauses, and
// the open then succeeds as if nothing had happened.
TEST_F(ImageOpen, PassingFailuresAreRetriedThenOpen)
{
    struct Case {
        const char *what;
        int type;
        kt::SysFault fault;
        std::string warned; // the path the warnings name
        int err;
    } cases[] = {
        {"lock file", CATIMG_LOCK_READ, {kt::Sys::open, EACCES, 1, 2, "/.lck"}, lock_file, EACCES},
        {"lock file stream", CATIMG_LOCK_READ, {kt::Sys::fdopen, EMFILE, 1, 1}, lock_file, EMFILE},
        {"image for reading", CATIMG_LOCK_READ, {kt::Sys::open, EIO, 1, 3, "/pol_1"}, image, EIO},
        {"image for update",
         CATIMG_LOCK_WRITE,
         {kt::Sys::open, ENFILE, 1, 1, "/pol_1"},
         image,
         ENFILE},
    };
    kt::SleepScale fast(1);
    for (const Case &c : cases) {
        sb.write("img/pol_1", "data");
        log.clear();
        kt::clear_sleeps();
        int status = -1;
        FILE *f;
        {
            kt::SysFaultScope seam(c.fault);
            f = db_OpenImgWithLockByPath(image.c_str(), c.type, 0, &status);
            EXPECT_TRUE(seam.injected()) << c.what;
        }
        ASSERT_NE(f, nullptr) << c.what << "\n" << log.dump();
        EXPECT_EQ(status, CATBK_OK);
        std::vector<LogLine> warnings;
        for (long i = 0; i < c.fault.times; i++)
            warnings.push_back({CB_LOG_WARNING, "open_with_retries",
                                retry_warning(c.warned, c.err, 5 - static_cast<int>(i))});
        EXPECT_EQ(log.lines(), warnings) << c.what << "\n" << log.dump();
        EXPECT_EQ(kt::sleeps(), std::vector<unsigned>(c.fault.times, 2)) << c.what;
        EXPECT_EQ(read_all(f), "data");
        EXPECT_EQ(db_CloseImgUnlock(f), CATBK_OK);
    }
}

// Refusals that root never meets, seen by the unprivileged user.
TEST_F(ImageOpen, PermissionDeniedIsRetriedThenRefused)
{
    KT_NEEDS_OTHER_USER();
    struct Case {
        const char *what;
        std::function<void()> setup;
        int type;
        int status;
        std::vector<LogLine> lines;
    };
    const char *ctx = "db_OpenImgWithLockByPath";
    std::vector<Case> cases = {
        {"lock file cannot be created", [] {}, CATIMG_LOCK_READ, CATBK_ERR_INVALID,
         retry_warnings(lock_file, EACCES) +
             std::vector<LogLine>{
                 {CB_LOG_DEBUG, ctx, "Unable to open " + lock_file + ", error: " + sys(EACCES)}}},
        {"image cannot be read",
         [&] {
             sb.write("img/.lck");
             sb.chmod("img/.lck", 0666);
             sb.write("img/pol_1", "secret");
             sb.chmod("img/pol_1", 0600);
         },
         CATIMG_LOCK_READ, CATBK_ERR_INVALID,
         retry_warnings(image, EACCES) +
             std::vector<LogLine>{
                 {CB_LOG_DEBUG, ctx,
                  "Unable to open " + image +
                      " using lockType CATIMG_LOCK_READ or CATIMG_LOCK_GET, error: " +
                      sys(EACCES)}}},
        {"image cannot be written",
         [&] {
             sb.write("img/.lck");
             sb.chmod("img/.lck", 0666);
             sb.write("img/pol_1", "secret");
             sb.chmod("img/pol_1", 0644);
         },
         CATIMG_LOCK_WRITE, CATBK_ERR_OPEN, retry_warnings(image, EACCES)},
    };
    kt::SleepScale fast(1);
    for (const auto &c : cases) {
        kt::remove_tree(sb.path("img"));
        sb.mkdir("img");
        c.setup();
        log.clear();
        kt::ChildResult r = kt::run_unprivileged([&](kt::ChildChannel &ch) {
            kt::clear_sleeps();
            int status = -1;
            FILE *f = db_OpenImgWithLockByPath(image.c_str(), c.type, 0, &status);
            bool lines_ok = log.lines() == c.lines;
            bool sleeps_ok = kt::sleeps() == std::vector<unsigned>(6, 2);
            ch.send(std::to_string(status) + (lines_ok ? " lines" : " other-lines") +
                    (sleeps_ok ? " sleeps" : " other-sleeps") + "\n" + log.dump());
            return f == nullptr ? 0 : 1;
        });
        EXPECT_EQ(r.exit_code, 0) << c.what;
        EXPECT_EQ(r.output.substr(0, r.output.find('\n')),
                  std::to_string(c.status) + " lines sleeps")
            << c.what << "\n"
            << r.output;
    }
}

TEST_F(ImageOpen, AllocationFailureInAnOpenFailsAtOnceAndLeaksNothing)
{
    if (!kt::AllocScope::supported())
        GTEST_SKIP() << "no fault injection under AddressSanitizer";
    sb.write("img/pol_1", "data");
    kt::LockHolder other;
    // A first open reads the retry policy, which is then cached: the runs
    // below all make the same allocations.
    db_CloseImgUnlock(db_OpenImgWithLockByPath(image.c_str(), CATIMG_LOCK_READ, 0, nullptr));
    for (int type : {CATIMG_LOCK_READ, CATIMG_LOCK_WRITE}) {
        FILE *f = nullptr;
        int status = -1;
        // The three functions are the reset before a run, the run itself, and the check after a
        // run in which allocation n was made to fail.
        kt::alloc_sweep(
            [&] {
                log.clear();
                kt::clear_sleeps();
            },
            [&] {
                status = -1;
                f = db_OpenImgWithLockByPath(image.c_str(), type, 0, &status);
                // Closed inside the run, so that a successful open leaves nothing behind for the
                // next one. Afterwards f is compared with null and not used as a stream.
                if (f != nullptr)
                    db_CloseImgUnlock(f);
            },
            [&](long n) {
                // A stream that cannot be allocated fails the open at once,
                // as an allocation failure: no retries, no sleeps.
                EXPECT_EQ(f, nullptr) << "allocation " << n << "\n" << log.dump();
                EXPECT_EQ(status, CATBK_ERR_ALLOC) << "allocation " << n;
                EXPECT_TRUE(kt::sleeps().empty());
                EXPECT_EQ(log.of("open_with_retries").size(), 0u) << log.dump();
                auto own = log.of("db_OpenImgWithLockByPath");
                // Asserted before the first element is read; an empty log would otherwise be
                // indexed.
                ASSERT_FALSE(own.empty()) << log.dump();
                EXPECT_EQ(own[0].level, CB_LOG_ERROR);
                EXPECT_TRUE(kt::is_alloc_line(own[0].message)) << log.dump();
                other.close(sb.path("img/.lck"));
                EXPECT_FALSE(other.probe(sb.path("img/.lck"), 0, 'W').held);
            });
    }
}

// ---- against other openers ----------------------------------------------------------

// A second process that opens the image with `type`, says "held" (or
// "failed <status>"), and keeps it until told "release".
int hold_image(kt::Spawn::Link &link, const std::string &path, int type)
{
    // The parent waits for each message before its next step, so no sleeps are needed to get the
    // order right. What the parent sends is not looked at; its arrival alone ends the wait.
    // "released" goes out after the close, so the lock is gone when the parent reads it.
    int status = -1;
    FILE *f = db_OpenImgWithLockByPath(path.c_str(), type, 0, &status);
    link.send(f != nullptr ? "held" : "failed " + std::to_string(status));
    link.receive();
    if (f != nullptr)
        db_CloseImgUnlock(f);
    link.send("released");
    return 0;
}

TEST_F(ImageOpen, ReadersShareAndWritersExcludeAcrossProcesses)
{
    struct Case {
        int first;
        int second;
        bool shared;
    } cases[] = {
        {CATIMG_LOCK_READ, CATIMG_LOCK_READ, true},    {CATIMG_LOCK_GET, CATIMG_LOCK_READ, true},
        {CATIMG_LOCK_READ, CATIMG_LOCK_WRITE, false},  {CATIMG_LOCK_WRITE, CATIMG_LOCK_READ, false},
        {CATIMG_LOCK_WRITE, CATIMG_LOCK_WRITE, false},
    };
    sb.write("img/pol_1", "data");
    // Two tries without a delay: the refusals come quickly, and the first process keeps its lock
    // until it is told to let go, so trying longer would not change the outcome.
    sb.write_config("IMAGE_LOCK_TRY_COUNT = 2\nIMAGE_LOCK_TRY_DELAY = 0\n");
    for (const auto &c : cases) {
        kt::Spawn first([&](kt::Spawn::Link &link) { return hold_image(link, image, c.first); });
        ASSERT_EQ(first.receive(), "held");
        int status = -1;
        FILE *f = db_OpenImgWithLockByPath(image.c_str(), c.second, 0, &status);
        EXPECT_EQ(f != nullptr, c.shared) << c.first << " then " << c.second;
        EXPECT_EQ(status, c.shared ? CATBK_OK : CATBK_ERR_SYSCALL);
        if (f != nullptr)
            db_CloseImgUnlock(f);
        first.send("release");
        ASSERT_EQ(first.receive(), "released");
        // Once the first has let go, the second gets in.
        f = db_OpenImgWithLockByPath(image.c_str(), c.second, 0, &status);
        EXPECT_NE(f, nullptr);
        db_CloseImgUnlock(f);
        EXPECT_EQ(first.wait().exit_code, 0);
    }
}

// The creator of an image is slow between creating it and locking it (here
// its host's log callback takes its time); another opener must still never
// see the image before the creator holds it.
kt::Spawn::Link *creator_link = nullptr;

void slow_creator_log(int, const char *context, const char *message, void *)
{
    // This is the debug line written between creating the image and locking it. The eleven
    // characters include the bracket, and the later "Acquired db_Imglock(" does not begin with
    // them, so the pause happens on the near side of the lock.
    if (std::strcmp(context, "db_OpenImgWithLockByPath") == 0 &&
        std::strncmp(message, "db_Imglock(", 11) == 0) {
        creator_link->send("created");
        usleep(300 * 1000);
    }
}

TEST_F(ImageOpen, CreatedImageIsUnreachableBeforeItsCreatorHoldsIt)
{
    // Limitless waits, so that the second opener waits however long the
    // creator takes.
    sb.write_config("IMAGE_LOCK_TRY_COUNT = 0\n");
    // The link is kept in a global because the log callback is registered with a null user
    // pointer. It is set inside the child, before the callback can run, and the level of 5 is what
    // makes the awaited line appear.
    kt::Spawn creator([&](kt::Spawn::Link &link) {
        creator_link = &link;
        db_log_set_callback(slow_creator_log, nullptr);
        set_zirazerurk_verbose(5);
        FILE *f = db_OpenImgWithLockByPath(image.c_str(), CATIMG_LOCK_WRITE, 0, nullptr);
        if (f == nullptr)
            return 1;
        std::fputs("whole image\n", f);
        // Holds the finished image a little longer with its text still in the buffer. A reader
        // that got in before the close would find the file empty.
        usleep(100 * 1000);
        db_CloseImgUnlock(f);
        return 0;
    });
    ASSERT_EQ(creator.receive(), "created");
    ASSERT_TRUE(sb.exists("img/pol_1")); // on disk, but not to be had yet
    int status = -1;
    // Sent on its way while the creator is still in its pause. Were the directory let go before
    // the image was locked, this open would succeed too early and read nothing.
    FILE *f = db_OpenImgWithLockByPath(image.c_str(), CATIMG_LOCK_READ, 0, &status);
    ASSERT_NE(f, nullptr) << status << "\n" << log.dump();
    EXPECT_EQ(read_all(f), "whole image\n");
    db_CloseImgUnlock(f);
    EXPECT_EQ(creator.wait().exit_code, 0);
    // It waited on the directory lock first.
    EXPECT_TRUE(log.has(CB_LOG_CRITICAL, "db_Imglock",
                        "Initial cannot WRITE lock, waiting forever on " + lock_file))
        << log.dump();
}

// ---- stress -----------------------------------------------------------------------

void quiet_log(int, const char *, const char *, void *) {}

// A self-checking image: "<length> <checksum>\n" and that many bytes.
std::string make_image(unsigned seed, size_t length)
{
    // The same seed and length give the same image. Unsigned arithmetic wraps by definition, and
    // the body has letters alone, so the first newline is the one that ends the header.
    std::string body(length, '\0');
    unsigned x = seed * 2654435761u + 1;
    for (auto &ch : body) {
        x = x * 1103515245u + 12345u;
        ch = static_cast<char>('a' + (x >> 16) % 26);
    }
    unsigned long sum = 0;
    for (unsigned char ch : body)
        sum = sum * 31 + ch;
    return std::to_string(length) + " " + std::to_string(sum) + "\n" + body;
}

bool image_is_whole(const std::string &content)
{
    // An empty file has no newline, so an image caught between its creation and its first write
    // counts as broken.
    size_t nl = content.find('\n');
    if (nl == std::string::npos)
        return false;
    size_t length = 0;
    unsigned long sum = 0;
    if (std::sscanf(content.c_str(), "%zu %lu", &length, &sum) != 2)
        return false;
    std::string body = content.substr(nl + 1);
    // Catches a body that is cut short as well as one followed by the rest of a longer earlier
    // image. The checksum below then catches a mixture of the right length, and must be computed
    // exactly as in make_image.
    if (body.size() != length)
        return false;
    unsigned long check = 0;
    for (unsigned char ch : body)
        check = check * 31 + ch;
    return check == sum;
}

TEST_F(ImageOpen, StressReadersNeverSeeATornOrEmptyImage)
{
    constexpr int kWriters = 3, kReaders = 5, kWriterRounds = 150, kReaderRounds = 300;
    sb.write_config("IMAGE_LOCK_TRY_COUNT = 0\n");
    std::vector<std::unique_ptr<kt::Spawn>> procs;
    for (int w = 0; w < kWriters; w++)
        procs.push_back(std::make_unique<kt::Spawn>([&, w](kt::Spawn::Link &link) {
            // Waiting for a busy lock is logged, and with eight processes at one image those lines
            // would flood the output.
            db_log_set_callback(quiet_log, nullptr);
            int failures = 0;
            for (int round = 0; round < kWriterRounds; round++) {
                FILE *f = db_OpenImgWithLockByPath(image.c_str(), CATIMG_LOCK_WRITE, 0, nullptr);
                if (f == nullptr) {
                    failures++;
                    continue;
                }
                // Lengths past the stream buffer, so that a rewrite reaches
                // the file in several writes.
                unsigned seed = static_cast<unsigned>(w * 100000 + round);
                // Seeds differ for every writer and round, as a round stays far below the 100000
                // between writers. Lengths run from 1 to 12000, so short images follow long ones.
                std::string content = make_image(seed, 1 + (seed * 7919u) % 12000);
                // An open for writing keeps the old content, so it is cut here, with the lock
                // already held. Otherwise an image of 5000 bytes written over one of 9000 would
                // keep 4000 old ones at its end.
                if (ftruncate(fileno(f), 0) != 0)
                    failures++;
                std::rewind(f);
                std::fwrite(content.data(), 1, content.size(), f);
                db_CloseImgUnlock(f);
            }
            link.send("writer failures " + std::to_string(failures));
            return 0;
        }));
    for (int r = 0; r < kReaders; r++)
        procs.push_back(std::make_unique<kt::Spawn>([&](kt::Spawn::Link &link) {
            db_log_set_callback(quiet_log, nullptr);
            int bad = 0, failures = 0, read = 0;
            for (int round = 0; round < kReaderRounds; round++) {
                int status = -1;
                FILE *f = db_OpenImgWithLockByPath(image.c_str(), CATIMG_LOCK_READ, 0, &status);
                if (f == nullptr) {
                    // Before the first writer has made it, the image is missing.
                    if (status != CATBK_ERR_NOENT)
                        failures++;
                    continue;
                }
                std::string content = read_all(f);
                db_CloseImgUnlock(f);
                read++;
                if (!image_is_whole(content))
                    bad++;
            }
            // The wording and order must match the sscanf pattern in the parent, which expects
            // three numbers.
            link.send("reader bad " + std::to_string(bad) + " failures " +
                      std::to_string(failures) + " read " + std::to_string(read));
            return 0;
        }));
    int images_read = 0;
    for (auto &p : procs) {
        // The report is taken before waiting for the exit, so it can also explain a bad exit code.
        std::string report = p->receive();
        EXPECT_EQ(p->wait().exit_code, 0) << report;
        if (report.rfind("writer", 0) == 0) {
            EXPECT_EQ(report, "writer failures 0");
        } else {
            // bad and failures start at -1, so they cannot pass as zero unless the report filled
            // them in.
            int bad = -1, failures = -1, read = 0;
            ASSERT_EQ(std::sscanf(report.c_str(), "reader bad %d failures %d read %d", &bad,
                                  &failures, &read),
                      3)
                << report;
            EXPECT_EQ(bad, 0) << report;
            EXPECT_EQ(failures, 0) << report;
            images_read += read;
        }
    }
    // Without this the test could pass with every reader having found the image missing in all its
    // rounds.
    EXPECT_GT(images_read, 0);
    EXPECT_TRUE(image_is_whole(sb.read("img/pol_1")));
}

} // namespace

// ---- faults a host process brings ---------------------------------------------------

// The pauses between open retries last their whole time under a host's
// timer: two failed opens of the lock file cost two whole pauses (scaled
// to 0.6 s each here), however many signals cut them.
TEST_F(ImageOpen, OpenRetriesPauseTheirWholeTimeUnderSignals)
{
    sb.write("img/pol_1", "data");
    // 300 ms for each second makes a pause of 2 last 0.6 s: long enough for several signals, short
    // enough for a test.
    kt::SleepScale scaled(300);
    FILE *f;
    auto t0 = std::chrono::steady_clock::now();
    {
        kt::SysFaultScope seam({kt::Sys::open, EACCES, 1, 2, "/.lck"});
        kt::Ticker timer(100);
        f = db_OpenImgWithLockByPath(image.c_str(), CATIMG_LOCK_READ, 0, nullptr);
    }
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_NE(f, nullptr) << log.dump();
    db_CloseImgUnlock(f);
    // Two pauses of 0.6 s are 1.2 s, with a hundredth allowed for rounding. A pause that ended at
    // its first signal would fall far short of this.
    EXPECT_GE(took, 1.19);
    EXPECT_GE(kt::Ticker::ticks.load(), 8) << "the signals did not arrive";
    // The recorded values are the unscaled ones, and there are two of them: carrying on after a
    // signal does not count as another pause.
    EXPECT_EQ(kt::sleeps(), (std::vector<unsigned>{2, 2}));
    EXPECT_EQ(log.of("open_with_retries").size(), 2u) << log.dump();
}

// Opens in many threads never let the host see another umask: the lock
// file is created with its mode set on the new descriptor.
TEST_F(ImageOpen, ThreadsOfOpensNeverChangeTheHostsUmask)
{
    constexpr int kThreads = 8, kOpens = 300;
    sb.write_config("IMAGE_LOCK_TRY_COUNT = 0\n");
    db_log_set_callback(quiet_log, nullptr);
    // The umask belongs to the process, so all threads share it. Under 077 a file asked for with
    // 0666 gets 0600; if an opener changed the mask even briefly, the host thread could create one
    // with more rights.
    mode_t old = umask(077);
    std::atomic<bool> done{false};
    std::atomic<int> wrong_modes{0}, created{0};
    // The host's own thread creates files all along and checks their mode.
    std::thread host([&] {
        // Fifty names are used over and over, and each is removed first: the umask has a say just
        // when a file is created, not when an old one is opened.
        for (int i = 0; !done.load(); i++) {
            std::string p = sb.path("host_" + std::to_string(i % 50));
            ::unlink(p.c_str());
            int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
            struct stat st = {};
            if (fd >= 0 && fstat(fd, &st) == 0 && (st.st_mode & 0777) != 0600)
                wrong_modes++;
            if (fd >= 0)
                ::close(fd);
            created++;
        }
    });
    std::vector<std::thread> openers;
    std::atomic<int> failures{0}, bad_lock_modes{0};
    for (int t = 0; t < kThreads; t++)
        openers.emplace_back([&, t] {
            for (int i = 0; i < kOpens; i++) {
                // A fresh directory every other open: the lock file is new.
                std::string dir = sb.path("t" + std::to_string(t) + "_" + std::to_string(i / 2));
                if (i % 2 == 0)
                    ::mkdir(dir.c_str(), 0755);
                std::string img = dir + "/pol_1";
                int type = i % 2 == 0 ? CATIMG_LOCK_WRITE : CATIMG_LOCK_READ;
                FILE *f = db_OpenImgWithLockByPath(img.c_str(), type, 0, nullptr);
                if (f == nullptr) {
                    failures++;
                    continue;
                }
                db_CloseImgUnlock(f);
                struct stat st = {};
                // Looked at after the even opens alone, the ones that made a new lock file.
                if (i % 2 == 0 &&
                    (::stat((dir + "/.lck").c_str(), &st) != 0 || (st.st_mode & 0777) != 0644))
                    bad_lock_modes++;
            }
        });
    for (auto &t : openers)
        t.join();
    // Set once all openers have finished, so the host thread keeps creating files for as long as
    // opens are running.
    done = true;
    host.join();
    mode_t after = umask(old);
    EXPECT_EQ(after, 077u);
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(bad_lock_modes.load(), 0);
    EXPECT_GT(created.load(), 0);
    EXPECT_EQ(wrong_modes.load(), 0) << "of " << created.load() << " host files";
}

// A program the host starts keeps none of the library's descriptors.
TEST_F(ImageOpen, StartedProgramsInheritNoDescriptors)
{
    // Limitless waiting is what keeps the neighbour below parked on the directory lock while the
    // listing is made.
    sb.write_config("IMAGE_LOCK_TRY_COUNT = 0\n");
    sb.write("img/pol_1", "data");
    FILE *img = db_OpenImgWithLockByPath(image.c_str(), CATIMG_LOCK_WRITE, 0, nullptr);
    ASSERT_NE(img, nullptr);
    CatLock *standalone =
        lock_file_by_path(sb.path("alone.lock").c_str(), CATIMG_LOCK_WRITE, 1, 0, false);
    ASSERT_NE(standalone, nullptr);
    CatLock *by_dotf =
        lock_image_by_dotf(sb.path("hdr/img_1.f").c_str(), CATIMG_LOCK_READ, 1, 0, false);
    ASSERT_NE(by_dotf, nullptr);
    // And a directory lock file, open inside an open of its neighbour that
    // waits for the directory lock another process holds.
    sb.write("img/pol_2", "data");
    // The helper takes the directory lock after the open of pol_1 has let it go. The neighbour
    // then has the lock file open but not locked, a state that lasts until the helper releases it.
    LockHolder holder;
    ASSERT_EQ(holder.lock(lock_file, 0, 'W'), 0);
    std::thread neighbour([&] {
        FILE *f =
            db_OpenImgWithLockByPath(sb.path("img/pol_2").c_str(), CATIMG_LOCK_READ, 0, nullptr);
        if (f != nullptr)
            db_CloseImgUnlock(f);
    });
    // Polls for up to about five seconds until the neighbour reports that it waits. Listing
    // earlier could miss the moment when its lock file is open.
    for (int i = 0; i < 5000 && log.count_containing("waiting forever") == 0; i++)
        ::usleep(1000);
    EXPECT_EQ(log.count_containing("waiting forever"), 1u) << log.dump();

    std::string out;
    {
        // popen starts a shell and ls, which inherit whatever is not marked close-on-exec. The
        // listing shows ls's own descriptors, with the paths they lead to.
        FILE *ls = popen("ls -l /proc/self/fd", "r");
        ASSERT_NE(ls, nullptr);
        char buf[512];
        while (std::fgets(buf, sizeof buf, ls) != nullptr)
            out += buf;
        EXPECT_EQ(pclose(ls), 0);
    }
    // ls has its own /proc directory open while it lists, so that path must appear. Without it, an
    // empty listing would pass the next check.
    EXPECT_NE(out.find("/proc/"), std::string::npos) << "no listing: " << out;
    EXPECT_EQ(out.find(sb.dir()), std::string::npos) << out;

    // This must come before the join, since the neighbour waits without limit for this lock.
    holder.close(lock_file);
    neighbour.join();
    unlock_image(by_dotf);
    unlock_image(standalone);
    db_CloseImgUnlock(img);
}

// ---- links planted in an image directory -----------------------------------------

// A directory lock file replaced by a symbolic link, planted by another,
// unprivileged owner of the image directory: no open of ours empties or
// creates what the link names, and the refusal comes at once.
TEST_F(ImageOpen, ALinkInPlaceOfTheLockFileIsRefusedAtOnce)
{
    KT_NEEDS_OTHER_USER(); // to hand the directory to another owner
    struct Case {
        const char *what;
        std::string target;  // the link's target text
        std::string created; // what must not come to exist ("" none)
    };
    sb.write("secret", "precious");
    sb.mkdir("elsewhere");
    const Case cases[] = {
        {"a file with data", sb.path("secret"), ""},
        {"a missing file in an existing directory", sb.path("elsewhere/new"),
         sb.path("elsewhere/new")},
        {"a file in a missing directory", sb.path("nowhere/new"), sb.path("nowhere")},
    };
    sb.write("img/pol_1", "data");
    ASSERT_EQ(::chown(sb.path("img").c_str(), kt::unprivileged_uid(), kt::unprivileged_gid()), 0);
    LockHolder probe;
    for (const Case &c : cases) {
        ::unlink(lock_file.c_str());
        auto planted = kt::run_unprivileged([&](kt::ChildChannel &) {
            return ::symlink(c.target.c_str(), lock_file.c_str()) == 0 ? 0 : 1;
        });
        ASSERT_EQ(planted.exit_code, 0) << c.what;
        for (int type : {CATIMG_LOCK_READ, CATIMG_LOCK_WRITE}) {
            SCOPED_TRACE(std::string(c.what) + (type == CATIMG_LOCK_READ ? " READ" : " WRITE"));
            log.clear();
            kt::clear_sleeps();
            int fds = open_descriptors();
            int status = -1;
            FILE *f = db_OpenImgWithLockByPath(image.c_str(), type, 0, &status);
            EXPECT_EQ(f, nullptr);
            if (f != nullptr)
                std::fclose(f);
            EXPECT_EQ(status, CATBK_ERR_INVALID);
            EXPECT_EQ(log.lines(), (std::vector<LogLine>{{CB_LOG_ERROR, "db_OpenImgWithLockByPath",
                                                          "Unable to open " + lock_file +
                                                              " - it is a symbolic link"}}))
                << log.dump();
            EXPECT_TRUE(kt::sleeps().empty()) << "a link does not go away by waiting";
            EXPECT_EQ(open_descriptors(), fds);
            EXPECT_EQ(sb.read("secret"), "precious");
            EXPECT_EQ(sb.read("img/pol_1"), "data");
            if (!c.created.empty()) {
                EXPECT_FALSE(sb.lexists(c.created.substr(sb.dir().size() + 1)));
            } else {
                EXPECT_FALSE(probe.probe(c.target, 0, 'W').held) << "nothing locked through it";
            }
            char text[4096] = {};
            EXPECT_EQ(::readlink(lock_file.c_str(), text, sizeof text - 1),
                      static_cast<ssize_t>(c.target.size()));
            EXPECT_EQ(text, c.target) << "the link stays as it was";
        }
    }
    // A real lock file that the other owner filled keeps what it holds (the
    // lock needs no content, and nothing planted is ever written), and one
    // created under a strict umask is 0644.
    ::unlink(lock_file.c_str());
    auto filled = kt::run_unprivileged([&](kt::ChildChannel &) {
        FILE *f = std::fopen(lock_file.c_str(), "w");
        return f != nullptr && std::fputs("junk", f) >= 0 && std::fclose(f) == 0 ? 0 : 1;
    });
    ASSERT_EQ(filled.exit_code, 0);
    FILE *f = db_OpenImgWithLockByPath(image.c_str(), CATIMG_LOCK_READ, 0, nullptr);
    ASSERT_NE(f, nullptr) << log.dump();
    EXPECT_EQ(db_CloseImgUnlock(f), CATBK_OK);
    EXPECT_EQ(sb.read("img/.lck"), "junk");
    ::unlink(lock_file.c_str());
    mode_t old = umask(077);
    f = db_OpenImgWithLockByPath(image.c_str(), CATIMG_LOCK_WRITE, 0, nullptr);
    umask(old);
    ASSERT_NE(f, nullptr) << log.dump();
    EXPECT_EQ(db_CloseImgUnlock(f), CATBK_OK);
    EXPECT_EQ(sb.mode("img/.lck"), 0644u);
    EXPECT_EQ(sb.read("img/.lck"), "");
}

// A directory lock file that is a hard link to another file (as another
// owner of the image directory can plant where hard links to others' files
// are allowed): the open locks through it and neither empties nor writes
// the linked file.  The link is made here by the test's own user, which
// needs no change to the system's hard-link protection.
TEST_F(ImageOpen, AHardLinkedLockFileKeepsTheLinkedFilesBytes)
{
    sb.write("victim", "precious\n");
    sb.write("img/pol_1", "data");
    ASSERT_EQ(::link(sb.path("victim").c_str(), lock_file.c_str()), 0);
    for (int type : {CATIMG_LOCK_READ, CATIMG_LOCK_WRITE}) {
        int status = -1;
        FILE *f = db_OpenImgWithLockByPath(image.c_str(), type, 0, &status);
        ASSERT_NE(f, nullptr) << log.dump();
        EXPECT_EQ(db_CloseImgUnlock(f), CATBK_OK);
        EXPECT_EQ(sb.read("victim"), "precious\n");
    }
    EXPECT_TRUE(log.empty()) << log.dump();
}

// An image that is a FIFO, a socket or a terminal (planted by whoever may
// write the image directory) is refused at once: the open neither blocks
// nor makes a terminal the opener's controlling terminal.
TEST_F(ImageOpen, AnImageThatIsNoRegularFileIsRefusedAtOnce)
{
    kt::Terminal pty;
    ASSERT_TRUE(pty.ok()) << std::strerror(errno);
    const std::string terminal = pty.name();
    kt::SleepScale fast(1);
    struct Case {
        const char *what;
        std::function<void()> plant;
    } const cases[] = {
        {"FIFO", [&] { ASSERT_EQ(::mkfifo(image.c_str(), 0644), 0); }},
        {"socket", [&] { ASSERT_TRUE(bind_socket(image)); }},
        {"link to a terminal", [&] { sb.symlink(terminal, "img/pol_1"); }},
    };
    const std::string unreadable =
        "Unable to open " + image +
        " using lockType CATIMG_LOCK_READ or CATIMG_LOCK_GET, error: " + sys(ENXIO);
    for (const Case &c : cases) {
        ::unlink(image.c_str());
        c.plant();
        for (int type : {CATIMG_LOCK_READ, CATIMG_LOCK_WRITE}) {
            SCOPED_TRACE(std::string(c.what) + (type == CATIMG_LOCK_READ ? " READ" : " WRITE"));
            log.clear();
            kt::clear_sleeps();
            kt::Spawn leader([&](kt::Spawn::Link &link) {
                if (::setsid() < 0)
                    return 2;
                int status = -1;
                FILE *f = db_OpenImgWithLockByPath(image.c_str(), type, 0, &status);
                std::string tty = kt::controlling_terminal();
                link.send(std::string(f == nullptr ? "refused" : "opened") + " status " +
                          std::to_string(status) + " tty " + tty + " sleeps " +
                          std::to_string(kt::sleeps().size()));
                link.send(log.dump());
                return 0;
            });
            int status = type == CATIMG_LOCK_READ ? CATBK_ERR_INVALID : CATBK_ERR_OPEN;
            EXPECT_EQ(leader.receive(),
                      "refused status " + std::to_string(status) + " tty 0 sleeps 0");
            std::string dump = leader.receive();
            if (type == CATIMG_LOCK_READ) {
                EXPECT_NE(dump.find(unreadable), std::string::npos) << dump;
            }
            EXPECT_EQ(leader.wait().exit_code, 0);
        }
    }
}

// A device node under the lock file's name is refused at once, without
// blocking; it is never written.
TEST_F(ImageOpen, ADeviceInPlaceOfTheLockFileIsRefused)
{
    if (::mknod(lock_file.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0)
        GTEST_SKIP() << "cannot make a device node here (needs root): " << std::strerror(errno);
    sb.write("img/pol_1", "data");
    kt::clear_sleeps();
    for (int type : {CATIMG_LOCK_READ, CATIMG_LOCK_WRITE}) {
        log.clear();
        int status = -1;
        EXPECT_EQ(db_OpenImgWithLockByPath(image.c_str(), type, 0, &status), nullptr);
        EXPECT_EQ(status, CATBK_ERR_INVALID);
        EXPECT_EQ(log.lines(), (std::vector<LogLine>{{CB_LOG_ERROR, "db_OpenImgWithLockByPath",
                                                      "Unable to open " + lock_file +
                                                          " - it is not a regular file"}}));
    }
    EXPECT_TRUE(kt::sleeps().empty());
}

// A missing image whose name is a dangling link, planted by the other
// owner: the create for writing does not follow it, and fails as any
// create that cannot be made does.
TEST_F(ImageOpen, WriteOverADanglingLinkCreatesNothing)
{
    KT_NEEDS_OTHER_USER(); // to hand the directory to another owner
    kt::SleepScale fast(1);
    sb.mkdir("elsewhere");
    const std::string target = sb.path("elsewhere/made");
    ASSERT_EQ(::chown(sb.path("img").c_str(), kt::unprivileged_uid(), kt::unprivileged_gid()), 0);
    auto planted = kt::run_unprivileged(
        [&](kt::ChildChannel &) { return ::symlink(target.c_str(), image.c_str()) == 0 ? 0 : 1; });
    ASSERT_EQ(planted.exit_code, 0);
    int status = -1;
    FILE *f = db_OpenImgWithLockByPath(image.c_str(), CATIMG_LOCK_WRITE, 0, &status);
    EXPECT_EQ(f, nullptr);
    if (f != nullptr)
        std::fclose(f);
    EXPECT_EQ(status, CATBK_ERR_OPEN);
    EXPECT_EQ(log.lines(), retry_warnings(image, EEXIST)) << log.dump();
    EXPECT_EQ(kt::sleeps(), std::vector<unsigned>(6, 2));
    EXPECT_FALSE(sb.lexists("elsewhere/made"));
    EXPECT_TRUE(sb.lexists("img/pol_1"));
    LockHolder probe;
    EXPECT_FALSE(probe.probe(lock_file, 0, 'W').held);
    // An existing image that is a link is still opened through it.
    sb.write("elsewhere/made", "data");
    f = db_OpenImgWithLockByPath(image.c_str(), CATIMG_LOCK_WRITE, 0, &status);
    ASSERT_NE(f, nullptr) << log.dump();
    EXPECT_EQ(read_all(f), "data");
    EXPECT_EQ(db_CloseImgUnlock(f), CATBK_OK);
}
