// kravncat restore: an archive of backup into a new or empty directory.
//
// Nothing is called restored before the whole archive checked out: the
// members go into a hidden directory inside DIR, each one's SHA-256 taken
// as it is written, and only once the manifest at the archive's end has
// matched every member are the tree's top entries renamed into DIR.  A
// failure removes the hidden directory, so DIR is left as it was.
//
// A restore killed outright (SIGKILL, a power cut) cannot remove its hidden
// directory, and DIR then holds something.  So that the next restore can
// tell such a leftover from the tree of a restore still running, each
// restore holds an flock(2) on its hidden directory itself for its whole
// life: the kernel drops it however the process ends, and the mark is the
// directory's own inode, so no file is added to the restored tree and no
// rename can part the mark from the tree.  (A record lock would not do:
// fcntl wants a descriptor open for writing, which a directory never is.)
// A restore that finds in DIR only hidden directories whose lock it can
// take removes them (tree_remove.h: by descriptor, no link followed) and
// goes on; one whose lock is held means DIR is busy.  Looking at DIR and
// making the new hidden directory happen under an flock on DIR itself, so
// that no restore sees another's hidden directory before it is locked.
//
// libarchive's secure extraction keeps every member below DIR: no "..", no
// absolute name, for hard link targets too.  No writing through a symbolic
// link either, but that check is the restore's own: libarchive's examines
// every component of every member's path (a dozen system calls a member in
// a catalog's deep tree, half the restore's time), while the hidden
// directory is new, its mode 0700 and written by this restore alone, so a
// directory on the way, once seen to be one, stays one and only the
// archive's own links can be in the way: each directory is examined once.  The live installation
// root is never a DIR: a restored tree takes the place of a live catalog only by the operator's
// hand, once its users have stopped.
#include "catalog_walk.h"
#include "commands.h"

#include "archive_check.h"
#include "archive_io.h"
#include "cli.h"
#include "dir_stream.h"
#include "exit_status.h"
#include "json_fields.h"
#include "output.h"
#include "quote.h"
#include "tree_remove.h"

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
#include <fcntl.h>
#include <memory>
#include <optional>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>
#include <utility>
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

// The hidden directories' names: this prefix and mkdtemp's six letters.
constexpr char kStagingPrefix[] = ".kravncat-restore.";

class Fd
{
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    Fd(Fd &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd &operator=(Fd &&other) noexcept
    {
        std::swap(fd_, other.fd_);
        return *this;
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

int open_dir_at(int parent, const char *name)
{
    return openat(parent, name,
                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
}

// A hidden directory of an earlier restore, open and locked by us.
struct Leftover {
    std::string name;
    Fd fd;
};

// What DIR holds.
struct Contents {
    std::vector<Leftover> leftovers; // their restores ended: ours to remove
    std::string live;                // a hidden directory whose restore runs
    std::string other;               // anything else
    int err = 0;                     // reading DIR failed
};

// The entry `name` of DIR, named as a hidden directory: a leftover when it
// is a directory (not a link), on DIR's file system, ours, and its lock
// could be taken; live when its lock is held; else like any other file.
void classify_staging(int dir_fd, const struct stat &dir_st, const char *name, Contents *c)
{
    Fd fd(open_dir_at(dir_fd, name));
    struct stat st;
    if (!fd || fstat(fd.get(), &st) != 0 || st.st_dev != dir_st.st_dev || st.st_uid != geteuid()) {
        c->other = name;
        return;
    }
    if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        (err == EWOULDBLOCK ? c->live : c->other) = name;
        return;
    }
    c->leftovers.push_back({name, std::move(fd)});
}

Contents contents_of(int dir_fd)
{
    Contents c;
    struct stat dir_st;
    DirStream d(open_dir(dir_fd));
    if (!d || fstat(dir_fd, &dir_st) != 0) {
        c.err = errno;
        return c;
    }
    while (const dirent *e = next_entry(d.get(), &c.err)) {
        const char *name = e->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        if (std::strncmp(name, kStagingPrefix, sizeof kStagingPrefix - 1) == 0)
            classify_staging(dir_fd, dir_st, name, &c);
        else
            c.other = name;
    }
    return c;
}

// Members written below the working directory (the hidden directory).
class DiskSink : public archive_check::Sink
{
public:
    DiskSink() : disk_(archive_write_disk_new())
    {
        // No ARCHIVE_EXTRACT_SECURE_SYMLINKS: see through_link().
        int flags = ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_ACL |
                    ARCHIVE_EXTRACT_XATTR | ARCHIVE_EXTRACT_FFLAGS |
                    ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS |
                    ARCHIVE_EXTRACT_NO_OVERWRITE;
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
        // The names as they are written, so that what is checked is what
        // libarchive opens.
        std::string name = cleaned(archive_entry_pathname(entry));
        archive_entry_copy_pathname(entry, name.c_str());
        std::string link;
        if (through_link(name, &link))
            return *why = "cannot restore: Cannot extract through symlink " + link, false;
        if (const char *target = archive_entry_hardlink(entry); target != nullptr) {
            std::string t = cleaned(target);
            archive_entry_copy_hardlink(entry, t.c_str());
            if (through_link(t, &link))
                return *why = "cannot restore: Cannot extract through symlink " + link, false;
        }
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
    // `path` with "." components and doubled and trailing "/" gone, as
    // libarchive cleans it; ".." and a leading "/" stay, for libarchive to
    // refuse.
    static std::string cleaned(const char *path)
    {
        std::string in = path != nullptr ? path : "";
        std::string out;
        if (!in.empty() && in[0] == '/')
            out = "/";
        std::size_t at = 0;
        while (at <= in.size()) {
            std::size_t end = in.find('/', at);
            if (end == std::string::npos)
                end = in.size();
            std::string part = in.substr(at, end - at);
            if (!part.empty() && part != ".") {
                if (!out.empty() && out.back() != '/')
                    out += '/';
                out += part;
            }
            at = end + 1;
        }
        return out.empty() ? std::string(".") : out;
    }

    // Whether a directory on the way to `path` (relative to the hidden
    // directory, the working directory) is a symbolic link, named in
    // `*link`.  Paths that leave the tree are libarchive's to refuse.
    bool through_link(const std::string &path, std::string *link)
    {
        if (path.empty() || path[0] == '/' || path == ".." || path.rfind("../", 0) == 0 ||
            path.find("/../") != std::string::npos ||
            (path.size() >= 3 && path.compare(path.size() - 3, 3, "/..") == 0))
            return false;
        for (std::size_t at = path.find('/'); at != std::string::npos;
             at = path.find('/', at + 1)) {
            std::string dir = path.substr(0, at);
            if (dirs_.count(dir) != 0)
                continue;
            struct stat st;
            if (lstat(dir.c_str(), &st) != 0)
                return false; // nothing below it exists yet either
            if (S_ISLNK(st.st_mode))
                return *link = dir, true;
            if (!S_ISDIR(st.st_mode))
                return false; // libarchive fails on it
            dirs_.insert(std::move(dir));
        }
        return false;
    }

    bool failed(std::string *why)
    {
        const char *text = archive_error_string(disk_);
        *why = std::string("cannot restore: ") + (text != nullptr ? text : "unknown error");
        return false;
    }

    archive *disk_;
    std::unordered_set<std::string> dirs_; // seen to be directories
};

struct Args {
    bool json = false;
    std::string archive;
    std::string dir;
};

// DIR, open and locked while it is looked at and the hidden directory made.
struct Target {
    std::string path; // resolved
    Fd fd;
    bool created = false;
};

int fail_dir(const std::string &dir, int err)
{
    return exit_status::fail_plain(kName, quote::shell(dir), std::strerror(err),
                                   exit_status::kSystem);
}

// -1 when DIR may be restored into (created when absent), else the exit
// status after the error line.
int open_target(const std::string &dir, Target *t)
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
        if (errno != ENOENT || mkdir(dir.c_str(), 0700) != 0)
            return fail_dir(dir, errno);
        t->created = true;
    } else if (!S_ISDIR(st.st_mode)) {
        return exit_status::fail_plain(kName, quote::shell(dir), std::strerror(ENOTDIR),
                                       exit_status::kUsage);
    }
    t->path = resolved(dir);
    t->fd = Fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOCTTY | O_CLOEXEC));
    if (!t->fd)
        return fail_dir(dir, errno);
    if (flock(t->fd.get(), LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        if (err != EWOULDBLOCK)
            return fail_dir(dir, err);
        return exit_status::fail_plain(kName, quote::shell(dir),
                                       "another restore is starting in it; try again once it "
                                       "has ended",
                                       exit_status::kLockNotObtained);
    }
    return -1;
}

// -1 when DIR holds nothing but what restores killed on the way left
// (then removed), else the exit status after the error line.
int clear_target(const std::string &dir, const Target &t)
{
    Contents c = contents_of(t.fd.get());
    if (c.err != 0)
        return fail_dir(dir, c.err);
    if (!c.live.empty())
        return exit_status::fail_plain(kName, quote::shell(dir),
                                       "another restore is writing into it (its working "
                                       "directory " +
                                           quote::shell(c.live) +
                                           " is locked); try again once it has ended",
                                       exit_status::kLockNotObtained);
    if (!c.other.empty())
        return exit_status::fail_plain(kName, quote::shell(dir),
                                       "is not empty; restore writes only into an absent or "
                                       "empty directory",
                                       exit_status::kUsage);
    for (Leftover &l : c.leftovers) {
        std::string why;
        if (!tree_remove::remove_dir(t.fd.get(), l.name.c_str(), l.fd.get(), &why))
            return exit_status::fail_plain(kName, quote::shell(dir),
                                           "cannot remove what a restore that ended left "
                                           "there: " +
                                               quote::shell(why),
                                           exit_status::kSystem);
    }
    return -1;
}

// The hidden directory, open and locked for the whole restore.
struct Staging {
    std::string name;
    Fd fd;
};

int make_staging(const std::string &dir, const Target &t, Staging *s)
{
    std::string path = t.path + "/" + kStagingPrefix + "XXXXXX";
    if (mkdtemp(path.data()) == nullptr)
        return fail_dir(dir, errno);
    s->name = path.substr(path.rfind('/') + 1);
    s->fd = Fd(open_dir_at(t.fd.get(), s->name.c_str()));
    if (!s->fd || flock(s->fd.get(), LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        unlinkat(t.fd.get(), s->name.c_str(), AT_REMOVEDIR);
        return fail_dir(dir, err);
    }
    return -1;
}

// Renames the restored tree's top entries from the hidden directory into
// DIR, never over a name that appeared there meanwhile.
bool move_into_place(const Staging &s, const Target &t, std::string *why)
{
    std::vector<std::string> names;
    {
        DirStream d(open_dir(s.fd.get()));
        if (!d)
            return *why = std::strerror(errno), false;
        int err = 0;
        while (const dirent *e = next_entry(d.get(), &err))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                names.emplace_back(e->d_name);
        if (err != 0)
            return *why = std::strerror(err), false;
    }
    for (const std::string &n : names)
        if (renameat2(s.fd.get(), n.c_str(), t.fd.get(), n.c_str(), RENAME_NOREPLACE) != 0)
            return *why = n + ": " + std::strerror(errno), false;
    return tree_remove::remove_dir(t.fd.get(), s.name.c_str(), s.fd.get(), why);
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
    if (fd < 0)
        return archive_io::input_failure(kName, args.archive, errno);
    Target target;
    Staging staging;
    int ended = open_target(args.dir, &target);
    if (ended < 0)
        ended = clear_target(args.dir, target);
    if (ended < 0)
        ended = make_staging(args.dir, target, &staging);
    if (ended < 0 && fchdir(staging.fd.get()) != 0) {
        ended = fail_dir(args.dir, errno);
        std::string why;
        tree_remove::remove_dir(target.fd.get(), staging.name.c_str(), staging.fd.get(), &why);
    }
    if (ended >= 0) {
        if (target.created)
            rmdir(args.dir.c_str());
        return ended;
    }
    // The hidden directory is locked: other restores see it as live.
    flock(target.fd.get(), LOCK_UN);
    Report report(args.json);
    archive_check::Check check([&](const archive_check::Failure &f) { report.failure(f); });
    std::uint64_t failures = extract(fd, report, check);
    if (fchdir(target.fd.get()) != 0)
        failures++;
    std::string why;
    if (failures == 0 && !move_into_place(staging, target, &why)) {
        report.failure({target.path, "cannot move the restored tree into place: " + why});
        failures++;
    }
    report.summary(args.dir, check.totals(), failures,
                   std::chrono::duration<double>(Clock::now() - start).count());
    if (failures == 0)
        return exit_status::kSuccess;
    if (!tree_remove::remove_dir(target.fd.get(), staging.name.c_str(), staging.fd.get(), &why))
        exit_status::fail_plain(kName, quote::shell(args.dir),
                                "cannot remove the unfinished tree: " + quote::shell(why),
                                exit_status::kSystem);
    else if (target.created)
        rmdir(target.path.c_str());
    exit_status::fail_plain(kName, quote::shell(args.dir),
                            "nothing restored: the archive failed its check",
                            exit_status::kDamaged);
    return check.input_errno() != 0 ? exit_status::kSystem : exit_status::kDamaged;
}

} // namespace kravncat
