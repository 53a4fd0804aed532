// COMMAND as a single foreground job.
//
// The tool holds the lock and COMMAND's job does the work.  The job is
// COMMAND and every process it starts that stays in its process group; a
// daemon that leaves with setsid has left it.  The shell that started the
// tool must see the job's fate as if it had started COMMAND itself:
//
//  * The job outlives the tool if it must.  The lock the job works under
//    lives on a descriptor the job inherits (lock.cpp), so a tool killed by
//    SIGKILL or the OOM killer leaves the job running with its lock, and
//    nothing here kills COMMAND when the tool dies.
//
//  * The tool returns only when the whole job has gone.  It is a child
//    subreaper (PR_SET_CHILD_SUBREAPER), so the processes COMMAND leaves
//    behind become the tool's children, and it waits for every child in
//    COMMAND's group, not only for COMMAND; the lock is let go after that.
//    A process that left the group (setsid, another job of a shell inside)
//    is not waited for.
//
//  * Every signal reaches the job exactly once.  COMMAND runs in a process
//    group of its own, and while the tool is in the terminal's foreground
//    COMMAND's group is made the foreground instead (with the exception
//    that Terminal describes), so the terminal's ^C, ^\ and hangup reach
//    the job alone and not the tool.  A signal sent to the tool, alone or
//    with its process group (kill -TERM -PGID, a service manager, an
//    interactive kill %1), reaches only the tool, which passes it on to
//    COMMAND's process group, as a shell's job control delivers ^C.
//    Without the separate group a group signal would reach COMMAND twice,
//    from the sender and from the tool, and a program that reads a second
//    SIGINT or SIGTERM as "quit now" loses its graceful stop.
//
//  * Signals ignored when the tool started (nohup, trap '' INT) stay
//    ignored: the tool installs no handler for them, and exec keeps an
//    ignored signal ignored.
//
//  * Job control, only under a job-control shell: when the tool is a
//    foreground job of its own on its terminal (a group of its own, which
//    only a job-control shell makes) and the job stops (^Z), the tool takes
//    the terminal back and stops itself by the same signal, so the shell
//    sees its job stopped; when continued it hands the terminal back (in
//    the foreground only) and continues the job.  A watcher process
//    continues the tool as soon as the stopped process runs again, so that
//    whoever continues the job (kill -CONT) continues the tool too.
//    Anywhere else (a script, cron, a service) nobody would continue a
//    stopped tool: it keeps waiting, and a job stopped and continued by
//    someone else ends as usual.
//
//  * When COMMAND dies of signal N the tool, the job gone and the lock
//    released, ends itself by N (end_by), so that a shell loop stops on
//    ^C.  A shell without job control (bash -c, a script) breaks its loop
//    only when it received the SIGINT itself as well, and the terminal sent
//    that ^C to COMMAND's group alone.  So when COMMAND dies of SIGINT or
//    SIGQUIT while it has the terminal, the tool, the terminal taken back,
//    sends that signal to its own process group, which is what the terminal
//    would have done without the separate group; COMMAND, already gone,
//    does not get it twice.
#include "job.h"

#include "exit_status.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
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

// COMMAND's pid, which is also its process group's id, while it runs.
volatile sig_atomic_t g_child = 0;
int g_ending_signal = 0;
// Whether end_by sends the signal to the tool's process group.
bool g_to_group = false;

void forward(int sig)
{
    int saved = errno;
    if (g_child > 0)
        kill(-static_cast<pid_t>(g_child), sig);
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
    // Whether the tool is a foreground job of a job-control shell: a
    // process group of its own (not its session's, where a shell without
    // job control leaves its commands) in the terminal's foreground.  Only
    // such a shell continues a job that stopped.
    // Decided when the terminal is first given, and kept when the shell
    // later moves the job to the background.
    bool job_control() const { return job_control_; }

    // Gives the terminal to `group` when the tool is in the foreground, or
    // (`was_foreground`) was before it forked: the child may already have
    // taken the terminal itself.
    void give(pid_t group, bool was_foreground = false)
    {
        if (fd_ < 0 || !(was_foreground || foreground()))
            return;
        set_foreground(fd_, group);
        given_ = true;
        group_ = group;
        job_control_ = job_control_ || getpgrp() != getsid(0);
    }
    // Takes back what give() gave, while the job still has it: a tool that
    // its shell has put in the background since (a stopped job continued
    // by kill -CONT, not fg) must not take the terminal from the shell.
    void take_back()
    {
        if (given_ && tcgetpgrp(fd_) == group_)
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
    pid_t group_ = 0;
    bool job_control_ = false;
};

// The child's side, between fork and exec: only async-signal-safe calls.
// The errno of a failed exec goes back through `report`.
[[noreturn]] void exec_child(char **command, int inherited_fd, int terminal_fd, int report,
                             const sigset_t &caller_mask)
{
    setpgid(0, 0);
    if (terminal_fd >= 0)
        (void)tcsetpgrp(terminal_fd, getpid()); // SIGTTOU is still blocked here
    if (inherited_fd >= 0) {
        int flags = fcntl(inherited_fd, F_GETFD);
        if (flags < 0 || fcntl(inherited_fd, F_SETFD, flags & ~FD_CLOEXEC) != 0) {
            int err = errno;
            (void)!write(report, &err, sizeof err);
            _exit(exit_status::kCannotRun);
        }
    }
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

// Continues the tool once `pid` runs again (or has ended), whoever
// continued it: a process of its own, since the stopped tool can do
// nothing.  It looks at the state /proc gives every few milliseconds; only
// async-signal-safe calls after fork.  Returns the watcher's pid, or -1.
pid_t start_watcher(pid_t pid)
{
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    pid_t tool = getpid();
    pid_t watcher = fork();
    if (watcher != 0)
        return watcher;
    // A signal to the tool's group reaches the watcher as well: passed on
    // from here it would reach the job twice.
    for (int sig : kForwarded)
        signal(sig, SIG_IGN);
    const struct timespec pause = {0, 5000000L};
    for (;;) {
        char text[512];
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        ssize_t n = fd < 0 ? -1 : read(fd, text, sizeof text - 1);
        if (fd >= 0)
            close(fd);
        text[n > 0 ? n : 0] = '\0';
        const char *paren = std::strrchr(text, ')');
        bool stopped =
            paren != nullptr && paren + 2 < text + n && (paren[2] == 'T' || paren[2] == 't');
        if (!stopped) {
            kill(tool, SIGCONT);
            _exit(0);
        }
        nanosleep(&pause, nullptr);
    }
}

// A process of the job stopped by `sig`.  Under a job-control shell the
// tool stops the same way, and once continued hands the terminal back (if
// it is in the foreground again) and continues the job; elsewhere nothing
// is done and the wait goes on.
void stop_with(pid_t pid, int sig, Terminal &terminal)
{
    if (!terminal.job_control())
        return;
    terminal.take_back();
    pid_t watcher = start_watcher(pid);
    struct sigaction sa = {};
    sigaction(sig, nullptr, &sa);
    raise(sa.sa_handler == SIG_DFL ? sig : SIGSTOP);
    if (watcher > 0) {
        kill(watcher, SIGKILL);
        while (waitpid(watcher, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    terminal.give(static_cast<pid_t>(g_child));
    kill(-static_cast<pid_t>(g_child), SIGCONT);
}

// Sleeps until a child changes state (SIGCHLD, blocked around the wait)
// or a little while has passed.
void await_child_event()
{
    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    const struct timespec a_while = {0, 100000000L};
    (void)sigtimedwait(&chld, nullptr, &a_while);
}

// Waits for the whole job: every child of the tool in COMMAND's group
// (`pid`), COMMAND first or not.  COMMAND's wait status, or -1.
//
// Once COMMAND has gone the wait does not block in waitpid: the last
// processes of the group may leave it (setsid) without any change of
// state that would wake a waiter on the group, so the group is looked at
// again at every SIGCHLD and every tenth of a second.
int wait_for(pid_t pid, Terminal &terminal)
{
    int command_status = -1;
    bool command_gone = false;
    for (;;) {
        int wstatus = 0;
        pid_t got = waitpid(-pid, &wstatus, WUNTRACED | (command_gone ? WNOHANG : 0));
        if (got == 0) {
            await_child_event();
            continue;
        }
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return command_status;
        }
        if (WIFSTOPPED(wstatus)) {
            stop_with(got, WSTOPSIG(wstatus), terminal);
        } else if (got == pid) {
            command_status = wstatus;
            command_gone = true;
        }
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
pid_t start(const char *subcommand, char **command, int inherited_fd, Terminal &terminal,
            const sigset_t &caller_mask, int *failed)
{
    Pipe report;
    bool foreground = terminal.foreground();
    pid_t pid = report.ok() ? fork() : -1;
    if (pid < 0) {
        int err = errno;
        *failed = cannot_run(subcommand, command[0], err);
        return 0;
    }
    if (pid == 0)
        exec_child(command, inherited_fd, foreground ? terminal.fd() : -1, report.write_end(),
                   caller_mask);
    g_child = pid;
    // Both sides set the group and the foreground, as a shell does, so that
    // neither order of their steps leaves COMMAND outside its group.
    setpgid(pid, pid);
    terminal.give(pid, foreground);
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

// The tool as child subreaper for the duration of one run, so that the
// processes COMMAND leaves behind are its own to wait for.
class Subreaper
{
public:
    Subreaper()
    {
        int was = 0;
        if (prctl(PR_GET_CHILD_SUBREAPER, &was) == 0)
            was_ = was != 0;
        (void)prctl(PR_SET_CHILD_SUBREAPER, 1);
    }
    ~Subreaper()
    {
        if (!was_)
            (void)prctl(PR_SET_CHILD_SUBREAPER, 0);
    }
    Subreaper(const Subreaper &) = delete;
    Subreaper &operator=(const Subreaper &) = delete;

private:
    bool was_ = false;
};

} // namespace

int run(const char *subcommand, char **command, int inherited_fd)
{
    g_ending_signal = 0;
    g_to_group = false;
    Terminal terminal;
    sigset_t blocked = forwarded_set();
    sigset_t caller_mask;
    sigprocmask(SIG_BLOCK, &blocked, &caller_mask);
    Forwarding forwarding;
    int rc = exit_status::kCannotRun;
    Subreaper subreaper;
    pid_t pid = start(subcommand, command, inherited_fd, terminal, caller_mask, &rc);
    if (pid > 0) {
        sigset_t waiting = caller_mask;
        sigaddset(&waiting, SIGCHLD);
        sigprocmask(SIG_SETMASK, &waiting, nullptr);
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
