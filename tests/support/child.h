// Running part of a test in a child process: for what is once per process
// in the library, and for what must be seen by a user other than root.
#pragma once

#include <functional>
#include <string>
#include <sys/types.h>

namespace kt
{

struct ChildResult {
    int exit_code = -1; // the child's exit status, or -1 when it died by a signal
    int signal = 0;     // the signal that ended it
    std::string output; // what the child wrote through its channel
};

// The child's way back to the test: text collected by the parent.
class ChildChannel
{
public:
    explicit ChildChannel(int fd) : fd_(fd) {}
    void send(const std::string &text) const;
    int fd() const { return fd_; }

private:
    int fd_;
};

// Forks; the child runs `fn` and exits with its result.  Waits for it.
ChildResult run_in_child(const std::function<int(ChildChannel &)> &fn);

// As run_in_child, with the child dropped to the unprivileged user
// (nobody/nogroup) before `fn` runs.  Exit code 90 means the drop failed.
ChildResult run_unprivileged(const std::function<int(ChildChannel &)> &fn);

// The entries of /proc/self/fd as counted now (the listing's own
// descriptor included): equal counts before and after show nothing leaked.
int open_descriptors();

// The unprivileged user's ids.
uid_t unprivileged_uid();
gid_t unprivileged_gid();

} // namespace kt
