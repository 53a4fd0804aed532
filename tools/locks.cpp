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
#include "procfs.h"
#include "quote.h"
#include "table.h"

#include "zovodeviv.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <sys/stat.h>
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
constexpr double kDefaultWatchSeconds = 2;

using procfs::Device;
using procfs::FileId;

// A failure to look (no descriptor or memory left, a read of /proc that
// failed other than for permission): the view would be a guess, so the
// command ends with the reason instead of reporting what it did not see.
struct Unexaminable {
    std::string path;
    int err;
};

// Whether `err` from looking at `path` only means gone or not ours;
// throws Unexaminable otherwise.
bool benign(int err, const std::string &path)
{
    if (err == 0 || procfs::vanished_or_denied(err))
        return true;
    throw Unexaminable{path, err};
}

bool under(const std::string &path, const std::string &dir)
{
    return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
           path[dir.size()] == '/';
}

std::optional<FileId> file_id(const std::string &path, procfs::Mounts &mounts, long pid)
{
    int err = 0;
    std::optional<FileId> id = procfs::file_id(path, mounts, pid, &err);
    if (!id)
        benign(err, path);
    return id;
}

// ---- /proc/locks ---------------------------------------------------------------

// What a process's part in a lock is.
enum class Role {
    holds,  // the lock itself
    waits,  // a request the kernel keeps queued behind it
    polls,  // the file open, no lock or request: tries F_SETLK now and then
    shares, // a descriptor of the holder's open file description
};

struct Party {
    long pid = 0;
    std::string command;
    std::string type; // POSIX, OFDLCK, FLOCK...; "" for a poller
    std::string mode; // READ, WRITE, or the role's word for a poller or sharer
    long long start = 0;
    long long end = -1;          // -1: to the end of the file
    std::optional<bool> pausing; // a poller between two tries
    Role role = Role::holds;
    bool polling() const { return role == Role::polls; }
};

Party party_of(const procfs::LockLine &l)
{
    Party p;
    p.pid = l.pid;
    p.type = l.kind_text;
    p.mode = l.mode_text;
    p.start = l.start;
    p.end = l.end;
    p.role = l.waiter ? Role::waits : Role::holds;
    return p;
}

struct Lock {
    FileId file;
    procfs::LockLine line; // as the kernel listed it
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

struct LockView {
    std::vector<Lock> locks;
    int passes = 0;
    std::vector<procfs::LockLine> unsettled; // see procfs::LockTable
};

// One consistent view of /proc/locks (see procfs.h); nullopt with errno
// when it cannot be read.
std::optional<LockView> read_proc_locks()
{
    procfs::LockTable table;
    if (int err = procfs::read_locks(&table, kProcLocks); err != 0) {
        errno = err;
        return std::nullopt;
    }
    LockView view;
    view.passes = table.passes;
    view.unsettled = table.unsettled;
    for (const procfs::LockRecord &r : table.records) {
        Lock l;
        l.file = r.holder.file;
        l.line = r.holder;
        l.holder = party_of(r.holder);
        for (const procfs::LockLine &w : r.waiters)
            l.waiters.push_back(party_of(w));
        view.locks.push_back(std::move(l));
    }
    return view;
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
    OpenFiles(procfs::Mounts &mounts, std::string root) : mounts_(mounts), root_(std::move(root)) {}

    void scan()
    {
        std::vector<long> all;
        benign(procfs::pids(&all), "/proc");
        for (long pid : all)
            scan_process(pid);
    }

    const OpenFile *find(const FileId &id) const
    {
        auto found = files_.find(id);
        return found != files_.end() ? &found->second : nullptr;
    }

    // One process's descriptors, read (again) into the table.
    void scan_process(long pid)
    {
        std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
        std::vector<std::string> fds;
        if (int err = procfs::fds(pid, &fds); err != 0) {
            benign(err, fd_dir);
            return;
        }
        for (const std::string &fd : fds) {
            std::string link = fd_dir;
            link.append("/").append(fd);
            add(pid, link, fd);
        }
    }

private:
    void add(long pid, const std::string &link, const std::string &fd)
    {
        char target[PATH_MAX];
        ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n < 0) {
            benign(errno, link);
            return;
        }
        // Pipes, sockets and other files without a path hold no catalog lock.
        if (n == 0 || target[0] != '/')
            return;
        std::optional<FileId> id = file_id(link, mounts_, pid);
        if (!id)
            return;
        OpenFile &f = files_[*id];
        if (f.path.empty())
            f.path.assign(target, static_cast<std::size_t>(n));
        bool known = std::any_of(f.openers.begin(), f.openers.end(),
                                 [&](const Opener &o) { return o.pid == pid && o.fd == fd; });
        if (under(f.path, root_) && !known)
            f.openers.push_back({pid, fd});
    }

    procfs::Mounts &mounts_;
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

// Names the file in the catalog's terms: an image of a client, an image
// directory's ".lck", a stand-alone lock file, or another file.
void describe(Lock &l, const std::string &images)
{
    std::string base = l.path.substr(l.path.rfind('/') + 1);
    int timestamp = 0;
    if (under(l.path, images)) {
        std::string rest = l.path.substr(images.size() + 1);
        l.client = rest.substr(0, rest.find('/'));
        if (base == catalog::dir_lock_name)
            l.what = "directory lock";
        else if (is_an_image_file(base.c_str(), &timestamp) != 0)
            l.what = "image", l.image = base;
    }
    if (l.what.empty())
        l.what = catalog::is_lock_file_name(base.c_str()) ? "lock file" : "file";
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
    std::vector<std::string> files = {image_path, lock_file_of(dir)};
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
    Search(procfs::Mounts &mounts, std::set<FileId> wanted)
        : mounts_(mounts), wanted_(std::move(wanted))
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
            benign(errno, dir);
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
        if (!catalog::is_lock_file_name(name.c_str()) &&
            is_an_image_file(name.c_str(), &timestamp) == 0)
            return;
        unsigned long long inode = 0;
        look_at(path, &inode);
        if (!listed.checked)
            listed.same_inodes = inode == e->d_ino;
        listed.checked = true;
    }

    procfs::Mounts &mounts_;
    std::set<FileId> wanted_;
    std::set<unsigned long long> inodes_;
    std::map<FileId, std::string> found_;
    bool complete_ = true;
};

// ---- who is who -----------------------------------------------------------------------------

// A `kravncat lock` or `image-lock` process, which holds its lock for the
// command it runs.
bool is_lock_tool(long pid)
{
    std::vector<std::string> argv = procfs::cmdline(pid);
    if (argv.empty() || argv[0].substr(argv[0].rfind('/') + 1).rfind("kravncat", 0) != 0)
        return false;
    for (std::size_t i = 1; i < argv.size(); i++)
        if (argv[i].empty() || argv[i][0] != '-')
            return argv[i] == "lock" || argv[i] == "image-lock";
    return false;
}

// The first child of `pid`; 0 when it has none.
long child_of(long pid)
{
    std::vector<long> all;
    benign(procfs::pids(&all), "/proc");
    for (long n : all)
        if (procfs::parent_of(n) == pid)
            return n;
    return 0;
}

// Whether a poller sleeps between two tries: the library's policy pauses
// in nanosleep between them.
std::optional<bool> pausing(long pid)
{
    return procfs::in_nanosleep(pid);
}

// A descriptor's number from its /proc name (all digits: procfs::fds).
int fd_number(const std::string &name)
{
    return static_cast<int>(std::strtol(name.c_str(), nullptr, 10));
}

// Whether the descriptor `o` carries the lock `held`: its fdinfo "lock:"
// rows list the locks its open file description carries for its process,
// with the locker's pid as /proc/locks shows it: the owner of an OFD lock,
// or a process that shares a FLOCK or OFD holder's description.
bool carries(const Opener &o, const procfs::LockLine &held)
{
    for (const procfs::LockLine &l : procfs::fd_locks(o.pid, o.fd))
        if (l.key() == held.key())
            return true;
    return false;
}

// A POSIX lock that `o`'s process holds on the file itself, by its fdinfo:
// a holder whose row a view of /proc/locks torn by churn did not show.
std::optional<procfs::LockLine> own_lock(const Opener &o)
{
    for (const procfs::LockLine &l : procfs::fd_locks(o.pid, o.fd))
        if (l.kind == procfs::LockKind::posix && l.pid == o.pid)
            return l;
    return std::nullopt;
}

// ---- the listing ------------------------------------------------------------------------------

struct Listing {
    std::vector<Lock> locks;
    // Locks on the root's file systems that no path was found for: they
    // may be the catalog's.
    int unmatched = 0;
    // Locks on the root's file systems whose files lie outside the root.
    int outside_root = 0;
    int passes = 0;
    bool changing = false;
};

class Lister
{
public:
    explicit Lister(const Filter &filter)
        : filter_(filter), root_(real_path(root_dir())), images_(real_path(images_dir())),
          open_files_(mounts_, root_)
    {
        benign(mounts_.error(), "/proc/self/mountinfo");
    }

    Listing list(LockView view)
    {
        std::vector<Lock> &all = view.locks;
        open_files_.scan();
        std::set<procfs::LockLine::Key> held = held_now();
        std::vector<Lock *> left;
        for (Lock &l : all)
            if (const OpenFile *f = open_files_.find(l.file))
                l.path = f->path;
            else if (held.count(l.line.key()) != 0)
                left.push_back(&l);
        look_again(left);
        bool searched_all = search(left);
        std::set<Device> devices = mounts_.devices_for(root_);
        Listing out;
        out.passes = view.passes;
        for (Lock &l : all) {
            if (!under(l.path, root_)) {
                if (!l.path.empty() && devices.count(l.file.device) != 0)
                    out.outside_root++;
                continue;
            }
            describe(l, images_);
            if (filter_.keeps(l))
                out.locks.push_back(std::move(l));
        }
        out.unmatched = searched_all ? 0 : unmatched_count(left);
        out.changing = changing(view.unsettled, out.locks);
        add_openers(out.locks);
        for (Lock &l : out.locks)
            name_parties(l);
        return out;
    }

private:
    // The locks held now: a lock read earlier and gone since was let go
    // while its descriptors were being read, not hidden.  (One whose passes
    // disagreed stays: under churn elsewhere the passes tear at steady
    // locks too, and most of them still show it.)
    static std::set<procfs::LockLine::Key> held_now()
    {
        procfs::LockTable table;
        if (int err = procfs::read_locks(&table, kProcLocks); err != 0)
            throw Unexaminable{kProcLocks, err};
        std::set<procfs::LockLine::Key> held;
        for (const procfs::LockRecord &r : table.records)
            held.insert(r.holder.key());
        return held;
    }

    // A lock that no descriptor showed may have changed hands between the
    // reads: a holder that closed its file and opened another, whose lock
    // the kernel lists alike when the inode number comes back.  Its
    // holder's descriptors are read once more, and a lock that is gone by
    // then, or whose holder is exiting (its descriptors already gone, its
    // locks not yet), was let go.
    void look_again(std::vector<Lock *> &left)
    {
        if (left.empty())
            return;
        for (const Lock *l : left)
            if (l->holder.pid > 0)
                open_files_.scan_process(l->holder.pid);
        std::set<procfs::LockLine::Key> held = held_now();
        left.erase(std::remove_if(left.begin(), left.end(),
                                  [&](Lock *l) {
                                      if (const OpenFile *f = open_files_.find(l->file))
                                          l->path = f->path;
                                      return !l->path.empty() || held.count(l->line.key()) == 0 ||
                                             (l->holder.pid > 0 && procfs::ending(l->holder.pid));
                                  }),
                   left.end());
    }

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

    // Whether the passes over /proc/locks disagreed on a lock of the files
    // shown, or of a file under the root that the filter keeps: locks of
    // other files that came and went meanwhile change nothing shown.
    bool changing(const std::vector<procfs::LockLine> &unsettled,
                  const std::vector<Lock> &shown) const
    {
        for (const procfs::LockLine &u : unsettled) {
            for (const Lock &l : shown)
                if (l.file == u.file)
                    return true;
            const OpenFile *f = open_files_.find(u.file);
            if (f == nullptr || !under(f->path, root_))
                continue;
            Lock l;
            l.path = f->path;
            describe(l, images_);
            if (filter_.keeps(l))
                return true;
        }
        return false;
    }

    // The locks still without a path once the search is done.
    static int unmatched_count(const std::vector<Lock *> &left)
    {
        return static_cast<int>(left.size());
    }

    // Every process with a locked file open that neither holds a lock on
    // it nor waits in the kernel for one either shares a holder's open
    // file description (a fork, or the command of a lock tool, that kept
    // the holder's descriptor) or polls for the lock.
    void add_openers(std::vector<Lock> &locks)
    {
        std::map<FileId, std::set<long>> known;
        std::map<FileId, std::vector<Lock *>> by_file;
        for (Lock &l : locks) {
            if (l.line.kind == procfs::LockKind::ofd && l.holder.pid < 0)
                find_ofd_holder(l);
            known[l.file].insert(l.holder.pid);
            for (const Party &w : l.waiters)
                known[l.file].insert(w.pid);
            by_file[l.file].push_back(&l);
        }
        std::vector<Lock> missed;
        for (auto &[file, on_file] : by_file) {
            const OpenFile *f = open_files_.find(file);
            if (f == nullptr)
                continue;
            for (const Opener &o : f->openers) {
                if (!known[file].insert(o.pid).second)
                    continue;
                if (std::optional<procfs::LockLine> own = own_lock(o)) {
                    missed.push_back(*on_file.front());
                    Lock &l = missed.back();
                    l.line = *own;
                    l.holder = party_of(*own);
                    l.waiters.clear();
                    continue;
                }
                Lock *shared = shared_lock(o, *f, on_file);
                if (shared != nullptr)
                    shared->waiters.push_back(sharer(o.pid, shared->holder));
                else
                    on_file.front()->waiters.push_back(poller(o.pid));
            }
        }
        locks.insert(locks.end(), missed.begin(), missed.end());
    }

    // The lock among `on_file` whose open file description `o` shares:
    // its fdinfo lists the lock (FLOCK, OFD), or the kernel says it is one
    // of the holder's descriptors (any kind, a POSIX holder's fork too).
    static Lock *shared_lock(const Opener &o, const OpenFile &f, std::vector<Lock *> &on_file)
    {
        for (Lock *l : on_file)
            if (carries(o, l->line))
                return l;
        for (Lock *l : on_file)
            for (const Opener &h : f.openers)
                if (h.pid == l->holder.pid && h.pid > 0 &&
                    procfs::same_description(h.pid, fd_number(h.fd), o.pid, fd_number(o.fd))
                        .value_or(false))
                    return l;
        return nullptr;
    }

    // A description that a job inherited is open in several processes:
    // the holder shown is the topmost of them (for a `kravncat lock` job,
    // the tool, whose COMMAND is shown with it); the others share it.
    void find_ofd_holder(Lock &l)
    {
        const OpenFile *f = open_files_.find(l.file);
        if (f == nullptr)
            return;
        std::set<long> holders;
        for (const Opener &o : f->openers)
            if (carries(o, l.line))
                holders.insert(o.pid);
        if (long top = procfs::topmost(holders); top != 0)
            l.holder.pid = top;
    }

    static Party poller(long pid)
    {
        Party p;
        p.pid = pid;
        p.mode = "polling";
        p.start = -1;
        p.role = Role::polls;
        p.pausing = pausing(pid);
        return p;
    }

    static Party sharer(long pid, const Party &holder)
    {
        Party p = holder;
        p.pid = pid;
        p.mode = "sharing";
        p.role = Role::shares;
        p.command.clear();
        return p;
    }

    static void name_parties(Lock &l)
    {
        l.holder.command = procfs::comm(l.holder.pid);
        for (Party &w : l.waiters)
            w.command = procfs::comm(w.pid);
        if (l.holder.pid > 0 && is_lock_tool(l.holder.pid)) {
            l.child_pid = child_of(l.holder.pid);
            if (l.child_pid > 0)
                l.child_argv = procfs::cmdline(l.child_pid);
        }
    }

    Filter filter_;
    std::string root_;
    std::string images_;
    procfs::Mounts mounts_;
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
    using Key = procfs::LockLine::Key;
    static Key key(const Lock &l) { return l.line.key(); }

    std::map<Key, Clock::time_point> first_;
    Clock::time_point now_;
};

const char *row_label(const Party &p)
{
    switch (p.role) {
    case Role::polls: return " -> polls";
    case Role::shares: return " -> shares";
    case Role::holds:
    case Role::waits: break;
    }
    return " -> waits";
}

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
    return name.empty() ? std::string() : quote::shell(name);
}

std::string command_text(const Lock &l, const Party &p, bool holder)
{
    std::string text = p.command.empty() ? "-" : quote::shell(p.command);
    if (!holder || l.child_pid <= 0)
        return text;
    text += " (runs " + std::to_string(l.child_pid) + ":";
    for (const std::string &a : l.child_argv)
        text += " " + quote::shell(a);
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

// What the two counts count: locks that may be the catalog's, on its file
// systems and without a path, and apart from them those whose files are
// known to lie outside the root.
std::string unmatched_text(const Listing &listing)
{
    std::string text = std::to_string(listing.unmatched) +
                       (listing.unmatched == 1 ? " lock" : " locks") +
                       " on the installation root's file systems not tied to a file: they may be "
                       "the catalog's";
    if (listing.outside_root > 0)
        text += " (apart from " + std::to_string(listing.outside_root) +
                " there on files outside the root)";
    if (geteuid() != 0)
        return text + "; run as root to see them";
    return text + "; their files were not found under the installation root";
}

std::string changing_text(const Listing &listing)
{
    return std::string(kProcLocks) + " was changing: " + std::to_string(listing.passes) +
           " reads did not agree; shown: the locks most of them showed";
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
            rows.push_back(party_row(row_label(w), l, w, false, seen));
    }
    if (!listing.locks.empty())
        for (const std::string &line : table::render(rows))
            output::line(line);
    if (listing.unmatched > 0)
        output::line(unmatched_text(listing));
    if (listing.changing)
        output::line(changing_text(listing));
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
    j["sharers"] = nlohmann::json::array();
    for (const Party &w : l.waiters) {
        if (w.role == Role::shares) {
            nlohmann::json sj = {{"pid", w.pid}};
            json_fields::put_name(sj, "command", w.command.c_str());
            j["sharers"].push_back(sj);
            continue;
        }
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
    output::json({{"source", source},
                  {"locks", list},
                  {"unmatched", listing.unmatched},
                  {"outside_root", listing.outside_root},
                  {"is_changing", listing.changing}});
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
    l.line.kind = procfs::LockKind::posix;
    l.line.kind_text = "POSIX";
    l.line.pid = fl.l_pid;
    l.holder.type = "POSIX";
    l.holder.pid = fl.l_pid;
    l.holder.mode = fl.l_type == F_WRLCK ? "WRITE" : "READ";
    l.holder.start = fl.l_start;
    l.holder.end = fl.l_len == 0 ? -1 : fl.l_start + fl.l_len - 1;
    l.holder.command = procfs::comm(fl.l_pid);
    return l;
}

// The image's own lock and its directory's.
int probe_image(const char *client, const char *image, Listing &out)
{
    int structure = get_IDIRSTRUCT_val();
    std::string dir = image_dir_of(client, image, structure);
    std::string image_path = image_path_of(client, image, structure);
    if (image_path.empty())
        return exit_status::fail_plain(kLocks, quote::shell(client) + " " + quote::shell(image),
                                       "no such image", exit_status::kNotFound);
    for (const std::string &path : {image_path, lock_file_of(dir)}) {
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
    try {
        if (std::optional<LockView> view = read_proc_locks()) {
            listing = Lister(filter).list(std::move(*view));
            return exit_status::kSuccess;
        }
    } catch (const Unexaminable &u) {
        return exit_status::fail_plain(kLocks, u.path, std::strerror(u.err), exit_status::kSystem);
    }
    int err = errno;
    // Only a list that is not there or not ours to read is probed around;
    // a read that failed otherwise would make the probe pass for the view.
    if (!procfs::vanished_or_denied(err))
        return exit_status::fail_plain(kLocks, kProcLocks, std::strerror(err),
                                       exit_status::kSystem);
    if (filter.image == nullptr)
        return exit_status::fail_plain(kLocks, kProcLocks,
                                       std::string(std::strerror(err)) +
                                           "; name a client and an image to probe it",
                                       exit_status::kSystem);
    note = std::string(kProcLocks) + ": " + std::strerror(err) + "; probed " +
           quote::shell(filter.client) + " " + quote::shell(filter.image) + " with F_GETLK";
    *source = "F_GETLK";
    return probe_image(filter.client, filter.image, listing);
}

std::string seconds_text(double seconds)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", seconds);
    return buf;
}

// Sleeps the whole time, signals or not.
void pause_for(double seconds)
{
    double whole = std::floor(seconds);
    struct timespec left = {static_cast<time_t>(whole), static_cast<long>((seconds - whole) * 1e9)};
    while (nanosleep(&left, &left) != 0 && errno == EINTR)
        ;
}

// --watch: the view again every `seconds`, until interrupted or until
// standard output is gone.  A terminal gets the table redrawn in place,
// anything else one JSON document per refresh.
int watch(const Filter &filter, double seconds, bool json)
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
            output::line("Every " + seconds_text(seconds) + " s from " + source +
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
        pause_for(seconds);
    }
}

// SECONDS of --watch: "--watch=N", or "--watch N" when N is a number; a
// fraction as -w takes it, above 0 and at most a day.
bool watch_seconds(const char *text, double *seconds)
{
    double n = 0;
    if (!cli::parse_seconds(text, &n) || n <= 0 || n > 86400)
        return false;
    *seconds = n;
    return true;
}

} // namespace

int cmd_locks(const cli::Command &cmd, int argc, char **argv)
{
    bool json = false;
    bool watching = false;
    double seconds = kDefaultWatchSeconds;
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
