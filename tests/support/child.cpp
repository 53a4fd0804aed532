/*
 * Runs a function in a forked child and gathers the text it sends through a pipe and the way it
 * ended. Both public runners share one routine and differ only in whether root is given up first.
 */
#include "child.h"

#include "sys_fault.h"

#include "lines.h"

#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kt
{

void ChildChannel::send(const std::string &text) const
{
    write_all(fd_, text);
}

uid_t unprivileged_uid()
{
    struct passwd *pw = getpwnam("nobody");
    return pw != nullptr ? pw->pw_uid : 65534;
}

gid_t unprivileged_gid()
{
    struct group *gr = getgrnam("nogroup");
    return gr != nullptr ? gr->gr_gid : 65534;
}

namespace
{

// If pipe or fork fails, the result keeps exit_code -1 with signal 0.
ChildResult fork_and_wait(const std::function<int(ChildChannel &)> &fn, bool drop)
{
    uid_t uid = unprivileged_uid();
    gid_t gid = unprivileged_gid();
    int fds[2];
    ChildResult r;
    if (pipe(fds) != 0)
        return r;
    // Text still buffered would be copied into the child and could be printed twice.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return r;
    }
    if (pid == 0) {
        close(fds[0]);
        ChildChannel ch(fds[1]);
        int code;
        // The user id goes last: without root, the group calls would be refused.
        if (drop && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0))
            code = 90;
        else
            code = fn(ch);
        close(fds[1]);
        _exit(code);
    }
    // While the parent holds a write end, read never reports end of file.
    close(fds[1]);
    char buf[4096];
    // Drained before waitpid, since a child filling the pipe would block and never exit.
    for (;;) {
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        r.output.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR)
        ;
    if (WIFEXITED(st))
        r.exit_code = WEXITSTATUS(st);
    else if (WIFSIGNALED(st))
        r.signal = WTERMSIG(st);
    return r;
}

} // namespace

ChildResult run_in_child(const std::function<int(ChildChannel &)> &fn)
{
    return fork_and_wait(fn, false);
}

ChildResult run_unprivileged(const std::function<int(ChildChannel &)> &fn)
{
    return fork_and_wait(fn, true);
}

int open_descriptors()
{
    SysSuspend own; // the count is the test's, not the library's calls
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    // The "." and ".." entries count too, so only differences between two calls mean anything.
    while (d != nullptr && readdir(d) != nullptr)
        n++;
    if (d != nullptr)
        closedir(d);
    return n;
}

} // namespace kt
