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
//
// Lock files often lie in directories that other users can write, and the
// host is often root.  So a name there is a question, not an answer:
//
//  * The file is opened with O_NOCTTY, so that a terminal planted under the
//    name never becomes the controlling terminal of a session leader (a
//    service), and O_NONBLOCK, so that a FIFO cannot hold the open; then
//    whatever is not a regular file is refused, before the open where it
//    can be seen and after it on the descriptor.  Nothing is ever written
//    to a lock file, so a hard link to another file only locks that file.
//  * A missing file is created exclusively (O_CREAT | O_EXCL), which never
//    follows a symbolic link: an existing file may be reached through one,
//    as the path says, but no link makes root create a file elsewhere.
//  * Removal is by identity: a handle that is to remove its file opens it
//    in a descriptor of its directory and keeps that descriptor, and at
//    release the name is removed there only while it still names the
//    locked file.  A directory of the path swapped for a link meanwhile,
//    or the name given to another file, leaves everything in place and
//    says so.

#include "zovodeviv_int.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

constexpr char kContext[] = "lock_file_by_path";
constexpr int kMaxReplacedRounds = 10;
// A name that is a dangling link is neither opened nor created; the open
// and the exclusive create each tell the other to try again this often.
constexpr int kMaxCreateRounds = 4;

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

KvLockFile *record_of(CatLock *lock)
{
    return reinterpret_cast<KvLockFile *>(lock);
}

void close_directory(KvLockFile *lf)
{
    if (lf->dir_fd >= 0)
        close(lf->dir_fd);
    lf->dir_fd = -1;
}

void free_lock(KvLockFile *lf)
{
    close_directory(lf);
    std::free(lf->lock.path);
    std::free(lf);
}

// The last component of `path`: what is opened and removed in its
// directory.  A path that ends in '/' names its directory itself.
const char *base_name(const char *path)
{
    const char *slash = std::strrchr(path, '/');
    const char *name = slash != nullptr ? slash + 1 : path;
    return *name != '\0' ? name : ".";
}

// The directory `path` lies in, as a descriptor that only names it.
int open_directory(const char *path)
{
    const char *slash = std::strrchr(path, '/');
    if (slash == nullptr)
        return open(".", KV_SEARCH_ONLY | O_DIRECTORY | O_CLOEXEC);
    char dir[PATH_MAX];
    std::size_t len = slash == path ? 1 : static_cast<std::size_t>(slash - path);
    if (len >= sizeof dir) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(dir, path, len);
    dir[len] = '\0';
    return open(dir, KV_SEARCH_ONLY | O_DIRECTORY | O_CLOEXEC);
}

// The errno a refused file is reported with: a socket's open gives ENXIO,
// and so does a device without its driver.
int not_regular_errno(mode_t mode)
{
    return S_ISDIR(mode) ? EISDIR : ENXIO;
}

constexpr int kOpenFlags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

// The lock file `name` in `dir_fd`, read and append, created when
// missing.  -1 with errno on failure.
int open_read_write(int dir_fd, const char *name)
{
    for (int round = 1;; round++) {
        int fd = openat(dir_fd, name, O_RDWR | O_APPEND | kOpenFlags);
        if (fd >= 0 || errno != ENOENT || round == kMaxCreateRounds)
            return fd;
        fd = openat(dir_fd, name, O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | kOpenFlags,
                    0666);
        // EEXIST: another process created it in between, or the name is a
        // link, which the exclusive create never follows.
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
}

// A shared lock needs only read access: a file the caller may only read,
// or one on a read-only file system, is locked on a read-only open.  Such
// a file is never created; the first open's reason stands when it fails.
bool read_only_will_do(int lock_type, int err)
{
    return lock_type != CATIMG_LOCK_WRITE && (err == EACCES || err == EROFS || err == EPERM);
}

// The lock file `name` in `at` opened for a `lock_type` lock: its
// descriptor (`*read_only` telling how it was opened), or -1 with errno;
// `*refused` tells a file that is not a regular file.
int open_descriptor(int at, const char *name, int lock_type, bool *read_only, bool *refused)
{
    struct stat st = {};
    // A device behind a link is never opened at all: opening some devices
    // acts on them.
    if (fstatat(at, name, &st, 0) == 0 && !S_ISREG(st.st_mode)) {
        *refused = true;
        errno = not_regular_errno(st.st_mode);
        return -1;
    }
    int fd = open_read_write(at, name);
    if (fd < 0 && read_only_will_do(lock_type, errno)) {
        int err = errno;
        fd = openat(at, name, O_RDONLY | kOpenFlags);
        *read_only = fd >= 0;
        if (fd < 0)
            errno = err;
    }
    if (fd < 0)
        return -1;
    // What was opened is what counts: the name may have changed since it
    // was looked at.
    bool seen = fstat(fd, &st) == 0;
    int err = errno;
    if (seen && S_ISREG(st.st_mode))
        return fd;
    close(fd);
    *refused = seen;
    errno = seen ? not_regular_errno(st.st_mode) : err;
    return -1;
}

// The stream of a lock file's descriptor, blocking again for the host,
// which reads and writes it as any other (O_NONBLOCK was for the open);
// the descriptor is closed when no stream can be made of it.
FILE *lock_stream(int fd, bool read_only)
{
    (void)fcntl(fd, F_SETFL, read_only ? 0 : O_APPEND);
    FILE *f = fdopen(fd, read_only ? "r" : "a+");
    if (f == nullptr) {
        int err = errno;
        close(fd);
        errno = err;
    }
    return f;
}

// Opens the lock file `path` for a `lock_type` lock into the handle.  A
// handle that is to remove its file at release opens it in a descriptor
// of its directory, kept for the removal; any other opens it as the path
// says.  Returns false after the failure line, with errno set.
bool open_lock_file(KvLockFile *lf, const char *path, int lock_type, bool for_removal)
{
    close_directory(lf);
    int at = AT_FDCWD;
    const char *name = path;
    if (for_removal) {
        lf->dir_fd = open_directory(path);
        at = lf->dir_fd;
        name = base_name(path);
    }
    bool read_only = false;
    bool refused = false;
    int fd = at == -1 ? -1 : open_descriptor(at, name, lock_type, &read_only, &refused);
    FILE *f = fd >= 0 ? lock_stream(fd, read_only) : nullptr;
    if (f != nullptr) {
        lf->lock.file = f;
        return true;
    }
    int err = errno;
    close_directory(lf);
    if (refused) {
        logmsgf(CB_LOG_ERROR, kContext, "failed to open lock file %s - it is not a regular file",
                path);
    } else {
        KvSysError e(err);
        logmsgf(CB_LOG_ERROR, kContext, "failed to open lock file %s: %s (%d)", path, e.text,
                e.num);
    }
    errno = err;
    return false;
}

// Opens `path` into the handle and locks byte 0.  Returns 0, or the
// engine's status (the engine has then closed the stream), or -1 when the
// file did not open (logged there).
int open_and_lock(KvLockFile *lf, const char *path, int lock_type, int attempts, int delay_seconds,
                  bool unlink_on_close)
{
    bool for_removal = lock_type == CATIMG_LOCK_WRITE && unlink_on_close;
    if (!open_lock_file(lf, path, lock_type, for_removal))
        return -1;
    CatLock *lock = &lf->lock;
    FILE *f = lock->file;
    lock->unlink_on_close = for_removal;
    // Without a copy the handle still locks; it only cannot remove its file
    // or name it in messages.
    if (lock->path == nullptr)
        lock->path = strdup(path);
    int rc = db_Imglock(lock, lock_type, 0, attempts, delay_seconds);
    if (rc != CATBK_OK) {
        int err = errno; // the lock call's, which the engine left
        close_directory(lf);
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
void drop_stale(KvLockFile *lf)
{
    std::fclose(lf->lock.file);
    lf->lock.file = nullptr;
    lf->lock.unlink_on_close = false;
    close_directory(lf);
}

// Any lock type but the three is a caller's mistake; taking some lock for
// it would hide that.
bool refused_lock_type(const char *path, int lock_type)
{
    if (lock_type == CATIMG_LOCK_GET || lock_type == CATIMG_LOCK_READ ||
        lock_type == CATIMG_LOCK_WRITE)
        return false;
    KvSysError e(EINVAL);
    logmsgf(CB_LOG_ERROR, kContext, "failed to open lock file %s: %s (%d)",
            path != nullptr ? path : "(null)", e.text, e.num);
    errno = EINVAL;
    return true;
}

// Removes the handle's lock file if, and only if, its name in the directory
// the file was opened in is still the locked file.
void remove_by_identity(KvLockFile *lf)
{
    CatLock *lock = &lf->lock;
    if (!lock->unlink_on_close || lock->path == nullptr || lock->path[0] == '\0')
        return;
    const char *name = base_name(lock->path);
    struct stat held = {};
    struct stat named = {};
    if (lf->dir_fd < 0 || fstat(fileno(lock->file), &held) != 0 ||
        fstatat(lf->dir_fd, name, &named, AT_SYMLINK_NOFOLLOW) != 0) {
        KvSysError e(lf->dir_fd < 0 ? EBADF : errno);
        logmsgf(CB_LOG_ERROR, "close_CatLock", "Unable to unlink (%s): %s (%d)", lock->path, e.text,
                e.num);
        return;
    }
    if (named.st_dev != held.st_dev || named.st_ino != held.st_ino) {
        logmsgf(CB_LOG_WARNING, "close_CatLock",
                "Not removing %s: the name no longer belongs to the locked file", lock->path);
        return;
    }
    if (unlinkat(lf->dir_fd, name, 0) != 0) {
        KvSysError e(errno);
        logmsgf(CB_LOG_ERROR, "close_CatLock", "Unable to unlink (%s): %s (%d)", lock->path, e.text,
                e.num);
    }
}

} // namespace

CatLock *lock_file_by_path(const char *path, int lock_type, int attempts, int delay_seconds,
                           bool unlink_on_close)
{
    if (path == nullptr) {
        KvSysError e(EINVAL);
        logmsgf(CB_LOG_ERROR, kContext, "failed to open lock file %s: %s (%d)", "(null)", e.text,
                e.num);
        errno = EINVAL;
        return nullptr;
    }
    if (refused_lock_type(path, lock_type))
        return nullptr;
    auto *lf = static_cast<KvLockFile *>(std::calloc(1, sizeof(KvLockFile)));
    if (lf == nullptr) {
        KvSysError e(errno);
        logmsgf(CB_LOG_ERROR, kContext, "allocation of size %lu failed: %s (%d)",
                static_cast<unsigned long>(sizeof(KvLockFile)), e.text, e.num);
        errno = e.num;
        return nullptr;
    }
    lf->dir_fd = -1;
    if (lock_type != CATIMG_LOCK_WRITE && unlink_on_close)
        logmsg(CB_LOG_INFO, "Won't unlink lock file without a write lock", kContext);

    int replaced = 0;
    for (;;) {
        if (open_and_lock(lf, path, lock_type, attempts, delay_seconds, unlink_on_close) !=
            CATBK_OK)
            break;
        Identity id = path_identity(lf->lock.file, path);
        if (id == Identity::Same)
            return &lf->lock;
        drop_stale(lf);
        if (id == Identity::Replaced && ++replaced >= kMaxReplacedRounds) {
            logmsgf(CB_LOG_ERROR, kContext,
                    "%s names another file each time it is locked; gave up after %d tries", path,
                    replaced);
            break;
        }
    }
    // The caller tells a busy lock from a failing one by errno.
    int err = errno;
    free_lock(lf);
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
    // Checked before the lock directory is made: a refused call makes nothing.
    if (refused_lock_type(dotf_path, lock_type))
        return nullptr;
    char lock_name[KV_IMAGE_PATH_SIZE];
    // A name cut to fit would lock (and perhaps remove) some other file.
    if (Zp_strlcpy(lock_name, dotf_path, sizeof lock_name) >= sizeof lock_name ||
        !convert_dotf_to_lock_name(lock_name, sizeof lock_name)) {
        logmsgf(CB_LOG_ERROR, "lock_image_by_dotf", "Invalid path %s - lock file name is too long",
                dotf_path);
        errno = ENAMETOOLONG;
        return nullptr;
    }
    if (catalog::lock_name_names_nothing(lock_name)) {
        logmsgf(CB_LOG_ERROR, "lock_image_by_dotf", "Invalid path %s - it names no image header",
                dotf_path);
        errno = EINVAL;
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
            errno = err;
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
    KvLockFile *lf = record_of(lock);
    // The name goes while the lock still keeps everyone else out; after the
    // unlock it might already belong to the next holder's file.
    remove_by_identity(lf);
    lock->unlink_on_close = false;
    // Unlocked explicitly before the close, so that a failing unlock is
    // reported; the close then drops whatever else the process holds.
    db_ImgUnlock(lock, 0);
    close_CatLock(lock);
    free_lock(lf);
}
