// SIGALRM every `ms` milliseconds with a handler installed without
// SA_RESTART, as a host with a timer has it, for tests of what signals do
// to the library's waits.  The handler and the timer are undone at the end.
#pragma once

#include <atomic>
#include <csignal>
#include <sys/time.h>

namespace kt
{

class Ticker
{
public:
    explicit Ticker(int ms)
    {
        ticks = 0;
        struct sigaction sa = {};
        sa.sa_handler = [](int) { ticks++; };
        sigemptyset(&sa.sa_mask);
        sigaction(SIGALRM, &sa, &old_);
        struct itimerval t = {{0, ms * 1000}, {0, ms * 1000}};
        setitimer(ITIMER_REAL, &t, nullptr);
    }
    ~Ticker()
    {
        struct itimerval off = {};
        setitimer(ITIMER_REAL, &off, nullptr);
        sigaction(SIGALRM, &old_, nullptr);
    }
    Ticker(const Ticker &) = delete;
    Ticker &operator=(const Ticker &) = delete;

    // Signals delivered since the last Ticker started.
    static inline std::atomic<int> ticks{0};

private:
    struct sigaction old_ = {};
};

} // namespace kt
