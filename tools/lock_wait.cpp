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

#include "lock_outcome.h"
#include "procfs.h"
#include "quote.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <sys/stat.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

namespace kravncat
{

namespace lock_wait
{

namespace
{

constexpr long kRepeatNanoseconds = 10'000'000;
volatile sig_atomic_t g_expired = 0;
struct sigaction g_old_alarm = {};

// Set while the interval timer stands in for a POSIX timer.
volatile sig_atomic_t g_interval_timer = 0;

void on_alarm(int, siginfo_t *info, void *)
{
    if (info->si_code == SI_TIMER || (g_interval_timer != 0 && info->si_code == SI_KERNEL))
        g_expired = 1;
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
    if (!cli::parse_seconds(opts.value(), &wait->seconds)) {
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
    double whole = std::floor(wait.seconds);
    struct itimerspec when = {};
    when.it_value.tv_sec = static_cast<time_t>(whole);
    when.it_value.tv_nsec = static_cast<long>((wait.seconds - whole) * 1e9);
    if (when.it_value.tv_sec == 0 && when.it_value.tv_nsec == 0)
        when.it_value.tv_nsec = 1;
    when.it_interval.tv_nsec = kRepeatNanoseconds;
    struct sigevent ev = {};
    ev.sigev_notify = SIGEV_SIGNAL;
    ev.sigev_signo = SIGALRM;
    timer_t timer = nullptr;
    armed_ = true;
    if (timer_create(CLOCK_MONOTONIC, &ev, &timer) == 0) {
        timer_settime(timer, 0, &when, nullptr);
        timer_ = timer;
        return;
    }
    // No POSIX timer to be had (its limit reached): the process's interval
    // timer serves, whose SIGALRM the kernel sends (SI_KERNEL).
    g_interval_timer = 1;
    struct itimerval interval = {};
    interval.it_value.tv_sec = when.it_value.tv_sec;
    interval.it_value.tv_usec = std::max(1L, when.it_value.tv_nsec / 1000);
    interval.it_interval.tv_usec = kRepeatNanoseconds / 1000;
    setitimer(ITIMER_REAL, &interval, nullptr);
}

Deadline::~Deadline()
{
    if (!armed_)
        return;
    if (g_interval_timer != 0) {
        struct itimerval off = {};
        setitimer(ITIMER_REAL, &off, nullptr);
        g_interval_timer = 0;
    } else {
        timer_delete(static_cast<timer_t>(timer_));
    }
    sigaction(SIGALRM, &g_old_alarm, nullptr);
}

bool Deadline::expired() const
{
    return g_expired != 0;
}

namespace
{

constexpr auto kNoticeAfter = std::chrono::seconds(1);

struct Holder {
    long pid = 0;
    std::string type; // READ or WRITE
};

// The first holder (not a waiter) of a lock on the file `path` names, from
// /proc/locks, the file named by its mount as the kernel names it there.
// An open file description lock has no pid there: its holder is the
// topmost process that shares the description, the kravncat lock of a job
// rather than its COMMAND.  pid 0 when none shows.
Holder holder_of(const std::string &path)
{
    procfs::Mounts mounts;
    int err = 0;
    std::optional<procfs::FileId> id = procfs::file_id(path, mounts, 0, &err);
    procfs::LockTable table;
    if (!id || procfs::read_locks(&table) != 0)
        return {};
    for (const procfs::LockRecord &r : table.records) {
        if (!(r.holder.file == *id))
            continue;
        long pid = r.holder.kind == procfs::LockKind::ofd
                       ? procfs::topmost(procfs::description_holders(r.holder))
                       : r.holder.pid;
        return {pid, r.holder.mode_text};
    }
    return {};
}

// The command line of `pid`, each argument quoted as the tables quote
// names (the holder chose its argv, and this line goes to a terminal),
// joined by blanks.
std::string command_line_of(long pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
    std::string text;
    for (std::string arg; std::getline(in, arg, '\0');)
        text += (text.empty() ? "" : " ") + quote::shell(arg);
    return text.empty() ? "?" : text;
}

std::string lower(std::string text)
{
    for (char &c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

} // namespace

struct Notice::State {
    std::string line_head; // "kravncat: SUBCOMMAND: OBJECT: "
    std::string path;
    std::mutex mutex;
    std::condition_variable done_changed;
    bool done = false;
    std::thread thread;

    void watch()
    {
        std::unique_lock<std::mutex> lock(mutex);
        if (done_changed.wait_for(lock, kNoticeAfter, [this] { return done; }))
            return;
        lock.unlock();
        Holder h = holder_of(path);
        if (h.pid == 0)
            return;
        std::string line = line_head + "waiting for pid " + std::to_string(h.pid) +
                           ", which holds a " + lower(h.type) + " lock: " + command_line_of(h.pid);
        std::fprintf(stderr, "%s\n", quote::terminal(line).c_str());
    }
};

Notice::Notice(const char *subcommand, const std::string &object, const std::string &path,
               const Wait &wait)
{
    if (wait.attempts() == 1 || path.empty() || isatty(STDERR_FILENO) != 1)
        return;
    state_ = new State;
    state_->line_head = std::string("kravncat: ") + subcommand + ": " + object + ": ";
    state_->path = path;
    sigset_t all;
    sigset_t old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    state_->thread = std::thread([s = state_] { s->watch(); });
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

Notice::~Notice()
{
    if (state_ == nullptr)
        return;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->done = true;
    }
    state_->done_changed.notify_one();
    state_->thread.join();
    delete state_;
}

bool busy(int err, const Deadline &deadline)
{
    return lock_outcome::of(err, deadline.expired()) == lock_outcome::Outcome::busy;
}

std::string failure_text(int err)
{
    return std::string("the lock call failed: ") + std::strerror(err);
}

} // namespace lock_wait

} // namespace kravncat
