// Stand-alone lock files: locks that host programs hold for longer than one
// open of an image, on a file of their own.
//
// A write-lock holder may ask for its lock file to be removed when it lets
// go.  Because a record lock is on the open file and not on its name (see
// lock_engine.cpp), removal is safe only under two rules, and both are
// needed:
//
//  1. Only a holder removes the name, and it removes it before it unlocks.
//     Unlocking first would let a waiter lock the file, find the name still
//     in place, and then lose it to the removal: a newcomer would create a
//     fresh file under the name and lock that, and two processes would each
//     hold "the" exclusive lock.
//
//  2. A lock obtained counts only if the path still names the locked file.
//     A waiter that had opened the file before its holder removed it gets
//     the lock on a file nobody else will open again; it drops that one and
//     starts again on the path.
//
// Each removed file a waiter finds under its lock is another holder's
// finished turn, so those restarts are not limited (a waiter that asked to
// wait without limit keeps waiting).  A path that names some other file
// although nobody removed the locked one (it was renamed over, or is a
// symbolic link that changed) is given a few more chances and then refused.

#include "zovodeviv_int.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

constexpr char kContext[] = "lock_file_by_path";
constexpr int kMaxReplacedRounds = 10;

enum class Identity { Same, Removed, Replaced };

// Whether `path` still names the file open on `file`.
Identity path_identity(FILE *file, const char *path)
{
    struct stat held = {};
    struct stat named = {};
    if (fstat(fileno(file), &held) != 0)
        return Identity::Replaced;
    if (stat(path, &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino)
        return Identity::Same;
    return held.st_nlink == 0 ? Identity::Removed : Identity::Replaced;
}

void free_lock(CatLock *lock)
{
    std::free(lock->path);
    std::free(lock);
}

// Opens `path` into the handle and locks byte 0.  Returns 0, or the
// engine's status (the engine has then closed the stream), or -1 when the
// file did not open (logged here).
int open_and_lock(CatLock *lock, const char *path, int lock_type, int attempts, int delay_seconds,
                  bool unlink_on_close)
{
    FILE *f = std::fopen(path, "a+e");
    if (f == nullptr) {
        KvSysError e(errno);
        logmsgf(CB_LOG_ERROR, kContext, "failed to open lock file %s: %s (%d)", path, e.text,
                e.num);
        errno = e.num;
        return -1;
    }
    lock->file = f;
    lock->unlink_on_close = lock_type == CATIMG_LOCK_WRITE && unlink_on_close;
    // Without a copy the handle still locks; it only cannot remove its file
    // or name it in messages.
    if (lock->path == nullptr)
        lock->path = strdup(path);
    int rc = db_Imglock(lock, lock_type, 0, attempts, delay_seconds);
    if (rc != CATBK_OK) {
        int err = errno; // the lock call's, which the engine left
        logmsgf(CB_LOG_ERROR, kContext, "db_Imglock(%s) %s failed: %s (%d)", path,
                kv_lock_type_text(lock_type), getECmsg(rc), rc);
        errno = err;
        return rc;
    }
    // The pointer is formatted only for a line that is written.
    if (kv_verbose()) {
        char ptr_text[32];
        Zp_snprintf(ptr_text, sizeof ptr_text, "%p", static_cast<void *>(f));
        logmsgf(CB_LOG_DEBUG, kContext, "Acquired db_Imglock(%s) %s in %s",
                kv_lock_type_text(lock_type), ptr_text, path);
    }
    return CATBK_OK;
}

// Drops a lock on a file the path no longer names.  Closing is what lets
// it go; the file is someone else's leftover and is never removed here.
void drop_stale(CatLock *lock)
{
    std::fclose(lock->file);
    lock->file = nullptr;
    lock->unlink_on_close = false;
}

} // namespace

CatLock *lock_file_by_path(const char *path, int lock_type, int attempts, int delay_seconds,
                           bool unlink_on_close)
{
    if (path == nullptr) {
        KvSysError e(EINVAL);
        logmsgf(CB_LOG_ERROR, kContext, "failed to open lock file %s: %s (%d)", "(null)", e.text,
                e.num);
        return nullptr;
    }
    auto *lock = static_cast<CatLock *>(std::calloc(1, sizeof(CatLock)));
    if (lock == nullptr) {
        KvSysError e(errno);
        logmsgf(CB_LOG_ERROR, kContext, "allocation of size %lu failed: %s (%d)",
                static_cast<unsigned long>(sizeof(CatLock)), e.text, e.num);
        return nullptr;
    }
    if (lock_type != CATIMG_LOCK_WRITE && unlink_on_close)
        logmsg(CB_LOG_INFO, "Won't unlink lock file without a write lock", kContext);

    int replaced = 0;
    for (;;) {
        if (open_and_lock(lock, path, lock_type, attempts, delay_seconds, unlink_on_close) !=
            CATBK_OK)
            break;
        Identity id = path_identity(lock->file, path);
        if (id == Identity::Same)
            return lock;
        drop_stale(lock);
        if (id == Identity::Replaced && ++replaced >= kMaxReplacedRounds) {
            logmsgf(CB_LOG_ERROR, kContext,
                    "%s names another file each time it is locked; gave up after %d tries", path,
                    replaced);
            break;
        }
    }
    // The caller tells a busy lock from a failing one by errno.
    int err = errno;
    free_lock(lock);
    errno = err;
    return nullptr;
}

bool convert_dotf_to_lock_name(char *name, std::size_t size)
{
    return catalog::header_lock_name(name, size);
}

CatLock *lock_image_by_dotf(const char *dotf_path, int lock_type, int attempts, int delay_seconds,
                            bool unlink_on_close)
{
    if (dotf_path == nullptr)
        return lock_file_by_path(nullptr, lock_type, attempts, delay_seconds, unlink_on_close);
    char lock_name[KV_IMAGE_PATH_SIZE];
    // A name cut to fit would lock (and perhaps remove) some other file.
    if (Zp_strlcpy(lock_name, dotf_path, sizeof lock_name) >= sizeof lock_name ||
        !convert_dotf_to_lock_name(lock_name, sizeof lock_name)) {
        logmsgf(CB_LOG_ERROR, "lock_image_by_dotf", "Invalid path %s - lock file name is too long",
                dotf_path);
        return nullptr;
    }
    if (char *sep = kv_last_separator(lock_name)) {
        // A lock file right under the root lives in "/", not in "".
        char *end = sep == lock_name && *sep == '/' ? sep + 1 : sep;
        char saved = *end;
        *end = '\0';
        int err = 0;
        if (mkdirpath(lock_name, 0755, &err) < 0) {
            logmsgf(CB_LOG_ERROR, "lock_image_by_dotf", "mkdirpath(%s) failed with error %d",
                    lock_name, err);
            return nullptr;
        }
        *end = saved;
    }
    return lock_file_by_path(lock_name, lock_type, attempts, delay_seconds, unlink_on_close);
}

void unlock_image(CatLock *lock)
{
    if (lock == nullptr) {
        logmsg(CB_LOG_CRITICAL, "image_lock mechanism failed", "unlock_image");
        return;
    }
    // The name goes while the lock still keeps everyone else out; after the
    // unlock it might already belong to the next holder's file.
    kv_remove_marked_lock_file(lock);
    lock->unlink_on_close = false;
    // Unlocked explicitly before the close, so that a failing unlock is
    // reported; the close then drops whatever else the process holds.
    db_ImgUnlock(lock, 0);
    close_CatLock(lock);
    free_lock(lock);
}
