// One image named on the command line (CLIENT IMAGE), as image-list,
// check-large and image-lock look it up.
#pragma once

#include "zovodeviv.h"

#include <memory>
#include <string>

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

// The text of a request's failure with `status` on the image file `image`
// in the directory `dir` (if known): the library's, or for a catstore
// entry found under none of its names, that entry's path.
std::string failure_text(int status, const std::string &dir, const char *image);
// For a failure with `status` on that image: the path of the catstore
// entry found under none of its names, or "" when it is no such failure or
// the entry cannot be told.
std::string missing_entry_of(int status, const std::string &dir, const char *image);

// The error line for a request on the image that failed with `status`: a
// client or image name the library refused or could not parse is reported
// as such (exit 4), anything else with the exit status `exit`.
int fail(const char *subcommand, const char *client, const char *image, int status, int exit);

} // namespace image_request
