#include "image_request.h"

#include "catalog_walk.h"
#include "exit_status.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <kravnbase.h>
#include <string_view>
#include <unistd.h>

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

AheadLock::~AheadLock()
{
    if (lock_.file != nullptr)
        std::fclose(lock_.file);
}

int AheadLock::take(const std::string &path, int type, const lock_wait::Wait &wait)
{
    // A writer's lock needs a descriptor open for writing; neither mode
    // creates a missing image.
    FILE *f = std::fopen(path.c_str(), type == CATIMG_LOCK_WRITE ? "r+e" : "re");
    if (f == nullptr)
        return errno;
    lock_.file = f;
    lock_.path = const_cast<char *>(path.c_str()); // for the engine's lines only
    lock_wait::Deadline deadline(wait);
    int rc = db_Imglock(&lock_, type, 0, wait.attempts(), 0);
    int err = errno;
    lock_.path = nullptr;
    if (rc == CATBK_OK)
        return 0;
    // The engine has closed the stream; a deadline's EINTR is busy.
    return lock_wait::busy(err, deadline) ? EAGAIN : err;
}

int AheadLock::take(const char *subcommand, const char *client, const char *image, int type,
                    const lock_wait::Wait &wait)
{
    if (!wait.given())
        return exit_status::kSuccess;
    std::string path = find_path(client, image);
    if (path.empty())
        return exit_status::kSuccess;
    int err = 0;
    {
        lock_wait::Notice notice(subcommand, object(client, image), path, wait);
        err = take(path, type, wait);
    }
    if (err == 0 || err == ENOENT)
        return exit_status::kSuccess;
    if (err == EAGAIN || err == EACCES)
        return exit_status::fail_plain(subcommand, object(client, image), "image is busy",
                                       exit_status::kLockNotObtained);
    return exit_status::fail_plain(subcommand, object(client, image), lock_wait::failure_text(err),
                                   exit_status::kSystem);
}

std::string find_path(const char *client, const char *image)
{
    if (!kravncat::is_plain_name(client))
        return "";
    int structure = get_IDIRSTRUCT_val();
    if (structure != 1 && structure != 2)
        return "";
    kravncat::CatalogWalk walk(kravncat::images_dir(), structure);
    std::string found;
    walk.images(
        client,
        [&](const kravncat::ImageEntry &img) {
            if (std::string_view(img.name) != image)
                return true;
            found = img.dir + "/" + img.name;
            return false;
        },
        [](const std::string &, int) {});
    return found;
}

bool held_by_another(const std::string &path, int type)
{
    // Called with no lock of this process on the image, so this
    // descriptor's close drops nothing.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct flock probe = {};
    probe.l_type = type == CATIMG_LOCK_WRITE ? F_WRLCK : F_RDLCK;
    probe.l_whence = SEEK_SET;
    probe.l_len = 1;
    int rc = fcntl(fd, F_GETLK, &probe);
    close(fd);
    return rc == 0 && probe.l_type != F_UNLCK;
}

int busy_failure(const char *subcommand, const char *client, const char *image, int type)
{
    std::string path = find_path(client, image);
    if (path.empty() || !held_by_another(path, type))
        return -1;
    return exit_status::fail_plain(subcommand, object(client, image), "image is busy",
                                   exit_status::kLockNotObtained);
}

} // namespace image_request
