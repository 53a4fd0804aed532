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
// The lock file is opened "w+" (it never holds data) under umask 022, so
// that it is 0644 whatever umask the opener that creates it runs under.

#include "zovodeviv_int.h"

#include <cerrno>
#include <cstring>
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
    if (Zp_strlcat(lock_path, ".lck", sizeof lock_path) >= sizeof lock_path) {
        logmsgf(CB_LOG_DEBUG, kContext, "Invalid path %s - parent folder name is too long",
                image_path);
        *rc = CATBK_ERR_INVALID;
        return nullptr;
    }

    FILE *f;
    {
        KvUmaskGuard mask(022);
        f = open_with_retries(lock_path, "w+", rc, kContext);
    }
    if (f != nullptr)
        return f;
    KvSysError e(errno);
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
        f = open_with_retries(path, "r", &open_rc, kContext);
        if (f == nullptr) {
            KvSysError e(errno);
            *rc = kv_status_from_open_errno(e.num);
            logmsgf(CB_LOG_DEBUG, kContext,
                    "Unable to open %s using lockType CATIMG_LOCK_READ or CATIMG_LOCK_GET, "
                    "error: %s, (%d)",
                    path, e.text, e.num);
        }
        dir_lock.release();
        return f;
    case CATIMG_LOCK_WRITE:
        if (access(path, F_OK) == 0) {
            f = open_with_retries(path, "r+", &open_rc, kContext);
            dir_lock.release();
        } else {
            f = open_with_retries(path, "w+", &open_rc, kContext);
            *created = f != nullptr;
            if (f == nullptr)
                dir_lock.release();
        }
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
    FILE *f = std::fopen(path, mode);
    if (f != nullptr)
        return f;
    int err = errno;
    // Absence is an answer, not a passing condition, and a lack of memory
    // is an allocation failure to report at once: neither is retried.
    for (int remaining = kOpenRetries - 1; err != ENOENT && err != ENOMEM && remaining >= 0;
         remaining--) {
        KvSysError e(err);
        logmsgf(CB_LOG_WARNING, "open_with_retries",
                "(%s) Unable to open %s, error: %s, (%d), retries remaining %d", caller, path,
                e.text, e.num, remaining);
        kv_pause(kOpenRetryDelaySeconds);
        f = std::fopen(path, mode);
        if (f != nullptr)
            return f;
        err = errno;
    }
    if (err == ENOMEM)
        kv_log_alloc_failure(caller, __LINE__);
    if (status != nullptr)
        *status = kv_status_from_open_errno(err);
    errno = err;
    return nullptr;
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
    std::fflush(stream);
    CatLock lock;
    init_CatLock(&lock, stream, "");
    int rc = db_ImgUnlock(&lock, 0);
    std::fclose(stream);
    return rc;
}
