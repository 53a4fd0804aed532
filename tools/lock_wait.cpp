// Bounded waits for a lock.
//
// Polling (a try every second) hands a freed lock over up to a second
// late; the kernel instead wakes a F_SETLKW waiter the moment the lock is
// free.  So a bounded wait is the library's wait without limit, and a
// POSIX timer ends it: its SIGALRM, whose handler is installed without
// SA_RESTART, makes the blocking call fail with EINTR at the deadline.  The
// handler trusts only its own timer (si_code SI_TIMER): a SIGALRM that
// someone sends is no deadline.  The timer goes on firing every few
// milliseconds after the deadline, because a first tick that arrives just
// before the library enters its blocking call would be lost and the wait
// would have no end.
#include "lock_wait.h"

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>
#include <ctime>

namespace lock_wait
{

namespace
{

constexpr long kRepeatNanoseconds = 10'000'000;
// Beyond this a wait is as good as without limit, and the timer's fields
// stay far from overflow.
constexpr double kMaxSeconds = 1e9;

volatile sig_atomic_t g_expired = 0;
struct sigaction g_old_alarm = {};

void on_alarm(int, siginfo_t *info, void *)
{
    if (info->si_code == SI_TIMER)
        g_expired = 1;
}

// A decimal number of seconds: digits with an optional fraction, nothing
// else (no sign, exponent, hex or blanks, which strtod would take).
bool parse_seconds(const char *text, double *out)
{
    std::size_t digits = std::strspn(text, "0123456789");
    const char *rest = text + digits;
    std::size_t fraction = 0;
    if (*rest == '.') {
        fraction = std::strspn(rest + 1, "0123456789");
        rest += 1 + fraction;
    }
    if (digits + fraction == 0 || *rest != '\0')
        return false;
    double v = std::strtod(text, nullptr);
    if (!(v <= kMaxSeconds))
        return false;
    *out = v;
    return true;
}

} // namespace

int Wait::attempts() const
{
    return kind == Kind::once || (kind == Kind::bounded && seconds == 0) ? 1 : 0;
}

bool set(cli::Options &opts, int c, Wait *wait)
{
    using Kind = Wait::Kind;
    if ((c == 'n' && wait->kind == Kind::bounded) || (c == 'w' && wait->kind == Kind::once)) {
        opts.fail("-n and -w exclude each other");
        return false;
    }
    if (c == 'n') {
        wait->kind = Kind::once;
        return true;
    }
    if (!parse_seconds(opts.value(), &wait->seconds)) {
        opts.fail(std::string("-w wants a number of seconds, not '") + opts.value() + "'");
        return false;
    }
    wait->kind = Kind::bounded;
    return true;
}

Deadline::Deadline(const Wait &wait)
{
    g_expired = 0;
    if (wait.kind != Wait::Kind::bounded || wait.seconds == 0)
        return;
    struct sigaction sa = {};
    sa.sa_sigaction = on_alarm;
    sa.sa_flags = SA_SIGINFO; // no SA_RESTART: the lock call must return
    sigemptyset(&sa.sa_mask);
    sigaction(SIGALRM, &sa, &g_old_alarm);
    struct sigevent ev = {};
    ev.sigev_notify = SIGEV_SIGNAL;
    ev.sigev_signo = SIGALRM;
    timer_t timer = nullptr;
    if (timer_create(CLOCK_MONOTONIC, &ev, &timer) != 0) {
        sigaction(SIGALRM, &g_old_alarm, nullptr);
        return;
    }
    double whole = std::floor(wait.seconds);
    struct itimerspec when = {};
    when.it_value.tv_sec = static_cast<time_t>(whole);
    when.it_value.tv_nsec = static_cast<long>((wait.seconds - whole) * 1e9);
    if (when.it_value.tv_sec == 0 && when.it_value.tv_nsec == 0)
        when.it_value.tv_nsec = 1;
    when.it_interval.tv_nsec = kRepeatNanoseconds;
    timer_settime(timer, 0, &when, nullptr);
    timer_ = timer;
    armed_ = true;
}

Deadline::~Deadline()
{
    if (!armed_)
        return;
    timer_delete(static_cast<timer_t>(timer_));
    sigaction(SIGALRM, &g_old_alarm, nullptr);
}

bool Deadline::expired() const
{
    return g_expired != 0;
}

bool busy(int err, const Deadline &deadline)
{
    return err == EAGAIN || err == EACCES || (err == EINTR && deadline.expired());
}

std::string failure_text(int err)
{
    return std::string("the lock call failed: ") + std::strerror(err);
}

} // namespace lock_wait
