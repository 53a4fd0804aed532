/*
 * Polls conditions and reads the kernel's lock table. proc_locks() parses the table afresh on each
 * call, and the two lock queries search that snapshot for queued requests, by process or by file,
 * so they suit being polled through eventually().
 */
#include "waits.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>

namespace kt
{

bool eventually(const std::function<bool()> &done, double seconds)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    // The condition is tested before the deadline, so it is asked at least once even when
    // `seconds` is 0.
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

bool ProcLock::on(const std::string &path) const
{
    struct stat st;
    // stat follows symbolic links, so a link matches locks on its target; a path that cannot be
    // examined matches none.
    if (stat(path.c_str(), &st) != 0)
        return false;
    return major(st.st_dev) == dev_major && minor(st.st_dev) == dev_minor &&
           static_cast<unsigned long>(st.st_ino) == inode;
}

namespace
{

// "fe:00:10958174": device numbers in hexadecimal, the inode in decimal.
bool parse_file_id(const std::string &word, ProcLock &l)
{
    char colon1 = 0, colon2 = 0;
    std::istringstream in(word);
    in >> std::hex >> l.dev_major >> colon1 >> l.dev_minor >> colon2 >> std::dec >> l.inode;
    return !in.fail() && colon1 == ':' && colon2 == ':';
}

bool parse_line(const std::string &line, ProcLock &l)
{
    std::istringstream words(line);
    std::string number, mode, file;
    words >> number >> l.kind;
    // A queued request has an extra "->" word before the kind. In "3: -> POSIX ADVISORY READ 42
    // fe:00:17 0 EOF" the first read puts "->" in kind and the second replaces it with POSIX; the
    // range at the end is not read.
    l.waiter = l.kind == "->";
    if (l.waiter)
        words >> l.kind;
    words >> mode >> l.type >> l.pid >> file;
    return !words.fail() && parse_file_id(file, l);
}

} // namespace

std::vector<ProcLock> proc_locks()
{
    std::vector<ProcLock> locks;
    std::ifstream in("/proc/locks");
    for (std::string line; std::getline(in, line);) {
        ProcLock l;
        // A line that does not parse is left out rather than ending the list.
        if (parse_line(line, l))
            locks.push_back(l);
    }
    return locks;
}

bool waits_for_a_lock(pid_t pid)
{
    std::vector<ProcLock> locks = proc_locks();
    return std::any_of(locks.begin(), locks.end(),
                       [&](const ProcLock &l) { return l.waiter && l.pid == pid; });
}

bool lock_awaited(const std::string &path)
{
    std::vector<ProcLock> locks = proc_locks();
    return std::any_of(locks.begin(), locks.end(),
                       [&](const ProcLock &l) { return l.waiter && l.on(path); });
}

} // namespace kt
