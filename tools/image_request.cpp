#include "image_request.h"

#include "catalog_walk.h"
#include "exit_status.h"
#include "output.h"

#include <cstring>
#include <dirent.h>
#include <fstream>
#include <kravnbase.h>
#include <memory>
#include <unordered_set>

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

struct DirCloser {
    void operator()(DIR *d) const { closedir(d); }
};

// The names in `catstore`, each also without its last ".suffix": a stored
// entry is found by the name the list file gives it.
std::unordered_set<std::string> stored_names(const std::string &catstore)
{
    std::unordered_set<std::string> names;
    std::unique_ptr<DIR, DirCloser> d(opendir(catstore.c_str()));
    if (!d)
        return names;
    while (const dirent *e = readdir(d.get())) {
        std::string name = e->d_name;
        names.insert(name);
        if (std::size_t dot = name.rfind('.'); dot != std::string::npos && dot > 0)
            names.insert(name.substr(0, dot));
    }
    return names;
}

// The library says only that an entry of the image's catstore list file
// exists under none of its names.  Which one is looked up afterwards, on
// the failure's path only: the first line whose name (after its last '/'
// or '\\') has no file in catstore under any suffix.  A list that reads
// otherwise now gives "", and the library's own text stays.
std::string missing_entry(const std::string &dir, const char *image)
{
    std::string catstore = dir + "/catstore";
    std::ifstream list(catstore + "/" + image + "-list");
    if (!list)
        return "";
    std::unordered_set<std::string> names = stored_names(catstore);
    for (std::string line; std::getline(list, line);) {
        std::size_t sep = line.find_last_of("/\\");
        if (sep == std::string::npos)
            continue;
        std::string name = line.substr(sep + 1);
        if (!name.empty() && names.count(name) == 0)
            return catstore + "/" + name;
    }
    return "";
}

} // namespace

std::string object(const char *client, const char *image)
{
    return output::quoted(client) + " " + output::quoted(image);
}

int prepare(const char *subcommand, const char *client, const char *image)
{
    if (int ended = kravncat::check_root(subcommand); ended >= 0)
        return ended;
    int structure = get_IDIRSTRUCT_val();
    library_log::forget();
    std::string dir = kravncat::image_dir_of(client, image, structure);
    int err = dir.empty() ? 0 : kravncat::lock_file_blocked(dir);
    if (err == 0)
        return -1;
    return exit_status::fail_plain(subcommand, output::quoted(kravncat::lock_file_of(dir)),
                                   std::string("cannot open the lock file: ") + std::strerror(err),
                                   exit_status::kSystem);
}

std::string missing_entry_of(int status, const std::string &dir, const char *image)
{
    return status == CATBK_ERR_OPEN && !dir.empty() ? missing_entry(dir, image) : std::string();
}

std::string failure_text(int status, const std::string &dir, const char *image)
{
    std::string entry = missing_entry_of(status, dir, image);
    return entry.empty() ? std::string(getECmsg(status))
                         : "missing catstore entry " + output::quoted(entry);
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

} // namespace image_request
