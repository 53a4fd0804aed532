// lock and image-lock as an operator's shell, cron job or service manager
// meets them: COMMAND never runs without the lock, every signal reaches it
// once, waits end when the lock is free, and busy is told from a lock call
// that fails.  Every case runs the tool as a process, with real signals, a
// real terminal (script(1)), a third process that probes the lock, and a
// preloaded fcntl for a file system that cannot lock.
#include "kt.h"
#include "tool_process.h"
#include "tool_wrappers.h"
#include "waits.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#ifndef KRAVNCAT_SANDBOX
#error "KRAVNCAT_SANDBOX must name the sandbox build of kravncat"
#endif
#ifndef KT_LOCK_ERRNO_PRELOAD
#error "KT_LOCK_ERRNO_PRELOAD must name the preloaded fcntl that fails lock calls"
#endif

namespace
{

using Args = std::vector<std::string>;
using Clock = std::chrono::steady_clock;
using kt::joined;

constexpr char kClient[] = "c1";
constexpr char kImage[] = "pol_1234567890_FULL.f";
constexpr char kDir[] = "quillmere/db/images/c1/1234000000";

// Through the emulator in a cross build, also where a shell runs it.
Args tool(const Args &args)
{
    Args argv = {KRAVNCAT_SANDBOX};
    argv.insert(argv.end(), args.begin(), args.end());
    return kt::runnable(argv);
}

// The tool in a session and process group of its own (setsid(1) execs it
// in place: same pid), so that a signal to its group reaches nothing else.
Args in_own_group(const Args &args)
{
    Args argv = tool(args);
    argv.insert(argv.begin(), "/usr/bin/setsid");
    return argv;
}

Args with_nohup(Args argv)
{
    argv.insert(argv.begin(), "/usr/bin/nohup");
    return argv;
}

// A process that has ended: gone, or a zombie nobody reaped yet.
bool ended(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return true;
    std::size_t paren = line.rfind(')');
    return paren != std::string::npos && line.size() > paren + 2 && line[paren + 2] == 'Z';
}

std::size_t file_size(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
}

// The ignored-signal mask COMMAND reports ("SigIgn:\tHEX").
unsigned long long ignored_mask(const std::string &out)
{
    std::size_t at = out.find("SigIgn:");
    return at == std::string::npos ? 0 : std::stoull(out.substr(at + 7), nullptr, 16);
}

bool ignores(unsigned long long mask, int sig)
{
    return (mask >> (sig - 1) & 1) != 0;
}

class KravncatJob : public kt::SandboxTest
{
protected:
    void SetUp() override
    {
        sb.write("quillmere/db/IDIRSTRUCT", "2\n");
        sb.write(std::string(kDir) + "/" + kImage);
        sb.write_config("IMAGE_LOCK_TRY_COUNT = 30\nIMAGE_LOCK_TRY_DELAY = 1\n");
    }

    std::string image() const { return sb.path(std::string(kDir) + "/" + kImage); }
};

// ---- no process of the job runs without the lock --------------------------

// The state letter /proc gives `pid` ('T' stopped, 'Z' a zombie), or 0
// when it is gone.
char state_of(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return 0;
    std::size_t paren = line.rfind(')');
    return paren != std::string::npos && line.size() > paren + 2 ? line[paren + 2] : 0;
}

// What ends the tool, or COMMAND, while COMMAND's child ticks on in its
// process group.
enum class Ending { kill_tool, term_tool, command_exits };

// The job: COMMAND prints its pid (its process group) and starts a child
// that writes a tick every few milliseconds until the test writes "stop",
// then "last".  Under term_tool the child ignores SIGTERM; under
// command_exits COMMAND exits at once.
std::string job_script(Ending ending)
{
    std::string child = "while [ ! -e stop ]; do echo tick >> ticks; sleep 0.005; done; "
                        "echo last >> ticks";
    if (ending == Ending::term_tool)
        child = "trap '' TERM; " + child;
    return "(" + child + ") & echo $$; " + (ending == Ending::command_exits ? "" : "wait");
}

// The lines of `text` up to its first `mark`: every tick before it was
// written before the waiter's COMMAND (or the reader) got the lock.
bool marked_after_last(const std::string &text, const std::string &mark)
{
    std::size_t last = text.find("last\n");
    std::size_t at = text.find(mark + "\n");
    return last != std::string::npos && at != std::string::npos && at > last;
}

// Whatever ends the tool (SIGKILL, as the OOM killer does; SIGTERM that
// COMMAND's child ignores) and however COMMAND ends (leaving a child
// behind), no process of the job runs without the lock: a waiter queued
// behind it, and for an image a reader of the catalog, get through only
// after the child's last tick, and a third process sees the lock held
// while the child ticks on.  For lock and for image-lock in both modes; a
// shared holder keeps the writer out, not the readers.
TEST_F(KravncatJob, NoProcessOfTheJobRunsWithoutTheLock)
{
    struct Holder {
        const char *label;
        Args args;
        bool exclusive;
    };
    const std::string img = image();
    const Holder holders[] = {
        {"lock", {"lock", "lockfile"}, true},
        {"image-lock -x", {"image-lock", "-x", kClient, kImage}, true},
        {"image-lock -s", {"image-lock", "-s", kClient, kImage}, false},
    };
    struct EndCase {
        const char *label;
        Ending ending;
        int signal; // what the tool ends by, 0 for an exit
    };
    const EndCase endings[] = {
        {"SIGKILL to the tool", Ending::kill_tool, SIGKILL},
        {"SIGTERM to the tool, ignored by the child", Ending::term_tool, SIGTERM},
        {"COMMAND exits, its child runs on", Ending::command_exits, 0},
    };
    for (const Holder &h : holders) {
        bool is_image = h.args[0] == "image-lock";
        std::string file = is_image ? img : sb.path("lockfile");
        for (const EndCase &e : endings) {
            SCOPED_TRACE(std::string(h.label) + ": " + e.label);
            // Where COMMAND ends before its child (it exits, or SIGTERM
            // ends it), waiting for that child takes a child subreaper,
            // which qemu-user does not provide.
            if (e.ending != Ending::kill_tool && !kt::child_subreaper_works())
                continue;
            std::remove("ticks");
            std::remove("stop");
            Args args = h.args;
            args.insert(args.end(), {"--", "sh", "-c", job_script(e.ending)});
            kt::ToolProcess job(in_own_group(args));
            pid_t group = std::stoi(job.read_line());
            // Nothing of a failed case lives on.
            struct GroupEnd {
                pid_t group;
                ~GroupEnd() { ::kill(-group, SIGKILL); }
            } group_end{group};
            ASSERT_TRUE(kt::eventually([&] { return file_size("ticks") > 0; }));

            // Waiters queue behind the job before anything ends.
            Args waiter_args = is_image ? Args{"image-lock", "-x", "-w", "120", kClient, kImage}
                                        : Args{"lock", "-w", "120", "lockfile"};
            waiter_args.insert(waiter_args.end(), {"--", "sh", "-c", "echo start >> ticks"});
            kt::ToolProcess waiter(tool(waiter_args));
            std::unique_ptr<kt::ToolProcess> reader;
            if (is_image && h.exclusive)
                reader = std::make_unique<kt::ToolProcess>(
                    Args{"/bin/sh", "-c",
                         kt::shell_line(tool({"image-list", "-w", "120", kClient, kImage})) +
                             " > /dev/null && echo reader >> ticks"});
            ASSERT_TRUE(kt::eventually([&] { return kt::lock_awaited(file); }));

            if (e.ending == Ending::kill_tool || e.ending == Ending::term_tool) {
                ASSERT_EQ(::kill(job.pid(), e.signal), 0);
            }
            // The child still ticks, and the lock is still held.
            std::size_t seen = file_size("ticks");
            ASSERT_TRUE(kt::eventually([&] { return file_size("ticks") > seen + 20; }));
            kt::LockHolder third;
            EXPECT_TRUE(third.probe(file, 0, 'W').held);
            if (e.ending == Ending::kill_tool) {
                ASSERT_TRUE(kt::eventually([&] { return ended(job.pid()); }));
            }
            EXPECT_TRUE(waiter.running());

            sb.write("stop");
            kt::ToolResult w = waiter.wait();
            EXPECT_EQ(w.exit_code, 0) << w.err;
            if (reader) {
                EXPECT_EQ(reader->wait().exit_code, 0);
            }
            kt::ToolResult r = job.wait();
            EXPECT_EQ(r.signal, e.signal) << r.err;
            if (e.signal == 0) {
                EXPECT_EQ(r.exit_code, 0) << r.err;
            }
            std::string ticks = sb.read("ticks");
            EXPECT_TRUE(marked_after_last(ticks, "start")) << ticks.substr(ticks.size() - 40);
            if (reader) {
                EXPECT_TRUE(marked_after_last(ticks, "reader")) << ticks.substr(ticks.size() - 40);
            }
        }
    }
}

// A job stopped by someone else outside a terminal (a script, cron, a
// service), or one that stops itself, is no job-control stop: the tool
// keeps waiting instead of stopping with it, and once the job is continued
// it ends with COMMAND's status and leaves the lock free.
TEST_F(KravncatJob, AStopOutsideATerminalIsWaitedOut)
{
    struct Case {
        const char *label;
        const char *script;
        bool stopped_by_test;
        int exit;
    };
    const Case cases[] = {
        {"stopped and continued by another",
         "echo $$; until [ -e go ]; do sleep 0.01; done; exit 5", true, 5},
        {"stops itself", "echo $$; kill -STOP $$; exit 4", false, 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        kt::ToolProcess job(tool({"lock", "lockfile", "--", "sh", "-c", c.script}));
        pid_t command = std::stoi(job.read_line());
        if (c.stopped_by_test) {
            ASSERT_EQ(::kill(command, SIGSTOP), 0);
        }
        ASSERT_TRUE(kt::eventually([&] { return state_of(command) == 'T'; }));
        // The tool waits (asleep in the kernel), it has not stopped.
        EXPECT_NE(state_of(job.pid()), 'T');
        ASSERT_EQ(::kill(command, SIGCONT), 0);
        sb.write("go");
        kt::ToolResult r = job.wait();
        EXPECT_EQ(r.exit_code, c.exit) << r.err;
        std::remove("go");
        kt::LockHolder third;
        EXPECT_FALSE(third.probe(sb.path("lockfile"), 0, 'W').held);
    }
}

// ---- every signal reaches COMMAND once -------------------------------------

// COMMAND counts the signals it gets; a signal to the tool alone and one to
// its whole process group (a service manager, kill -TERM -PGID) each count
// one, never two.
TEST_F(KravncatJob, EverySignalReachesTheCommandOnce)
{
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGUSR1}) {
        for (bool group : {false, true}) {
            SCOPED_TRACE(std::string(strsignal(sig)) + (group ? " to the group" : " to the tool"));
            std::remove("count");
            std::remove("stop");
            kt::ToolProcess job(
                in_own_group({"lock", "lockfile", "--", "sh", "-c",
                              "trap 'echo got >> count' TERM INT HUP USR1; echo held; "
                              "while [ ! -e stop ]; do sleep 0.05; done"}));
            ASSERT_EQ(job.read_line(), "held");
            ASSERT_EQ(::kill(group ? -job.pid() : job.pid(), sig), 0);
            ASSERT_TRUE(kt::eventually([&] { return sb.exists("count"); }));
            // Time for a second delivery to show, were there one.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            sb.write("stop");
            kt::ToolResult r = job.wait();
            EXPECT_EQ(r.exit_code, 0) << r.err;
            EXPECT_EQ(sb.read("count"), "got\n");
        }
    }
}

// ^C on a terminal ends COMMAND, the tool ends by SIGINT, and the shell
// loop around it stops, as it does around any command that ^C ends.
TEST_F(KravncatJob, ControlCStopsAShellLoop)
{
    std::string loop = "for i in 1 2 3; do " +
                       joined(tool({"lock", "lockfile", "--", "sleep", "5"})) +
                       "; echo \"iter $i $?\"; done; echo loop done";
    sb.write("lockfile");
    kt::ToolProcess term({"/usr/bin/script", "-qec", "bash -c '" + loop + "'", "/dev/null"});
    kt::LockHolder third;
    ASSERT_TRUE(kt::eventually([&] { return third.probe("lockfile", 0, 'W').held; }));
    term.write("\x03");
    kt::ToolResult r = term.wait();
    // Not even the rest of the first turn runs.
    EXPECT_EQ(r.out.find("iter"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("loop done"), std::string::npos) << r.out;
    EXPECT_EQ(third.lock("lockfile", 0, 'W'), 0);
}

// Job control in an interactive shell: ^Z stops the job (the lock stays
// held meanwhile), fg continues it with the terminal, and COMMAND reads
// what is typed.
TEST_F(KravncatJob, ControlZAndFgStopAndContinueTheJob)
{
    sb.write("lockfile");
    kt::ToolProcess term({"/usr/bin/script", "-qec", "bash --norc --noprofile -i", "/dev/null"});
    auto read_until = [&](const std::string &start) {
        for (std::string line = term.read_line();; line = term.read_line()) {
            if (line.rfind(start, 0) == 0 || line.find("\r" + start) != std::string::npos)
                return true;
            if (line.empty() && !term.running())
                return false;
        }
    };
    term.write(joined(tool({"lock", "lockfile", "--", "sh", "-c"})) +
               " 'echo started; read x; echo got $x'\n");
    ASSERT_TRUE(read_until("started"));
    term.write("\x1a");
    ASSERT_TRUE(read_until("[1]+  Stopped"));
    kt::LockHolder third;
    EXPECT_TRUE(third.probe("lockfile", 0, 'W').held);
    term.write("fg\n");
    ASSERT_TRUE(read_until(tool({})[0]));
    term.write("hello\n");
    ASSERT_TRUE(read_until("got hello"));
    term.write("exit\n");
    term.wait();
    EXPECT_FALSE(third.probe("lockfile", 0, 'W').held);
}

// Under a job-control shell the tool stops with its job (^Z); whoever then
// continues the job directly (kill -CONT, not fg) continues the tool too,
// which then ends with COMMAND.
//
// COMMAND waits in a read of a FIFO, not in a loop of sleep(1): a ^Z that
// meets a sh between its vfork and the child's exec stops only the child,
// and the sh, waiting in the kernel for that child, never stops, so no
// shell (nor the tool) would ever see the job stop.
TEST_F(KravncatJob, ContinuingAStoppedJobContinuesTheTool)
{
    sb.write("lockfile");
    ASSERT_EQ(::mkfifo(sb.path("gate").c_str(), 0600), 0);
    // Held open for writing throughout, so COMMAND's open never waits and
    // what is written stays in the FIFO until COMMAND reads it.
    int gate = ::open(sb.path("gate").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(gate, 0);
    std::unique_ptr<int, void (*)(int *)> gate_closer(&gate, [](int *fd) { ::close(*fd); });
    kt::ToolProcess term({"/usr/bin/script", "-qec", "bash --norc --noprofile -i", "/dev/null"});
    auto read_until = [&](const std::string &start) {
        for (std::string line = term.read_line();; line = term.read_line()) {
            if (line.find(start) != std::string::npos)
                return line;
            if (line.empty() && !term.running())
                return std::string();
        }
    };
    term.write(joined(tool({"lock", "lockfile", "--", "sh", "-c"})) +
               " 'echo sta\"\"rted $$ $PPID; read x < gate; exit 7'\n");
    std::string started = read_until("started ");
    ASSERT_FALSE(started.empty());
    std::istringstream words(started.substr(started.find("started ") + 8));
    pid_t command = 0;
    pid_t job = 0;
    words >> command >> job;
    term.write("\x1a");
    ASSERT_FALSE(read_until("Stopped").empty());
    EXPECT_EQ(state_of(job), 'T');
    ASSERT_EQ(::kill(-command, SIGCONT), 0);
    ASSERT_TRUE(kt::eventually([&] { return state_of(job) != 'T'; }));
    ASSERT_EQ(::write(gate, "go\n", 3), 3);
    ASSERT_TRUE(kt::eventually([&] { return ended(job); }));
    term.write("exit\n");
    term.wait();
    kt::LockHolder third;
    EXPECT_FALSE(third.probe(sb.path("lockfile"), 0, 'W').held);
}

// A pager or prompt that the tool's output is piped to keeps the terminal:
// the terminal is not handed to COMMAND when the tool writes into a pipe,
// and ^C then reaches COMMAND through the tool, once.
TEST_F(KravncatJob, ThePipelineAfterTheToolKeepsTheTerminal)
{
    sb.write("lockfile");
    std::string line = joined(tool({"lock", "lockfile", "--", "sh", "-c"})) +
                       " 'trap \"echo got INT >> count\" INT; echo left; while [ ! -e stop ]; do "
                       "sleep 0.05; done' | (read a; read x < /dev/tty; echo \"got $a $x\")";
    kt::ToolProcess term({"/usr/bin/script", "-qec", "sh", "/dev/null"});
    term.write(line + "\n");
    kt::LockHolder third;
    ASSERT_TRUE(kt::eventually([&] { return third.probe("lockfile", 0, 'W').held; }));
    term.write("hello\n");
    for (std::string l = term.read_line(); l.rfind("got left hello", 0) != 0; l = term.read_line())
        ASSERT_FALSE(l.empty() && !term.running());
    term.write("\x03");
    ASSERT_TRUE(kt::eventually([&] { return sb.exists("count"); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    sb.write("stop");
    term.write("exit\n");
    term.wait();
    EXPECT_EQ(sb.read("count"), "got INT\n");
}

// Signals ignored when the tool starts stay ignored for COMMAND.
TEST_F(KravncatJob, IgnoredSignalsStayIgnored)
{
    const std::string kShowMask = " lock lockfile -- grep SigIgn /proc/self/status";
    struct Case {
        Args args;
        std::vector<int> ignored;
    };
    const Case cases[] = {
        {with_nohup(tool({"lock", "lockfile", "--", "grep", "SigIgn", "/proc/self/status"})),
         {SIGHUP}},
        {{"/bin/sh", "-c",
          "trap '' INT QUIT; exec " + kt::shell_line({KRAVNCAT_SANDBOX}) + kShowMask},
         {SIGINT, SIGQUIT}},
    };
    if (kt::emulated())
        GTEST_SKIP() << "qemu-user handles every signal itself, so a program it starts never "
                        "inherits an ignored one";
    for (const Case &c : cases) {
        SCOPED_TRACE(joined(c.args));
        kt::ToolResult r = kt::run_tool(c.args);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        unsigned long long mask = ignored_mask(r.out);
        for (int sig : c.ignored)
            EXPECT_TRUE(ignores(mask, sig)) << strsignal(sig) << " in " << r.out;
        EXPECT_FALSE(ignores(mask, SIGTERM)) << r.out;
    }
    // A plain start ignores none of them.
    kt::ToolResult plain =
        kt::run_tool(tool({"lock", "lockfile", "--", "grep", "SigIgn", "/proc/self/status"}));
    EXPECT_FALSE(ignores(ignored_mask(plain.out), SIGHUP)) << plain.out;
    EXPECT_FALSE(ignores(ignored_mask(plain.out), SIGINT)) << plain.out;
}

// ---- waits ----------------------------------------------------------------

// -w waits in the kernel behind the holder and gets the lock as soon as the
// holder lets go: the holder's COMMAND ends before the waiter's starts.
TEST_F(KravncatJob, ABoundedWaitWaitsInTheKernel)
{
    kt::ToolProcess holder(
        tool({"lock", "lockfile", "--", "sh", "-c", "echo held; read x; echo released >> order"}));
    ASSERT_EQ(holder.read_line(), "held");
    kt::ToolProcess waiter(
        tool({"lock", "-w", "120", "lockfile", "--", "sh", "-c", "echo through >> order"}));
    ASSERT_TRUE(kt::eventually([&] { return kt::waits_for_a_lock(waiter.pid()); }));
    holder.write("go\n");
    EXPECT_EQ(holder.wait().exit_code, 0);
    kt::ToolResult r = waiter.wait();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(sb.read("order"), "released\nthrough\n");
}

// On a terminal a wait of more than a second says once who holds the lock
// and what for; off a terminal it says nothing of the kind.
TEST_F(KravncatJob, ALongWaitOnATerminalNamesTheHolder)
{
    kt::ToolProcess holder(tool({"lock", "lockfile", "--", "sh", "-c", "echo held; read x"}));
    ASSERT_EQ(holder.read_line(), "held");
    kt::ToolProcess term({"/usr/bin/script", "-qec",
                          joined(tool({"lock", "-w", "60", "lockfile", "--", "echo", "through"})),
                          "/dev/null"});
    const std::string notice = "kravncat: lock: lockfile: waiting for pid " +
                               std::to_string(holder.pid()) + ", which holds a write lock: ";
    std::string line;
    while ((line = term.read_line()).find("kravncat: lock: lockfile: waiting") == std::string::npos)
        ASSERT_FALSE(line.empty() && !term.running());
    EXPECT_EQ(line.rfind(notice, 0), 0u) << line;
    // Each argument quoted as the tables quote names.
    EXPECT_NE(line.find("lock lockfile -- sh -c 'echo held; read x'"), std::string::npos) << line;
    holder.write("go\n");
    EXPECT_EQ(holder.wait().exit_code, 0);
    kt::ToolResult r = term.wait();
    EXPECT_EQ(r.out.find("waiting for pid"), std::string::npos) << r.out; // said once
    EXPECT_NE(r.out.find("through"), std::string::npos) << r.out;

    kt::LockHolder third;
    ASSERT_EQ(third.lock(sb.path("lockfile"), 0, 'W'), 0);
    kt::ToolResult quiet = kt::run_tool(tool({"lock", "-w", "1.5", "lockfile", "--", "true"}));
    EXPECT_EQ(quiet.exit_code, 1);
    EXPECT_EQ(quiet.err.find("waiting for pid"), std::string::npos) << quiet.err;
}

// A wait that runs out is busy (1, or -E CODE, and no line), after no less
// than the time asked for; fractions of a second are waits of their own.
TEST_F(KravncatJob, AWaitThatRunsOutIsBusy)
{
    kt::LockHolder holder;
    ASSERT_EQ(holder.lock(sb.path("lockfile"), 0, 'W'), 0);
    struct Case {
        Args args;
        double at_least;
        int exit;
    };
    const Case cases[] = {
        {{"lock", "-w", "0.3", "lockfile", "--", "true"}, 0.3, 1},
        {{"lock", "-w", ".25", "-E", "75", "lockfile", "--", "true"}, 0.25, 75},
        {{"lock", "--wait=0", "lockfile", "--", "true"}, 0, 1},
        {{"lock", "-n", "-s", "lockfile", "--", "true"}, 0, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(joined(c.args));
        Clock::time_point start = Clock::now();
        kt::ToolResult r = kt::run_tool(tool(c.args));
        std::chrono::duration<double> waited = Clock::now() - start;
        EXPECT_EQ(r.exit_code, c.exit) << r.err;
        // The outcome asked for, as silent as a success.
        EXPECT_EQ(r.err, "");
        EXPECT_GE(waited.count(), c.at_least);
    }
    // Without a POSIX timer to be had (no signal may be queued), the
    // interval timer ends the wait all the same.
    Args argv = tool({"lock", "-w", "0.3", "lockfile", "--", "true"});
    argv.insert(argv.begin(), {"/usr/bin/prlimit", "--sigpending=0"});
    Clock::time_point start = Clock::now();
    kt::ToolResult r = kt::run_tool(argv);
    std::chrono::duration<double> waited = Clock::now() - start;
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_GE(waited.count(), 0.3);
}

// ---- busy is busy ------------------------------------------------------------

// A file system that cannot lock: the lock call's failure is a system
// error with its reason, never "busy", with or without -n and -w.
TEST_F(KravncatJob, ALockCallThatFailsIsASystemError)
{
    sb.write("x.lck");
    for (int err : {ENOLCK, EOPNOTSUPP, ENOSYS}) {
        for (Args args :
             {Args{"lock", "-n", "x.lck"}, Args{"lock", "x.lck"}, Args{"lock", "-w", "1", "x.lck"},
              Args{"image-lock", "-n", kClient, kImage},
              Args{"image-list", "-w", "1", kClient, kImage}, Args{"image-list", kClient, kImage},
              Args{"check-large", kClient, kImage}, Args{"image-lock", kClient, kImage}}) {
            if (args[0] != "image-list" && args[0] != "check-large")
                args.insert(args.end(), {"--", "true"});
            Args argv = {"/usr/bin/env", "KT_LOCK_ERRNO=" + std::to_string(err),
                         std::string("LD_PRELOAD=") + KT_LOCK_ERRNO_PRELOAD,
                         "ASAN_OPTIONS=verify_asan_link_order=0"};
            Args run = tool(args);
            argv.insert(argv.end(), run.begin(), run.end());
            SCOPED_TRACE(joined(argv));
            kt::ToolResult r = kt::run_tool(argv);
            EXPECT_EQ(r.exit_code, 6) << r.err;
            EXPECT_EQ(r.err.find("busy"), std::string::npos) << r.err;
            if (args[0] == "lock") {
                EXPECT_NE(r.err.find(std::string("kravncat: lock: x.lck: the lock call failed: ") +
                                     std::strerror(err)),
                          std::string::npos)
                    << r.err;
            }
        }
    }
}

// An image a writer holds is busy for every image command: 1 with -n, with
// -w after no less than its time (both without a line, as for lock), and
// under the configured policy once it runs out (with one).
TEST_F(KravncatJob, AnImageAWriterHoldsIsBusy)
{
    sb.write_config("IMAGE_LOCK_TRY_COUNT = 2\nIMAGE_LOCK_TRY_DELAY = 0\n");
    kt::LockHolder writer;
    ASSERT_EQ(writer.lock(image(), 0, 'W'), 0);
    for (const char *command : {"image-lock", "image-list", "check-large"}) {
        for (Args wait : {Args{"-n"}, Args{"-w", "0.3"}, Args{}}) {
            Args args = {command};
            if (std::string(command) == "image-lock")
                args.push_back("-x");
            args.insert(args.end(), wait.begin(), wait.end());
            args.insert(args.end(), {kClient, kImage});
            if (std::string(command) == "image-lock")
                args.insert(args.end(), {"--", "touch", "ran"});
            SCOPED_TRACE(joined(args));
            Clock::time_point start = Clock::now();
            kt::ToolResult r = kt::run_tool(tool(args));
            std::chrono::duration<double> waited = Clock::now() - start;
            EXPECT_EQ(r.exit_code, 1) << r.err;
            // Under -n or -w busy is the outcome asked for, and silent.
            if (wait.empty()) {
                EXPECT_NE(r.err.find(std::string("kravncat: ") + command + ": c1 " + kImage +
                                     ": image is busy"),
                          std::string::npos)
                    << r.err;
            } else {
                EXPECT_EQ(r.err, "");
            }
            EXPECT_EQ(r.out, "");
            if (wait.size() == 2) {
                EXPECT_GE(waited.count(), 0.3);
            }
        }
    }
    EXPECT_FALSE(sb.exists("ran"));
    // A reader's lock lets readers through, -n or not.
    ASSERT_EQ(writer.lock(image(), 0, 'R'), 0);
    EXPECT_EQ(kt::run_tool(tool({"image-list", "-n", kClient, kImage})).exit_code, 0);
    EXPECT_EQ(
        kt::run_tool(tool({"image-lock", "-s", "-n", kClient, kImage, "--", "true"})).exit_code, 0);
    EXPECT_EQ(
        kt::run_tool(tool({"image-lock", "-x", "-n", kClient, kImage, "--", "true"})).exit_code, 1);
}

// image-lock -w waits in the kernel too and then runs COMMAND under the
// image's lock, which a third process sees held by the job's open file
// description (no pid).
TEST_F(KravncatJob, ImageLockWaitsForTheWriter)
{
    kt::LockHolder writer;
    ASSERT_EQ(writer.lock(image(), 0, 'W'), 0);
    kt::ToolProcess job(tool(
        {"image-lock", "-x", "-w", "30", kClient, kImage, "--", "sh", "-c", "echo held; read x"}));
    ASSERT_TRUE(kt::eventually([&] { return kt::waits_for_a_lock(job.pid()); }));
    ASSERT_EQ(writer.unlock(image(), 0), 0);
    ASSERT_EQ(job.read_line(), "held");
    kt::LockHolder third;
    kt::LockHolder::Probe probe = third.probe(image(), 0, 'R');
    EXPECT_TRUE(probe.held);
    EXPECT_EQ(probe.pid, -1);
    job.write("go\n");
    EXPECT_EQ(job.wait().exit_code, 0);
}

// ---- the command line -----------------------------------------------------------

TEST_F(KravncatJob, CommandLines)
{
    struct Case {
        Args args;
        int exit;
        const char *out_starts; // what standard output begins with
        const char *err;        // a text standard error holds ("" for none)
    };
    const Case cases[] = {
        {{"lock", "lockfile", "-n", "--", "true"},
         2,
         "",
         "kravncat: lock: option '-n' after an operand: options go before the operands\n"},
        {{"image-lock", kClient, "-s", kImage, "--", "true"},
         2,
         "",
         "kravncat: image-lock: option '-s' after an operand"},
        {{"lock", "lockfile", "--", "-n"}, 127, "", "kravncat: lock: -n: cannot run"},
        {{"lock", "-w", "1e3", "lockfile", "--", "true"}, 2, "", "-w wants a number of seconds"},
        {{"lock", "-w", "-1", "lockfile", "--", "true"}, 2, "", "-w wants a number of seconds"},
        {{"image-list", "-n", "-w", "1", kClient, kImage}, 2, "", "-n and -w exclude each other"},
        {{"help", "lock"}, 0, "Usage: kravncat lock ", ""},
        {{"help", "verify"}, 0, "Usage: kravncat verify ", ""},
        {{"lock", "-h"}, 0, "Usage: kravncat lock ", ""},
        {{"image-lock", "-h"}, 0, "Usage: kravncat image-lock ", ""},
        {{"verify", "-h"}, 0, "Usage: kravncat verify ", ""},
        {{"classify", "-h"}, 0, "Usage: kravncat classify ", ""},
        {{"help", "nothing"}, 2, "", "kravncat: help: unknown command 'nothing'"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(joined(c.args));
        kt::ToolResult r = kt::run_tool(tool(c.args));
        EXPECT_EQ(r.exit_code, c.exit) << r.err;
        EXPECT_EQ(r.out.rfind(c.out_starts, 0), 0u) << r.out;
        if (*c.err == '\0')
            EXPECT_EQ(r.err, "");
        else
            EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
}

// A standard output the caller closed is no write error when the tool
// wrote nothing to it: COMMAND's status stands.
TEST_F(KravncatJob, AClosedOutputKeepsTheCommandsStatus)
{
    const std::string lock = "exec " + kt::shell_line({KRAVNCAT_SANDBOX}) + " lock lockfile -- ";
    EXPECT_EQ(kt::run_tool({"/bin/sh", "-c", lock + "true >&-"}).exit_code, 0);
    EXPECT_EQ(kt::run_tool({"/bin/sh", "-c", lock + "sh -c 'exit 3' >&-"}).exit_code, 3);
    // Output that the tool itself wrote and lost is still an error.
    kt::ToolResult lost = kt::run_tool(
        {"/bin/sh", "-c", "exec " + kt::shell_line({KRAVNCAT_SANDBOX}) + " idirstruct >&-"});
    EXPECT_EQ(lost.exit_code, 6) << lost.err;
}

} // namespace
