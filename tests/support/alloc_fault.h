// Allocation fault injection with leak accounting.
//
// The test executables replace malloc, calloc, realloc and free (forwarding
// to the C library's own allocator), so every allocation of the code under
// test, the C library's internal ones included (strdup, fopen, opendir),
// passes through here.  An AllocScope counts the allocations made while it
// is counting, can fail the Nth of them (with ENOMEM, as the C library
// does), and keeps track of the blocks they returned, so that a test can
// check that everything allocated was freed again.
//
// The usual pattern: run the operation once in a counting scope to learn
// how many allocations it makes (and to let one-time allocations of the C
// library happen), then run it again failing the 1st, 2nd, ... Nth.
//
// Not available under AddressSanitizer, which owns malloc there;
// AllocScope::supported() tells, and the tests skip.
#pragma once

#include <cstddef>
#include <functional>

namespace kt
{

class AllocScope
{
public:
    // fail_nth: the allocation to fail, counted from 1; 0 fails none.
    explicit AllocScope(long fail_nth = 0);
    ~AllocScope();
    AllocScope(const AllocScope &) = delete;
    AllocScope &operator=(const AllocScope &) = delete;

    // Ends counting and failing; blocks stay tracked until the scope ends.
    void stop();
    // Allocations seen while counting.
    long count() const;
    // Whether the planned failure happened.
    bool injected() const;
    // Blocks allocated while counting and not freed since.
    long live() const;

    static bool supported();
};

// Runs `op` once to let the C library make its one-time allocations (and
// the library read what it caches), then again in a counting scope, and
// returns the allocations of that second run: the N to fail in turn.
long allocations_of(const std::function<void()> &op);

// The allocation-failure sweep.  `run` is one whole operation, cleanup
// included; `prepare` (run before each `run`, outside the counting) puts
// the fixture back.  After a warm-up run and a counted one, `run` is
// repeated once per allocation with the 1st, 2nd, ... failing; each time
// the sweep expects the failure to have happened and every block to have
// been freed, and then calls `check` with the failed allocation's number.
// Returns the number of allocations of one run (at least `at_least`,
// which the sweep expects too).
long alloc_sweep(const std::function<void()> &prepare, const std::function<void()> &run,
                 const std::function<void(long nth)> &check, long at_least = 1);

// Allocations on this thread inside an AllocSuspend are neither counted,
// failed nor tracked (used by the log capture, which belongs to the test).
class AllocSuspend
{
public:
    AllocSuspend();
    ~AllocSuspend();
    AllocSuspend(const AllocSuspend &) = delete;
    AllocSuspend &operator=(const AllocSuspend &) = delete;
};

} // namespace kt
