#include "image_request.h"

#include "catalog/catalog.h"
#include "catalog_walk.h"
#include "exit_status.h"
#include "library_log.h"
#include "lock_outcome.h"
#include "quote.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <kravnbase.h>
#include <memory>
#include <unistd.h>

namespace kravncat
{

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

struct FileCloser {
    void operator()(FILE *f) const { std::fclose(f); }
};

// The library says only that an entry of the image's catstore list file
// exists under none of the names it tried.  Which one is found afterwards,
// on the failure's path only, by reading the list again with the
// library's own rules: the list's path, each line's entry and the names
// it is stored under (plain, then compressed, and compressed only once
// one entry was).  A list that now reads otherwise gives "", and the
// library's own text stays.
std::string missing_entry(const std::string &dir, const char *image)
{
    char list_path[catalog::path_size];
    if (catalog::list_path(dir.c_str(), image, list_path, sizeof list_path) !=
        catalog::ListPath::built)
        return "";
    std::unique_ptr<FILE, FileCloser> list(std::fopen(list_path, "re"));
    char prefix[catalog::path_size];
    if (!list || catalog::catstore_prefix(dir.c_str(), prefix, sizeof prefix) == 0)
        return "";
    catalog::EntryLookup lookup;
    char line[catalog::list_line_size];
    while (std::fgets(line, sizeof line, list.get()) != nullptr) {
        const char *name = catalog::list_entry_name(line);
        if (name == nullptr)
            return "";
        std::string entry = std::string(prefix) + name;
        bool found = false;
        for (const char *suffix : lookup.candidates()) {
            found = access((entry + suffix).c_str(), F_OK) == 0;
            if (found) {
                lookup.found(suffix);
                break;
            }
        }
        if (!found)
            return entry;
    }
    return "";
}

} // namespace

std::string object(const char *client, const char *image)
{
    return quote::shell(client) + " " + quote::shell(image);
}

int prepare(const char *subcommand, const char *client, const char *image)
{
    if (int ended = kravncat::check_root(subcommand); ended >= 0)
        return ended;
    int structure = get_IDIRSTRUCT_val();
    if (int ended = unsupported_structure(subcommand, structure); ended >= 0)
        return ended;
    library_log::forget();
    std::string dir = kravncat::image_dir_of(client, image, structure);
    if (!dir.empty())
        if (int ended = out_of_descriptors(subcommand, kravncat::lock_file_of(dir)); ended >= 0)
            return ended;
    int err = dir.empty() ? 0 : kravncat::lock_file_blocked(dir);
    if (err == 0)
        return -1;
    return exit_status::fail_plain(subcommand, quote::shell(kravncat::lock_file_of(dir)),
                                   std::string("cannot open the lock file: ") + std::strerror(err),
                                   exit_status::kSystem);
}

int unsupported_structure(const char *subcommand, int structure)
{
    if (catalog::structure_supported(structure))
        return -1;
    return exit_status::fail_plain(subcommand, quote::shell(kravncat::idirstruct_file()),
                                   "unsupported image directory structure " +
                                       std::to_string(structure),
                                   exit_status::kDamaged);
}

int spare_descriptors()
{
    // The lock file, the image and its catstore list, and one to spare
    // for the lock taken ahead under -w.
    constexpr int kImageDescriptors = 4;
    int fds[kImageDescriptors];
    int opened = 0;
    int err = 0;
    for (; opened < kImageDescriptors; opened++) {
        fds[opened] = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fds[opened] < 0) {
            err = errno;
            break;
        }
    }
    for (int i = 0; i < opened; i++)
        close(fds[i]);
    return lock_outcome::of(err, false) == lock_outcome::Outcome::exhausted ? err : 0;
}

int out_of_descriptors(const char *subcommand, const std::string &file)
{
    int err = spare_descriptors();
    if (err == 0)
        return -1;
    return exit_status::fail_plain(subcommand, quote::shell(file),
                                   lock_outcome::exhausted_text(err), exit_status::kSystem);
}

std::string missing_entry_of(int status, const std::string &dir, const char *image)
{
    return status == CATBK_ERR_OPEN && !dir.empty() ? missing_entry(dir, image) : std::string();
}

std::string failure_text(int status, const std::string &dir, const char *image)
{
    return failure_text(status, missing_entry_of(status, dir, image));
}

std::string failure_text(int status, const std::string &entry)
{
    return entry.empty() ? std::string(getECmsg(status))
                         : "missing catstore entry " + quote::shell(entry);
}

int fail(const char *subcommand, const char *client, const char *image, int status, int exit)
{
    if (refused_name(status, image))
        return exit_status::fail(subcommand, object(client, image), "client or image name refused",
                                 status, exit_status::kRefusedName);
    std::string dir = status == CATBK_ERR_OPEN
                          ? kravncat::image_dir_of(client, image, get_IDIRSTRUCT_val())
                          : std::string();
    return exit_status::fail(subcommand, object(client, image), failure_text(status, dir, image),
                             status, exit);
}

int busy_exit(const char *subcommand, const std::string &object, const lock_wait::Wait &wait)
{
    if (!wait.given())
        return exit_status::fail_plain(subcommand, object, "image is busy",
                                       exit_status::kLockNotObtained);
    library_log::drop_held();
    return exit_status::kLockNotObtained;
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
    lock_outcome::Outcome outcome = lock_outcome::of(err, false);
    if (outcome == lock_outcome::Outcome::busy)
        return busy_exit(subcommand, object(client, image), wait);
    if (outcome == lock_outcome::Outcome::exhausted)
        return exit_status::fail_plain(subcommand, quote::shell(path),
                                       lock_outcome::exhausted_text(err), exit_status::kSystem);
    return exit_status::fail_plain(subcommand, object(client, image), lock_wait::failure_text(err),
                                   exit_status::kSystem);
}

std::string find_path(const char *client, const char *image)
{
    return kravncat::image_path_of(client, image, get_IDIRSTRUCT_val());
}

bool held_by_another(const std::string &path, int type)
{
    // Called with no lock of this process on the image, so this
    // descriptor's close drops nothing.  Neither a FIFO nor a terminal in
    // the image's place holds the look up or becomes the controlling
    // terminal.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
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
    return busy_exit(subcommand, object(client, image), lock_wait::Wait());
}

} // namespace image_request

} // namespace kravncat
