// The job runner with real child processes and real signals, run from
// this test process as the tool runs it: what it returns, whom it waits
// for, what the job inherits, where the signals it passes on go, and that a
// stop outside a terminal is waited out.
#include "job.h"
#include "job_lock.h"
#include "lock_holder.h"
#include "sandbox.h"
#include "tool_process.h"
#include "waits.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

using kravncat::job::ending_signal;
using kravncat::job_lock::JobLock;
using kravncat::job_lock::Readers;

int run(std::vector<std::string> words, int inherited_fd = -1)
{
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    return kravncat::job::run("job", argv.data(), inherited_fd);
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool exists(const std::string &path)
{
    return access(path.c_str(), F_OK) == 0;
}

void touch(const std::string &path)
{
    std::ofstream(path).put('\n');
}

// The state letter /proc gives `pid`, 0 when it is gone.
char state_of(pid_t pid)
{
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    std::size_t paren = stat.rfind(')');
    return paren != std::string::npos && stat.size() > paren + 2 ? stat[paren + 2] : 0;
}

pid_t pid_in(const std::string &path)
{
    EXPECT_TRUE(kt::eventually([&] { return read_file(path).find('\n') != std::string::npos; }));
    return static_cast<pid_t>(std::stol(read_file(path)));
}

TEST(JobRun, ReturnsTheCommandsStatus)
{
    struct Case {
        std::vector<std::string> command;
        int status;
        int signal;
    } const cases[] = {
        {{"true"}, 0, 0},
        {{"sh", "-c", "exit 3"}, 3, 0},
        {{"sh", "-c", "kill -TERM $$"}, 128 + SIGTERM, SIGTERM},
        {{"sh", "-c", "kill -KILL $$"}, 128 + SIGKILL, SIGKILL},
        {{"./no-such-command"}, 127, 0},
        {{"/"}, 126, 0},
    };
    kt::Sandbox sb;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.command[0] + (c.command.size() > 2 ? " " + c.command[2] : ""));
        EXPECT_EQ(run(c.command), c.status);
        EXPECT_EQ(ending_signal(), c.signal);
    }
}

// The job is COMMAND's process group: what COMMAND leaves behind in it is
// waited for, with COMMAND's status; a process that left it (setsid) is
// not.
TEST(JobRun, WaitsForTheWholeProcessGroup)
{
    if (!kt::child_subreaper_works())
        GTEST_SKIP() << "no child subreaper here (qemu-user refuses PR_SET_CHILD_SUBREAPER): "
                        "what COMMAND leaves behind is not the tool's to wait for";
    kt::Sandbox sb;
    EXPECT_EQ(run({"sh", "-c", "(sleep 0.2; echo late > left) & exit 4"}), 4);
    EXPECT_EQ(read_file("left"), "late\n");

    EXPECT_EQ(run({"sh", "-c",
                   "setsid sh -c 'until [ -e go ]; do sleep 0.01; done; echo > gone' "
                   "> /dev/null 2>&1 < /dev/null &"}),
              0);
    EXPECT_FALSE(exists("gone"));
    touch("go");
    EXPECT_TRUE(kt::eventually([] { return exists("gone"); }));
}

// The inherited descriptor is open in the job at its own number; the
// tool's close-on-exec descriptors are not, and the tool's copy stays
// close-on-exec.
TEST(JobRun, TheJobInheritsOnlyTheDescriptorGiven)
{
    kt::Sandbox sb;
    int given = open("given", O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    int kept = open("kept", O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(given, 0);
    ASSERT_GE(kept, 0);
    std::string script = "[ -e /proc/$$/fd/" + std::to_string(given) + " ] && ! [ -e /proc/$$/fd/" +
                         std::to_string(kept) + " ]";
    EXPECT_EQ(run({"sh", "-c", script}, given), 0);
    EXPECT_EQ(run({"sh", "-c", script}), 1);
    EXPECT_NE(fcntl(given, F_GETFD) & FD_CLOEXEC, 0);
    close(given);
    close(kept);
}

// A signal the tool gets goes to COMMAND's process group once: COMMAND
// and the child it started each see it one time.
TEST(JobRun, PassesASignalOnToTheGroupOnce)
{
    kt::Sandbox sb;
    std::thread sender([] {
        EXPECT_TRUE(kt::eventually([] { return exists("ready"); }));
        ::kill(getpid(), SIGTERM);
        EXPECT_TRUE(kt::eventually([] {
            std::string got = read_file("count");
            return got.find("command") != std::string::npos &&
                   got.find("child") != std::string::npos;
        }));
        touch("stop");
    });
    int rc = run({"sh", "-c",
                  "trap 'echo command >> count' TERM; "
                  "(trap 'echo child >> count' TERM; touch ready; "
                  "until [ -e stop ]; do sleep 0.01; done) & "
                  "until [ -e stop ]; do sleep 0.01; done; wait"});
    sender.join();
    EXPECT_EQ(rc, 0);
    std::string got = read_file("count");
    EXPECT_TRUE(got == "command\nchild\n" || got == "child\ncommand\n") << got;
}

// Outside a terminal nobody would continue a stopped tool: a COMMAND that
// stops is waited out, and the run ends with its status once someone
// continues it.
TEST(JobRun, AStopOutsideATerminalIsWaitedOut)
{
    kt::Sandbox sb;
    std::thread continuer([] {
        pid_t command = pid_in("pid");
        EXPECT_TRUE(kt::eventually([&] { return state_of(command) == 'T'; }));
        ::kill(command, SIGCONT);
    });
    EXPECT_EQ(run({"sh", "-c", "echo $$ > pid; kill -STOP $$; exit 6"}), 6);
    continuer.join();
}

// ---- the job's lock -----------------------------------------------------------

// Takes the record lock of `type` on `path` as the library does.
int record_lock(const std::string &path, short type)
{
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    struct flock req = {};
    req.l_type = type;
    req.l_whence = SEEK_SET;
    req.l_len = 1;
    EXPECT_EQ(fcntl(fd, F_SETLK, &req), 0);
    return fd;
}

// Both kinds pass to the description without a moment free for a writer
// (a third process probes between the steps); afterwards this process
// holds no record lock of its own (another descriptor's close drops
// nothing), the job's descriptor holds the lock, and release() frees it.
TEST(JobLock, TakesOverTheRecordLock)
{
    kt::Sandbox sb;
    kt::LockHolder third;
    for (bool exclusive : {false, true}) {
        SCOPED_TRACE(exclusive ? "exclusive" : "shared");
        std::string path = sb.path("lockfile");
        int held = record_lock(path, exclusive ? F_WRLCK : F_RDLCK);
        JobLock lock;
        ASSERT_EQ(lock.take_over(held, exclusive, Readers::wait), 0);
        EXPECT_GT(lock.fd(), 2);
        close(held);
        kt::LockHolder::Probe p = third.probe(path, 0, 'W');
        EXPECT_TRUE(p.held);
        EXPECT_EQ(p.pid, -1); // a description's lock has no pid
        EXPECT_EQ(third.lock(path, 0, 'R'), exclusive ? EAGAIN : 0);
        third.close(path);
        lock.release();
        EXPECT_EQ(lock.fd(), -1);
        EXPECT_FALSE(third.probe(path, 0, 'W').held);
        third.close(path);
    }
}

// An exclusive handover passes through a read lock: a reader that holds
// the byte then (here from the start) is waited for, or refused.
TEST(JobLock, AnExclusiveHandoverWaitsForReadersOrRefuses)
{
    kt::Sandbox sb;
    std::string path = sb.path("lockfile");
    kt::LockHolder reader;
    {
        int held = record_lock(path, F_RDLCK);
        ASSERT_EQ(reader.lock(path, 0, 'R'), 0);
        JobLock lock;
        EXPECT_EQ(lock.take_over(held, true, Readers::refuse), EAGAIN);
        EXPECT_EQ(lock.fd(), -1);
        close(held);
        // Nothing of this process is left on the byte.
        EXPECT_EQ(reader.lock(path, 0, 'W'), 0);
        EXPECT_EQ(reader.unlock(path, 0), 0);
    }
    int held = record_lock(path, F_RDLCK);
    ASSERT_EQ(reader.lock(path, 0, 'R'), 0);
    reader.unlock_after(path, 0, 100);
    JobLock lock;
    EXPECT_EQ(lock.take_over(held, true, Readers::wait), 0);
    close(held);
    EXPECT_EQ(reader.lock(path, 0, 'R'), EAGAIN);
}

// The lock lives with the description: a job that inherited it keeps it
// when the process that took it over is killed.
TEST(JobLock, TheJobsDescriptorOutlivesTheTool)
{
    kt::Sandbox sb;
    std::string path = sb.path("lockfile");
    pid_t tool = fork();
    if (tool == 0) {
        int held = record_lock(path, F_WRLCK);
        JobLock lock;
        if (lock.take_over(held, true, Readers::wait) != 0)
            _exit(1);
        if (fork() == 0) {
            // The job, with the descriptor inherited, until told.
            while (access("stop", F_OK) != 0)
                usleep(1000);
            _exit(0);
        }
        touch("taken");
        pause();
    }
    ASSERT_TRUE(kt::eventually([] { return exists("taken"); }));
    ASSERT_EQ(::kill(tool, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(tool, &status, 0), tool);
    kt::LockHolder third;
    EXPECT_TRUE(third.probe(path, 0, 'W').held);
    touch("stop");
    EXPECT_TRUE(kt::eventually([&] {
        bool held = third.probe(path, 0, 'W').held;
        third.close(path);
        return !held;
    }));
}

} // namespace
