// What /proc tells of locks, mounts and processes, read as it changes.
//
// /proc/locks is a list the kernel walks by position: each read(2) returns
// at most one buffer of it (a page here), and the next read starts again
// at the position where the last one stopped.  A lock taken or dropped
// elsewhere between two reads shifts every later row by one, so a single
// pass may skip a row or show one twice, and a list of a few hundred rows
// takes many reads.  So a pass is read whole into memory first, its rows
// keyed by what they are, and passes are repeated until two agree (see
// read_locks).  A process's files, mounts and command line change too;
// what vanished or is another user's is told apart from a failure to look
// (vanished_or_denied), which must never pass for "nothing there".
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <sys/types.h>
#include <tuple>
#include <vector>

namespace kravncat
{

namespace procfs
{

// A whole file of /proc (or any file) in one growing buffer: 0, or the
// errno of the open or of a read.
int read_all(const std::string &path, std::string *text);

// Whether a failure to read a process's entry means only that the process
// is gone or is not ours to look at: what another user or a process that
// just ended leaves unseen, as opposed to a failure of the looking itself
// (no descriptor left, no memory, an I/O error).
bool vanished_or_denied(int err);

struct Device {
    unsigned major = 0;
    unsigned minor = 0;
    auto tie() const { return std::tie(major, minor); }
    bool operator<(const Device &o) const { return tie() < o.tie(); }
    bool operator==(const Device &o) const { return tie() == o.tie(); }
};

// A file as the kernel's lock lists name it: its superblock's device and
// its inode.
struct FileId {
    Device device;
    unsigned long long inode = 0;
    auto tie() const { return std::tie(device, inode); }
    bool operator<(const FileId &o) const { return tie() < o.tie(); }
    bool operator==(const FileId &o) const { return tie() == o.tie(); }
};

enum class LockKind { posix, ofd, flock, lease, other };
enum class LockMode { read, write, other };

// One row of /proc/locks or one "lock:" row of /proc/PID/fdinfo/FD:
// "1: POSIX  ADVISORY  WRITE 4242 fe:00:1234 0 EOF", with "->" after the
// number for a request queued behind the lock before it.
struct LockLine {
    bool waiter = false;
    LockKind kind = LockKind::other;
    std::string kind_text; // POSIX, OFDLCK, FLOCK, LEASE, ...
    LockMode mode = LockMode::other;
    std::string mode_text; // READ, WRITE, UNLCK, ...
    long pid = 0;          // -1 for a lock of an open file description
    FileId file;
    long long start = 0;
    long long end = -1; // -1: to the end of the file

    // What the lock is, whichever place in the list it had.
    using Key = std::tuple<FileId, long, std::string, std::string, long long, long long>;
    Key key() const { return {file, pid, kind_text, mode_text, start, end}; }
};

// False for a row that names no file (a lock whose inode the kernel
// cannot show) or is no lock row at all.
bool parse_lock_line(const std::string &text, LockLine *out);

// A held lock with the requests queued behind it.
struct LockRecord {
    LockLine holder;
    std::vector<LockLine> waiters;
    // Within kEdgeRows of a place where the kernel walked its list anew:
    // rows there may be shown twice, and a row missing there may only
    // have been skipped.  Rows away from such a place are as the list was.
    bool edge = false;
};

constexpr std::size_t kEdgeRows = 2;

// The records of one pass, in the kernel's order.  `restarts` are the
// offsets in `text` where the kernel walked its list anew (see
// read_locks): records that such a walk repeats from the end of the walk
// before it are shown once.
std::vector<LockRecord> parse_locks(const std::string &text);
std::vector<LockRecord> parse_locks(const std::string &text,
                                    const std::vector<std::size_t> &restarts);

struct LockTable {
    std::vector<LockRecord> records;
    int passes = 0;
    // No two passes in a row agreed: the records are those that most
    // passes showed (see agree), and the list was changing while read.
    bool changing = false;
    // Then the locks the passes did not agree on, shown or not: a caller
    // tells from their files whether the part it shows was changing.
    std::vector<LockLine> unsettled;
};

constexpr int kLockPasses = 12;

// Passes over `path` until two in a row agree on every row (at most
// `passes` passes); 0 or the errno of a read that failed.
int read_locks(LockTable *out, const std::string &path = "/proc/locks", int passes = kLockPasses);

// The same for passes already read: what read_locks makes of them.
LockTable agree(const std::vector<std::vector<LockRecord>> &passes);

// ---- mounts ----

// mountinfo writes a space, tab, newline or backslash of a path as \ooo.
std::string unescape_octal(const std::string &text);

struct Mount {
    unsigned long long id = 0;
    Device device; // the superblock's: what /proc/locks shows
    std::string point;
};

// "36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw"
std::vector<Mount> parse_mountinfo(const std::string &text);

// Files named by their mount: statx gives a file's mount, mountinfo that
// mount's superblock device, which is what /proc/locks names (a btrfs
// subvolume or an overlay reports another device through stat).
class Mounts
{
public:
    // Reads our own mount table; 0 or the errno through error().
    Mounts();
    int error() const { return error_; }

    // The superblock device of mount `id`, looked up in `pid`'s mount
    // namespace when ours does not have it (pid 0: ours only).
    std::optional<Device> device(unsigned long long id, long pid);

    // The devices of the mount that holds `dir` (a real path) and of every
    // mount below it: the file systems a tree's files can be on.
    std::set<Device> devices_for(const std::string &dir) const;

private:
    using Table = std::map<unsigned long long, Mount>;
    static int load(const std::string &path, Table &table);

    Table own_;
    std::map<long, Table> others_;
    int error_ = 0;
};

// The file `path` names, as the lock lists name it; `pid` is the process
// whose descriptor `path` is (0 for our own paths).  nullopt with `*err`
// set when statx fails.
std::optional<FileId> file_id(const std::string &path, Mounts &mounts, long pid, int *err);

// ---- processes ----

// Every process's pid: 0 or the errno.
int pids(std::vector<long> *out);

// The descriptors `pid` has open, by name ("0", "1"...): 0 or the errno.
int fds(long pid, std::vector<std::string> *out);

// /proc/PID/comm without its newline; "" when it cannot be read.
std::string comm(long pid);
// /proc/PID/cmdline split at its NULs; empty when it cannot be read.
std::vector<std::string> cmdline(long pid);
// The parent pid from /proc/PID/stat; 0 when it cannot be read.
long parent_of(long pid);
// Whether `pid` is gone or on its way out (exiting, a zombie): a process
// whose descriptor table is already gone while the kernel still lists the
// locks it is about to drop.
bool ending(long pid);

// Whether `pid` sleeps in nanosleep (true), runs or waits in another call
// (false), by /proc/PID/syscall or else /proc/PID/wchan; nullopt when
// neither can be read.
std::optional<bool> in_nanosleep(long pid);

// The "lock:" rows of /proc/PID/fdinfo/FD: the locks that this descriptor's
// open file description carries for this process.
std::vector<LockLine> fd_locks(long pid, const std::string &fd);

// The processes with a descriptor whose fdinfo shows the lock `held` (a
// lock of an open file description, which /proc/locks lists without a
// pid): every process that shares the description.
std::set<long> description_holders(const LockLine &held);

// Of `pids`, the first whose parent is not among them: the topmost process
// of a job that inherited one description (the lock tool, not its
// COMMAND); 0 for none.
long topmost(const std::set<long> &pids);

// Whether two descriptors (of two processes) are one open file
// description; nullopt when the kernel cannot tell (no kcmp, or not ours).
std::optional<bool> same_description(long pid1, int fd1, long pid2, int fd2);

} // namespace procfs

} // namespace kravncat
