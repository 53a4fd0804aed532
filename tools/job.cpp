// COMMAND as a single foreground job.
//
// The tool holds the lock and COMMAND does the work, so the two must live
// and die together, and the shell that started the tool must see COMMAND's
// fate as if it had started COMMAND itself:
//
//  * COMMAND never outlives the tool.  The record lock belongs to the
//    tool's process and goes when it ends, however it ends (SIGKILL, the
//    OOM killer); COMMAND must then end too, or it would run unprotected.
//    The child asks the kernel for SIGKILL at its parent's death
//    (PR_SET_PDEATHSIG) before exec, and then checks that its parent is
//    still the tool: had the tool died before the request, the request
//    would never fire.
//
//  * Every signal reaches COMMAND exactly once.  COMMAND runs in a process
//    group of its own, and while the tool is in the terminal's foreground
//    COMMAND's group is made the foreground instead (with the exception
//    that Terminal describes), so the terminal's ^C, ^\ and hangup reach
//    COMMAND alone and not the tool.  A signal sent to
//    the tool, alone or with its process group (kill -TERM -PGID, a
//    service manager, an interactive kill %1), reaches only the tool, which
//    passes it on.  Without the separate group a group signal would reach
//    COMMAND twice, from the sender and from the tool, and a program that
//    reads a second SIGINT or SIGTERM as "quit now" loses its graceful stop.
//
//  * Signals ignored when the tool started (nohup, trap '' INT) stay
//    ignored: the tool installs no handler for them, and exec keeps an
//    ignored signal ignored.
//
//  * Job control: when COMMAND stops (^Z), the tool takes the terminal
//    back and stops itself by the same signal, so the shell sees its job
//    stopped; when the shell continues the tool, the tool hands the
//    terminal back (in the foreground only) and continues COMMAND.
//
//  * When COMMAND dies of signal N the tool releases the lock and then ends
//    itself by N (end_by), so that a shell loop stops on ^C.  A shell
//    without job control (bash -c, a script) breaks its loop only when it
//    received the SIGINT itself as well, and the terminal sent that ^C to
//    COMMAND's group alone.  So when COMMAND dies of SIGINT or SIGQUIT
//    while it has the terminal, the tool, the terminal taken back, sends
//    that signal to its own process group, which is what the terminal would
//    have done without the separate group; COMMAND, already gone, does not
//    get it twice.
#include "job.h"

#include "exit_status.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace kravncat
{

namespace job
{

namespace
{

// The signals passed on to COMMAND: those a user, a script or a service
// manager sends to end or to poke a job.  The job control signals are
// handled apart, and the tool's own faults are its own.
constexpr int kForwarded[] = {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGALRM, SIGTERM, SIGUSR1, SIGUSR2};

volatile sig_atomic_t g_child = 0;
int g_ending_signal = 0;
// Whether end_by sends the signal to the tool's process group.
bool g_to_group = false;

void forward(int sig)
{
    int saved = errno;
    if (g_child > 0)
        kill(static_cast<pid_t>(g_child), sig);
    errno = saved;
}

sigset_t forwarded_set()
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kForwarded)
        sigaddset(&set, sig);
    sigaddset(&set, SIGTTOU);
    return set;
}

// The handlers while COMMAND runs, for the signals not ignored on entry;
// the entry's actions come back afterwards.
class Forwarding
{
public:
    Forwarding()
    {
        for (std::size_t i = 0; i < std::size(kForwarded); i++) {
            sigaction(kForwarded[i], nullptr, &old_[i]);
            if (old_[i].sa_handler == SIG_IGN)
                continue;
            struct sigaction sa = {};
            sa.sa_handler = forward;
            sa.sa_flags = SA_RESTART;
            sigemptyset(&sa.sa_mask);
            sigaction(kForwarded[i], &sa, nullptr);
        }
    }
    ~Forwarding()
    {
        for (std::size_t i = 0; i < std::size(kForwarded); i++)
            sigaction(kForwarded[i], &old_[i], nullptr);
    }
    Forwarding(const Forwarding &) = delete;
    Forwarding &operator=(const Forwarding &) = delete;

private:
    struct sigaction old_[std::size(kForwarded)] = {};
};

// The controlling terminal, when the tool has one and is in its
// foreground: the foreground goes to COMMAND's group and comes back.
// SIGTTOU is blocked around each change, since the tool itself is in the
// background while COMMAND has the terminal.
//
// Only COMMAND's group gets the terminal then: the rest of the tool's own
// group would be in the background, and a pager the tool's output goes to
// (kravncat lock L -- make | less) would stop at its first read of the
// keyboard.  So the terminal is handed over only when the tool's standard
// input is the terminal and its standard output is no pipe; otherwise the
// terminal's signals reach the tool, which passes them on once, as it does
// any other signal.
class Terminal
{
public:
    Terminal()
    {
        if (isatty(STDIN_FILENO) == 1 && !output_is_pipe())
            fd_ = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    }
    ~Terminal()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    Terminal(const Terminal &) = delete;
    Terminal &operator=(const Terminal &) = delete;

    int fd() const { return fd_; }
    // Whether COMMAND's group has the terminal from give().
    bool given() const { return given_; }
    bool foreground() const { return fd_ >= 0 && tcgetpgrp(fd_) == getpgrp(); }

    // Gives the terminal to `group` when the tool is in the foreground.
    void give(pid_t group)
    {
        if (!foreground())
            return;
        set_foreground(fd_, group);
        given_ = true;
    }
    // Takes back what give() gave.
    void take_back()
    {
        if (given_)
            set_foreground(fd_, getpgrp());
        given_ = false;
    }

    static void set_foreground(int fd, pid_t group)
    {
        sigset_t ttou;
        sigset_t old;
        sigemptyset(&ttou);
        sigaddset(&ttou, SIGTTOU);
        sigprocmask(SIG_BLOCK, &ttou, &old);
        (void)tcsetpgrp(fd, group);
        sigprocmask(SIG_SETMASK, &old, nullptr);
    }

private:
    static bool output_is_pipe()
    {
        struct stat st;
        return fstat(STDOUT_FILENO, &st) == 0 && S_ISFIFO(st.st_mode);
    }

    int fd_ = -1;
    bool given_ = false;
};

// The child's side, between fork and exec: only async-signal-safe calls.
// The errno of a failed exec goes back through `report`.
[[noreturn]] void exec_child(char **command, pid_t parent, int terminal_fd, int report,
                             const sigset_t &caller_mask)
{
    setpgid(0, 0);
    if (terminal_fd >= 0)
        (void)tcsetpgrp(terminal_fd, getpid()); // SIGTTOU is still blocked here
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)
        _exit(exit_status::kCannotRun);
    // A signal let through below must meet its default action, not the
    // tool's handler, which would pass it to nobody.
    for (int sig : kForwarded) {
        struct sigaction sa = {};
        sigaction(sig, nullptr, &sa);
        if (sa.sa_handler == forward)
            signal(sig, SIG_DFL);
    }
    sigprocmask(SIG_SETMASK, &caller_mask, nullptr);
    execvp(command[0], command);
    int err = errno;
    (void)!write(report, &err, sizeof err);
    _exit(err == ENOENT ? exit_status::kCommandNotFound : exit_status::kCannotRun);
}

// 0 when COMMAND's exec succeeded (the report pipe closed empty), else its
// errno.
int exec_result(int report)
{
    int err = 0;
    ssize_t n = 0;
    do
        n = read(report, &err, sizeof err);
    while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(sizeof err) ? err : 0;
}

// COMMAND stopped by `sig`: the tool stops the same way, and once
// continued hands the terminal back (if it is in the foreground again) and
// continues COMMAND.
void stop_with(pid_t pid, int sig, Terminal &terminal)
{
    terminal.take_back();
    struct sigaction sa = {};
    sigaction(sig, nullptr, &sa);
    raise(sa.sa_handler == SIG_DFL ? sig : SIGSTOP);
    terminal.give(pid);
    kill(-pid, SIGCONT);
}

// Waits for COMMAND to end; its wait status, or -1.
int wait_for(pid_t pid, Terminal &terminal)
{
    for (;;) {
        int wstatus = 0;
        if (waitpid(pid, &wstatus, WUNTRACED) < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (!WIFSTOPPED(wstatus))
            return wstatus;
        stop_with(pid, WSTOPSIG(wstatus), terminal);
    }
}

int status_of(int wstatus)
{
    if (wstatus < 0)
        return exit_status::kSystem;
    if (WIFSIGNALED(wstatus)) {
        g_ending_signal = WTERMSIG(wstatus);
        return exit_status::kSignalBase + g_ending_signal;
    }
    return WEXITSTATUS(wstatus);
}

class Pipe
{
public:
    Pipe() { ok_ = pipe2(fds_, O_CLOEXEC) == 0; }
    ~Pipe() { close_both(); }
    Pipe(const Pipe &) = delete;
    Pipe &operator=(const Pipe &) = delete;
    bool ok() const { return ok_; }
    int read_end() const { return fds_[0]; }
    int write_end() const { return fds_[1]; }
    void close_write()
    {
        close(fds_[1]);
        fds_[1] = -1;
    }

private:
    void close_both()
    {
        for (int fd : fds_)
            if (fd >= 0)
                close(fd);
    }
    int fds_[2] = {-1, -1};
    bool ok_ = false;
};

int cannot_run(const char *subcommand, const char *what, int err)
{
    return exit_status::fail_plain(
        subcommand, what, std::string("cannot run: ") + std::strerror(err),
        err == ENOENT ? exit_status::kCommandNotFound : exit_status::kCannotRun);
}

// Forks COMMAND with the forwarded signals blocked until its pid is
// known, so that none is lost in between; returns its pid, or 0 with the
// exit status (126 or 127, after the error line) in `*failed`.
pid_t start(const char *subcommand, char **command, Terminal &terminal, const sigset_t &caller_mask,
            int *failed)
{
    Pipe report;
    pid_t parent = getpid();
    bool foreground = terminal.foreground();
    pid_t pid = report.ok() ? fork() : -1;
    if (pid < 0) {
        int err = errno;
        *failed = cannot_run(subcommand, command[0], err);
        return 0;
    }
    if (pid == 0)
        exec_child(command, parent, foreground ? terminal.fd() : -1, report.write_end(),
                   caller_mask);
    g_child = pid;
    // Both sides set the group and the foreground, as a shell does, so that
    // neither order of their steps leaves COMMAND outside its group.
    setpgid(pid, pid);
    terminal.give(pid);
    report.close_write();
    int err = exec_result(report.read_end());
    if (err == 0)
        return pid;
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    g_child = 0;
    terminal.take_back();
    *failed = cannot_run(subcommand, command[0], err);
    return 0;
}

} // namespace

int run(const char *subcommand, char **command)
{
    g_ending_signal = 0;
    g_to_group = false;
    Terminal terminal;
    sigset_t blocked = forwarded_set();
    sigset_t caller_mask;
    sigprocmask(SIG_BLOCK, &blocked, &caller_mask);
    Forwarding forwarding;
    int rc = exit_status::kCannotRun;
    pid_t pid = start(subcommand, command, terminal, caller_mask, &rc);
    if (pid > 0) {
        sigprocmask(SIG_SETMASK, &caller_mask, nullptr);
        int wstatus = wait_for(pid, terminal);
        rc = status_of(wstatus);
        g_child = 0;
        g_to_group = terminal.given() && (g_ending_signal == SIGINT || g_ending_signal == SIGQUIT);
        terminal.take_back();
    }
    sigprocmask(SIG_SETMASK, &caller_mask, nullptr);
    return rc;
}

int ending_signal()
{
    return g_ending_signal;
}

void end_by(int sig)
{
    // The tool's own core would only hide COMMAND's.
    if (sig == SIGQUIT || sig == SIGABRT || sig == SIGSEGV || sig == SIGBUS || sig == SIGILL ||
        sig == SIGFPE || sig == SIGSYS || sig == SIGTRAP || sig == SIGXCPU || sig == SIGXFSZ) {
        struct rlimit none = {0, 0};
        setrlimit(RLIMIT_CORE, &none);
    }
    std::signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    if (g_to_group)
        kill(0, sig);
    raise(sig);
}

} // namespace job

} // namespace kravncat
