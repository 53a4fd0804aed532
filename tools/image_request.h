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

} // namespace image_request
