// A program run as a process, as an operator's shell would run it.
//
// The tool's tests look at what a script sees: standard output, standard
// error and the exit status.  A ToolProcess starts the program at
// construction in the test's working directory (the sandbox root) with a
// pipe on its standard input and on its standard output (or a file, such as
// "/dev/full", in place of the output pipe), and standard error in a
// temporary file, so a chatty program never blocks on a full pipe.  In a
// cross build the program runs through the build's emulator, as ctest runs
// the test itself; its process id is still the one the test sees.  Lines
// can be read while it runs, for tests where it holds a lock meanwhile.  A
// process not waited for is killed when the ToolProcess goes.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace kt
{

struct ToolResult {
    int exit_code = -1; // -1 when a signal ended it
    int signal = 0;
    std::string out; // what was not read with read_line
    std::string err;
};

class ToolProcess
{
public:
    // `args[0]` is the program's path (run as runnable() gives it).  `stdout_path` non-empty:
    // standard output goes to that file, opened for writing.
    explicit ToolProcess(const std::vector<std::string> &args, const std::string &stdout_path = "");
    ~ToolProcess();
    ToolProcess(const ToolProcess &) = delete;
    ToolProcess &operator=(const ToolProcess &) = delete;

    pid_t pid() const { return pid_; }
    // The next line of standard output, without its newline; "" at the end.
    std::string read_line();
    // Reads standard output until it holds `text` or `seconds` pass; what
    // was read stays for read_line() and wait().  False at the end of the
    // output or the deadline.
    bool read_until(const std::string &text, double seconds = 60);
    // Writes to the standard input.
    void write(const std::string &text);
    // True while the process has not ended (it is not reaped here).
    bool running() const;
    // Closes the standard input, reads what is left and waits.
    ToolResult wait();

private:
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    int err_ = -1;
    std::string pending_;
    bool waited_ = false;
};

// True when this build's programs run through an emulator (a cross build).
bool emulated();

// True when `r` is the emulator failing to load the program, before any of
// the program ran: it opens the program's file itself, and with no
// descriptor left under a small RLIMIT_NOFILE it ends with 1 and writes
// nothing.  The counterpart of a native loader's 127.  Never in a native
// build.
bool emulator_could_not_load(const ToolResult &r);

// True when this machine lets a process become a child subreaper, which a
// job needs to wait for the processes its COMMAND leaves behind.  qemu-user
// refuses PR_SET_CHILD_SUBREAPER and PR_GET_CHILD_SUBREAPER with EINVAL.
bool child_subreaper_works();

// The command line that runs `argv`: in a cross build, a program of this
// build (an ELF file for the machine the tests are built for) goes through
// the emulator; any other program, such as sh or setpriv, runs as it is.
// A ToolProcess does this itself; a wrapper that runs a program of this
// build for the test (setpriv, script) takes its words from here.
std::vector<std::string> runnable(const std::vector<std::string> &argv);
// runnable(argv) as one line for sh -c, each word quoted.
std::string shell_line(const std::vector<std::string> &argv);

// The words joined by single spaces, unquoted: for trace messages, and for
// shell lines whose words need no quoting.
std::string joined(const std::vector<std::string> &words);

// Runs the program to its end with an empty standard input.
ToolResult run_tool(const std::vector<std::string> &args, const std::string &stdout_path = "");

} // namespace kt
