// Seams for time: the test executables define time(), sleep() and
// clock_nanosleep(), so the library's calls land here.
//
// time() is the real clock unless a FakeClock is alive.  The library's
// pauses (a relative clock_nanosleep on the monotonic clock, continued with
// the remainder after a signal) and sleep() are always recorded, once per
// pause however often a signal cuts it, and sleep for real: by default a
// second per second, or, under a SleepScale, a shorter real time per
// requested second, so that retry loops keep their shape (another process
// still gets to act between two tries) without costing the test whole
// seconds.
#pragma once

#include <ctime>
#include <vector>

namespace kt
{

class FakeClock
{
public:
    explicit FakeClock(time_t now);
    ~FakeClock();
    FakeClock(const FakeClock &) = delete;
    FakeClock &operator=(const FakeClock &) = delete;

    void set(time_t now);
    void advance(time_t seconds);
};

// A time later than any this function gave before in the process.  A
// FakeClock set to it makes the next lock with -1 read the retry policy
// afresh, as the first lock of a new process does, so tests that write the
// configuration do not depend on running in a process of their own.
time_t fresh_policy_time();

// Calls of time() since the last clear.
long time_calls();

// The sleeps requested since the last clear, in seconds each.
std::vector<unsigned> sleeps();
void clear_sleeps(); // clears the time() count too

class SleepScale
{
public:
    explicit SleepScale(unsigned real_ms_per_second);
    ~SleepScale();
    SleepScale(const SleepScale &) = delete;
    SleepScale &operator=(const SleepScale &) = delete;
};

} // namespace kt
