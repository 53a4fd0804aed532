// kravncat locks: who holds a catalog lock right now and who waits for it.
//
// The kernel lists every record lock in /proc/locks by the locked file's
// device and inode, with the holder's pid, and each process blocked on a
// lock as a "->" line after it.  A lock is tied to a path through its
// holder's (or a waiter's) /proc/PID/fd: the descriptor whose target has
// that device and inode names the file.  The catalog itself is never
// walked, so a catalog of any size costs nothing here, and a lock on a file
// that no process of ours can see is left out rather than guessed.
//
// Without /proc/locks (no procfs, or a hardened one) the named image can
// still be probed: F_GETLK on its byte 0 and on its directory's ".lck"
// tells whether another process holds them and which one, though not who
// waits.
#include "catalog_walk.h"
#include "cli.h"
#include "exit_status.h"
#include "output.h"

#include "zovodeviv.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace kravncat
{

namespace
{

constexpr const char *kLocks = "locks";
constexpr const char *kProcLocks = "/proc/locks";

struct FileId {
    unsigned major = 0;
    unsigned minor = 0;
    unsigned long long inode = 0;
    bool operator<(const FileId &o) const
    {
        return std::tie(major, minor, inode) < std::tie(o.major, o.minor, o.inode);
    }
};

// One process's part in a lock: the holder's lock or a waiter's request.
struct Party {
    long pid = 0;
    std::string command;
    std::string type; // READ, WRITE
    long long start = 0;
    long long end = -1; // -1: to the end of the file
};

struct Lock {
    std::string kind; // POSIX, OFDLCK, FLOCK...
    FileId file;
    Party holder;
    std::vector<Party> waiters;
    std::string path;
    // What the file is in the catalog.
    std::string what;
    std::string client;
    std::string image;
};

// "1: POSIX  ADVISORY  WRITE 4242 fe:00:1234 0 EOF", or the same with "->"
// after the number for a waiter.
bool parse_line(const std::string &text, bool *waiter, Lock *out)
{
    std::istringstream in(text);
    std::string number, kind, mode, type, pid, id, start, end;
    in >> number >> kind;
    *waiter = kind == "->";
    if (*waiter)
        in >> kind;
    if (!(in >> mode >> type >> pid >> id >> start >> end))
        return false;
    out->kind = kind;
    out->holder.type = type;
    out->holder.pid = std::strtol(pid.c_str(), nullptr, 10);
    out->holder.start = std::strtoll(start.c_str(), nullptr, 10);
    out->holder.end = end == "EOF" ? -1 : std::strtoll(end.c_str(), nullptr, 10);
    return std::sscanf(id.c_str(), "%x:%x:%llu", &out->file.major, &out->file.minor,
                       &out->file.inode) == 3;
}

// The holders with their waiters, in the kernel's order; nullopt with
// errno when the list cannot be read.
std::optional<std::vector<Lock>> read_proc_locks()
{
    std::unique_ptr<FILE, int (*)(FILE *)> in(std::fopen(kProcLocks, "re"), std::fclose);
    if (!in)
        return std::nullopt;
    std::vector<Lock> locks;
    char buf[512];
    while (std::fgets(buf, sizeof buf, in.get()) != nullptr) {
        std::string text = buf;
        Lock l;
        bool waiter = false;
        if (!parse_line(text, &waiter, &l))
            continue;
        if (!waiter)
            locks.push_back(l);
        else if (!locks.empty())
            locks.back().waiters.push_back(l.holder);
    }
    return locks;
}

std::string command_of(long pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string comm;
    std::getline(in, comm);
    return comm;
}

// The files a process has open, by device and inode, as its descriptors
// name them: each process's /proc/PID/fd is read once however many locks it
// holds or waits for.
class OpenFiles
{
public:
    std::string path(long pid, const FileId &id)
    {
        if (pid <= 0)
            return "";
        auto known = by_pid_.find(pid);
        if (known == by_pid_.end())
            known = by_pid_.emplace(pid, read_fds(pid)).first;
        auto found = known->second.find(id);
        return found != known->second.end() ? found->second : "";
    }

    // The holder's descriptors first, then each waiter's.
    std::string path(const Lock &l)
    {
        std::string p = path(l.holder.pid, l.file);
        for (std::size_t i = 0; p.empty() && i < l.waiters.size(); i++)
            p = path(l.waiters[i].pid, l.file);
        return p;
    }

private:
    static std::map<FileId, std::string> read_fds(long pid)
    {
        std::map<FileId, std::string> files;
        std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
        std::unique_ptr<DIR, int (*)(DIR *)> d(opendir(fd_dir.c_str()), closedir);
        while (d != nullptr && readdir_one(d.get(), fd_dir, files))
            ;
        return files;
    }

    // Adds the next descriptor's file; false at the end of the listing.
    static bool readdir_one(DIR *d, const std::string &fd_dir, std::map<FileId, std::string> &files)
    {
        const dirent *e = readdir(d);
        if (e == nullptr)
            return false;
        std::string fd = fd_dir + "/" + e->d_name;
        struct stat st;
        char target[PATH_MAX];
        if (e->d_name[0] == '.' || stat(fd.c_str(), &st) != 0)
            return true;
        ssize_t n = readlink(fd.c_str(), target, sizeof target - 1);
        FileId id{major(st.st_dev), minor(st.st_dev), static_cast<unsigned long long>(st.st_ino)};
        if (n > 0)
            files.emplace(id, std::string(target, static_cast<std::size_t>(n)));
        return true;
    }

    std::map<long, std::map<FileId, std::string>> by_pid_;
};

// The installation root as the kernel names files: no links in it.
std::string real_root()
{
    char buf[PATH_MAX];
    std::string root = root_dir();
    return realpath(root.c_str(), buf) != nullptr ? buf : root;
}

bool ends_with(const std::string &s, const std::string &tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Names the file in the catalog's terms: an image of a client, an image
// directory's ".lck", a stand-alone lock file, or another file.
void describe(Lock &l, const std::string &root)
{
    // The images directory below `root`, as images_dir() builds it.
    std::string images = root + images_dir().substr(root_dir().size()) + "/";
    std::string base = l.path.substr(l.path.rfind('/') + 1);
    int timestamp = 0;
    if (l.path.compare(0, images.size(), images) == 0) {
        std::string rest = l.path.substr(images.size());
        l.client = rest.substr(0, rest.find('/'));
        if (base == ".lck")
            l.what = "directory lock";
        else if (is_an_image_file(base.c_str(), &timestamp) != 0)
            l.what = "image", l.image = base;
    }
    if (l.what.empty())
        l.what = ends_with(base, ".lck") ? "lock file" : "file";
}

struct Filter {
    const char *client = nullptr;
    const char *image = nullptr;
    bool keeps(const Lock &l) const
    {
        return (client == nullptr || l.client == client) && (image == nullptr || l.image == image);
    }
};

// The locks on files under the root that `filter` keeps, named.
std::vector<Lock> catalog_locks(std::vector<Lock> all, const Filter &filter)
{
    std::string root = real_root();
    std::vector<Lock> kept;
    OpenFiles open_files;
    for (Lock &l : all) {
        l.path = open_files.path(l);
        if (l.path.compare(0, root.size() + 1, root + "/") != 0)
            continue;
        describe(l, root);
        if (!filter.keeps(l))
            continue;
        l.holder.command = command_of(l.holder.pid);
        for (Party &w : l.waiters)
            w.command = command_of(w.pid);
        kept.push_back(std::move(l));
    }
    return kept;
}

std::string byte_text(const Party &p)
{
    if (p.start == p.end)
        return std::to_string(p.start);
    return std::to_string(p.start) + "-" + (p.end < 0 ? "EOF" : std::to_string(p.end));
}

// ---- the two forms -----------------------------------------------------------

using Row = std::vector<std::string>;

Row party_row(const std::string &what, const Lock &l, const Party &p, bool first)
{
    return {what,      first ? l.client : "", first ? l.image : "",
            p.type,    byte_text(p),          std::to_string(p.pid),
            p.command, first ? l.path : ""};
}

void print_table(const std::vector<Lock> &locks)
{
    std::vector<Row> rows = {{"WHAT", "CLIENT", "IMAGE", "TYPE", "BYTE", "PID", "COMMAND", "PATH"}};
    for (const Lock &l : locks) {
        rows.push_back(party_row(l.what, l, l.holder, true));
        for (const Party &w : l.waiters)
            rows.push_back(party_row(" -> waits", l, w, false));
    }
    std::vector<std::size_t> width(rows[0].size(), 0);
    for (const Row &r : rows)
        for (std::size_t i = 0; i < r.size(); i++)
            width[i] = std::max(width[i], r[i].size());
    for (const Row &r : rows) {
        std::string line;
        for (std::size_t i = 0; i < r.size(); i++)
            line += i + 1 < r.size() ? r[i] + std::string(width[i] - r[i].size() + 2, ' ') : r[i];
        while (!line.empty() && line.back() == ' ')
            line.pop_back();
        output::line(line);
    }
}

nlohmann::json party_json(const Party &p)
{
    nlohmann::json j = {{"pid", p.pid}, {"type", p.type}, {"start", p.start}};
    j["end"] = p.end < 0 ? nlohmann::json(nullptr) : nlohmann::json(p.end);
    output::put_name(j, "command", p.command.c_str());
    return j;
}

void print_json(const std::vector<Lock> &locks, const char *source)
{
    nlohmann::json list = nlohmann::json::array();
    for (const Lock &l : locks) {
        nlohmann::json j = party_json(l.holder);
        j["kind"] = l.kind;
        j["what"] = l.what;
        output::put_name(j, "path", l.path.c_str());
        if (!l.client.empty())
            output::put_name(j, "client", l.client.c_str());
        if (!l.image.empty())
            output::put_name(j, "image", l.image.c_str());
        j["waiters"] = nlohmann::json::array();
        for (const Party &w : l.waiters)
            j["waiters"].push_back(party_json(w));
        list.push_back(j);
    }
    output::json({{"source", source}, {"locks", list}});
}

// ---- without /proc/locks ---------------------------------------------------------

// What another process holds on byte 0 of `path`, as F_GETLK reports it.
std::optional<Lock> probe(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_len = 1;
    int rc = fcntl(fd, F_GETLK, &fl);
    close(fd);
    if (rc != 0 || fl.l_type == F_UNLCK)
        return std::nullopt;
    Lock l;
    l.kind = "POSIX";
    l.path = path;
    l.holder.pid = fl.l_pid;
    l.holder.type = fl.l_type == F_WRLCK ? "WRITE" : "READ";
    l.holder.start = fl.l_start;
    l.holder.end = fl.l_len == 0 ? -1 : fl.l_start + fl.l_len - 1;
    l.holder.command = command_of(fl.l_pid);
    return l;
}

// The image's own lock and its directory's, found through the walk of the
// client's directory (the one place that knows the structure in force).
int probe_image(const char *client, const char *image, std::vector<Lock> &out)
{
    std::string dir;
    CatalogWalk walk(images_dir(), get_IDIRSTRUCT_val());
    walk.images(
        client,
        [&](const ImageEntry &e) {
            if (std::strcmp(e.name, image) != 0)
                return true;
            dir = e.dir;
            return false;
        },
        [](const std::string &, int) {});
    if (dir.empty())
        return exit_status::fail_plain(kLocks, std::string(client) + " " + image, "no such image",
                                       exit_status::kNotFound);
    for (const std::string &path : {dir + "/" + image, dir + "/.lck"}) {
        if (std::optional<Lock> l = probe(path)) {
            describe(*l, root_dir());
            out.push_back(*l);
        }
    }
    return exit_status::kSuccess;
}

} // namespace

} // namespace kravncat

int cmd_locks(const cli::Command &cmd, int argc, char **argv)
{
    using namespace kravncat;
    bool json = false;
    cli::Options opts(cmd, argc, argv, "", {{"json", no_argument, nullptr, 'j'}});
    if (!opts.read([&](int) { return json = true; }) || !opts.want_operands(0, 2, ""))
        return opts.result();
    Filter filter;
    if (opts.operand_count() > 0)
        filter.client = opts.operands()[0];
    if (opts.operand_count() > 1)
        filter.image = opts.operands()[1];
    if (int ended = check_root(cmd.name); ended >= 0)
        return ended;

    std::vector<Lock> locks;
    const char *source = kProcLocks;
    if (std::optional<std::vector<Lock>> all = read_proc_locks()) {
        locks = catalog_locks(std::move(*all), filter);
    } else {
        int err = errno;
        if (filter.image == nullptr)
            return exit_status::fail_plain(kLocks, kProcLocks,
                                           std::string(std::strerror(err)) +
                                               "; name a client and an image to probe it",
                                           exit_status::kSystem);
        std::fprintf(stderr, "kravncat: locks: %s: %s; probing %s %s with F_GETLK\n", kProcLocks,
                     std::strerror(err), filter.client, filter.image);
        source = "F_GETLK";
        if (int rc = probe_image(filter.client, filter.image, locks); rc != 0)
            return rc;
    }
    if (json)
        print_json(locks, source);
    else if (!locks.empty())
        print_table(locks);
    return exit_status::kSuccess;
}
