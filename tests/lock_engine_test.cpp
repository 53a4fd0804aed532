// The lock engine against a second process that really holds the byte.
#include "kt.h"
#include "ticker.h"
#include "zovodeviv_int.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

namespace
{

using kt::LockHolder;

// A scratch lock file, its stream and a handle on it.
class LockEngine : public kt::SandboxTest
{
protected:
    // The file must exist and `path` must be set before open() runs, as mode "r+" creates nothing.
    // Recorded sleeps are cleared last, so a test that checks kt::sleeps() sees only the pauses it
    // caused itself.
    LockEngine()
    {
        sb.write("lk");
        path = sb.path("lk");
        open();
        kt::clear_sleeps();
    }
    // A failed db_Imglock has already closed the stream and set lk.file to null, so only a stream
    // that is still open is closed here.
    ~LockEngine() override
    {
        if (lk.file != nullptr)
            std::fclose(lk.file);
    }
    // Gives `lk` a fresh stream, at the start and again after a failure has closed the last one.
    // It overwrites the handle, so the previous stream must be closed first. "r+" matters because
    // fcntl grants an exclusive lock only on a descriptor open for writing. The ASSERT leaves this
    // helper alone, not the calling test.
    void open()
    {
        FILE *f = std::fopen(path.c_str(), "r+");
        ASSERT_NE(f, nullptr);
        init_CatLock(&lk, f, path.c_str());
    }
    // Builds the line the engine logs for a refused try that still has tries after it. `remaining`
    // is the number of attempts less those already made: with 3 attempts the first refusal says 2
    // and the second says 1. `err` is the refusal's errno, EAGAIN for a byte that is simply busy.
    std::string diagnostic(const char *type, pid_t holder, const char *holder_type, int delay,
                           int remaining, int err = EAGAIN)
    {
        return std::string("F_SETLK error: ") + std::strerror(err) + " (" + std::to_string(err) +
               ") for " + type + " lock: waiting on " + std::to_string(holder) + ", locktype " +
               holder_type + " retry delay " + std::to_string(delay) + " seconds with " +
               std::to_string(remaining) + " attempts remaining";
    }
    // The ERROR line that carries the final errno. A failed lock ends with it, and a count of zero
    // logs it too before going on to wait.
    std::string failure_line(int err) const
    {
        return std::string(std::strerror(err)) + " [" + std::to_string(err) + "]";
    }
    // Counts refusals of the non-blocking call only. The message of a failed limitless wait says
    // "F_SETLKW) failed", which this text does not match.
    size_t diagnostics() const { return log.count_containing("F_SETLK error:"); }

    std::string path;
    // A null `file` here means the engine gave up and closed the stream; open() must run before
    // the handle is used again.
    CatLock lk = {};
};

// The two calls differ on a null handle: db_Imglock returns the status without a line, while
// db_ImgUnlock logs one as well.
TEST_F(LockEngine, NullHandleOrStream)
{
    EXPECT_EQ(db_Imglock(nullptr, CATIMG_LOCK_WRITE, 0, 1, 0), CATBK_ERR_INVALID);
    EXPECT_TRUE(log.empty());

    CatLock empty = {nullptr, false, nullptr};
    EXPECT_EQ(db_Imglock(&empty, CATIMG_LOCK_WRITE, 0, 1, 0), CATBK_ERR_INVALID);
    EXPECT_TRUE(log.has(CB_LOG_ERROR, "db_Imglock",
                        "db_Imglock(<unknown lock file>) error NULL stream (26)"))
        << log.dump();
    log.clear();
    EXPECT_EQ(db_ImgUnlock(nullptr, 0), CATBK_ERR_INVALID);
    EXPECT_TRUE(
        log.has(CB_LOG_ERROR, "db_ImgUnlock", "db_ImgUnlock((nil)) error NULL CatLock (26)"))
        << log.dump();
    // The pointer in this message is the stream's, not the handle's, so it reads "(nil)" although
    // &empty is a valid address.
    EXPECT_EQ(db_ImgUnlock(&empty, 0), CATBK_ERR_INVALID);
    EXPECT_TRUE(
        log.has(CB_LOG_ERROR, "db_ImgUnlock", "db_ImgUnlock((nil)) error NULL stream (26)"));
}

// The lock is not released between passes: fcntl locks belong to the process, so each request
// converts the one before it. The probe has to come from a second process, because F_GETLK never
// reports the caller's own locks. Probing for 'W' conflicts with shared and exclusive locks alike
// and so reveals either type.
TEST_F(LockEngine, FreeByteIsTakenAtOnce)
{
    LockHolder other;
    for (int type : {CATIMG_LOCK_GET, CATIMG_LOCK_READ, CATIMG_LOCK_WRITE}) {
        ASSERT_EQ(db_Imglock(&lk, type, 0, 1, 0), CATBK_OK);
        LockHolder::Probe p = other.probe(path, 0, 'W');
        EXPECT_TRUE(p.held);
        EXPECT_EQ(p.type, type == CATIMG_LOCK_WRITE ? 'W' : 'R') << type;
        EXPECT_EQ(p.pid, getpid());
    }
    // Any other type is named WRITE but takes a shared lock.
    ASSERT_EQ(db_Imglock(&lk, 7, 0, 1, 0), CATBK_OK);
    // The loop ended on an exclusive lock, so 'R' here also shows that the request turned it into
    // a shared one.
    EXPECT_EQ(other.probe(path, 0, 'W').type, 'R');
    EXPECT_TRUE(log.empty()) << log.dump();
    EXPECT_TRUE(kt::sleeps().empty());
}

TEST_F(LockEngine, BusyByteWithThreeTries)
{
    LockHolder holder;
    ASSERT_EQ(holder.lock(path, 0, 'W'), 0);
    kt::SleepScale fast(20);

    // The descriptor number is kept now because lk.file is null after the failure; F_GETFD on it
    // then shows that the descriptor was really closed and not just forgotten.
    int fd = fileno(lk.file);
    // Cleared so that the EAGAIN checked below must come from the call. Callers can read errno
    // after the failure even though the engine has logged and closed the stream in between.
    errno = 0;
    EXPECT_EQ(db_Imglock(&lk, CATIMG_LOCK_WRITE, 0, 3, 1), CATBK_ERR_SYSCALL);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(lk.file, nullptr); // closed by the engine
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    // Three tries have two pauses between them. Tries 1 and 2 each log a diagnostic, with 2 and
    // then 1 remaining; try 3 has nothing after it and logs only the failure line.
    std::vector<kt::LogLine> expected = {
        {CB_LOG_INFO, "db_Imglock", diagnostic("WRITE", holder.pid(), "WRITE", 1, 2)},
        {CB_LOG_INFO, "db_Imglock", diagnostic("WRITE", holder.pid(), "WRITE", 1, 1)},
        {CB_LOG_ERROR, "db_Imglock", failure_line(EAGAIN)},
    };
    EXPECT_EQ(log.lines(), expected) << log.dump();
    EXPECT_EQ(kt::sleeps(), (std::vector<unsigned>{1, 1}));
    // The failure kept the file.
    EXPECT_TRUE(sb.exists("lk"));
}

TEST_F(LockEngine, DiagnosticsPerTryCount)
{
    LockHolder holder;
    ASSERT_EQ(holder.lock(path, 0, 'R'), 0);
    // Pauses are one fewer than the tries, but diagnostics stop at two however many tries there
    // are: 6 tries pause 5 times and still log 2.
    struct Case {
        int attempts;
        size_t diagnostics;
        size_t sleeps;
    } cases[] = {{1, 0, 0}, {2, 1, 1}, {3, 2, 2}, {6, 2, 5}};
    kt::SleepScale fast(1);
    for (const auto &c : cases) {
        // Each case ends in a failure that closes the stream, so every pass after the first needs
        // a new one.
        if (lk.file == nullptr)
            open();
        log.clear();
        kt::clear_sleeps();
        EXPECT_EQ(db_Imglock(&lk, CATIMG_LOCK_WRITE, 0, c.attempts, 1), CATBK_ERR_SYSCALL);
        EXPECT_EQ(diagnostics(), c.diagnostics) << c.attempts << " tries\n" << log.dump();
        EXPECT_EQ(log.count(CB_LOG_ERROR, "db_Imglock", failure_line(EAGAIN)), 1u);
        EXPECT_EQ(kt::sleeps(), std::vector<unsigned>(c.sleeps, 1)) << c.attempts << " tries";
    }
    // A shared lock is no obstacle to another shared lock.
    open();
    EXPECT_EQ(db_Imglock(&lk, CATIMG_LOCK_READ, 0, 1, 0), CATBK_OK);
}

TEST_F(LockEngine, HolderLettingGoBetweenTries)
{
    LockHolder holder;
    ASSERT_EQ(holder.lock(path, 0, 'W'), 0);
    holder.unlock_after(path, 0, 1500); // between the 2nd try (1 s) and the 3rd (2 s)
    // The pauses run at full length here because the release is timed against them. Tries fall at
    // about 0, 1 and 2 s, so a release at 1.5 s leaves half a second of slack on both sides.
    EXPECT_EQ(db_Imglock(&lk, CATIMG_LOCK_WRITE, 0, 3, 1), CATBK_OK);
    ASSERT_NE(lk.file, nullptr);
    EXPECT_EQ(kt::sleeps(), (std::vector<unsigned>{1, 1}));
    EXPECT_EQ(holder.probe(path, 0, 'R').pid, getpid());
    EXPECT_EQ(log.count(CB_LOG_ERROR, "db_Imglock", failure_line(EAGAIN)), 0u);
}

TEST_F(LockEngine, ZeroTriesWaitsWithoutLimitAfterOneTry)
{
    LockHolder holder;
    ASSERT_EQ(holder.lock(path, 0, 'W'), 0);
    holder.unlock_after(path, 0, 300);
    // Zero means one non-blocking try and then a blocking wait. The refused try logs its failure
    // line at ERROR even though the call goes on to succeed, so that line alone does not mean the
    // lock was lost.
    EXPECT_EQ(db_Imglock(&lk, CATIMG_LOCK_READ, 0, 0, 1), CATBK_OK);
    std::vector<kt::LogLine> expected = {
        {CB_LOG_ERROR, "db_Imglock", failure_line(EAGAIN)},
        {CB_LOG_CRITICAL, "db_Imglock", "Initial cannot READ lock, waiting forever on " + path},
    };
    EXPECT_EQ(log.lines(), expected) << log.dump();
    EXPECT_TRUE(kt::sleeps().empty());
    EXPECT_EQ(holder.probe(path, 0, 'W').pid, getpid());

    // The same from the configuration, on a handle without a path.
    std::fclose(lk.file);
    open();
    // With no path to print, the message falls back to "<unknown lock file>"; locking itself works
    // on the stream and does not need the path.
    lk.path = nullptr;
    log.clear();
    sb.write_config("IMAGE_LOCK_TRY_COUNT = 0\n");
    kt::FakeClock clock(kt::fresh_policy_time());
    LockHolder second;
    ASSERT_EQ(second.lock(path, 3, 'W'), 0);
    second.unlock_after(path, 3, 300);
    // Passing -1 for both values takes them from the configuration, where the count is 0, so this
    // follows the same route as the explicit zero above.
    EXPECT_EQ(db_Imglock(&lk, CATIMG_LOCK_WRITE, 3, -1, -1), CATBK_OK);
    EXPECT_TRUE(log.has(CB_LOG_CRITICAL, "db_Imglock",
                        "Initial cannot WRITE lock, waiting forever on <unknown lock file>"))
        << log.dump();
}

// Below zero the first non-blocking try is skipped, which is why the log stays empty although the
// byte is busy. The value is -2 because -1 would be replaced by the configured count.
TEST_F(LockEngine, NegativeTriesWaitAtOnce)
{
    LockHolder holder;
    ASSERT_EQ(holder.lock(path, 0, 'W'), 0);
    holder.unlock_after(path, 0, 300);
    EXPECT_EQ(db_Imglock(&lk, CATIMG_LOCK_WRITE, 0, -2, 1), CATBK_OK);
    EXPECT_TRUE(log.empty()) << log.dump();
    EXPECT_EQ(holder.probe(path, 0, 'R').pid, getpid());
}

TEST_F(LockEngine, NonRetryableErrorStopsAtOnce)
{
    // A negative offset makes F_SETLK fail with EINVAL.
    EXPECT_EQ(db_Imglock(&lk, CATIMG_LOCK_WRITE, -1, 5, 1), CATBK_ERR_SYSCALL);
    EXPECT_EQ(lk.file, nullptr);
    EXPECT_EQ(log.count(CB_LOG_ERROR, "db_Imglock", "Not retrying lock"), 1u) << log.dump();
    EXPECT_EQ(log.count(CB_LOG_ERROR, "db_Imglock", failure_line(EINVAL)), 1u);
    // The holder query fails too; its line still comes, with pid -1.
    EXPECT_TRUE(log.has(CB_LOG_INFO, "db_Imglock", diagnostic("WRITE", -1, "WRITE", 1, 4, EINVAL)))
        << log.dump();
    // Five tries were allowed but none follows the first: an error other than "busy" ends the call
    // without a pause.
    EXPECT_TRUE(kt::sleeps().empty());

    open();
    log.clear();
    // With a single try there are no retries to give up, so "Not retrying lock" and the diagnostic
    // are both absent and the failure line stands alone.
    EXPECT_EQ(db_Imglock(&lk, CATIMG_LOCK_WRITE, -1, 1, 1), CATBK_ERR_SYSCALL);
    EXPECT_EQ(log.count(CB_LOG_ERROR, "db_Imglock", "Not retrying lock"), 0u);
    EXPECT_EQ(log.lines().size(), 1u) << log.dump();
}

TEST_F(LockEngine, LimitlessWaitThatFails)
{
    // F_SETLKW with a negative offset fails at once: the failure path of a
    // wait, without a holder to name.
    EXPECT_EQ(db_Imglock(&lk, CATIMG_LOCK_WRITE, -1, -5, 0), CATBK_ERR_SYSCALL);
    EXPECT_EQ(lk.file, nullptr);
    EXPECT_TRUE(log.has(CB_LOG_CRITICAL, "db_Imglock",
                        std::string("fnctl(,F_SETLKW) failed: ") + std::strerror(EINVAL) +
                            " (22), blocked by -1 lock type WRITE"))
        << log.dump();
    EXPECT_TRUE(log.has(CB_LOG_ERROR, "db_Imglock", failure_line(EINVAL)));
}

TEST_F(LockEngine, LimitlessWaitThatWouldDeadlock)
{
    // We hold byte 1 and the holder waits for it while holding byte 2: our
    // wait for byte 2 would close the circle, and the kernel refuses it.
    // The line names the holder of byte 2; the failure closes our stream,
    // which lets the holder's wait end.
    LockHolder holder;
    ASSERT_EQ(db_Imglock(&lk, CATIMG_LOCK_WRITE, 1, 1, 0), CATBK_OK);
    ASSERT_EQ(holder.lock(path, 2, 'W'), 0);
    // Only starts the request, since the holder will block on our byte 1; its result is collected
    // by wait_reply() at the end.
    holder.start_wait_lock(path, 1, 'W');
    // The holder's request must be queued before ours closes the circle:
    // the kernel lists a blocked request in /proc/locks with "->".
    ASSERT_TRUE(kt::eventually([&] { return kt::waits_for_a_lock(holder.pid()); }))
        << "the holder never blocked";
    EXPECT_EQ(db_Imglock(&lk, CATIMG_LOCK_WRITE, 2, -2, 0), CATBK_ERR_SYSCALL);
    EXPECT_EQ(lk.file, nullptr);
    std::vector<kt::LogLine> expected = {
        {CB_LOG_CRITICAL, "db_Imglock",
         std::string("fnctl(,F_SETLKW) failed: ") + std::strerror(EDEADLK) + " (" +
             std::to_string(EDEADLK) + "), blocked by " + std::to_string(holder.pid()) +
             " lock type WRITE"},
        {CB_LOG_ERROR, "db_Imglock", failure_line(EDEADLK)},
    };
    EXPECT_EQ(log.lines(), expected) << log.dump();
    // Closing our stream dropped the lock on byte 1, because a process loses all its fcntl locks
    // on a file when it closes a descriptor for it. The holder's queued request is then granted
    // and reports 0.
    EXPECT_EQ(holder.wait_reply(), 0);
}

// The holder sits on byte 1 while we take bytes 2 and 0, its neighbours on both sides, which shows
// that a lock covers one byte and does not run on to the end of the file.
TEST_F(LockEngine, OffsetsAreIndependentLocks)
{
    LockHolder holder;
    ASSERT_EQ(holder.lock(path, 1, 'W'), 0);
    EXPECT_EQ(db_Imglock(&lk, CATIMG_LOCK_WRITE, 2, 1, 0), CATBK_OK);
    EXPECT_EQ(db_Imglock(&lk, CATIMG_LOCK_WRITE, 0, 1, 0), CATBK_OK);
    EXPECT_EQ(holder.probe(path, 2, 'R').pid, getpid());
    // Far past the end of the (empty) file as well.
    EXPECT_EQ(db_Imglock(&lk, CATIMG_LOCK_WRITE, 1 << 30, 1, 0), CATBK_OK);
    EXPECT_TRUE(log.empty()) << log.dump();
}

TEST_F(LockEngine, UnlockTakesOnlyByteZeroAndCloseTakesAll)
{
    LockHolder other;
    ASSERT_EQ(db_Imglock(&lk, CATIMG_LOCK_WRITE, 0, 1, 0), CATBK_OK);
    ASSERT_EQ(db_Imglock(&lk, CATIMG_LOCK_WRITE, 5, 1, 0), CATBK_OK);
    EXPECT_EQ(db_ImgUnlock(&lk, 5), CATBK_OK); // the int has no effect
    EXPECT_FALSE(other.probe(path, 0, 'W').held);
    EXPECT_TRUE(other.probe(path, 5, 'W').held);
    EXPECT_NE(lk.file, nullptr); // unlocking never closes
    // Byte 5 is still locked at this point, as db_ImgUnlock freed byte 0; closing the stream is
    // what lets it go.
    close_CatLock(&lk);
    EXPECT_FALSE(other.probe(path, 5, 'W').held);
    EXPECT_TRUE(sb.exists("lk"));
}

TEST_F(LockEngine, UnlockFailureIsReported)
{
    ASSERT_EQ(db_Imglock(&lk, CATIMG_LOCK_WRITE, 0, 1, 0), CATBK_OK);
    int fd = fileno(lk.file);
    ::close(fd); // the stream's descriptor is gone behind its back
    // The message contains the stream's address, so the expected text is made with the same "%p"
    // form from the live pointer.
    char ptr[32];
    std::snprintf(ptr, sizeof ptr, "%p", static_cast<void *>(lk.file));
    EXPECT_EQ(db_ImgUnlock(&lk, 0), CATBK_ERR_SYSCALL);
    EXPECT_TRUE(
        log.has(CB_LOG_ERROR, "db_ImgUnlock",
                std::string("db_ImgUnlock(") + ptr + ") error " + std::strerror(EBADF) + " (9)"))
        << log.dump();
}

// Three closes of a marked handle: an empty path removes nothing and logs nothing, a real path is
// removed, and a path already gone is logged with ENOENT. The mark is set again after each open().
TEST_F(LockEngine, CloseRemovesOnlyMarkedNamedFiles)
{
    lk.unlink_on_close = true;
    lk.path = const_cast<char *>("");
    close_CatLock(&lk);
    EXPECT_TRUE(sb.exists("lk"));
    EXPECT_TRUE(log.empty());

    open();
    lk.unlink_on_close = true;
    close_CatLock(&lk);
    EXPECT_FALSE(sb.exists("lk"));

    // Removal that fails is logged, and the stream is closed all the same.
    sb.write("lk");
    open();
    ::unlink(path.c_str());
    lk.unlink_on_close = true;
    close_CatLock(&lk);
    EXPECT_EQ(lk.file, nullptr);
    EXPECT_TRUE(log.has(CB_LOG_ERROR, "close_CatLock",
                        "Unable to unlink (" + path + "): " + std::strerror(ENOENT) + " (2)"))
        << log.dump();
}

// ---- the retry policy ----------------------------------------------------------------

struct Policy {
    int attempts, delay;
};

// Works on its own copies, which get_image_lock_values overwrites in place wherever they are -1,
// and returns the outcome.
Policy resolve(int attempts, int delay)
{
    get_image_lock_values(&attempts, &delay);
    return {attempts, delay};
}

TEST_F(LockEngine, PolicyDefaultsAndKeys)
{
    // Each key falls back by itself: a negative or non-numeric value gives the default, 600 tries
    // or 1 s. "ten" with a delay of 0 therefore gives {600, 0}. Zero is a valid setting for both,
    // and an unreadable line does not spoil the keys around it.
    struct Case {
        const char *config;
        Policy expected;
    } cases[] = {
        {nullptr, {600, 1}},
        {"", {600, 1}},
        {"IMAGE_LOCK_TRY_COUNT = 3\nIMAGE_LOCK_TRY_DELAY = 2\n", {3, 2}},
        {"IMAGE_LOCK_TRY_COUNT = -4\nIMAGE_LOCK_TRY_DELAY = -1\n", {600, 1}},
        {"IMAGE_LOCK_TRY_COUNT = ten\nIMAGE_LOCK_TRY_DELAY = 0\n", {600, 0}},
        {"IMAGE_LOCK_TRY_COUNT = 0\n\x01\x7f garbage = = =\n", {0, 1}},
    };
    kt::FakeClock clock(kt::fresh_policy_time());
    for (const auto &c : cases) {
        if (c.config != nullptr)
            sb.write_config(c.config);
        else
            ::unlink("quillmere/master.conf");
        clock.advance(301); // past the cache's life: read again
        Policy p = resolve(-1, -1);
        EXPECT_EQ(p.attempts, c.expected.attempts) << (c.config ? c.config : "(no file)");
        EXPECT_EQ(p.delay, c.expected.delay) << (c.config ? c.config : "(no file)");
    }
    // Only -1 is replaced.
    sb.write_config("IMAGE_LOCK_TRY_COUNT = 3\nIMAGE_LOCK_TRY_DELAY = 2\n");
    clock.advance(301);
    // The two values are resolved separately: the count comes from the file as 3 while the given
    // delay of 9 stays. In the next call -2 passes through unchanged, although a negative count in
    // the file would be refused.
    Policy p = resolve(-1, 9);
    EXPECT_EQ(p.attempts, 3);
    EXPECT_EQ(p.delay, 9);
    p = resolve(-2, -1);
    EXPECT_EQ(p.attempts, -2);
    EXPECT_EQ(p.delay, 2);
}

// An age of exactly 300 s still uses the cached values; 301 s reads the file. The age then counts
// from that second read: 299 s later the count is still 4, and 2 s more makes 301 and brings 5.
TEST_F(LockEngine, PolicyIsReadAgainOnlyAfter300Seconds)
{
    kt::FakeClock clock(kt::fresh_policy_time());
    sb.write_config("IMAGE_LOCK_TRY_COUNT = 2\n");
    EXPECT_EQ(resolve(-1, -1).attempts, 2); // the first call always reads
    sb.write_config("IMAGE_LOCK_TRY_COUNT = 4\n");
    clock.advance(300);
    EXPECT_EQ(resolve(-1, -1).attempts, 2);
    clock.advance(1);
    EXPECT_EQ(resolve(-1, -1).attempts, 4);
    sb.write_config("IMAGE_LOCK_TRY_COUNT = 5\n");
    clock.advance(299);
    EXPECT_EQ(resolve(-1, 0).attempts, 4);
    clock.advance(2);
    EXPECT_EQ(resolve(-1, 0).attempts, 5);
}

TEST_F(LockEngine, ExplicitValuesReadNeitherClockNorConfiguration)
{
    sb.write_config("IMAGE_LOCK_TRY_COUNT = 1\nIMAGE_LOCK_TRY_DELAY = 0\n");
    kt::clear_sleeps();
    Policy p = resolve(3, 0);
    EXPECT_EQ(p.attempts, 3);
    EXPECT_EQ(kt::time_calls(), 0);

    // Through db_Imglock: two tries 0 s apart on a busy byte, whatever the file says.
    LockHolder holder;
    ASSERT_EQ(holder.lock(path, 0, 'W'), 0);
    EXPECT_EQ(db_Imglock(&lk, CATIMG_LOCK_WRITE, 0, 2, 0), CATBK_ERR_SYSCALL);
    EXPECT_EQ(kt::time_calls(), 0);
    EXPECT_TRUE(kt::sleeps().empty()); // delay 0: the tries follow each other at once
    // The file's single try would have ended without a diagnostic, so this line, with 1 attempt
    // remaining and a delay of 0, shows that the passed values were used.
    EXPECT_TRUE(
        log.has(CB_LOG_INFO, "db_Imglock", diagnostic("WRITE", holder.pid(), "WRITE", 0, 1)))
        << log.dump();
}

TEST_F(LockEngine, DefaultPolicyOnABusyByte)
{
    // 600 tries a second apart, shortened to a millisecond each: the log
    // gets two diagnostics, not 600.
    LockHolder holder;
    ASSERT_EQ(holder.lock(path, 0, 'W'), 0);
    kt::SleepScale fast(1);
    kt::FakeClock clock(kt::fresh_policy_time());
    EXPECT_EQ(db_Imglock(&lk, CATIMG_LOCK_READ, 0, -1, -1), CATBK_ERR_SYSCALL);
    // Of the 599 refusals that have a try after them, only the first (600 - 1 = 599 remaining) and
    // the last (1 remaining) are logged, then the failure line.
    std::vector<kt::LogLine> expected = {
        {CB_LOG_INFO, "db_Imglock", diagnostic("READ", holder.pid(), "WRITE", 1, 599)},
        {CB_LOG_INFO, "db_Imglock", diagnostic("READ", holder.pid(), "WRITE", 1, 1)},
        {CB_LOG_ERROR, "db_Imglock", failure_line(EAGAIN)},
    };
    EXPECT_EQ(log.lines(), expected) << log.dump();
    EXPECT_EQ(kt::sleeps(), std::vector<unsigned>(599, 1));
}

} // namespace

// ---- faults a host process brings -------------------------------------------------

using kt::Ticker;

// Uses the steady clock, so setting the system time during a test cannot distort the measured
// span.
double seconds_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Real pauses against real signals: the wait between two tries lasts its
// whole second however often the host's timer fires.
TEST_F(LockEngine, PausesLastTheirWholeTimeUnderSignals)
{
    LockHolder holder;
    ASSERT_EQ(holder.lock(path, 0, 'W'), 0);
    auto t0 = std::chrono::steady_clock::now();
    int rc;
    {
        // The ticker lives only for this block, around the call under test. The pause is left
        // unscaled because its real length is what the test measures.
        Ticker tick(100);
        rc = db_Imglock(&lk, CATIMG_LOCK_WRITE, 0, 2, 1);
    }
    double took = seconds_since(t0);
    EXPECT_EQ(rc, CATBK_ERR_SYSCALL);
    EXPECT_GE(took, 0.99);
    // Without enough signals the duration check would pass for the wrong reason, so their arrival
    // is checked too.
    EXPECT_GE(Ticker::ticks.load(), 5) << "the signals did not arrive";
    EXPECT_EQ(kt::sleeps(), (std::vector<unsigned>{1})) << "one pause, however often cut";
    EXPECT_EQ(log.count(CB_LOG_ERROR, "db_Imglock", failure_line(EAGAIN)), 1u) << log.dump();
}

// A limitless wait is the one wait a signal ends, as its failure row says.
TEST_F(LockEngine, LimitlessWaitEndsOnASignal)
{
    LockHolder holder;
    ASSERT_EQ(holder.lock(path, 0, 'W'), 0);
    int rc;
    {
        Ticker tick(100);
        // The holder never lets go in this test, so a signal is the only thing that can end the
        // wait. It still holds the byte afterwards, which is why the log can name its pid.
        rc = db_Imglock(&lk, CATIMG_LOCK_WRITE, 0, -2, 0);
    }
    EXPECT_EQ(rc, CATBK_ERR_SYSCALL);
    EXPECT_EQ(lk.file, nullptr);
    std::vector<kt::LogLine> expected = {
        {CB_LOG_CRITICAL, "db_Imglock",
         std::string("fnctl(,F_SETLKW) failed: ") + std::strerror(EINTR) + " (4), blocked by " +
             std::to_string(holder.pid()) + " lock type WRITE"},
        {CB_LOG_ERROR, "db_Imglock", failure_line(EINTR)},
    };
    EXPECT_EQ(log.lines(), expected) << log.dump();
}

// Each fcntl the engine makes, failing with an error that is not "busy":
// the status, the lines, the stream closed and nothing left locked.
TEST_F(LockEngine, EachLockCallFailingIsReported)
{
    struct Case {
        const char *what;
        bool busy;    // the holder keeps the byte
        int attempts; // as passed
        // The first number after the errno picks which matching call fails, and the last field
        // limits the match to one fcntl command. An errno with 2 and F_SETLK lets the first
        // non-blocking request through and fails the second.
        kt::SysFault fault;
        int status;
        // "busy", "busy err", "query", "wait" and "unlock" are keys that the loop below expands
        // once the holder's pid or the stream's address is known; other texts are compared as they
        // stand. `levels` runs parallel and must have the same length.
        std::vector<std::string> messages; // at their levels below, in order
        std::vector<int> levels;
        bool closed;
    };
    std::vector<Case> cases;
    for (int err : {ENOLCK, EINTR}) {
        std::string line = failure_line(err);
        // A byte nobody holds shows no holder, so the refusal has no
        // diagnostic of its own.
        cases.push_back({"first try",
                         false,
                         3,
                         {kt::Sys::fcntl, err, 1, 1, "", F_SETLK},
                         CATBK_ERR_SYSCALL,
                         {"Not retrying lock", line},
                         {CB_LOG_ERROR, CB_LOG_ERROR},
                         true});
        // Try 1 meets the holder and logs "busy" with 3 - 1 = 2 remaining. Try 2 gets the injected
        // error and logs "busy err" with 1 remaining, and the try still left is given up.
        cases.push_back({"try after a pause",
                         true,
                         3,
                         {kt::Sys::fcntl, err, 2, 1, "", F_SETLK},
                         CATBK_ERR_SYSCALL,
                         {"busy", "busy err", "Not retrying lock", line},
                         {CB_LOG_INFO, CB_LOG_INFO, CB_LOG_ERROR, CB_LOG_ERROR},
                         true});
        // The same fault as above but with 2 attempts, so it strikes the final try: nothing is
        // left to give up, and neither a diagnostic nor "Not retrying lock" appears for it.
        cases.push_back({"last try",
                         true,
                         2,
                         {kt::Sys::fcntl, err, 2, 1, "", F_SETLK},
                         CATBK_ERR_SYSCALL,
                         {"busy", line},
                         {CB_LOG_INFO, CB_LOG_ERROR},
                         true});
        // A holder that cannot be asked for is shown as -1; the status is
        // the refusal's.
        cases.push_back({"holder query",
                         true,
                         2,
                         {kt::Sys::fcntl, err, 1, 1, "", F_GETLK},
                         CATBK_ERR_SYSCALL,
                         {"query", failure_line(EAGAIN)},
                         {CB_LOG_INFO, CB_LOG_ERROR},
                         true});
        cases.push_back({"limitless wait",
                         true,
                         -2,
                         {kt::Sys::fcntl, err, 1, 1, "", F_SETLKW},
                         CATBK_ERR_SYSCALL,
                         {"wait", line},
                         {CB_LOG_CRITICAL, CB_LOG_ERROR},
                         true});
        // Unlocking goes through F_SETLK as well, so call 1 is the lock that must succeed and call
        // 2 is the unlock that fails. The stream stays open, unlike after a failed lock.
        cases.push_back({"unlock",
                         false,
                         1,
                         {kt::Sys::fcntl, err, 2, 1, "", F_SETLK},
                         CATBK_ERR_SYSCALL,
                         {"unlock"},
                         {CB_LOG_ERROR},
                         false});
    }
    kt::SleepScale fast(1);
    for (const Case &c : cases) {
        const int err = c.fault.err;
        SCOPED_TRACE(std::string(c.what) + " " + std::strerror(err));
        LockHolder holder;
        if (c.busy) {
            ASSERT_EQ(holder.lock(path, 0, 'W'), 0);
        }
        if (lk.file == nullptr)
            open();
        log.clear();
        kt::clear_sleeps();
        // Counted after the holder and the stream are set up, so a drop of exactly one below means
        // the lock stream was closed and nothing else was leaked or lost.
        int fds = kt::open_descriptors();
        int rc;
        {
            kt::AllocScope leaks;
            kt::SysFaultScope seam(c.fault);
            if (std::string(c.what) == "unlock") {
                rc = db_Imglock(&lk, CATIMG_LOCK_WRITE, 0, 1, 0);
                ASSERT_EQ(rc, CATBK_OK);
                rc = db_ImgUnlock(&lk, 0);
            } else {
                rc = db_Imglock(&lk, CATIMG_LOCK_WRITE, 0, c.attempts, 1);
            }
            // Both scopes are stopped before the checks so that the test's own work is not counted
            // or made to fail.
            seam.stop();
            leaks.stop();
            EXPECT_TRUE(seam.injected());
            EXPECT_EQ(leaks.live(), 0);
        }
        EXPECT_EQ(rc, c.status);
        std::vector<kt::LogLine> expected;
        for (size_t i = 0; i < c.messages.size(); i++) {
            const std::string &m = c.messages[i];
            if (m.empty())
                continue;
            std::string text = m;
            if (m == "busy")
                text = diagnostic("WRITE", holder.pid(), "WRITE", 1, c.attempts - 1);
            else if (m == "busy err")
                text = diagnostic("WRITE", holder.pid(), "WRITE", 1, c.attempts - 2, err);
            else if (m == "query")
                text = diagnostic("WRITE", -1, "WRITE", 1, c.attempts - 1);
            else if (m == "wait")
                text = std::string("fnctl(,F_SETLKW) failed: ") + std::strerror(err) + " (" +
                       std::to_string(err) + "), blocked by " + std::to_string(holder.pid()) +
                       " lock type WRITE";
            else if (m == "unlock") {
                char ptr[32];
                std::snprintf(ptr, sizeof ptr, "%p", static_cast<void *>(lk.file));
                text = std::string("db_ImgUnlock(") + ptr + ") error " + std::strerror(err) + " (" +
                       std::to_string(err) + ")";
            }
            expected.push_back({c.levels[i], m == "unlock" ? "db_ImgUnlock" : "db_Imglock", text});
        }
        EXPECT_EQ(log.lines(), expected) << log.dump();
        if (c.closed) {
            EXPECT_EQ(lk.file, nullptr);
            EXPECT_EQ(kt::open_descriptors(), fds - 1);
        }
        // Nothing of ours is left on the byte once the stream is closed.
        if (lk.file != nullptr) {
            // After the failed unlock our lock is still in place, and this close is what releases
            // it.
            std::fclose(lk.file);
            lk.file = nullptr;
        }
        // The holder's own lock has to go first, or the probe would find that one and say nothing
        // about ours.
        holder.close(path);
        LockHolder probe;
        EXPECT_FALSE(probe.probe(path, 0, 'W').held);
    }
}
