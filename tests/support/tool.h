// The operator tool as a process: its standard output, standard error and
// exit status, run to its end or started beside the test.
//
// The tool runs in the test's working directory, which is the sandbox, and
// so sees the sandbox as its installation root like the library the test
// links.  Its standard input is /dev/null.
#pragma once
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kt
{

struct ToolResult {
    int exit_code = -1; // -1 when a signal ended it
    int signal = 0;
    std::string out;
    std::string err;
};

struct ToolOptions {
    bool unprivileged = false; // run as nobody/nogroup
    // When not empty: the tool runs in a mount namespace of its own in which
    // this file covers /proc/locks (exit 125 when the system refuses that).
    std::string over_proc_locks;
};

// The exit status of a tool that could not get its own /proc/locks.
constexpr int kNoMountNamespace = 125;

// A tool process started at construction; finish() collects it.  One not
// finished is killed when the object goes.
class ToolProcess
{
public:
    ToolProcess(const std::string &program, const std::vector<std::string> &args,
                ToolOptions options = {});
    ~ToolProcess();
    ToolProcess(const ToolProcess &) = delete;
    ToolProcess &operator=(const ToolProcess &) = delete;

    pid_t pid() const { return pid_; }
    // True while the process has not exited (it is not reaped).
    bool running() const;
    // Reads the rest of both outputs and waits for the exit.
    ToolResult finish();

private:
    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    bool finished_ = false;
};

// Runs the tool to its end.
ToolResult run_tool(const std::string &program, const std::vector<std::string> &args,
                    ToolOptions options = {});

// Polls `done` every 10 ms for at most `seconds`; the deadline is generous
// and only ends a test that would hang.
bool eventually(const std::function<bool()> &done, double seconds = 30);

} // namespace kt
