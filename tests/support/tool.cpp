/*
 * Runs a program as a child process and collects its two output streams and its exit status. The
 * ToolProcess constructor forks with one pipe per stream, and the child sets up its descriptors,
 * mounts and user before execv. finish() reads both pipes to their end and only then reaps the
 * child; the destructor kills and reaps one that was not finished. run_tool() does it all in one
 * call, while eventually() is a separate polling helper.
 */
#include "tool.h"

#include "child.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace kt
{

namespace
{

// In the child: standard input from /dev/null, outputs to the pipes, the
// user dropped when asked; exits 127 when the program cannot be run.
[[noreturn]] void exec_child(const std::string &program, const std::vector<std::string> &args,
                             ToolOptions options, int out_fd, int err_fd)
{
    int null_fd = open("/dev/null", O_RDONLY);
    // The copies made by dup2 lack the close-on-exec flag, so they survive execv while the
    // original pipe ends close.
    if (null_fd < 0 || dup2(null_fd, 0) < 0 || dup2(out_fd, 1) < 0 || dup2(err_fd, 2) < 0)
        _exit(127);
    // Done before the user is dropped, since mounting needs the privilege. Making the tree private
    // first keeps the bind mount from spreading to the parent's namespace.
    if (!options.over_proc_locks.empty() &&
        (unshare(CLONE_NEWNS) != 0 ||
         mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
         mount(options.over_proc_locks.c_str(), "/proc/locks", nullptr, MS_BIND, nullptr) != 0))
        _exit(kNoMountNamespace);
    // Groups go before the user: after setuid the process could no longer change them.
    if (options.unprivileged && (setgroups(0, nullptr) != 0 || setgid(unprivileged_gid()) != 0 ||
                                 setuid(unprivileged_uid()) != 0))
        _exit(126);
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(program.c_str()));
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
}

void drain(int &fd, std::string &into)
{
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
        // End of file or a real error sets the caller's descriptor to -1, which ends its loop; an
        // interrupted read leaves it open for another try.
        into.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
        close(fd);
        fd = -1;
    }
}

} // namespace

ToolProcess::ToolProcess(const std::string &program, const std::vector<std::string> &args,
                         ToolOptions options)
{
    int out[2];
    int err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        return;
    std::fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0)
        exec_child(program, args, options, out[1], err[1]);
    // The parent must drop its write ends, or its reads would never see end of file.
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
}

ToolProcess::~ToolProcess()
{
    if (!finished_ && pid_ > 0) {
        kill(pid_, SIGKILL);
        finish();
    }
}

bool ToolProcess::running() const
{
    siginfo_t info = {};
    // WNOWAIT leaves an exited child to be reaped by finish(); si_pid stays 0 while there is no
    // exit to report.
    return pid_ > 0 && !finished_ &&
           waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
}

ToolResult ToolProcess::finish()
{
    ToolResult r;
    while (out_ >= 0 || err_ >= 0) {
        // Both pipes are polled together so that the child cannot block on a full one while the
        // other is read. poll skips a negative descriptor, so a closed stream can keep its slot.
        pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 && errno != EINTR)
            break;
        if (out_ >= 0 && fds[0].revents != 0)
            drain(out_, r.out);
        if (err_ >= 0 && fds[1].revents != 0)
            drain(err_, r.err);
    }
    int st = 0;
    while (pid_ > 0 && waitpid(pid_, &st, 0) < 0 && errno == EINTR)
        ;
    finished_ = true;
    if (WIFEXITED(st))
        r.exit_code = WEXITSTATUS(st);
    else if (WIFSIGNALED(st))
        r.signal = WTERMSIG(st);
    return r;
}

ToolResult run_tool(const std::string &program, const std::vector<std::string> &args,
                    ToolOptions options)
{
    return ToolProcess(program, args, options).finish();
}

bool eventually(const std::function<bool()> &done, double seconds)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    // The condition is tested before the clock, so it runs at least once, even with `seconds` at
    // 0.
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

} // namespace kt
