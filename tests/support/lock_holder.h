// A second process that takes, holds and drops record locks on command.
//
// Record locks exclude other processes only, so every conflict a test needs
// comes from here: the holder is a forked child serving one command at a
// time over a pipe, and reports each result back.  It can also let a lock
// go on its own after a delay, so that a test blocked inside the library
// sees the byte freed between two tries, or its limitless wait end.
#pragma once

#include "spawn.h"

#include <string>
#include <sys/types.h>

namespace kt
{

class LockHolder
{
public:
    LockHolder();
    ~LockHolder();
    LockHolder(const LockHolder &) = delete;
    LockHolder &operator=(const LockHolder &) = delete;

    pid_t pid() const { return child_.pid(); }

    // Locks one byte of `path` (opened read-write, created when missing)
    // without waiting; `type` is 'R' or 'W'.  Returns 0 or the errno.
    int lock(const std::string &path, int offset, char type);
    // The same with F_SETLKW: returns once the lock is held (or failed).
    int wait_lock(const std::string &path, int offset, char type);
    // Sends a waiting lock request without reading its answer; the answer
    // comes from wait_reply().
    void start_wait_lock(const std::string &path, int offset, char type);
    int wait_reply();

    // Unlocks one byte.  Returns 0 or the errno.
    int unlock(const std::string &path, int offset);
    // Answers at once, then unlocks the byte after `ms` milliseconds.
    void unlock_after(const std::string &path, int offset, int ms);
    // Closes the holder's descriptor of `path`, dropping all its locks there.
    void close(const std::string &path);

    // What a lock of `type` on that byte would meet, seen from the holder:
    // held is false when the byte is free for it.
    struct Probe {
        bool held = false;
        char type = '-';
        pid_t pid = 0;
    };
    Probe probe(const std::string &path, int offset, char type);

private:
    std::string call(const std::string &command);
    void send(const std::string &command);
    std::string receive();

    Spawn child_;
};

} // namespace kt
