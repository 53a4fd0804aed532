// sample: a small installation to try the tool and the library on.
#include "cli.h"
#include "exit_status.h"
#include "output.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// A small installation that shows the main rules of the selection walk: the
// configuration files, var/global as a link to a directory elsewhere in the
// sample, var entries that are and are not excluded, the catalog with its
// excluded directories, a restart file, the images directory, and error
// logs on both sides of the midnight of 2009-02-13 (1234483200 in UTC).
struct SampleEntry {
    const char *path;
    enum Kind { dir, file, link } kind;
    const char *content; // a file's text, a link's target
};

constexpr SampleEntry kSample[] = {
    {"volmgr/vm.conf", SampleEntry::file, "# volume manager configuration\n"},
    {"tmp/config_parameters", SampleEntry::file, "CATALOG_BACKUP = 1\n"},
    {"srv/global", SampleEntry::dir, nullptr},
    {"srv/global/state", SampleEntry::file, "global state\n"},
    {"var/global", SampleEntry::link, "../srv/global"},
    {"var/lirnd", SampleEntry::dir, nullptr},
    {"var/alpha", SampleEntry::file, "alpha\n"},
    {"var/beta.ior", SampleEntry::file, "IOR:0\n"},
    {"var/tmp", SampleEntry::dir, nullptr},
    {"quillmere/bin", SampleEntry::dir, nullptr},
    {"quillmere/db/IDIRSTRUCT", SampleEntry::file, "2\n"},
    {"quillmere/db/images/c1/1234000000", SampleEntry::dir, nullptr},
    {"quillmere/db/images/c1/1234000000/pol_1234567890_FULL.f", SampleEntry::file, ""},
    {"quillmere/db/jobs/restart_alt/r1", SampleEntry::file, "restart\n"},
    {"quillmere/db/media", SampleEntry::dir, nullptr},
    {"quillmere/db/config", SampleEntry::file, "config\n"},
    {"quillmere/db/error/errordb.lock", SampleEntry::file, ""},
    {"quillmere/db/error/log_1234396800", SampleEntry::file, "the day before\n"},
    {"quillmere/db/error/log_1234483200", SampleEntry::file, "today\n"},
    {"quillmere/db/error/log_1234483200_en", SampleEntry::file, "today\n"},
    {"quillmere/db/error/log_1234483200_x", SampleEntry::file, "today, another kind\n"},
};

// Creates `path` and its missing parents.
bool make_dirs(const std::string &path)
{
    for (std::size_t i = 1; i <= path.size(); i++) {
        if (i != path.size() && path[i] != '/')
            continue;
        std::string prefix = path.substr(0, i);
        struct stat st;
        if (mkdir(prefix.c_str(), 0755) != 0 &&
            (errno != EEXIST || stat(prefix.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)))
            return false;
    }
    return true;
}

bool write_new_file(const std::string &path, const char *content)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    std::size_t left = std::strlen(content);
    const char *p = content;
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n <= 0) {
            close(fd);
            return false;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return close(fd) == 0;
}

bool make_entry(const std::string &root, const SampleEntry &e)
{
    std::string path = root + "/" + e.path;
    if (e.kind == SampleEntry::dir)
        return make_dirs(path);
    if (!make_dirs(path.substr(0, path.rfind('/'))))
        return false;
    if (e.kind == SampleEntry::link)
        return symlink(e.content, path.c_str()) == 0;
    return write_new_file(path, e.content);
}

int cannot_create(const std::string &path)
{
    int err = errno;
    return exit_status::fail_plain(
        "sample", path, std::string("cannot create: ") + std::strerror(err), exit_status::kSystem);
}

} // namespace

int cmd_sample(const cli::Command &cmd, int argc, char **argv)
{
    cli::Options opts(cmd, argc, argv, "", {});
    if (opts.next() != cli::kDone || !opts.want_operands(1, 1, "DIR"))
        return opts.result();
    std::string root = opts.operands()[0];
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    if (mkdir(root.c_str(), 0755) != 0)
        return cannot_create(root);
    for (const SampleEntry &e : kSample)
        if (!make_entry(root, e))
            return cannot_create(root + "/" + e.path);
    output::line("sample installation in " + root);
    return exit_status::kSuccess;
}
