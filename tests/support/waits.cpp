/*
 * Polls a condition until a deadline and turns the parsed lock table into flat ProcLock entries.
 * The two lock queries take a fresh snapshot through proc_locks() on each call, so they can serve
 * as the condition passed to eventually().
 */
#include "waits.h"

#include "procfs.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

namespace kt
{

bool eventually(const std::function<bool()> &done, double seconds)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    // The condition is tested before the clock, so it runs at least once, and a result that turns
    // true during the last sleep still counts.
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

bool ProcLock::on(const std::string &path) const
{
    kravncat::procfs::Mounts mounts;
    int err = 0;
    std::optional<kravncat::procfs::FileId> id = kravncat::procfs::file_id(path, mounts, 0, &err);
    return id && id->device.major == dev_major && id->device.minor == dev_minor &&
           id->inode == inode;
}

std::vector<ProcLock> proc_locks()
{
    std::vector<ProcLock> locks;
    kravncat::procfs::LockTable table;
    if (kravncat::procfs::read_locks(&table) != 0)
        return locks;
    auto add = [&](const kravncat::procfs::LockLine &line) {
        ProcLock l;
        l.waiter = line.waiter;
        l.kind = line.kind_text;
        l.type = line.mode_text;
        l.pid = static_cast<pid_t>(line.pid);
        l.dev_major = line.file.device.major;
        l.dev_minor = line.file.device.minor;
        l.inode = static_cast<unsigned long>(line.file.inode);
        locks.push_back(l);
    };
    // A holder with two waiters becomes three entries, the holder first.
    for (const kravncat::procfs::LockRecord &r : table.records) {
        add(r.holder);
        for (const kravncat::procfs::LockLine &w : r.waiters)
            add(w);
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
    // The waiter test comes first, so the path is looked up only for queued requests.
    return std::any_of(locks.begin(), locks.end(),
                       [&](const ProcLock &l) { return l.waiter && l.on(path); });
}

} // namespace kt
