// kravncat lock against util-linux flock(1), both as processes: the
// handoff (the time from a holder's release to the moment the waiter's
// COMMAND runs, with -w so that both wait in the kernel) and the whole
// cost of a lock around true.  Each tool meets the holder in its own kind
// of lock: kravncat takes a record lock (fcntl), flock(1) a flock(2) lock.
#include "bench.h"

#include <benchmark/benchmark.h>

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace kb
{

namespace
{

constexpr char kFlock[] = "/usr/bin/flock";
const std::string kLockFile = kRoot + "/bench-job.lck";

double now_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// Whether `pid` waits in the kernel for a lock ("->" in /proc/locks).
bool queued(pid_t pid)
{
    std::ifstream in("/proc/locks");
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string number, arrow, kind, mode, type;
        long p = 0;
        words >> number >> arrow >> kind >> mode >> type >> p;
        if (arrow == "->" && p == pid)
            return true;
    }
    return false;
}

// The holder's side of one handoff: `hold` and `release` take and drop the
// holder's lock on `fd`.
struct Holder {
    bool record; // fcntl record lock, else flock(2)
    void hold(int fd) const
    {
        if (record ? set_lock(fd, F_WRLCK) != 0 : flock(fd, LOCK_EX) != 0)
            die("hold " + kLockFile);
    }
    void release(int fd) const
    {
        if (record ? set_lock(fd, F_UNLCK) != 0 : flock(fd, LOCK_UN) != 0)
            die("release " + kLockFile);
    }
};

// One handoff in nanoseconds: the waiter is started and queued behind the
// holder, the holder lets go, and the clock stops when the waiter's
// COMMAND has written its byte.
double handoff(const std::vector<std::string> &waiter, const Holder &holder, int fd)
{
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0)
        die("pipe");
    holder.hold(fd);
    pid_t pid = start(waiter, pipe_fds[1]);
    close(pipe_fds[1]);
    while (!queued(pid))
        usleep(200);
    double t0 = now_ns();
    holder.release(fd);
    char byte = 0;
    ssize_t n = read(pipe_fds[0], &byte, 1);
    double t1 = now_ns();
    close(pipe_fds[0]);
    if (n != 1 || finish(pid) != 0)
        die("the waiter failed: " + waiter[0]);
    return t1 - t0;
}

void handoff_case(const std::string &name, const std::vector<std::string> &waiter, bool record)
{
    benchmark::RegisterBenchmark(name.c_str(),
                                 [=](benchmark::State &state) {
                                     int fd = open(kLockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC,
                                                   0644);
                                     if (fd < 0)
                                         die("open " + kLockFile);
                                     Holder holder{record};
                                     for (auto _ : state)
                                         state.SetIterationTime(handoff(waiter, holder, fd) / 1e9);
                                     close(fd);
                                 })
        ->Iterations(20)
        ->Repetitions(5)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
}

void around_true_case(const std::string &name, const std::vector<std::string> &args)
{
    benchmark::RegisterBenchmark(name.c_str(),
                                 [=](benchmark::State &state) {
                                     for (auto _ : state)
                                         if (finish(start(args, -1)) != 0)
                                             die("failed: " + args[0]);
                                 })
        ->Iterations(50)
        ->Repetitions(5)
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
}

} // namespace

void register_lock_job()
{
    // COMMAND writes one byte to the benchmark's pipe: the same echo for
    // both, so the difference is the tools'.
    const std::vector<std::string> echo = {"/bin/echo"};
    std::vector<std::string> kravncat = {KRAVN_BENCH_TOOL, "lock", "-w", "10", kLockFile, "--"};
    kravncat.insert(kravncat.end(), echo.begin(), echo.end());
    std::vector<std::string> flock_w = {kFlock, "-w", "10", kLockFile};
    flock_w.insert(flock_w.end(), echo.begin(), echo.end());
    handoff_case("job/handoff/1/kravncat", kravncat, true);
    handoff_case("job/handoff/1/flock", flock_w, false);
    around_true_case("job/around_true/1/kravncat",
                     {KRAVN_BENCH_TOOL, "lock", kLockFile, "--", "/bin/true"});
    around_true_case("job/around_true/1/flock", {kFlock, kLockFile, "/bin/true"});
}

} // namespace kb
