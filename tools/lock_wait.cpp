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
#include <dirent.h>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>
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
// Beyond this a wait is as good as without limit, and the timer's fields
// stay far from overflow.
constexpr double kMaxSeconds = 1e9;

volatile sig_atomic_t g_expired = 0;
struct sigaction g_old_alarm = {};

// Set while the interval timer stands in for a POSIX timer.
volatile sig_atomic_t g_interval_timer = 0;

void on_alarm(int, siginfo_t *info, void *)
{
    if (info->si_code == SI_TIMER || (g_interval_timer != 0 && info->si_code == SI_KERNEL))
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

// The parent pid /proc/PID/stat gives, or 0.
long parent_of(long pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(in, text);
    std::size_t close = text.rfind(')');
    std::istringstream words(close == std::string::npos ? "" : text.substr(close + 1));
    std::string state;
    long ppid = 0;
    words >> state >> ppid;
    return ppid;
}

// An open file description lock has no pid in /proc/locks: its holders
// are the processes with a descriptor whose fdinfo shows the same lock
// (`lock`, the /proc/locks line after its number), and the one named is
// the topmost of them, the kravncat lock of a job rather than its
// COMMAND.  pid 0 when none can be seen.
// (For the lead: to move into the tool's one reader of /proc.)
long ofd_holder(const std::string &lock)
{
    std::set<long> holders;
    std::unique_ptr<DIR, int (*)(DIR *)> proc(opendir("/proc"), closedir);
    for (const dirent *e = proc ? readdir(proc.get()) : nullptr; e != nullptr;
         e = readdir(proc.get())) {
        char *tail = nullptr;
        long pid = std::strtol(e->d_name, &tail, 10);
        if (pid <= 0 || *tail != '\0')
            continue;
        std::string fdinfo = "/proc/" + std::string(e->d_name) + "/fdinfo";
        std::unique_ptr<DIR, int (*)(DIR *)> fds(opendir(fdinfo.c_str()), closedir);
        for (const dirent *f = fds ? readdir(fds.get()) : nullptr; f != nullptr;
             f = readdir(fds.get())) {
            std::ifstream in(fdinfo + "/" + f->d_name);
            for (std::string text; std::getline(in, text);)
                if (text.rfind("lock:", 0) == 0 && text.find(lock) != std::string::npos)
                    holders.insert(pid);
        }
    }
    for (long pid : holders)
        if (holders.count(parent_of(pid)) == 0)
            return pid;
    return 0;
}

// The first holder (not a waiter) of a lock on the file `st` names, from
// /proc/locks; pid 0 when none shows.
Holder holder_of(const struct stat &st)
{
    char id[64];
    std::snprintf(id, sizeof id, "%02x:%02x:%lu", major(st.st_dev), minor(st.st_dev),
                  static_cast<unsigned long>(st.st_ino));
    std::ifstream in("/proc/locks");
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string number, kind, mode, type, file;
        long pid = 0;
        words >> number >> kind;
        if (kind == "->")
            continue;
        words >> mode >> type >> pid >> file;
        if (file == id)
            return {kind == "OFDLCK" ? ofd_holder(line.substr(line.find(':') + 1)) : pid, type};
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
        struct stat st;
        if (stat(path.c_str(), &st) != 0)
            return;
        Holder h = holder_of(st);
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
    return err == EAGAIN || err == EACCES || (err == EINTR && deadline.expired());
}

std::string failure_text(int err)
{
    return std::string("the lock call failed: ") + std::strerror(err);
}

} // namespace lock_wait

} // namespace kravncat
