// A child process that runs beside the test instead of before it.
//
// run_in_child waits for its child; the lock tests need a second process
// that holds an image open while the test acts, or several that contend
// at once.  A Spawn forks at construction and runs its function in the
// child; the two sides exchange lines over a pair of pipes.  A child not
// waited for is killed when the Spawn goes, so a failed check never
// leaves the test hanging on a process that waits for it.
#pragma once

#include "child.h"

#include <functional>
#include <string>
#include <sys/types.h>

namespace kt
{

class Spawn
{
public:
    // The child's end of the pipes.
    class Link
    {
    public:
        Link(int in_fd, int out_fd) : in_(in_fd), out_(out_fd) {}
        // Sends one line (a newline is added).
        void send(const std::string &line) const;
        // The next line from the test, without its newline; "" at the end
        // (which later Spawns delay: they inherit the test's end of the
        // pipe, so a child should wait for a line, not for the end).
        std::string receive();

    private:
        int in_;
        int out_;
        std::string pending_;
    };

    // Forks; the child runs `fn` and exits with its result.
    explicit Spawn(const std::function<int(Link &)> &fn);
    ~Spawn();
    Spawn(const Spawn &) = delete;
    Spawn &operator=(const Spawn &) = delete;

    pid_t pid() const { return pid_; }
    void send(const std::string &line) const;
    // The next line from the child; "" once it has closed its end.
    std::string receive();
    // Reads what is left of the child's output and waits for its exit.
    ChildResult wait();

private:
    pid_t pid_ = -1;
    int to_child_ = -1;
    int from_child_ = -1;
    std::string pending_;
    bool waited_ = false;
};

} // namespace kt
