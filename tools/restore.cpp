// kravncat restore: an archive of backup into a new or empty directory.
//
// Nothing is called restored before the whole archive checked out: the
// members go into a hidden directory inside DIR, each one's SHA-256 taken
// as it is written, and only once the manifest at the archive's end has
// matched every member are the tree's top entries renamed into DIR.  A
// failure removes the hidden directory, so DIR is left as it was.
//
// libarchive's secure extraction keeps every member below DIR: no "..", no
// absolute name, no writing through a symbolic link, for hard link targets
// too.  The live installation root is never a DIR: a restored tree takes
// the place of a live catalog only by the operator's hand, once its users
// have stopped.
#include "catalog_walk.h"
#include "commands.h"

#include "archive_check.h"
#include "archive_io.h"
#include "cli.h"
#include "exit_status.h"
#include "json_fields.h"
#include "output.h"
#include "quote.h"

#include <archive.h>
#include <archive_entry.h>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <ftw.h>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kravncat
{

namespace
{

constexpr char kName[] = "restore";

using Clock = std::chrono::steady_clock;

// The real path of `path`, or of its parent and its last name when it does
// not exist yet; "" when neither resolves.
std::string resolved(const std::string &path)
{
    char buf[PATH_MAX];
    if (realpath(path.c_str(), buf) != nullptr)
        return buf;
    std::string::size_type slash = path.rfind('/');
    std::string parent = slash == std::string::npos ? "."
                         : slash == 0               ? "/"
                                                    : path.substr(0, slash);
    if (realpath(parent.c_str(), buf) == nullptr)
        return "";
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    return std::string(buf) + (std::string(buf) == "/" ? "" : "/") + base;
}

// Whether the directory holds anything at all; -1 with errno set when it
// cannot be read.
int holds_files(const std::string &dir)
{
    std::unique_ptr<DIR, int (*)(DIR *)> d(opendir(dir.c_str()), closedir);
    if (!d)
        return -1;
    while (const dirent *e = readdir(d.get()))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            return 1;
    return 0;
}

int make_writable(const char *path, const struct stat *st, int type, FTW *)
{
    if (type == FTW_D || type == FTW_DNR)
        chmod(path, (st->st_mode & 07777) | S_IRWXU);
    return 0;
}

int remove_one(const char *path, const struct stat *, int type, FTW *)
{
    if (type == FTW_DP)
        rmdir(path);
    else
        unlink(path);
    return 0;
}

// Removes the tree at `path` without following links; a restored
// directory may have taken a mode that forbids it, so modes come first.
void remove_tree(const std::string &path)
{
    nftw(path.c_str(), make_writable, 64, FTW_PHYS);
    nftw(path.c_str(), remove_one, 64, FTW_PHYS | FTW_DEPTH);
}

// Members written below the working directory (the hidden directory).
class DiskSink : public archive_check::Sink
{
public:
    DiskSink() : disk_(archive_write_disk_new())
    {
        int flags = ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_ACL |
                    ARCHIVE_EXTRACT_XATTR | ARCHIVE_EXTRACT_FFLAGS |
                    ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                    ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS | ARCHIVE_EXTRACT_NO_OVERWRITE;
        if (geteuid() == 0)
            flags |= ARCHIVE_EXTRACT_OWNER;
        if (disk_ != nullptr) {
            archive_write_disk_set_options(disk_, flags);
            archive_write_disk_set_standard_lookup(disk_);
        }
    }
    ~DiskSink() override
    {
        if (disk_ != nullptr)
            archive_write_free(disk_);
    }
    DiskSink(const DiskSink &) = delete;
    DiskSink &operator=(const DiskSink &) = delete;

    bool begin(archive_entry *entry, std::string *why) override
    {
        if (disk_ == nullptr)
            return *why = "out of memory", false;
        if (archive_write_header(disk_, entry) < ARCHIVE_WARN)
            return failed(why);
        return true;
    }
    bool data(const void *buf, std::size_t size, std::int64_t offset, std::string *why) override
    {
        if (archive_write_data_block(disk_, buf, size, offset) < ARCHIVE_WARN)
            return failed(why);
        return true;
    }
    bool end(std::string *why) override
    {
        if (archive_write_finish_entry(disk_) < ARCHIVE_WARN)
            return failed(why);
        return true;
    }
    // Sets the directories' modes and times, which wait for their contents.
    bool close(std::string *why)
    {
        if (disk_ != nullptr && archive_write_close(disk_) != ARCHIVE_OK)
            return failed(why);
        return true;
    }

private:
    bool failed(std::string *why)
    {
        const char *text = archive_error_string(disk_);
        *why = std::string("cannot restore: ") + (text != nullptr ? text : "unknown error");
        return false;
    }

    archive *disk_;
};

struct Args {
    bool json = false;
    std::string archive;
    std::string dir;
};

// -1 when DIR may be restored into (created when absent, `*created`
// says), else the exit status after the error line.
int prepare_dir(const std::string &dir, bool *created)
{
    std::string real = resolved(dir);
    std::string root = resolved(root_dir());
    if (!real.empty() && real == root)
        return exit_status::fail_plain(kName, quote::shell(dir),
                                       "is the live installation root; restore into another "
                                       "directory and put the tree in place by hand",
                                       exit_status::kUsage);
    struct stat st;
    if (stat(dir.c_str(), &st) != 0) {
        if (errno != ENOENT || mkdir(dir.c_str(), 0700) != 0) {
            int err = errno;
            return exit_status::fail_plain(kName, quote::shell(dir), std::strerror(err),
                                           exit_status::kSystem);
        }
        *created = true;
        return -1;
    }
    if (!S_ISDIR(st.st_mode))
        return exit_status::fail_plain(kName, quote::shell(dir), std::strerror(ENOTDIR),
                                       exit_status::kUsage);
    int holds = holds_files(dir);
    if (holds < 0) {
        int err = errno;
        return exit_status::fail_plain(kName, quote::shell(dir), std::strerror(err),
                                       exit_status::kSystem);
    }
    if (holds > 0)
        return exit_status::fail_plain(kName, quote::shell(dir),
                                       "is not empty; restore writes only into an absent or "
                                       "empty directory",
                                       exit_status::kUsage);
    return -1;
}

// Renames the restored tree's top entries from `staging` into `dir`.
bool move_into_place(const std::string &staging, const std::string &dir, std::string *why)
{
    std::unique_ptr<DIR, int (*)(DIR *)> d(opendir(staging.c_str()), closedir);
    if (!d)
        return *why = std::strerror(errno), false;
    std::vector<std::string> names;
    while (const dirent *e = readdir(d.get()))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
    for (const std::string &n : names) {
        std::string from = staging;
        from += '/';
        from += n;
        std::string to = dir;
        to += '/';
        to += n;
        if (rename(from.c_str(), to.c_str()) != 0)
            return *why = n + ": " + std::strerror(errno), false;
    }
    if (rmdir(staging.c_str()) != 0)
        return *why = std::strerror(errno), false;
    return true;
}

class Report
{
public:
    explicit Report(bool json) : json_(json) {}
    void failure(const archive_check::Failure &f)
    {
        if (!json_)
            return output::line("FAILED " + quote::shell(f.object) + ": " + f.text);
        if (!failed_)
            failed_.emplace(nlohmann::json::object(), "failed");
        nlohmann::json entry = nlohmann::json::object();
        json_fields::put_name(entry, "member", f.object.c_str());
        entry["text"] = f.text;
        failed_->add(entry);
    }
    void summary(const std::string &dir, const archive_check::Totals &t, std::uint64_t failures,
                 double seconds)
    {
        if (json_) {
            if (!failed_)
                failed_.emplace(nlohmann::json::object(), "failed");
            nlohmann::json tail = {{"is_restored", failures == 0}, {"members", t.members},
                                   {"images", t.images},           {"bytes", t.bytes},
                                   {"failures", failures},         {"seconds", seconds}};
            json_fields::put_name(tail, "dir", dir.c_str());
            return failed_->close(tail);
        }
        char line[256];
        std::snprintf(line, sizeof line,
                      "members %" PRIu64 ", images %" PRIu64 ", bytes %" PRIu64
                      ", failures %" PRIu64 ", seconds %.2f",
                      t.members, t.images, t.bytes, failures, seconds);
        output::line(line);
    }

private:
    bool json_;
    std::optional<output::JsonArray> failed_;
};

bool parse(const cli::Command &cmd, int argc, char **argv, Args *args, int *exit)
{
    cli::Options opts(cmd, argc, argv, "", {{"json", no_argument, nullptr, 'j'}});
    if (!opts.read([&](int) { return args->json = true; }) ||
        !opts.want_operands(2, 2, "ARCHIVE DIR")) {
        *exit = opts.result();
        return false;
    }
    args->archive = opts.operands()[0];
    args->dir = opts.operands()[1];
    return true;
}

// Extracts into `staging` (the working directory by then); the number of
// failures.
std::uint64_t extract(int fd, Report &report, archive_check::Check &check)
{
    archive_io::Reader reader;
    if (!reader.open(fd)) {
        report.failure({"archive", reader.error()});
        return 1;
    }
    DiskSink sink;
    std::uint64_t failures = check.run(reader, &sink);
    std::string why;
    if (!sink.close(&why)) {
        report.failure({"archive", why});
        failures++;
    }
    return failures;
}

} // namespace

int cmd_restore(const cli::Command &cmd, int argc, char **argv)
{
    Clock::time_point start = Clock::now();
    Args args;
    int rc = exit_status::kSuccess;
    if (!parse(cmd, argc, argv, &args, &rc))
        return rc;
    int fd = archive_io::open_input(args.archive);
    if (fd < 0) {
        int err = errno;
        return exit_status::fail_plain(kName, quote::shell(args.archive), std::strerror(err),
                                       err == ENOENT ? exit_status::kNotFound
                                                     : exit_status::kSystem);
    }
    bool created = false;
    if (int ended = prepare_dir(args.dir, &created); ended >= 0)
        return ended;
    std::string dir = resolved(args.dir);
    std::string staging = dir + "/.kravncat-restore.XXXXXX";
    if (mkdtemp(staging.data()) == nullptr || chdir(staging.c_str()) != 0) {
        int err = errno;
        if (created)
            rmdir(dir.c_str());
        return exit_status::fail_plain(kName, quote::shell(args.dir), std::strerror(err),
                                       exit_status::kSystem);
    }
    Report report(args.json);
    archive_check::Check check([&](const archive_check::Failure &f) { report.failure(f); });
    std::uint64_t failures = extract(fd, report, check);
    if (chdir(dir.c_str()) != 0)
        failures++;
    std::string why;
    if (failures == 0 && !move_into_place(staging, dir, &why)) {
        report.failure({dir, "cannot move the restored tree into place: " + why});
        failures++;
    }
    report.summary(args.dir, check.totals(), failures,
                   std::chrono::duration<double>(Clock::now() - start).count());
    if (failures == 0)
        return exit_status::kSuccess;
    remove_tree(staging);
    if (created)
        rmdir(dir.c_str());
    exit_status::fail_plain(kName, quote::shell(args.dir),
                            "nothing restored: the archive failed its check",
                            exit_status::kDamaged);
    return check.input_errno() != 0 ? exit_status::kSystem : exit_status::kDamaged;
}

} // namespace kravncat
