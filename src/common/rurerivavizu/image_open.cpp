// Opening a catalog image under its directory's lock file, and closing it.
//
// Every image directory has one lock file, ".lck", and every open of an
// image in that directory takes it exclusively first.  That serializes the
// opens themselves, not the use of the images: for an image that exists,
// the directory lock covers only the fopen, and the caller then waits for
// the image's own lock with the directory free, so that a long wait on one
// image never holds up the openers of its neighbours.  An image that the
// open creates is the exception: the directory lock stays held until the
// new image's own lock has been tried, so no other opener can reach the
// empty file before its creator holds it.
//
// The lock file never holds data.  It is created exclusively with 0644 set
// on the new descriptor, so it has those bits whatever the opener's umask
// without the process's umask ever changing (another thread may be
// creating files at that moment).  Whoever can write into an image
// directory can plant anything under its name, so the lock file is never
// written, not even emptied (a hard link to another file would lose that
// file's bytes), never opened through a symbolic link (which could make
// the opener create any file the link names), opened with O_NOCTTY (a
// terminal there must not become a service's controlling terminal) and
// O_NONBLOCK (a FIFO must not hold the open), and refused at once when it
// is not a regular file.  For the same reason a missing image is created
// exclusively, so that a dangling link is not followed, and an existing
// image is opened as the lock file is, and refused in the same way when it
// is not a regular file.
//
// Every descriptor opened here is close-on-exec: a program the host starts
// must not keep catalog files, and with them their locks, open.

#include "zovodeviv_int.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

constexpr char kContext[] = "db_OpenImgWithLockByPath";
constexpr int kOpenRetries = 6;
constexpr unsigned kOpenRetryDelaySeconds = 2;

// The directory lock of one open: unlocked and closed exactly once, by
// release() or at the latest when the open returns.
class DirectoryLock
{
public:
    DirectoryLock() = default;
    ~DirectoryLock() { release(); }
    DirectoryLock(const DirectoryLock &) = delete;
    DirectoryLock &operator=(const DirectoryLock &) = delete;

    // Locks byte 0 of `file` exclusively under the configured policy.  On
    // failure the engine has closed `file` and cleared the handle.
    int take(FILE *file, const char *path)
    {
        init_CatLock(&lock_, file, path);
        return db_Imglock(&lock_, CATIMG_LOCK_WRITE, 0, -1, -1);
    }

    // Released as any image stream is: unlocked explicitly, then closed,
    // so that a failing unlock is reported as it is for an image.
    void release()
    {
        if (lock_.file == nullptr)
            return;
        db_CloseImgUnlock(lock_.file);
        lock_.file = nullptr;
    }

private:
    CatLock lock_ = {};
};

bool is_symbolic_link(const char *path)
{
    struct stat st = {};
    return lstat(path, &st) == 0 && S_ISLNK(st.st_mode);
}

// A stream on a descriptor this file opened; the descriptor is closed when
// no stream can be made of it.
FILE *stream_of(int fd, const char *mode)
{
    if (fd < 0)
        return nullptr;
    FILE *f = fdopen(fd, mode);
    if (f == nullptr) {
        int err = errno;
        close(fd);
        errno = err;
    }
    return f;
}

// The lock file created here: 0644 set on the descriptor, since the mode
// given to open passes through the umask.  Once created the file is kept
// whatever fchmod says: another opener may already have opened and locked
// it, and removing it then would let a third lock a new file of the same
// name while the second still holds the old one.  Where the file system
// refuses the mode, the lock file keeps the one open gave it and still
// serves as a lock.
int create_lock_file(const char *path)
{
    int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0644);
    if (fd >= 0)
        (void)fchmod(fd, 0644);
    return fd;
}

// The errno of an existing lock file that is not a regular file: the one
// open gives for a socket, and for a device without its driver.
constexpr int kNotRegular = ENXIO;

} // namespace

int kv_regular_descriptor(int fd)
{
    struct stat st = {};
    bool seen = fstat(fd, &st) == 0;
    int err = errno;
    bool regular = seen && S_ISREG(st.st_mode);
    if (regular && fcntl(fd, F_SETFL, 0) == 0)
        return fd;
    if (regular)
        err = errno;
    else if (seen)
        err = S_ISDIR(st.st_mode) ? EISDIR : kNotRegular;
    close(fd);
    errno = err;
    return -1;
}

namespace
{

// What one try of an open found when it failed: the errno, and whether
// the name is a symbolic link, or something else that is no regular file,
// where only a lock file may be.
struct OpenFailure {
    int err = 0;
    bool symbolic_link = false;
    bool not_regular = false;
};

// The one rule of the retries: absence, a lack of memory and a planted
// name are answers that waiting does not change; anything else may pass.
bool is_final(const OpenFailure &why)
{
    return why.err == ENOENT || why.err == ENOMEM || why.symbolic_link || why.not_regular;
}

// One try of an open: the stream, or null with what the try found.
using OpenOnce = FILE *(*)(const char *path, const char *mode, OpenFailure *why);

FILE *failed_try(OpenFailure *why)
{
    int err = errno;
    *why = {err, false};
    return nullptr;
}

// The lock file as "w+" would open it but never through a link at its
// last component.
FILE *open_lock_file_once(const char *path, const char *mode)
{
    for (;;) {
        int fd = open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (fd >= 0)
            return stream_of(kv_regular_descriptor(fd), mode);
        if (errno != ENOENT)
            return nullptr;
        fd = create_lock_file(path);
        if (fd >= 0)
            return stream_of(fd, mode);
        // Another opener created it in between: open that one.  A missing
        // directory gives ENOENT here too, and that is the answer.
        if (errno != EEXIST)
            return nullptr;
    }
}

// A lock file that is a symbolic link is the one failure that O_NOFOLLOW
// reports as ELOOP and lstat confirms; a directory cannot be opened for
// writing, and anything else that opened was checked.
FILE *open_lock_file(const char *path, const char *mode, OpenFailure *why)
{
    FILE *f = open_lock_file_once(path, mode);
    if (f != nullptr)
        return f;
    int err = errno;
    *why = {err, err == ELOOP && is_symbolic_link(path), err == EISDIR || err == kNotRegular};
    errno = err;
    return nullptr;
}

// An existing image as fopen opens it with `mode` ("re", or "r+e" for
// update), and as the lock file is opened: a FIFO or terminal planted in
// its place neither holds the open nor becomes a controlling terminal,
// and anything but a regular file is refused at once.
FILE *open_stream(const char *path, const char *mode, OpenFailure *why)
{
    bool update = std::strchr(mode, '+') != nullptr;
    int fd = open(path, (update ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    FILE *f = fd >= 0 ? stream_of(kv_regular_descriptor(fd), update ? "r+" : "r") : nullptr;
    if (f != nullptr)
        return f;
    // A socket fails the open itself with ENXIO; a directory opened for
    // update fails it with EISDIR, which is retried as any failed open is.
    int err = errno;
    *why = {err, false, err == kNotRegular || (fd >= 0 && err == EISDIR)};
    errno = err;
    return nullptr;
}

// One exclusive create of a missing image with the process's own umask.
// A file created here that gets no stream is removed again: it is empty,
// nobody else can have reached it under the directory lock, and left in
// place it would make the next try find the name taken.
FILE *create_image(const char *path, const char *mode, OpenFailure *why)
{
    int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0)
        return failed_try(why);
    FILE *f = stream_of(fd, mode);
    if (f == nullptr) {
        failed_try(why);
        unlink(path);
        errno = why->err;
    }
    return f;
}

// `open_once` tried until it succeeds or fails in a way is_final calls an
// answer, as open_with_retries describes.  A name taken where an image is
// to be created is retried as any other failed open is: the caller learns
// of it as of those.  On failure `*why` holds what the last try found,
// errno its errno, and `*status` (when not null) the status of that errno.
FILE *retry_opens(const char *path, const char *mode, int *status, const char *caller,
                  OpenOnce open_once, OpenFailure *why)
{
    FILE *f = open_once(path, mode, why);
    for (int remaining = kOpenRetries - 1; f == nullptr && !is_final(*why) && remaining >= 0;
         remaining--) {
        KvSysError e(why->err);
        logmsgf(CB_LOG_WARNING, "open_with_retries",
                "(%s) Unable to open %s, error: %s, (%d), retries remaining %d", caller, path,
                e.text, e.num, remaining);
        kv_pause(kOpenRetryDelaySeconds);
        f = open_once(path, mode, why);
    }
    if (f != nullptr)
        return f;
    if (why->err == ENOMEM)
        kv_log_alloc_failure(caller, __LINE__);
    if (status != nullptr)
        *status = kv_status_from_open_errno(why->err);
    errno = why->err;
    return nullptr;
}

// Opens the directory lock file of `image_path`, whose directory part ends
// at its last '/'.  Returns the stream, or null with the status.
FILE *open_directory_lock(const char *image_path, char (&lock_path)[KV_IMAGE_PATH_SIZE], int *rc)
{
    if (std::strchr(image_path, '/') == nullptr) {
        logmsgf(CB_LOG_DEBUG, kContext, "Invalid path %s - does not contain a path separator",
                image_path);
        *rc = CATBK_ERR_INVALID;
        return nullptr;
    }
    // An image path that does not fit would be cut, and the lock taken in
    // whatever directory the cut text names.
    if (std::strlen(image_path) >= KV_IMAGE_PATH_SIZE) {
        logmsgf(CB_LOG_DEBUG, kContext, "Invalid path %s - path is too long", image_path);
        *rc = CATBK_ERR_INVALID;
        return nullptr;
    }
    Zp_strlcpy(lock_path, image_path, sizeof lock_path);
    char *slash = std::strrchr(lock_path, '/');
    slash[1] = '\0';
    char dir_path[KV_IMAGE_PATH_SIZE];
    Zp_strlcpy(dir_path, lock_path, sizeof dir_path);
    // A cut ".lck" would name another file: refuse it at the very length
    // that no longer fits, not one past it.
    if (Zp_strlcat(lock_path, catalog::dir_lock_name, sizeof lock_path) >= sizeof lock_path) {
        logmsgf(CB_LOG_DEBUG, kContext, "Invalid path %s - parent folder name is too long",
                image_path);
        *rc = CATBK_ERR_INVALID;
        return nullptr;
    }

    OpenFailure why;
    FILE *f = retry_opens(lock_path, "r+", rc, kContext, open_lock_file, &why);
    if (f != nullptr)
        return f;
    if (why.symbolic_link || why.not_regular) {
        // Waiting does not turn a link into a lock file: refused at once.
        logmsgf(CB_LOG_ERROR, kContext, "Unable to open %s - it is %s", lock_path,
                why.symbolic_link ? "a symbolic link" : "not a regular file");
        *rc = CATBK_ERR_INVALID;
        return nullptr;
    }
    KvSysError e(why.err);
    logmsgf(CB_LOG_DEBUG, kContext, "Unable to open %s, error: %s, (%d)", lock_path, e.text, e.num);
    if (*rc != CATBK_ERR_ALLOC)
        *rc = access(dir_path, F_OK) == 0 ? CATBK_ERR_INVALID : CATBK_ERR_NOENT;
    return nullptr;
}

// Opens (or creates) the image for `lock_type` while the directory lock is
// held, and lets the directory lock go as soon as that is safe: at once for
// an image that existed, and after its own lock for one created here, which
// `created` tells.  Returns the stream, or null with the status.
FILE *open_image(const char *path, int lock_type, DirectoryLock &dir_lock, bool *created, int *rc)
{
    int open_rc = CATBK_OK;
    FILE *f = nullptr;
    *created = false;
    switch (lock_type) {
    case CATIMG_LOCK_GET:
    case CATIMG_LOCK_READ:
        f = open_with_retries(path, "re", &open_rc, kContext);
        if (f == nullptr) {
            KvSysError e(errno);
            *rc = open_rc;
            logmsgf(CB_LOG_DEBUG, kContext,
                    "Unable to open %s using lockType CATIMG_LOCK_READ or CATIMG_LOCK_GET, "
                    "error: %s, (%d)",
                    path, e.text, e.num);
        }
        dir_lock.release();
        return f;
    case CATIMG_LOCK_WRITE:
        if (access(path, F_OK) == 0) {
            f = open_with_retries(path, "r+e", &open_rc, kContext);
        } else {
            OpenFailure why;
            f = retry_opens(path, "w+", &open_rc, kContext, create_image, &why);
            *created = f != nullptr;
        }
        if (!*created)
            dir_lock.release();
        if (f == nullptr)
            *rc = open_rc == CATBK_ERR_ALLOC ? CATBK_ERR_ALLOC : CATBK_ERR_OPEN;
        return f;
    default:
        dir_lock.release();
        *rc = CATBK_ERR_OPEN;
        return nullptr;
    }
}

FILE *open_locked_image(const char *path, int lock_type, int offset, int *rc)
{
    if (path == nullptr) {
        *rc = CATBK_ERR_INVALID;
        return nullptr;
    }
    char lock_path[KV_IMAGE_PATH_SIZE];
    FILE *lock_file = open_directory_lock(path, lock_path, rc);
    if (lock_file == nullptr)
        return nullptr;
    DirectoryLock dir_lock;
    *rc = dir_lock.take(lock_file, lock_path);
    if (*rc != CATBK_OK)
        return nullptr;

    bool created = false;
    FILE *image = open_image(path, lock_type, dir_lock, &created, rc);
    if (image == nullptr)
        return nullptr;

    void *stream_ptr = image;
    if (kv_verbose())
        logmsgf(CB_LOG_DEBUG, kContext, "db_Imglock(%p) %s offset %d in %s", stream_ptr,
                kv_lock_type_text(lock_type), offset, path);
    CatLock image_lock;
    init_CatLock(&image_lock, image, path);
    *rc = db_Imglock(&image_lock, lock_type, offset, -1, -1);
    if (created)
        dir_lock.release();
    if (*rc != CATBK_OK) {
        // The engine has closed the image; a file created above stays, empty.
        logmsgf(CB_LOG_ERROR, kContext, "db_Imglock(%p) failed: offset %d in %s, error %d",
                stream_ptr, offset, path, *rc);
        return nullptr;
    }
    if (kv_verbose())
        logmsgf(CB_LOG_DEBUG, kContext, "Acquired db_Imglock(%p) offset %d in %s", stream_ptr,
                offset, path);
    return image;
}

} // namespace

FILE *open_with_retries(const char *path, const char *mode, int *status, const char *caller)
{
    OpenFailure why;
    return retry_opens(path, mode, status, caller, open_stream, &why);
}

FILE *db_OpenImgWithLockByPath(const char *path, int lock_type, int offset, int *status)
{
    int rc = CATBK_OK;
    FILE *image = open_locked_image(path, lock_type, offset, &rc);
    if (status != nullptr)
        *status = rc;
    return image;
}

int db_CloseImgUnlock(FILE *stream)
{
    if (stream == nullptr)
        return CATBK_ERR_INVALID;
    // What the caller wrote must reach the file while the lock still keeps
    // readers out; fclose after the unlock would write it in their view.
    // A stream with nothing pending has nothing to flush.
    // A write that failed earlier, while the caller wrote, leaves only the
    // stream's error mark, and its errno is long gone.
    bool writable = __fwritable(stream) != 0;
    int err = 0;
    if (__fpending(stream) > 0 && std::fflush(stream) != 0)
        err = errno;
    else if (writable && std::ferror(stream) != 0)
        err = EIO;
    CatLock lock;
    init_CatLock(&lock, stream, "");
    int rc = db_ImgUnlock(&lock, 0);
    // The line names the stream as the caller knew it; once closed it is
    // not to be touched, not even to be formatted.
    char stream_text[32];
    Zp_snprintf(stream_text, sizeof stream_text, "%p", static_cast<void *>(stream));
    // The stream and its locks go whatever fclose reports.  For a stream
    // that was written the close may be where the data fails to land; one
    // opened for reading had nothing to write.
    const char *failed = "write";
    if (std::fclose(stream) != 0 && err == 0) {
        err = errno;
        if (!writable)
            failed = "close";
    }
    if (err == 0)
        return rc;
    // A write that did not land is a loss the caller must learn of, and so
    // is a close that failed.
    KvSysError e(err);
    logmsgf(CB_LOG_ERROR, "db_CloseImgUnlock", "Unable to %s %s: %s (%d)", failed, stream_text,
            e.text, e.num);
    return CATBK_ERR_SYSCALL;
}
