/*
 * Starts a program with its standard streams redirected and collects what it wrote and how it
 * ended. The command first passes through runnable(), which puts the emulator's words in front
 * where needed; the forked child then wires up its descriptors and executes. Output read ahead
 * gathers in pending_, which read_line(), read_until() and wait() share. wait() closes the input,
 * drains the output and reaps the child; the destructor kills and reaps a child that was not
 * waited for.
 */
#include "tool_process.h"

#include "emulator.h"
#include "lines.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kt
{

namespace
{

// The name is removed at once, so the file lives only as long as its descriptors.
int temporary_file()
{
    char name[] = "/tmp/kt-stderr-XXXXXX";
    int fd = mkostemp(name, O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error("mkostemp");
    ::unlink(name);
    return fd;
}

[[noreturn]] void exec_child(const std::vector<std::string> &args, int in, int out, int err)
{
    // Copies made by dup2() lack close-on-exec and so survive execv(). A failure shows up as exit
    // code 121 here or 122 after execv(), and _exit() keeps the child from flushing stdio buffers
    // copied from the test.
    if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0)
        _exit(121);
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    _exit(122);
}

// The ELF machine of the program at `path`, or -1 when it is no ELF file
// (a script, or nothing there).
int elf_machine(const char *path)
{
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    Elf64_Ehdr h = {};
    ssize_t n = ::read(fd, &h, sizeof h);
    ::close(fd);
    // e_machine ends at byte 20 and has the same offset in 32-bit and 64-bit headers, so a short
    // read that covers it is enough.
    if (n < static_cast<ssize_t>(offsetof(Elf64_Ehdr, e_machine) + sizeof h.e_machine) ||
        std::memcmp(h.e_ident, ELFMAG, SELFMAG) != 0)
        return -1;
    return h.e_machine;
}

// Standard error without the lines the emulator itself writes when the
// program it runs ends by a signal ("qemu: uncaught target signal 3
// (Quit) - core dumped"): a real machine writes nothing then.
std::string without_emulator_reports(const std::string &err)
{
    if (!emulated())
        return err;
    std::string kept;
    for (std::size_t at = 0; at < err.size();) {
        std::size_t end = err.find('\n', at);
        end = end == std::string::npos ? err.size() : end + 1;
        // 29 is the length of the literal. A matching line is dropped together with its newline; a
        // last line without one ends at the text's size.
        if (err.compare(at, 29, "qemu: uncaught target signal ") != 0)
            kept.append(err, at, end - at);
        at = end;
    }
    return kept;
}

} // namespace

std::vector<std::string> runnable(const std::vector<std::string> &argv)
{
    if (!emulated() || argv.empty())
        return argv;
    // The emulator shows the test its own program as /proc/self/exe: a
    // program for the same machine is one of this build's.
    static const int own = elf_machine("/proc/self/exe");
    if (own < 0 || elf_machine(argv[0].c_str()) != own)
        return argv;
    std::vector<std::string> cmd;
    for (const char *const *word = kEmulator; *word; ++word)
        cmd.emplace_back(*word);
    cmd.insert(cmd.end(), argv.begin(), argv.end());
    return cmd;
}

std::string joined(const std::vector<std::string> &words)
{
    std::string text;
    for (const std::string &w : words)
        text += (text.empty() ? "" : " ") + w;
    return text;
}

std::string shell_line(const std::vector<std::string> &argv)
{
    std::string line;
    for (const std::string &word : runnable(argv)) {
        if (!line.empty())
            line += ' ';
        line += '\'';
        // A quote cannot stand inside single quotes, so it closes them, adds an escaped quote and
        // reopens them: it's becomes 'it'\''s'.
        for (char c : word)
            line += c == '\'' ? std::string("'\\''") : std::string(1, c);
        line += '\'';
    }
    return line;
}

ToolProcess::ToolProcess(const std::vector<std::string> &command, const std::string &stdout_path)
{
    const std::vector<std::string> args = runnable(command);
    int in[2], out[2] = {-1, -1};
    if (::pipe2(in, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    // With a file, out[0] stays -1 and so does out_, which the reading methods take as no output
    // to read.
    if (stdout_path.empty() ? ::pipe2(out, O_CLOEXEC) != 0
                            : (out[1] = ::open(stdout_path.c_str(), O_WRONLY | O_CLOEXEC)) < 0)
        throw std::runtime_error("standard output of " + args[0]);
    err_ = temporary_file();
    std::fflush(nullptr);
    pid_ = ::fork();
    if (pid_ < 0)
        throw std::runtime_error("fork");
    if (pid_ == 0)
        exec_child(args, in[0], out[1], err_);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
    // A child that ends without reading its input must not kill the test.
    std::signal(SIGPIPE, SIG_IGN);
}

ToolProcess::~ToolProcess()
{
    // After wait() the pid is reaped and may belong to another process, so it must not be
    // signalled.
    if (pid_ > 0 && !waited_) {
        ::kill(pid_, SIGKILL);
        int st;
        while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR)
            ;
    }
    for (int fd : {in_, out_, err_})
        if (fd >= 0)
            ::close(fd);
}

std::string ToolProcess::read_line()
{
    std::string line;
    if (out_ >= 0)
        kt::read_line(out_, pending_, line);
    return line;
}

bool ToolProcess::read_until(const std::string &text, double seconds)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (pending_.find(text) == std::string::npos) {
        // The time left is computed anew on each turn, so interrupted polls and partial reads do
        // not extend the deadline.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (out_ < 0 || left.count() <= 0)
            return false;
        pollfd p = {out_, POLLIN, 0};
        int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        char buf[256];
        ssize_t n = ::read(out_, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        pending_.append(buf, static_cast<size_t>(n));
    }
    return true;
}

void ToolProcess::write(const std::string &text)
{
    write_all(in_, text);
}

bool ToolProcess::running() const
{
    siginfo_t info = {};
    // WNOWAIT leaves the exit status for wait() to collect. With WNOHANG, a child still running
    // gives success with si_pid at 0.
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
}

ToolResult ToolProcess::wait()
{
    // The input is closed before the output is read: a child that reads to end of file would
    // otherwise never end, and both sides would wait.
    ToolResult r;
    ::close(in_);
    in_ = -1;
    r.out = pending_ + (out_ >= 0 ? read_rest(out_) : "");
    pending_.clear();
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0)
        if (errno != EINTR)
            throw std::runtime_error("waitpid");
    waited_ = true;
    if (WIFEXITED(st))
        r.exit_code = WEXITSTATUS(st);
    else
        r.signal = WTERMSIG(st);
    ::lseek(err_, 0, SEEK_SET);
    // The child wrote through the same file offset, hence the rewind before reading.
    r.err = without_emulator_reports(read_rest(err_));
    return r;
}

bool emulated()
{
    return kEmulator[0] != nullptr;
}

bool emulator_could_not_load(const ToolResult &r)
{
    return emulated() && r.exit_code == 1 && r.out.empty() && r.err.empty();
}

bool child_subreaper_works()
{
    int is = 0;
    // Only whether the call is accepted matters; the value it stores goes unused.
    return ::prctl(PR_GET_CHILD_SUBREAPER, &is) == 0;
}

ToolResult run_tool(const std::vector<std::string> &args, const std::string &stdout_path)
{
    return ToolProcess(args, stdout_path).wait();
}

} // namespace kt
