// kravncat locks: who holds a catalog lock right now, and who waits for it.
//
// The kernel lists every lock in /proc/locks by the locked file's device
// and inode, with the holder's pid (-1 for a lock of an open file
// description), and each process blocked on a lock as a "->" line after
// it.  The device there is the file's superblock's, which is not always
// what stat says (btrfs subvolumes and overlay's layers have devices of
// their own), so every file is keyed here by its mount: statx names the
// mount, and /proc/PID/mountinfo that mount's superblock device.
//
// A lock is tied to a path through the descriptors of every process whose
// /proc/PID/fd can be read.  What is left (another user's processes, a lock
// whose description no readable process holds) is looked for by the files
// themselves: the named image and its lock files, or a walk of the images
// directory bounded by its depth that ends as soon as nothing is left.  A
// lock on the root's file systems that still has no path is counted, never
// passed over in silence.  A process that has a locked catalog file open
// without a lock or a request of its own on it is a polling waiter: the
// library's default policy tries F_SETLK once a second.
//
// Without /proc/locks (no procfs, or a hardened one) the named image can
// still be probed: F_GETLK on its byte 0 and on its directory's ".lck"
// tells whether another process holds them and which one, though not who
// waits.
#include "catalog/catalog.h"
#include "catalog_walk.h"
#include "cli.h"
#include "commands.h"
#include "dir_stream.h"
#include "exit_status.h"
#include "json_fields.h"
#include "output.h"
#include "table.h"

#include "zovodeviv.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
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
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <tuple>
#include <unistd.h>
#include <utility>
#include <vector>

namespace kravncat
{

namespace
{

constexpr const char *kLocks = "locks";
constexpr const char *kProcLocks = "/proc/locks";
// The walk reaches CLIENT/TIMESTAMP/FILE below the images directory: the
// deepest place the catalog keeps a lock file in either structure.
constexpr int kWalkDepth = 3;
constexpr unsigned kDefaultWatchSeconds = 2;

using Device = std::pair<unsigned, unsigned>;

struct FileId {
    Device device;
    unsigned long long inode = 0;
    bool operator<(const FileId &o) const
    {
        return std::tie(device, inode) < std::tie(o.device, o.inode);
    }
    bool operator==(const FileId &o) const { return device == o.device && inode == o.inode; }
};

// The N numbers of "A:B" or "A:B:C", each in its base: every character
// used and none out of its range (sscanf would wrap one silently).
template <std::size_t N>
bool colon_numbers(const std::string &text, const int (&bases)[N], unsigned long long (&out)[N])
{
    const char *p = text.c_str();
    for (std::size_t i = 0; i < N; i++) {
        if (i > 0 && *p++ != ':')
            return false;
        // strtoull would take spaces and a sign first.
        if (std::isxdigit(static_cast<unsigned char>(*p)) == 0)
            return false;
        char *end = nullptr;
        errno = 0;
        out[i] = std::strtoull(p, &end, bases[i]);
        if (end == p || errno == ERANGE)
            return false;
        p = end;
    }
    return *p == '\0';
}

// A device number "MAJOR:MINOR" in `base`.
bool device_of(const std::string &text, int base, Device *device)
{
    const int bases[2] = {base, base};
    unsigned long long n[2] = {};
    if (!colon_numbers(text, bases, n) || n[0] > UINT_MAX || n[1] > UINT_MAX)
        return false;
    *device = {static_cast<unsigned>(n[0]), static_cast<unsigned>(n[1])};
    return true;
}

using Fields = std::vector<std::string>;

Fields split(const std::string &text)
{
    std::istringstream in(text);
    Fields out;
    for (std::string w; in >> w;)
        out.push_back(w);
    return out;
}

// A small /proc file whole; "" when it cannot be read.
std::string read_text(const std::string &path)
{
    std::string text;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return text;
    char buf[4096];
    for (ssize_t n = read(fd, buf, sizeof buf); n > 0; n = read(fd, buf, sizeof buf))
        text.append(buf, static_cast<std::size_t>(n));
    close(fd);
    return text;
}

bool under(const std::string &path, const std::string &dir)
{
    return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
           path[dir.size()] == '/';
}

// ---- mounts ------------------------------------------------------------------

// mountinfo writes a space, tab, newline or backslash in a path as \ooo.
std::string unescape(const std::string &s)
{
    std::string out;
    for (std::size_t i = 0; i < s.size(); i++) {
        if (s[i] == '\\' && i + 3 < s.size()) {
            out += static_cast<char>(std::strtol(s.substr(i + 1, 3).c_str(), nullptr, 8));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

class Mounts
{
public:
    Mounts() { load("/proc/self/mountinfo", own_); }

    // The superblock device of mount `id`, looked up in `pid`'s mount
    // namespace when ours does not have it (pid 0: ours only).
    std::optional<Device> device(unsigned long long id, long pid)
    {
        auto found = own_.find(id);
        if (found != own_.end())
            return found->second.device;
        if (pid <= 0)
            return std::nullopt;
        auto table = others_.find(pid);
        if (table == others_.end()) {
            table = others_.emplace(pid, Table()).first;
            load("/proc/" + std::to_string(pid) + "/mountinfo", table->second);
        }
        found = table->second.find(id);
        if (found == table->second.end())
            return std::nullopt;
        return found->second.device;
    }

    // The devices of the mount that holds `dir` (a real path) and of every
    // mount below it: the file systems the catalog's files can be on.
    std::set<Device> devices_for(const std::string &dir) const
    {
        std::set<Device> out;
        std::size_t longest = 0;
        Device holder{0, 0};
        for (const auto &[id, m] : own_) {
            if (under(m.point, dir))
                out.insert(m.device);
            bool holds = m.point == "/" || m.point == dir || under(dir, m.point);
            if (holds && m.point.size() >= longest)
                longest = m.point.size(), holder = m.device;
        }
        out.insert(holder);
        return out;
    }

private:
    struct Mount {
        Device device;
        std::string point;
    };
    using Table = std::map<unsigned long long, Mount>;

    // "36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw"
    static void load(const std::string &path, Table &table)
    {
        std::ifstream in(path);
        for (std::string text; std::getline(in, text);) {
            Fields f = split(text);
            Mount m;
            if (f.size() < 5 || !device_of(f[2], 10, &m.device))
                continue;
            m.point = unescape(f[4]);
            table[std::strtoull(f[0].c_str(), nullptr, 10)] = m;
        }
    }

    Table own_;
    std::map<long, Table> others_;
};

// The file at `path` as /proc/locks names it; `pid` is the process whose
// descriptor `path` is (0 for our own paths).
std::optional<FileId> file_id(const std::string &path, Mounts &mounts, long pid)
{
    struct statx sx;
    if (statx(AT_FDCWD, path.c_str(), AT_STATX_DONT_SYNC, STATX_INO | STATX_MNT_ID, &sx) != 0)
        return std::nullopt;
    FileId id{{sx.stx_dev_major, sx.stx_dev_minor}, sx.stx_ino};
    if ((sx.stx_mask & STATX_MNT_ID) != 0)
        if (std::optional<Device> dev = mounts.device(sx.stx_mnt_id, pid))
            id.device = *dev;
    return id;
}

// ---- /proc/locks ---------------------------------------------------------------

// One process's part in a lock: the holder's lock, a waiter's request, or
// a poller's open file.
struct Party {
    long pid = 0;
    std::string command;
    std::string type; // POSIX, OFDLCK, FLOCK...; "" for a poller
    std::string mode; // READ, WRITE, polling
    long long start = 0;
    long long end = -1;          // -1: to the end of the file
    std::optional<bool> pausing; // a poller between two tries
    bool polling() const { return mode == "polling"; }
};

struct Lock {
    FileId file;
    Party holder;
    std::vector<Party> waiters;
    std::string path;
    // What the file is in the catalog.
    std::string what;
    std::string client;
    std::string image;
    // The command a `kravncat lock` or `image-lock` holder runs.
    long child_pid = 0;
    std::vector<std::string> child_argv;
};

// "1: POSIX  ADVISORY  WRITE 4242 fe:00:1234 0 EOF", or the same with "->"
// after the number for a waiter.
bool parse_line(const std::string &text, bool *waiter, Lock *out)
{
    Fields f = split(text);
    *waiter = f.size() > 1 && f[1] == "->";
    std::size_t at = *waiter ? 2 : 1;
    if (f.size() < at + 7)
        return false;
    Party &p = out->holder;
    p.type = f[at];
    p.mode = f[at + 2];
    p.pid = std::strtol(f[at + 3].c_str(), nullptr, 10);
    p.start = std::strtoll(f[at + 5].c_str(), nullptr, 10);
    p.end = f[at + 6] == "EOF" ? -1 : std::strtoll(f[at + 6].c_str(), nullptr, 10);
    FileId &id = out->file;
    const int bases[3] = {16, 16, 10};
    unsigned long long n[3] = {};
    if (!colon_numbers(f[at + 4], bases, n) || n[0] > UINT_MAX || n[1] > UINT_MAX)
        return false;
    id.device = {static_cast<unsigned>(n[0]), static_cast<unsigned>(n[1])};
    id.inode = n[2];
    return true;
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
        Lock l;
        bool waiter = false;
        if (!parse_line(buf, &waiter, &l))
            continue;
        if (!waiter)
            locks.push_back(l);
        else if (!locks.empty())
            locks.back().waiters.push_back(l.holder);
    }
    return locks;
}

// One lock as /proc/locks tells it, whatever its place in the list.
using LockKey = std::tuple<FileId, long, std::string, std::string, long long, long long>;

LockKey key_of(const Lock &l)
{
    const Party &p = l.holder;
    return {l.file, p.pid, p.type, p.mode, p.start, p.end};
}

// The locks held now: a lock read earlier and gone since was let go
// while its descriptors were being read, not hidden.
std::set<LockKey> held_now()
{
    std::set<LockKey> held;
    if (std::optional<std::vector<Lock>> all = read_proc_locks())
        for (const Lock &l : *all)
            held.insert(key_of(l));
    return held;
}

// The name the kernel keeps for `pid` (its comm), "" when there is none.
std::string process_name_of(long pid)
{
    if (pid <= 0)
        return "";
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string comm;
    std::getline(in, comm);
    return comm;
}

// ---- every process's open files ----------------------------------------------------

struct Opener {
    long pid;
    std::string fd;
};

struct OpenFile {
    std::string path;
    std::vector<Opener> openers; // kept for files under the root only
};

// The files the processes we may look at have open, by the kernel's
// device and inode, read once for all locks.
class OpenFiles
{
public:
    OpenFiles(Mounts &mounts, std::string root) : mounts_(mounts), root_(std::move(root)) {}

    void scan()
    {
        DirStream proc = open_dir("/proc");
        for (const dirent *e = proc ? readdir(proc.get()) : nullptr; e != nullptr;
             e = readdir(proc.get())) {
            char *tail = nullptr;
            long pid = std::strtol(e->d_name, &tail, 10);
            if (pid > 0 && *tail == '\0')
                scan_process(pid);
        }
    }

    const OpenFile *find(const FileId &id) const
    {
        auto found = files_.find(id);
        return found != files_.end() ? &found->second : nullptr;
    }

private:
    void scan_process(long pid)
    {
        std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
        DirStream d = open_dir(fd_dir);
        for (const dirent *e = d ? readdir(d.get()) : nullptr; e != nullptr; e = readdir(d.get()))
            if (e->d_name[0] != '.')
                add(pid, fd_dir + "/" + e->d_name, e->d_name);
    }

    void add(long pid, const std::string &link, const char *fd)
    {
        char target[PATH_MAX];
        ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        // Pipes, sockets and other files without a path hold no catalog lock.
        if (n <= 0 || target[0] != '/')
            return;
        std::optional<FileId> id = file_id(link, mounts_, pid);
        if (!id)
            return;
        OpenFile &f = files_[*id];
        if (f.path.empty())
            f.path.assign(target, static_cast<std::size_t>(n));
        if (under(f.path, root_))
            f.openers.push_back({pid, fd});
    }

    Mounts &mounts_;
    std::string root_;
    std::map<FileId, OpenFile> files_;
};

// ---- naming --------------------------------------------------------------------------

// A path without symbolic links, as the kernel names open files.
std::string real_path(const std::string &path)
{
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) != nullptr ? buf : path;
}

bool ends_with(const std::string &s, const std::string &tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Names the file in the catalog's terms: an image of a client, an image
// directory's ".lck", a stand-alone lock file, or another file.
void describe(Lock &l, const std::string &images)
{
    std::string base = l.path.substr(l.path.rfind('/') + 1);
    int timestamp = 0;
    if (under(l.path, images)) {
        std::string rest = l.path.substr(images.size() + 1);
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

// The directory that holds the image, where the library opens it; ""
// for names it refuses or cannot place.
std::string image_dir(const char *client, const char *image)
{
    return image_dir_of(client, image, get_IDIRSTRUCT_val());
}

// The files an image's locks are on: the image, its directory's lock file
// and the stand-alone lock file named after it, each as the library names
// it.
std::vector<std::string> image_lock_files(const std::string &dir, const std::string &image)
{
    std::string image_path = dir + "/" + image;
    std::vector<std::string> files = {image_path, dir + "/" + catalog::dir_lock_name};
    char lock_name[catalog::path_size];
    if (image_path.size() < sizeof lock_name) {
        std::memcpy(lock_name, image_path.c_str(), image_path.size() + 1);
        if (catalog::header_lock_name(lock_name, sizeof lock_name))
            files.emplace_back(lock_name);
    }
    return files;
}

// ---- looking for files by their id ------------------------------------------------------

// Finds the paths of `wanted` files among the catalog's own: the ids of
// the files it sees are compared, nothing is opened.
class Search
{
public:
    Search(Mounts &mounts, std::set<FileId> wanted) : mounts_(mounts), wanted_(std::move(wanted))
    {
        for (const FileId &id : wanted_)
            inodes_.insert(id.inode);
    }

    bool done() const { return wanted_.empty(); }
    // False when a directory could not be listed: what is left may be there.
    bool complete() const { return complete_; }
    const std::map<FileId, std::string> &found() const { return found_; }

    // The id of `path`; true when it was one of those wanted.
    bool look_at(const std::string &path, unsigned long long *inode = nullptr)
    {
        std::optional<FileId> id = file_id(path, mounts_, 0);
        if (id && inode != nullptr)
            *inode = id->inode;
        if (!id || wanted_.erase(*id) == 0)
            return false;
        found_[*id] = path;
        return true;
    }

    // The lock files and images below `dir`, `depth` levels down at most.
    void walk(const std::string &dir, int depth)
    {
        DirStream d = open_dir(dir);
        if (!d) {
            complete_ = false;
            return;
        }
        Listed listed;
        for (const dirent *e = readdir(d.get()); e != nullptr && !done(); e = readdir(d.get()))
            visit(dir, e, depth, listed);
    }

private:
    // Whether the inode numbers a directory listing gives are those statx
    // gives, told by its first candidate: then only a file whose listed
    // inode is wanted is looked at, so a walk of 100,000 images makes a
    // handful of statx calls rather than 100,000.
    struct Listed {
        bool checked = false;
        bool same_inodes = false;
    };

    void visit(const std::string &dir, const dirent *e, int depth, Listed &listed)
    {
        std::string name = e->d_name;
        if (name == "." || name == "..")
            return;
        std::string path = dir + "/" + name;
        bool is_dir = e->d_type == DT_DIR;
        if (e->d_type == DT_UNKNOWN) {
            struct stat st;
            is_dir = lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        }
        int timestamp = 0;
        if (is_dir) {
            if (depth > 1)
                walk(path, depth - 1);
            return;
        }
        if (listed.same_inodes && inodes_.count(e->d_ino) == 0)
            return;
        if (!ends_with(name, ".lck") && is_an_image_file(name.c_str(), &timestamp) == 0)
            return;
        unsigned long long inode = 0;
        look_at(path, &inode);
        if (!listed.checked)
            listed.same_inodes = inode == e->d_ino;
        listed.checked = true;
    }

    Mounts &mounts_;
    std::set<FileId> wanted_;
    std::set<unsigned long long> inodes_;
    std::map<FileId, std::string> found_;
    bool complete_ = true;
};

// ---- who is who -----------------------------------------------------------------------------

std::vector<std::string> argv_of(long pid)
{
    std::string text = read_text("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> argv;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\0', at);
        if (end == std::string::npos)
            end = text.size();
        argv.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return argv;
}

// A `kravncat lock` or `image-lock` process, which holds its lock for the
// command it runs.
bool is_lock_tool(long pid)
{
    std::vector<std::string> argv = argv_of(pid);
    if (argv.empty() || argv[0].substr(argv[0].rfind('/') + 1).rfind("kravncat", 0) != 0)
        return false;
    for (std::size_t i = 1; i < argv.size(); i++)
        if (argv[i].empty() || argv[i][0] != '-')
            return argv[i] == "lock" || argv[i] == "image-lock";
    return false;
}

// The parent pid /proc/PID/stat gives; 0 when it cannot be read.
long parent_of(long pid)
{
    std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    std::size_t close = stat.rfind(')');
    Fields f = split(close == std::string::npos ? "" : stat.substr(close + 1));
    return f.size() > 1 ? std::strtol(f[1].c_str(), nullptr, 10) : 0;
}

// The first child of `pid`, by the parent pid each /proc/N/stat gives; 0
// when it has none.
long child_of(long pid)
{
    DirStream proc = open_dir("/proc");
    for (const dirent *e = proc ? readdir(proc.get()) : nullptr; e != nullptr;
         e = readdir(proc.get())) {
        char *tail = nullptr;
        long n = std::strtol(e->d_name, &tail, 10);
        if (n <= 0 || *tail != '\0')
            continue;
        std::string stat = read_text("/proc/" + std::string(e->d_name) + "/stat");
        std::size_t close = stat.rfind(')');
        Fields f = split(close == std::string::npos ? "" : stat.substr(close + 1));
        if (f.size() > 1 && std::strtol(f[1].c_str(), nullptr, 10) == pid)
            return n;
    }
    return 0;
}

// Whether a poller sleeps between two tries, where its kernel state can be
// read: the system call it is in ("running": on a processor, so trying),
// or else the kernel function it waits in.
std::optional<bool> pausing(long pid)
{
    std::string proc = "/proc/" + std::to_string(pid);
    Fields call = split(read_text(proc + "/syscall"));
    if (!call.empty() && call[0] == "running")
        return false;
    if (!call.empty() && call[0] != "-1") {
        long nr = std::strtol(call[0].c_str(), nullptr, 10);
        return nr == SYS_clock_nanosleep
#ifdef SYS_nanosleep
               || nr == SYS_nanosleep
#endif
            ;
    }
    std::string wchan = read_text(proc + "/wchan");
    if (wchan.empty() || wchan == "0")
        return std::nullopt;
    return wchan.find("nanosleep") != std::string::npos;
}

// The open file description that holds an OFD lock, named by its
// /proc/PID/fdinfo "lock:" line.
bool holds_ofd_lock(const Opener &o, const Party &held)
{
    std::ifstream in("/proc/" + std::to_string(o.pid) + "/fdinfo/" + o.fd);
    for (std::string text; std::getline(in, text);) {
        if (text.rfind("lock:", 0) != 0)
            continue;
        Lock l;
        bool waiter = false;
        if (parse_line(text.substr(5), &waiter, &l) && !waiter && l.holder.type == "OFDLCK" &&
            l.holder.mode == held.mode && l.holder.start == held.start && l.holder.end == held.end)
            return true;
    }
    return false;
}

// ---- the listing ------------------------------------------------------------------------------

struct Listing {
    std::vector<Lock> locks;
    int unmatched = 0;
};

class Lister
{
public:
    explicit Lister(const Filter &filter)
        : filter_(filter), root_(real_path(root_dir())), images_(real_path(images_dir())),
          open_files_(mounts_, root_)
    {
    }

    Listing list(std::vector<Lock> all)
    {
        open_files_.scan();
        std::set<LockKey> held = held_now();
        std::vector<Lock *> left;
        for (Lock &l : all)
            if (const OpenFile *f = open_files_.find(l.file))
                l.path = f->path;
            else if (held.count(key_of(l)) != 0)
                left.push_back(&l);
        bool searched_all = search(left);
        Listing out;
        for (Lock &l : all) {
            if (!under(l.path, root_))
                continue;
            describe(l, images_);
            if (filter_.keeps(l))
                out.locks.push_back(std::move(l));
        }
        out.unmatched = searched_all ? 0 : unmatched_count(left);
        add_pollers(out.locks);
        for (Lock &l : out.locks)
            name_parties(l);
        return out;
    }

private:
    // Looks for the files of the locks left by their ids; true when every
    // file the filter could keep was looked at.
    bool search(std::vector<Lock *> &left)
    {
        std::set<Device> devices = mounts_.devices_for(root_);
        std::set<FileId> wanted;
        for (const Lock *l : left)
            if (devices.count(l->file.device) != 0)
                wanted.insert(l->file);
        if (wanted.empty())
            return true;
        Search s(mounts_, wanted);
        if (filter_.image != nullptr) {
            std::string dir = image_dir(filter_.client, filter_.image);
            if (!dir.empty())
                for (const std::string &path : image_lock_files(real_path(dir), filter_.image))
                    s.look_at(path);
        } else if (filter_.client != nullptr) {
            s.walk(images_ + "/" + filter_.client, kWalkDepth - 1);
        } else {
            s.walk(images_, kWalkDepth);
        }
        for (Lock *l : left) {
            auto found = s.found().find(l->file);
            if (found != s.found().end())
                l->path = found->second;
        }
        left.erase(std::remove_if(left.begin(), left.end(),
                                  [&](const Lock *l) {
                                      return !l->path.empty() || devices.count(l->file.device) == 0;
                                  }),
                   left.end());
        // A named image or client was searched whole: nothing of it is left.
        return filter_.client != nullptr && s.complete();
    }

    static int unmatched_count(const std::vector<Lock *> &left)
    {
        return static_cast<int>(left.size());
    }

    // Every process with a locked file open that neither holds a lock on
    // it nor waits in the kernel for one polls for it.
    void add_pollers(std::vector<Lock> &locks)
    {
        std::map<FileId, std::set<long>> known;
        for (Lock &l : locks) {
            // The processes that share the holding description (a job that
            // inherited it) hold the lock with it: none of them polls.
            if (l.holder.type == "OFDLCK" && l.holder.pid < 0)
                known[l.file].merge(find_ofd_holder(l));
            known[l.file].insert(l.holder.pid);
            for (const Party &w : l.waiters)
                known[l.file].insert(w.pid);
        }
        for (Lock &l : locks) {
            const OpenFile *f = open_files_.find(l.file);
            if (f == nullptr)
                continue;
            for (const Opener &o : f->openers)
                if (known[l.file].insert(o.pid).second)
                    l.waiters.push_back(poller(o.pid));
        }
    }

    // A description that a job inherited is open in several processes;
    // the holder shown is the topmost of them (for a `kravncat lock` job,
    // the tool, whose COMMAND is shown with it).
    // Returns every process that has the description open.
    std::set<long> find_ofd_holder(Lock &l)
    {
        std::set<long> holders;
        const OpenFile *f = open_files_.find(l.file);
        if (f == nullptr)
            return holders;
        for (const Opener &o : f->openers)
            if (holds_ofd_lock(o, l.holder))
                holders.insert(o.pid);
        for (long pid : holders)
            if (holders.count(parent_of(pid)) == 0) {
                l.holder.pid = pid;
                break;
            }
        return holders;
    }

    static Party poller(long pid)
    {
        Party p;
        p.pid = pid;
        p.mode = "polling";
        p.start = -1;
        p.pausing = pausing(pid);
        return p;
    }

    static void name_parties(Lock &l)
    {
        l.holder.command = process_name_of(l.holder.pid);
        for (Party &w : l.waiters)
            w.command = process_name_of(w.pid);
        if (l.holder.pid > 0 && is_lock_tool(l.holder.pid)) {
            l.child_pid = child_of(l.holder.pid);
            if (l.child_pid > 0)
                l.child_argv = argv_of(l.child_pid);
        }
    }

    Filter filter_;
    std::string root_;
    std::string images_;
    Mounts mounts_;
    OpenFiles open_files_;
};

// ---- the two forms ------------------------------------------------------------------------------

// How long a --watch has seen each lock held: /proc/locks keeps no start
// time, so a lock's age is counted from the first refresh that showed it.
class Seen
{
public:
    using Clock = std::chrono::steady_clock;

    void refresh(const std::vector<Lock> &locks)
    {
        Clock::time_point now = Clock::now();
        std::map<Key, Clock::time_point> kept;
        for (const Lock &l : locks) {
            Key k = key(l);
            auto found = first_.find(k);
            kept[k] = found != first_.end() ? found->second : now;
        }
        first_ = std::move(kept);
        now_ = now;
    }

    long long seconds(const Lock &l) const
    {
        auto found = first_.find(key(l));
        if (found == first_.end())
            return 0;
        return std::chrono::duration_cast<std::chrono::seconds>(now_ - found->second).count();
    }

private:
    using Key = LockKey;
    static Key key(const Lock &l) { return key_of(l); }

    std::map<Key, Clock::time_point> first_;
    Clock::time_point now_;
};

std::string byte_text(const Party &p)
{
    if (p.polling())
        return "-";
    if (p.start == p.end)
        return std::to_string(p.start);
    return std::to_string(p.start) + "-" + (p.end < 0 ? "EOF" : std::to_string(p.end));
}

std::string mode_text(const Party &p)
{
    if (!p.polling() || !p.pausing)
        return p.mode;
    return *p.pausing ? "polling, in pause" : "polling, trying";
}

std::string pid_text(long pid)
{
    return pid > 0 ? std::to_string(pid) : "-";
}

// A name in a table cell: quoted so that a space or a newline in it never
// splits a column or a row; an empty cell stays empty.
std::string name_text(const std::string &name)
{
    return name.empty() ? std::string() : output::quoted(name);
}

std::string command_text(const Lock &l, const Party &p, bool holder)
{
    std::string text = p.command.empty() ? "-" : output::quoted(p.command);
    if (!holder || l.child_pid <= 0)
        return text;
    text += " (runs " + std::to_string(l.child_pid) + ":";
    for (const std::string &a : l.child_argv)
        text += " " + output::quoted(a);
    return text + ")";
}

using table::Row;

Row party_row(const std::string &what, const Lock &l, const Party &p, bool holder, const Seen *seen)
{
    Row r = {what,
             holder ? name_text(l.client) : "",
             holder ? name_text(l.image) : "",
             mode_text(p),
             byte_text(p),
             p.type,
             pid_text(p.pid),
             command_text(l, p, holder)};
    if (seen != nullptr)
        r.push_back(holder ? std::to_string(seen->seconds(l)) + "s" : "");
    r.push_back(holder ? name_text(l.path) : "");
    return r;
}

std::string unmatched_text(int unmatched)
{
    std::string count = std::to_string(unmatched) + (unmatched == 1 ? " lock" : " locks");
    if (geteuid() != 0)
        return count + " not shown: run as root to see them";
    return count + " not shown: their files were not found under the installation root";
}

void print_table(const Listing &listing, const Seen *seen)
{
    Row head = {"WHAT", "CLIENT", "IMAGE", "MODE", "BYTE", "TYPE", "PID", "COMMAND"};
    if (seen != nullptr)
        head.push_back("SEEN HELD");
    head.push_back("PATH");
    std::vector<Row> rows = {head};
    for (const Lock &l : listing.locks) {
        rows.push_back(party_row(l.what, l, l.holder, true, seen));
        for (const Party &w : l.waiters)
            rows.push_back(party_row(w.polling() ? " -> polls" : " -> waits", l, w, false, seen));
    }
    if (!listing.locks.empty())
        for (const std::string &line : table::render(rows))
            output::line(line);
    if (listing.unmatched > 0)
        output::line(unmatched_text(listing.unmatched));
}

using json_fields::number_or_null;

nlohmann::json party_json(const Party &p)
{
    nlohmann::json j = {{"pid", p.pid}};
    json_fields::put_name(j, "command", p.command.c_str());
    j["type"] = json_fields::text_or_null(p.type);
    j["mode"] = p.mode;
    j["start"] = number_or_null(p.start, !p.polling());
    j["end"] = number_or_null(p.end, !p.polling() && p.end >= 0);
    return j;
}

nlohmann::json lock_json(const Lock &l, const Seen *seen)
{
    nlohmann::json j = party_json(l.holder);
    j["what"] = l.what;
    json_fields::put_name(j, "path", l.path.c_str());
    if (!l.client.empty())
        json_fields::put_name(j, "client", l.client.c_str());
    if (!l.image.empty())
        json_fields::put_name(j, "image", l.image.c_str());
    j["child_pid"] = number_or_null(l.child_pid, l.child_pid > 0);
    json_fields::put_names(j, "child_argv", l.child_argv);
    if (seen != nullptr)
        j["seen_seconds"] = seen->seconds(l);
    j["waiters"] = nlohmann::json::array();
    for (const Party &w : l.waiters) {
        nlohmann::json wj = party_json(w);
        wj["blocker"] = number_or_null(l.holder.pid, l.holder.pid > 0);
        wj["is_pausing"] = w.pausing ? nlohmann::json(*w.pausing) : nlohmann::json(nullptr);
        j["waiters"].push_back(wj);
    }
    return j;
}

void print_json(const Listing &listing, const char *source, const Seen *seen)
{
    nlohmann::json list = nlohmann::json::array();
    for (const Lock &l : listing.locks)
        list.push_back(lock_json(l, seen));
    output::json({{"source", source}, {"locks", list}, {"unmatched", listing.unmatched}});
}

// ---- without /proc/locks
// ---------------------------------------------------------------------------

// What another process holds on byte 0 of `path`, as F_GETLK reports it.
std::optional<Lock> probe(const std::string &path)
{
    // A lock file another user planted may be a FIFO or a terminal: the
    // look neither blocks nor takes a controlling terminal.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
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
    l.path = path;
    l.holder.type = "POSIX";
    l.holder.pid = fl.l_pid;
    l.holder.mode = fl.l_type == F_WRLCK ? "WRITE" : "READ";
    l.holder.start = fl.l_start;
    l.holder.end = fl.l_len == 0 ? -1 : fl.l_start + fl.l_len - 1;
    l.holder.command = process_name_of(fl.l_pid);
    return l;
}

// The image's own lock and its directory's.
int probe_image(const char *client, const char *image, Listing &out)
{
    std::string dir = image_dir(client, image);
    if (dir.empty())
        return exit_status::fail_plain(kLocks, output::quoted(client) + " " + output::quoted(image),
                                       "no such image", exit_status::kNotFound);
    for (const std::string &path : {dir + "/" + image, dir + "/.lck"}) {
        if (std::optional<Lock> l = probe(path)) {
            describe(*l, images_dir());
            out.locks.push_back(*l);
        }
    }
    return exit_status::kSuccess;
}

// One view of the locks: from /proc/locks, or by the probe.  For the probe,
// `note` says why /proc/locks was not used; a text view shows it among its
// results, as the JSON document's source field does.
int take_view(const Filter &filter, Listing &listing, const char **source, std::string &note)
{
    *source = kProcLocks;
    if (std::optional<std::vector<Lock>> all = read_proc_locks()) {
        listing = Lister(filter).list(std::move(*all));
        return exit_status::kSuccess;
    }
    int err = errno;
    if (filter.image == nullptr)
        return exit_status::fail_plain(kLocks, kProcLocks,
                                       std::string(std::strerror(err)) +
                                           "; name a client and an image to probe it",
                                       exit_status::kSystem);
    note = std::string(kProcLocks) + ": " + std::strerror(err) + "; probed " +
           output::quoted(filter.client) + " " + output::quoted(filter.image) + " with F_GETLK";
    *source = "F_GETLK";
    return probe_image(filter.client, filter.image, listing);
}

// --watch: the view again every `seconds`, until interrupted or until
// standard output is gone.  A terminal gets the table redrawn in place,
// anything else one JSON document per refresh.
int watch(const Filter &filter, unsigned seconds, bool json)
{
    bool in_place = !json && isatty(STDOUT_FILENO) != 0;
    Seen seen;
    for (;;) {
        Listing listing;
        const char *source = nullptr;
        std::string note;
        if (int rc = take_view(filter, listing, &source, note); rc != 0)
            return rc;
        seen.refresh(listing.locks);
        if (in_place) {
            output::text("\033[H\033[2J");
            output::line("Every " + std::to_string(seconds) + " s from " + source +
                         "; SEEN HELD: how long this watch has seen each lock held");
            if (!note.empty())
                output::line(note);
            output::line("");
            print_table(listing, &seen);
        } else {
            print_json(listing, source, &seen);
        }
        if (!output::flush())
            return exit_status::kSystem;
        sleep(seconds);
    }
}

// SECONDS of --watch: "--watch=N", or "--watch N" when N is a number.
bool watch_seconds(const char *text, unsigned *seconds)
{
    char *end = nullptr;
    errno = 0;
    unsigned long n = std::strtoul(text, &end, 10);
    int err = errno;
    if (err != 0 || end == text || *end != '\0' || n == 0 || n > 86400 || text[0] == '-')
        return false;
    *seconds = static_cast<unsigned>(n);
    return true;
}

} // namespace

int cmd_locks(const cli::Command &cmd, int argc, char **argv)
{
    bool json = false;
    bool watching = false;
    unsigned seconds = kDefaultWatchSeconds;
    cli::Options opts(
        cmd, argc, argv, "",
        {{"json", no_argument, nullptr, 'j'}, {"watch", optional_argument, nullptr, 'W'}});
    bool read = opts.read([&](int c) {
        if (c == 'j')
            return json = true;
        watching = true;
        if (opts.value() != nullptr && !watch_seconds(opts.value(), &seconds)) {
            opts.fail(std::string("invalid SECONDS: '") + opts.value() + "'");
            return false;
        }
        if (opts.value() != nullptr)
            return true;
        // "--watch N": the next argument is taken when it is a number.
        if (optind < argc && watch_seconds(argv[optind], &seconds))
            optind++;
        return true;
    });
    if (!read || !opts.want_operands(0, 2, ""))
        return opts.result();
    Filter filter;
    if (opts.operand_count() > 0)
        filter.client = opts.operands()[0];
    if (opts.operand_count() > 1)
        filter.image = opts.operands()[1];
    if (int ended = check_root(cmd.name); ended >= 0)
        return ended;
    if (watching)
        return watch(filter, seconds, json);

    Listing listing;
    const char *source = nullptr;
    std::string note;
    if (int rc = take_view(filter, listing, &source, note); rc != 0)
        return rc;
    if (json) {
        print_json(listing, source, nullptr);
    } else {
        if (!note.empty())
            output::line(note);
        print_table(listing, nullptr);
    }
    return exit_status::kSuccess;
}

} // namespace kravncat
