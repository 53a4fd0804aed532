// kravncat: the catalog library from the command line, for operators.
//
// Each subcommand is one row of the command table below; a new one is a new
// function and a new row.  Log lines go to standard error through the
// library's default sink; results go to standard output, and the exit
// status is the library's status.
#include "zovodeviv.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#ifndef KRAVNCAT_ROOT
#error "KRAVNCAT_ROOT must name the installation root the library was built for"
#endif
#ifndef KRAVNCAT_VERSION
#error "KRAVNCAT_VERSION must give the project version"
#endif

namespace
{

constexpr int kUsageError = 2;

struct Command {
    const char *name;
    const char *synopsis;
    const char *summary;
    int (*run)(int argc, char **argv); // argv[0] is the subcommand
};

int usage_error(const std::string &message)
{
    std::fprintf(stderr, "kravncat: %s\nTry 'kravncat --help'.\n", message.c_str());
    return kUsageError;
}

// A whole decimal number in int range.
bool parse_int(const char *text, int *out)
{
    if (text == nullptr || *text == '\0')
        return false;
    errno = 0;
    char *end = nullptr;
    long v = std::strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || v < INT_MIN || v > INT_MAX)
        return false;
    *out = static_cast<int>(v);
    return true;
}

// ---- start-backup ------------------------------------------------------------

int cmd_start_backup(int argc, char **argv)
{
    int backup_time = static_cast<int>(std::time(nullptr));
    const char *label = "kravncat";
    const char *name = "catalog";
    const char *schedule = "FULL";
    for (int i = 1; i < argc; i += 2) {
        std::string_view opt = argv[i];
        const char **text = opt == "--label"      ? &label
                            : opt == "--name"     ? &name
                            : opt == "--schedule" ? &schedule
                                                  : nullptr;
        if (text == nullptr && opt != "--time")
            return usage_error(std::string("start-backup: unknown option ") + argv[i]);
        if (i + 1 >= argc)
            return usage_error(std::string("start-backup: ") + argv[i] + " needs a value");
        if (text != nullptr)
            *text = argv[i + 1];
        else if (!parse_int(argv[i + 1], &backup_time))
            return usage_error(
                std::string("start-backup: --time wants seconds since the epoch, not '") +
                argv[i + 1] + "'");
    }

    backup_list *list = nullptr;
    int status = 0;
    db_bkup_session *session =
        db_startBackup(label, name, backup_time, schedule, 0, nullptr, &list, &status);
    for (const backup_list *n = list; session != nullptr && n != nullptr; n = n->next)
        std::printf("%s\n", n->path);
    db_endBackup(session);
    return status;
}

// ---- classify ----------------------------------------------------------------

int cmd_classify(int argc, char **argv)
{
    if (argc < 2)
        return usage_error("classify: name a catalog file");
    for (int i = 1; i < argc; i++) {
        int timestamp = 0;
        int is_image = is_an_image_file(argv[i], &timestamp);
        std::printf("%s\timage=%d", argv[i], is_image);
        if (is_image != 0)
            std::printf(" timestamp=%d", timestamp);
        std::printf("\tstreams=%d\ttimestamp_dir=%d\n", is_streams_file(argv[i]),
                    is_timestamp_dir(argv[i]));
    }
    return 0;
}

// ---- image-list, check-large -------------------------------------------------------

int cmd_image_list(int argc, char **argv)
{
    if (argc != 3)
        return usage_error("image-list: name a client and an image file");
    backup_list *list = nullptr;
    int status = CATBK_OK;
    db_img_lock_handle *handle = db_getImgBackupList(argv[1], argv[2], &list, &status);
    if (handle == nullptr)
        return status;
    for (const backup_list *n = list; n != nullptr; n = n->next)
        std::printf("%s\n", n->path);
    return db_freeImgBackupList(handle);
}

int cmd_check_large(int argc, char **argv)
{
    if (argc != 3)
        return usage_error("check-large: name a client and an image file");
    int status = CATBK_OK;
    int is_large = -1;
    db_img_lock_handle *handle = db_lockNCheckLargeDotf(argv[1], argv[2], &status, &is_large);
    if (handle == nullptr)
        return status;
    std::printf("%s\n", is_large == 1 ? "large" : is_large == 0 ? "not large" : "no header");
    return db_freeImgBackupList(handle);
}

// ---- idirstruct, version ------------------------------------------------

int cmd_idirstruct(int argc, char **)
{
    if (argc > 1)
        return usage_error("idirstruct takes no arguments");
    std::printf("%d\n", get_IDIRSTRUCT_val());
    return 0;
}

int cmd_version(int, char **)
{
    std::printf("kravncat %s, catalog library root %s\n", KRAVNCAT_VERSION, KRAVNCAT_ROOT);
    return 0;
}

// ---- sample ------------------------------------------------------------------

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

int cmd_sample(int argc, char **argv)
{
    if (argc != 2)
        return usage_error("sample: name one directory that does not exist yet");
    std::string root = argv[1];
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    if (mkdir(root.c_str(), 0755) != 0) {
        std::fprintf(stderr, "kravncat: sample: cannot create %s: %s\n", root.c_str(),
                     std::strerror(errno));
        return 1;
    }
    for (const SampleEntry &e : kSample) {
        if (!make_entry(root, e)) {
            std::fprintf(stderr, "kravncat: sample: cannot create %s/%s: %s\n", root.c_str(),
                         e.path, std::strerror(errno));
            return 1;
        }
    }
    std::printf("sample installation in %s\n", root.c_str());
    return 0;
}

// ---- the table -----------------------------------------------------------------

int cmd_help(int, char **);

constexpr Command kCommands[] = {
    {"start-backup", "[--time T] [--label L] [--name N] [--schedule S]",
     "select a catalog backup; print its include list, exit with its status", cmd_start_backup},
    {"classify", "NAME...", "tell image files, streams files and timestamp directories",
     cmd_classify},
    {"image-list", "CLIENT IMAGE", "list the files that hold one image (read-locked meanwhile)",
     cmd_image_list},
    {"check-large", "CLIENT IMAGE", "tell whether an image header has a catstore list file",
     cmd_check_large},
    {"idirstruct", "", "print the image directory structure in force", cmd_idirstruct},
    {"version", "", "print the version and the installation root", cmd_version},
    {"sample", "DIR", "create a sample installation in the new directory DIR", cmd_sample},
    {"help", "", "show this help", cmd_help},
};

int cmd_help(int, char **)
{
    std::printf("usage: kravncat COMMAND [ARGUMENTS]\n\n"
                "Works with the backup catalog under %s.\n\ncommands:\n",
                KRAVNCAT_ROOT);
    for (const Command &c : kCommands)
        std::printf("  %s%s%s\n      %s\n", c.name, *c.synopsis != '\0' ? " " : "", c.synopsis,
                    c.summary);
    std::printf("\nstart-backup: --time is the backup time in seconds since the epoch (now by\n"
                "default); the current error logs (log_N and log_N_en with N from the start\n"
                "of its local day on) and errordb.lock are left out.\n");
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return usage_error("name a command");
    std::string_view name = argv[1];
    if (name == "--help" || name == "-h")
        return cmd_help(0, nullptr);
    for (const Command &c : kCommands)
        if (name == c.name)
            return c.run(argc - 1, argv + 1);
    return usage_error(std::string("unknown command ") + argv[1]);
}
