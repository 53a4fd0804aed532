// One image named on the command line (CLIENT IMAGE), as image-list,
// check-large and image-lock look it up.
#pragma once

#include "lock_wait.h"
#include "zovodeviv.h"

#include <memory>
#include <string>

namespace kravncat
{

namespace image_request
{

struct HandleRelease {
    void operator()(db_img_lock_handle *h) const { db_freeImgBackupList(h); }
};
using Handle = std::unique_ptr<db_img_lock_handle, HandleRelease>;

// "CLIENT IMAGE", each quoted as text output quotes names: the object of
// the error lines.
std::string object(const char *client, const char *image);

// What comes before a request on one image: the installation root must
// exist; the image paths follow the structure the catalog is in, which the
// library reads afresh only when asked; what the library logged so far is
// forgotten, so that a failure is told by the request's own lines; and a
// directory lock file that cannot be opened for good (no permission, a
// read-only file system) ends the run at once with its path and reason
// (exit 6) instead of after the whole retry policy.  Returns -1, or the
// exit status that ends the run.
int prepare(const char *subcommand, const char *client, const char *image);

// -1 when `structure` (get_IDIRSTRUCT_val()) is one that image paths can
// be built for; otherwise the damaged catalog's exit status (5), after
// one line that names the IDIRSTRUCT file and the value it holds.  Any
// command that works under the structure asks this first: the library
// only logs an unsupported structure and builds no path.
int unsupported_structure(const char *subcommand, int structure);

// -1 while the process can still open the descriptors one image needs
// (the library holds a lock file, the image and its list at once);
// otherwise, out of descriptors, the system error's exit status (6) after
// one line naming `file`, the file the command was about to open: waiting
// or going on to the next image would meet the same limit.
int out_of_descriptors(const char *subcommand, const std::string &file);
// The same test alone: 0, or EMFILE or ENFILE.
int spare_descriptors();

// The text of a request's failure with `status` on the image file `image`
// in the directory `dir` (if known): the library's, or for a catstore
// entry found under none of its names, that entry's path.
std::string failure_text(int status, const std::string &dir, const char *image);
// The same text for a missing entry already found (`entry`, or empty).
std::string failure_text(int status, const std::string &entry);
// For a failure with `status` on that image: the path of the catstore
// entry found under none of its names, or "" when it is no such failure or
// the entry cannot be told.
std::string missing_entry_of(int status, const std::string &dir, const char *image);

// The error line for a request on the image that failed with `status`: a
// client or image name the library refused or could not parse is reported
// as such (exit 4), anything else with the exit status `exit`.
int fail(const char *subcommand, const char *client, const char *image, int status, int exit);

// The exit status of a busy image (1).  Under -n or -w (`wait` given) that
// is the outcome asked for and as silent as a success, the library's held
// lines dropped; after the configured policy's wait one line says so.
int busy_exit(const char *subcommand, const std::string &object, const lock_wait::Wait &wait);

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
    // status: busy_exit's, or 6 after the line of a failed lock call.
    int take(const char *subcommand, const char *client, const char *image, int type,
             const lock_wait::Wait &wait);

private:
    CatLock lock_ = {};
};

// The path of CLIENT's image IMAGE in the structure in force, as
// the library computes it, or "" for names it refuses or cannot place.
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

} // namespace kravncat
