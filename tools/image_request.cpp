#include "image_request.h"

#include "exit_status.h"

#include <kravnbase.h>

namespace image_request
{

namespace
{

// The library gives 26 for a name its path rules refuse and 10 for one they
// cannot parse (a name without underscores says nothing more); its log and
// its own classifier tell those from an open or allocation failure.
bool refused_name(int status, const char *image)
{
    bool rules_spoke = library_log::name_rules_spoke();
    if (status == CATBK_ERR_INVALID)
        return rules_spoke;
    return status == CATBK_ERR_ALLOC && (rules_spoke || is_an_image_file(image, nullptr) == 0);
}

} // namespace

std::string object(const char *client, const char *image)
{
    return std::string(client) + " " + image;
}

void refresh_structure()
{
    (void)get_IDIRSTRUCT_val();
    library_log::forget();
}

int fail(const char *subcommand, const char *client, const char *image, int status, int exit)
{
    if (refused_name(status, image))
        return exit_status::fail(subcommand, object(client, image), "client or image name refused",
                                 status, exit_status::kRefusedName);
    return exit_status::fail(subcommand, object(client, image), getECmsg(status), status, exit);
}

} // namespace image_request
