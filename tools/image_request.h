// One image named on the command line (CLIENT IMAGE), as image-list,
// check-large and image-lock look it up.
#pragma once

#include "lock_wait.h"
#include "zovodeviv.h"

#include <memory>
#include <string>

namespace image_request
{

struct HandleRelease {
    void operator()(db_img_lock_handle *h) const { db_freeImgBackupList(h); }
};
using Handle = std::unique_ptr<db_img_lock_handle, HandleRelease>;

// "CLIENT IMAGE", the object of the error lines.
std::string object(const char *client, const char *image);

// The image paths follow the structure the catalog is in; the library
// reads it afresh only when asked.  Also forgets what the library logged,
// so that a failure is told by the request's own lines.
void refresh_structure();

// The error line for a request on the image that failed with `status`: a
// client or image name the library refused or could not parse is reported
// as such (exit 4), anything else with the exit status `exit`.
int fail(const char *subcommand, const char *client, const char *image, int status, int exit);

// The image's own lock, taken by the tool ahead of the library's request
// with the wait the user asked for (-n, -w): the library's lock of the same
// process on the same byte then passes at once, and the configured
// IMAGE_LOCK_TRY_COUNT and _DELAY play no part.  Record locks belong to the
// process, so closing this stream drops the library's lock as well: an
// AheadLock must outlive every library stream of the image (declare it
// first).
class AheadLock
{
public:
    AheadLock() = default;
    ~AheadLock();
    AheadLock(const AheadLock &) = delete;
    AheadLock &operator=(const AheadLock &) = delete;

    // Locks the image file `path` for `type`.  0 when it is held, else the
    // errno of the failed open or lock call.
    int take(const std::string &path, int type, const lock_wait::Wait &wait);
    // The same for CLIENT's image IMAGE, found in the structure in force:
    // 0 also when nothing was to be done (no wait asked for, or no such
    // image, which the library's request then reports); otherwise the exit
    // status after the error line ("image is busy", 1; a failed lock
    // call, 6).
    int take(const char *subcommand, const char *client, const char *image, int type,
             const lock_wait::Wait &wait);

private:
    CatLock lock_ = {};
};

// The path of CLIENT's image IMAGE in the structure in force, as the
// catalog walk finds it, or "" when there is none.
std::string find_path(const char *client, const char *image);

// Whether another process holds a lock on the image file `path` that a
// lock of `type` would meet (F_GETLK).  Only while this process holds no
// lock on it.
bool held_by_another(const std::string &path, int type);

// For a request that failed with the lock status (11) under the configured
// policy: whether the image is busy, held by another process against
// `type`; the exit status after the error line when it is (1), else -1.
int busy_failure(const char *subcommand, const char *client, const char *image, int type);

} // namespace image_request
