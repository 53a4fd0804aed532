// System-call fault injection.
//
// The test executables define the C-library functions that the library
// calls (open, fopen, fcntl, stat, access, readdir, fgets, fflush, ...; the
// list is kt::Sys) and forward them to the C library, so the library's
// calls pass through here first.  A SysFaultScope counts those calls while
// it is alive and fails the ones its rules name with a chosen errno: the
// Nth call of a function, the next K from the Nth on, or every one from
// the Nth on, optionally only calls whose path contains a given text or,
// for fcntl, of one command.  The C library's own inner calls (the open
// inside fopen, the write inside fflush) do not pass through here.
//
// A failed fclose, closedir or close still releases what it closes, as
// the real calls do; a failed fflush or fclose loses what the stream had
// buffered, as a full device does.  A failed fgets, getline or getdelim
// sets the stream's error indicator, as a read error does (ferror() is
// true, feof() is not), and loses nothing of what the stream had buffered.
//
// Only the test's own process is affected (forked children never are), in
// every thread or only in the one that made the scope.  Calls the test
// makes itself inside the scope are counted too unless made under a
// SysSuspend; keep scopes around the library call under test.  One scope
// at a time.  Works under AddressSanitizer (the sanitizer's interceptors
// come next in line and are forwarded to).
#pragma once

#include "sys_fault_c.h"

#include <initializer_list>
#include <string>
#include <vector>

namespace kt
{

enum class Sys : int {
#define KT_SYS_ENUMERATOR(upper, lower) lower = KT_SYS_##upper,
    KT_SYS_CALLS(KT_SYS_ENUMERATOR)
#undef KT_SYS_ENUMERATOR
};

const char *sys_name(Sys fn);

struct SysFault {
    Sys fn;
    int err;
    long nth = 1;              // the first call to fail, counted from 1 among matching calls
    long times = 1;            // how many in a row; below 0: every one from nth on
    std::string path_has = {}; // only calls whose path contains this ("" any)
    int cmd = -1;              // fcntl only: only this command (-1 any)
};

class SysFaultScope
{
public:
    explicit SysFaultScope(std::initializer_list<SysFault> faults = {},
                           bool this_thread_only = false);
    explicit SysFaultScope(const std::vector<SysFault> &faults, bool this_thread_only = false);
    explicit SysFaultScope(const SysFault &fault, bool this_thread_only = false)
        : SysFaultScope({fault}, this_thread_only)
    {
    }
    ~SysFaultScope();
    SysFaultScope(const SysFaultScope &) = delete;
    SysFaultScope &operator=(const SysFaultScope &) = delete;

    // Ends counting and failing; the counts stay readable.
    void stop();
    // Calls of `fn` seen while counting.
    long calls(Sys fn) const;
    // Matching calls seen, and calls failed, by the rule at `index`.
    long seen(size_t index = 0) const;
    long failed(size_t index = 0) const;
    // Whether every rule failed at least one call.
    bool injected() const;

    static bool supported() { return true; }

private:
    size_t rules_ = 0;
};

// Calls on this thread inside a SysSuspend are the test's own: neither
// counted nor failed.
class SysSuspend
{
public:
    SysSuspend() { kt_sys_suspend(1); }
    ~SysSuspend() { kt_sys_suspend(-1); }
    SysSuspend(const SysSuspend &) = delete;
    SysSuspend &operator=(const SysSuspend &) = delete;
};

// The descriptors open in this process, as /proc/self/fd lists them
// (without the one reading the listing).
std::vector<int> descriptor_list();

} // namespace kt
