/*
 * Runs a function in a forked child joined to the parent by two pipes, one each way, that carry
 * text lines. Each side closes the ends it does not use, so a reader sees the end of input once
 * the other side closes. wait() ends the exchange, and nothing may be sent after it.
 */
#include "spawn.h"

#include "lines.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace kt
{

namespace
{

void write_line(int fd, const std::string &line)
{
    write_all(fd, line + "\n");
}

// One line from `fd`, buffered in `pending`; "" at the end of the input.
std::string next_line(int fd, std::string &pending)
{
    std::string line;
    read_line(fd, pending, line);
    return line;
}

} // namespace

void Spawn::Link::send(const std::string &line) const
{
    write_line(out_, line);
}

std::string Spawn::Link::receive()
{
    return next_line(in_, pending_);
}

Spawn::Spawn(const std::function<int(Link &)> &fn)
{
    int down[2], up[2];
    if (pipe(down) != 0)
        throw std::runtime_error("pipe");
    if (pipe(up) != 0) {
        ::close(down[0]);
        ::close(down[1]);
        throw std::runtime_error("pipe");
    }
    // Text still buffered at the fork would exist in both processes and be written twice.
    fflush(nullptr);
    pid_ = fork();
    if (pid_ < 0)
        throw std::runtime_error("fork");
    if (pid_ == 0) {
        ::close(down[1]);
        ::close(up[0]);
        Link link(down[0], up[1]);
        int code = fn(link);
        fflush(nullptr);
        // _exit skips the exit handlers and static destructors inherited from the parent, hence
        // the flush by hand.
        _exit(code);
    }
    ::close(down[0]);
    ::close(up[1]);
    to_child_ = down[1];
    from_child_ = up[0];
}

Spawn::~Spawn()
{
    if (pid_ <= 0)
        return;
    if (!waited_) {
        ::kill(pid_, SIGKILL);
        int st;
        while (waitpid(pid_, &st, 0) < 0 && errno == EINTR)
            ;
    }
    if (to_child_ >= 0)
        ::close(to_child_);
    ::close(from_child_);
}

void Spawn::send(const std::string &line) const
{
    write_line(to_child_, line);
}

std::string Spawn::receive()
{
    return next_line(from_child_, pending_);
}

ChildResult Spawn::wait()
{
    ChildResult r;
    if (waited_)
        return r;
    ::close(to_child_);
    to_child_ = -1;
    // Lines that receive() read ahead but did not hand out come first.
    r.output = pending_;
    pending_.clear();
    // Drained before waitpid, since a child blocked on a full pipe would never exit.
    r.output += read_rest(from_child_);
    int st = 0;
    while (waitpid(pid_, &st, 0) < 0 && errno == EINTR)
        ;
    waited_ = true;
    if (WIFEXITED(st))
        r.exit_code = WEXITSTATUS(st);
    else if (WIFSIGNALED(st))
        r.signal = WTERMSIG(st);
    return r;
}

} // namespace kt
