/*
 * Turns a list of fault rules into state of the C seam, which is global to the process, so a scope
 * itself holds only a rule count. Construction resets the seam, adds the rules and then arms it;
 * stop() or destruction disarms it. The counters outlive disarming and are cleared by the next
 * reset.
 */
#include "sys_fault.h"

#include <cstdlib>
#include <dirent.h>

namespace kt
{

const char *sys_name(Sys fn)
{
    // Built from the same rows as the enumerators, so index and name agree: Sys::openat is 1 and
    // names[1] is "openat".
    static const char *const names[KT_SYS_COUNT] = {
#define KT_SYS_NAME(upper, lower) #lower,
        KT_SYS_CALLS(KT_SYS_NAME)
#undef KT_SYS_NAME
    };
    int i = static_cast<int>(fn);
    return i >= 0 && i < KT_SYS_COUNT ? names[i] : "?";
}

SysFaultScope::SysFaultScope(std::initializer_list<SysFault> faults, bool this_thread_only)
    : SysFaultScope(std::vector<SysFault>(faults), this_thread_only)
{
}

SysFaultScope::SysFaultScope(const std::vector<SysFault> &faults, bool this_thread_only)
{
    // Resetting also disarms, which adding rules requires, and restarts the indexes at 0, so they
    // follow the order of `faults`.
    kt_sys_reset();
    for (const SysFault &f : faults) {
        if (kt_sys_add_rule(static_cast<kt_sys_fn>(f.fn), f.err, f.nth, f.times, f.path_has.c_str(),
                            f.cmd) < 0)
            std::abort(); // more rules than the table holds: a mistake in the test
        rules_++;
    }
    kt_sys_arm(this_thread_only ? 1 : 0);
}

SysFaultScope::~SysFaultScope()
{
    kt_sys_disarm();
}

void SysFaultScope::stop()
{
    kt_sys_disarm();
}

long SysFaultScope::calls(Sys fn) const
{
    return kt_sys_calls_of(static_cast<kt_sys_fn>(fn));
}

long SysFaultScope::seen(size_t index) const
{
    return kt_sys_rule_seen(static_cast<int>(index));
}

long SysFaultScope::failed(size_t index) const
{
    return kt_sys_rule_failed(static_cast<int>(index));
}

bool SysFaultScope::injected() const
{
    // Without rules the result is true.
    for (size_t i = 0; i < rules_; i++)
        if (failed(i) == 0)
            return false;
    return true;
}

std::vector<int> descriptor_list()
{
    // Keeps the directory calls below out of an active scope's counts and faults.
    SysSuspend own;
    std::vector<int> fds;
    DIR *d = ::opendir("/proc/self/fd");
    if (d == nullptr)
        return fds;
    int listing = dirfd(d);
    while (struct dirent *e = ::readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        int fd = std::atoi(e->d_name);
        if (fd != listing)
            fds.push_back(fd);
    }
    ::closedir(d);
    return fds;
}

} // namespace kt
