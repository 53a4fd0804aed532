// The lock engine: every lock the library takes or drops goes through here.
//
// Catalog locks are POSIX advisory record locks (fcntl F_SETLK/F_SETLKW) of
// exactly one byte at a caller-chosen offset, so one file can carry several
// independent locks and a lock file needs no content: the byte may lie past
// the end of the file.  Such locks have three properties every caller must
// live with:
//
//  * They belong to the process, not to the descriptor or the thread.  Two
//    threads of one process never exclude each other, and a second lock of
//    the same process on the same byte silently replaces the first.
//
//  * Closing *any* descriptor of a file drops *all* of the process's locks
//    on that file.  Closing a stream releases every byte the process holds
//    on it, which is why a failed lock closes its stream here (nothing is
//    left half held) and why db_CloseImgUnlock need only unlock byte 0.
//
//  * A lock is on the open file, not on its name.  A holder that removes
//    the name leaves waiters locking a file nobody else will ever open;
//    the stand-alone lock files cope with that (see lock_files.cpp).
//
// A busy byte is retried only for EACCES and EAGAIN, the two errors that
// mean another process holds it.  The log gets one diagnostic per change of
// error and one before the last try, never one per try: with the default
// policy of 600 tries a second apart that is two lines, not 600.

#include "zovodeviv_int.h"

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

namespace
{

constexpr int kDefaultAttempts = 600;
constexpr int kDefaultDelaySeconds = 1;
constexpr time_t kPolicyRefreshSeconds = 300;

// The retry policy read from the master configuration.  Each value is
// written whole; two threads refreshing at once only read the file twice.
std::atomic<int> cached_attempts{0};
std::atomic<int> cached_delay{0};
std::atomic<time_t> last_policy_read{0};
std::atomic<bool> policy_loaded{false};

int configured_value(const char *key, int fallback)
{
    int value = 0;
    if (qwconfGetKeyValPairAsInt(get_master_config_ptr(), key, &value) != 0 || value < 0)
        return fallback;
    return value;
}

const char *holder_type_text(short l_type)
{
    switch (l_type) {
    case F_RDLCK: return "READ";
    case F_WRLCK: return "WRITE";
    default: return "?";
    }
}

// Who holds the byte `req` asks for.  When the query itself fails the copy
// keeps the requested type (so the caller still logs) and shows pid -1.
struct flock query_holder(int fd, const struct flock &req)
{
    struct flock q = req;
    if (fcntl(fd, F_GETLK, &q) != 0)
        q.l_pid = -1;
    return q;
}

int lock_failed(CatLock *lock, int err, bool keep_open_on_failure)
{
    char text[1024];
    errno = err;
    Zp_syserror(err, text, sizeof text);
    logmsgf(CB_LOG_ERROR, "db_Imglock", "%s [%d]", text, err);
    if (!keep_open_on_failure) {
        // The caller must not touch the stream again; clearing the handle's
        // pointer turns a mistaken second close into a refused call.
        std::fclose(lock->file);
        lock->file = nullptr;
        errno = err;
    }
    return CATBK_ERR_SYSCALL;
}

int wait_for_lock(CatLock *lock, int fd, struct flock &req, bool keep_open_on_failure)
{
    if (fcntl(fd, F_SETLKW, &req) == 0)
        return CATBK_OK;
    int err = errno;
    struct flock q = query_holder(fd, req);
    if (q.l_type != F_UNLCK) {
        KvSysError e(err);
        logmsgf(CB_LOG_CRITICAL, "db_Imglock",
                "fnctl(,F_SETLKW) failed: %s (%d), blocked by %ld lock type %s", e.text, e.num,
                static_cast<long>(q.l_pid), holder_type_text(q.l_type));
    }
    return lock_failed(lock, err, keep_open_on_failure);
}

// One non-blocking try: 0, or the errno of the refusal, read at once.
int try_lock(int fd, struct flock &req)
{
    return fcntl(fd, F_SETLK, &req) == 0 ? 0 : errno;
}

int bounded_tries(CatLock *lock, int fd, const char *type_text, struct flock &req, int attempts,
                  int delay_seconds, bool keep_open_on_failure)
{
    int err = try_lock(fd, req);
    int last_err = 0;
    while (err != 0) {
        if (--attempts <= 0)
            return lock_failed(lock, err, keep_open_on_failure);
        if (err != last_err || attempts == 1) {
            struct flock q = query_holder(fd, req);
            last_err = err;
            if (q.l_type != F_UNLCK) {
                KvSysError e(err);
                logmsgf(CB_LOG_INFO, "db_Imglock",
                        "F_SETLK error: %s (%d) for %s lock: waiting on %ld, locktype %s "
                        "retry delay %d seconds with %d attempts remaining",
                        e.text, e.num, type_text, static_cast<long>(q.l_pid),
                        holder_type_text(q.l_type), delay_seconds, attempts);
            }
            if (err != EACCES && err != EAGAIN) {
                logmsg(CB_LOG_ERROR, "Not retrying lock", "db_Imglock");
                return lock_failed(lock, err, keep_open_on_failure);
            }
        }
        // A delay below zero has no meaning; it retries at once, as 0 does,
        // instead of sleeping for the unsigned reading of it.
        if (delay_seconds > 0)
            kv_pause(static_cast<unsigned>(delay_seconds));
        err = try_lock(fd, req);
    }
    return CATBK_OK;
}

} // namespace

void init_CatLock(CatLock *lock, FILE *file, const char *path)
{
    lock->file = file;
    lock->path = const_cast<char *>(path);
    lock->unlink_on_close = false;
}

void kv_remove_marked_lock_file(CatLock *lock)
{
    if (!lock->unlink_on_close || lock->path == nullptr || lock->path[0] == '\0')
        return;
    if (unlink(lock->path) != 0) {
        KvSysError e(errno);
        logmsgf(CB_LOG_ERROR, "close_CatLock", "Unable to unlink (%s): %s (%d)", lock->path, e.text,
                e.num);
    }
}

void close_CatLock(CatLock *lock)
{
    kv_remove_marked_lock_file(lock);
    if (lock->file != nullptr) {
        std::fclose(lock->file);
        lock->file = nullptr;
    }
}

void get_image_lock_values(int *attempts, int *delay_seconds)
{
    if (*attempts != -1 && *delay_seconds != -1)
        return;
    time_t now = time(nullptr);
    if (!policy_loaded.load(std::memory_order_relaxed) ||
        last_policy_read.load(std::memory_order_relaxed) + kPolicyRefreshSeconds < now) {
        cached_attempts.store(configured_value("IMAGE_LOCK_TRY_COUNT", kDefaultAttempts),
                              std::memory_order_relaxed);
        cached_delay.store(configured_value("IMAGE_LOCK_TRY_DELAY", kDefaultDelaySeconds),
                           std::memory_order_relaxed);
        last_policy_read.store(now, std::memory_order_relaxed);
        policy_loaded.store(true, std::memory_order_relaxed);
    }
    if (*attempts == -1)
        *attempts = cached_attempts.load(std::memory_order_relaxed);
    if (*delay_seconds == -1)
        *delay_seconds = cached_delay.load(std::memory_order_relaxed);
}

int ImgLockPrivate(CatLock *lock, int lock_type, int offset, int attempts, int delay_seconds,
                   bool keep_open_on_failure)
{
    const char *type_text = kv_lock_type_text(lock_type);
    struct flock req = {};
    req.l_type = lock_type == CATIMG_LOCK_WRITE ? F_WRLCK : F_RDLCK;
    req.l_whence = SEEK_SET;
    req.l_start = static_cast<off_t>(offset);
    req.l_len = 1;
    int fd = fileno(lock->file);

    if (attempts == 0 && !keep_open_on_failure) {
        // One try first, so that a free byte costs no wait and a busy one is
        // announced before the process blocks without limit.
        if (ImgLockPrivate(lock, lock_type, offset, 1, 0, true) == CATBK_OK)
            return CATBK_OK;
        logmsgf(CB_LOG_CRITICAL, "db_Imglock", "Initial cannot %s lock, waiting forever on %s",
                type_text, lock->path != nullptr ? lock->path : "<unknown lock file>");
        return wait_for_lock(lock, fd, req, keep_open_on_failure);
    }
    if (attempts > 0)
        return bounded_tries(lock, fd, type_text, req, attempts, delay_seconds,
                             keep_open_on_failure);
    return wait_for_lock(lock, fd, req, keep_open_on_failure);
}

int db_Imglock(CatLock *lock, int lock_type, int offset, int attempts, int delay_seconds)
{
    if (lock == nullptr)
        return CATBK_ERR_INVALID;
    if (lock->file == nullptr) {
        logmsgf(CB_LOG_ERROR, "db_Imglock", "db_Imglock(%s) error %s (%d)",
                lock->path != nullptr ? lock->path : "<unknown lock file>", "NULL stream",
                CATBK_ERR_INVALID);
        return CATBK_ERR_INVALID;
    }
    get_image_lock_values(&attempts, &delay_seconds);
    return ImgLockPrivate(lock, lock_type, offset, attempts, delay_seconds, false);
}

namespace
{

// A stream as the unlock lines name it.
struct StreamText {
    char text[32];
    explicit StreamText(const void *stream) { Zp_snprintf(text, sizeof text, "%p", stream); }
};

void log_unlocked(const void *stream)
{
    logmsgf(CB_LOG_DEBUG, "db_ImgUnlock", "db_ImgUnlock(%s) unlocked", StreamText(stream).text);
}

void log_unlock_failure(const void *stream, const char *what, int num)
{
    logmsgf(CB_LOG_ERROR, "db_ImgUnlock", "db_ImgUnlock(%s) error %s (%d)", StreamText(stream).text,
            what, num);
}

} // namespace

int db_ImgUnlock(CatLock *lock, int /*unused: byte 0 is always the one unlocked*/)
{
    if (lock == nullptr || lock->file == nullptr) {
        log_unlock_failure(nullptr, lock == nullptr ? "NULL CatLock" : "NULL stream",
                           CATBK_ERR_INVALID);
        return CATBK_ERR_INVALID;
    }
    struct flock req = {};
    req.l_type = F_UNLCK;
    req.l_whence = SEEK_SET;
    req.l_start = 0;
    req.l_len = 1;
    if (fcntl(fileno(lock->file), F_SETLK, &req) == 0) {
        // The pointer is formatted only for a line that is written.
        if (kv_verbose())
            log_unlocked(lock->file);
        return CATBK_OK;
    }
    KvSysError e(errno);
    log_unlock_failure(lock->file, e.text, e.num);
    return CATBK_ERR_SYSCALL;
}
