#include "clock.h"

#include "alloc_fault.h"

#include <atomic>
#include <cerrno>
#include <dlfcn.h>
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

void record_sleep(unsigned seconds)
{
    // The record belongs to the test, not to the code that sleeps.
    kt::AllocSuspend quiet;
    std::lock_guard<std::mutex> g(sleep_mu);
    sleep_log().push_back(seconds);
}

constexpr long long kNsPerSecond = 1000000000LL;

long long ns_of(const struct timespec &t)
{
    return static_cast<long long>(t.tv_sec) * kNsPerSecond + t.tv_nsec;
}

struct timespec timespec_of(long long ns)
{
    return {static_cast<time_t>(ns / kNsPerSecond), static_cast<long>(ns % kNsPerSecond)};
}

// The remainder this thread's last interrupted pause was given back: a
// request for exactly that is the same pause continuing, not a new one.
thread_local long long continued_ns = -1;

using ClockNanosleep = int (*)(clockid_t, int, const struct timespec *, struct timespec *);

ClockNanosleep real_clock_nanosleep()
{
    static std::atomic<ClockNanosleep> fn{nullptr};
    ClockNanosleep f = fn.load();
    if (f == nullptr) {
        f = reinterpret_cast<ClockNanosleep>(dlsym(RTLD_NEXT, "clock_nanosleep"));
        fn.store(f);
    }
    return f;
}

} // namespace

// The library pauses with a relative sleep on the monotonic clock, and
// continues it with the remainder when a signal cuts it short.  Each new
// pause is recorded; under a SleepScale it lasts the scaled time, and the
// remainder handed back is scaled up again, so the caller's continuation
// is exercised as it would be for real.
extern "C" int clock_nanosleep(clockid_t clock, int flags, const struct timespec *req,
                               struct timespec *rem)
{
    if (clock != CLOCK_MONOTONIC || flags != 0 || req == nullptr)
        return real_clock_nanosleep()(clock, flags, req, rem);
    long long want = ns_of(*req);
    if (want != continued_ns)
        record_sleep(static_cast<unsigned>(req->tv_sec));
    continued_ns = -1;
    long long scale = ms_per_second.load();
    struct timespec scaled = timespec_of(want / 1000 * scale);
    struct timespec left = {0, 0};
    int rc = real_clock_nanosleep()(clock, 0, &scaled, &left);
    if (rc == EINTR) {
        long long back = scale > 0 ? ns_of(left) * 1000 / scale : 0;
        if (back <= 0)
            back = 1; // still a continuation, however little is left
        if (back > want)
            back = want;
        continued_ns = back;
        if (rem != nullptr)
            *rem = timespec_of(back);
    }
    return rc;
}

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
    record_sleep(seconds);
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
