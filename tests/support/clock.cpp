#include "clock.h"

#include "alloc_fault.h"

#include <atomic>
#include <cerrno>
#include <mutex>
#include <time.h>

namespace
{

std::atomic<bool> fake_active{false};
std::atomic<time_t> fake_now{0};
std::atomic<unsigned> ms_per_second{1000};
std::atomic<long> time_count{0};

std::mutex sleep_mu;
std::vector<unsigned> &sleep_log()
{
    static std::vector<unsigned> log;
    return log;
}

} // namespace

extern "C" time_t time(time_t *out)
{
    time_t now;
    time_count++;
    if (fake_active.load()) {
        now = fake_now.load();
    } else {
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        now = ts.tv_sec;
    }
    if (out != nullptr)
        *out = now;
    return now;
}

extern "C" unsigned int sleep(unsigned int seconds)
{
    {
        // The record belongs to the test, not to the code that sleeps.
        kt::AllocSuspend quiet;
        std::lock_guard<std::mutex> g(sleep_mu);
        sleep_log().push_back(seconds);
    }
    unsigned long long ns =
        static_cast<unsigned long long>(seconds) * ms_per_second.load() * 1000000ull;
    struct timespec ts = {static_cast<time_t>(ns / 1000000000ull),
                          static_cast<long>(ns % 1000000000ull)};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR)
        ;
    return 0;
}

namespace kt
{

FakeClock::FakeClock(time_t now)
{
    fake_now = now;
    fake_active = true;
}

FakeClock::~FakeClock()
{
    fake_active = false;
}
void FakeClock::set(time_t now)
{
    fake_now = now;
}
void FakeClock::advance(time_t seconds)
{
    fake_now += seconds;
}

std::vector<unsigned> sleeps()
{
    std::lock_guard<std::mutex> g(sleep_mu);
    return sleep_log();
}

void clear_sleeps()
{
    std::lock_guard<std::mutex> g(sleep_mu);
    sleep_log().clear();
    time_count = 0;
}

time_t fresh_policy_time()
{
    // Far past the real clock, and a cache's life (300 s) apart.
    static std::atomic<time_t> next{3000000000};
    return next += 100000;
}

long time_calls()
{
    return time_count.load();
}

SleepScale::SleepScale(unsigned real_ms_per_second)
{
    ms_per_second = real_ms_per_second;
}
SleepScale::~SleepScale()
{
    ms_per_second = 1000;
}

} // namespace kt
