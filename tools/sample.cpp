// sample: a small installation to try the tool and the library on.
#include "catalog_walk.h"
#include "cli.h"
#include "commands.h"
#include "exit_status.h"
#include "output.h"
#include "quote.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace kravncat
{

namespace
{

// A small installation that shows the main rules of the selection walk: the
// configuration files, var/global as a link to a directory elsewhere in the
// sample, var entries that are and are not excluded, the catalog with its
// excluded directories, a restart file, the images directory, and error
// logs on both sides of the midnight of 2009-02-13 (1234483200 in UTC).
//
// Its catalog is in structure 2 and holds two clients.  Their image headers
// keep catstore list files whose lines name files by Unix and by Windows
// paths; the entries lie in catstore under plain and compressed names (.Z,
// .Zl, .Zs), and once one is compressed the rest are too.  One header of c2,
// web_1234560000_INCR.f, is broken on purpose: its list names a catstore
// file that is not there, which verify reports.
// The root of the test builds: the working directory of the process.
constexpr char kSandboxRoot[] = "/proc/self/cwd";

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
#define KRAVN_SAMPLE_C1 "quillmere/db/images/c1/"
#define KRAVN_SAMPLE_C2 "quillmere/db/images/c2/"
    {KRAVN_SAMPLE_C1 "1233000000/pol_1233456789_FULL.f", SampleEntry::file,
     "header: policy pol, full backup of 2009-02-01\n"},
    {KRAVN_SAMPLE_C1 "1233000000/catstore/pol_1233456789_FULL.f-list", SampleEntry::file,
     "C:\\catstore\\pol_1233456789_FULL_files\n"},
    {KRAVN_SAMPLE_C1 "1233000000/catstore/pol_1233456789_FULL_files.Zl", SampleEntry::file,
     "files of pol_1233456789_FULL, compressed\n"},
    {KRAVN_SAMPLE_C1 "1234000000/pol_1234567890_FULL.f", SampleEntry::file,
     "header: policy pol, full backup of 2009-02-13\n"},
    {KRAVN_SAMPLE_C1 "1234000000/catstore/pol_1234567890_FULL.f-list", SampleEntry::file,
     "/catstore/pol_1234567890_FULL_files\n/catstore/pol_1234567890_FULL_index\n"},
    {KRAVN_SAMPLE_C1 "1234000000/catstore/pol_1234567890_FULL_files", SampleEntry::file,
     "files of pol_1234567890_FULL\n"},
    {KRAVN_SAMPLE_C1 "1234000000/catstore/pol_1234567890_FULL_index.Z", SampleEntry::file,
     "index of pol_1234567890_FULL, compressed\n"},
    {KRAVN_SAMPLE_C1 "1234000000/pol_1234569999_INCR.f", SampleEntry::file,
     "header: policy pol, small incremental backup\n"},
    {KRAVN_SAMPLE_C2 "1234000000/web_1234500000_FULL.f", SampleEntry::file,
     "header: policy web, full backup\n"},
    {KRAVN_SAMPLE_C2 "1234000000/catstore/web_1234500000_FULL.f-list", SampleEntry::file,
     "/catstore/web_1234500000_FULL_files\n/catstore/web_1234500000_FULL_index\n"},
    {KRAVN_SAMPLE_C2 "1234000000/catstore/web_1234500000_FULL_files.Zs", SampleEntry::file,
     "files of web_1234500000_FULL, compressed\n"},
    {KRAVN_SAMPLE_C2 "1234000000/catstore/web_1234500000_FULL_index.Zs", SampleEntry::file,
     "index of web_1234500000_FULL, compressed\n"},
    {KRAVN_SAMPLE_C2 "1234000000/web_1234560000_INCR.f", SampleEntry::file,
     "header: policy web, incremental backup whose catstore file is lost\n"},
    {KRAVN_SAMPLE_C2 "1234000000/catstore/web_1234560000_INCR.f-list", SampleEntry::file,
     "/catstore/web_1234560000_INCR_files\n"},
    {KRAVN_SAMPLE_C2 "1234000000/STREAMS", SampleEntry::file, "streams of c2\n"},
#undef KRAVN_SAMPLE_C1
#undef KRAVN_SAMPLE_C2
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
        if (mkdir(prefix.c_str(), 0755) == 0)
            continue;
        int err = errno;
        struct stat st;
        if (err != EEXIST || stat(prefix.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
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
            int err = n < 0 ? errno : ENOSPC;
            close(fd);
            errno = err; // for cannot_create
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

// The root with its parent directory's links resolved: a new directory
// has no real path of its own yet.
std::string resolved(const std::string &path)
{
    std::size_t slash = path.rfind('/');
    std::string parent = slash == std::string::npos ? "."
                         : slash == 0               ? "/"
                                                    : path.substr(0, slash);
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    char buf[PATH_MAX];
    if (realpath(parent.c_str(), buf) == nullptr)
        return path;
    return std::string(buf) + (std::string(buf) == "/" ? "" : "/") + base;
}

// A tool built for a fixed root can use a sample only there; the sandbox
// build's root is whatever directory it runs in, so any DIR will do.
bool usable_by_this_tool(const std::string &dir)
{
    std::string root = kravncat::root_dir();
    return root == kSandboxRoot || resolved(dir) == resolved(root);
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
    if (!usable_by_this_tool(root)) {
        opts.fail(quote::shell(root) + " is not the installation root " +
                  quote::shell(kravncat::root_dir()) +
                  " this tool works with; a sample elsewhere could never be used");
        return opts.result();
    }
    if (mkdir(root.c_str(), 0755) != 0)
        return cannot_create(root);
    for (const SampleEntry &e : kSample)
        if (!make_entry(root, e))
            return cannot_create(root + "/" + e.path);
    output::line("sample installation in " + root);
    return exit_status::kSuccess;
}

} // namespace kravncat
