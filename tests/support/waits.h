// Waiting on another process: a poll with a generous deadline, and the
// kernel's table of record locks, which says who holds and who waits
// without guessing from the clock.
#pragma once
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kt
{

// Polls `done` every 10 ms for at most `seconds`: a generous deadline that
// only ends a test that would hang, never a timing that a test asserts.
bool eventually(const std::function<bool()> &done, double seconds = 60);

// One line of /proc/locks, e.g. "3: -> POSIX  ADVISORY  READ 42 fe:00:17 0 EOF".
struct ProcLock {
    bool waiter = false; // "->": a request the kernel keeps queued
    std::string kind;    // POSIX, FLOCK, OFDLCK, ...
    std::string type;    // READ or WRITE
    pid_t pid = 0;
    unsigned dev_major = 0;
    unsigned dev_minor = 0;
    unsigned long inode = 0;

    // Whether the lock lies on the file `path` names (by device and inode).
    bool on(const std::string &path) const;
};

// The lines /proc/locks shows now; empty where it cannot be read.
std::vector<ProcLock> proc_locks();

// Whether `pid` has a request queued for a record lock.
bool waits_for_a_lock(pid_t pid);

// Whether any process has a request queued for a lock on `path`.
bool lock_awaited(const std::string &path);

} // namespace kt
