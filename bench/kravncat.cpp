// The operator's tool as a process: its output forms, and verify's time
// and peak memory as the catalog grows.
#include "bench.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <utility>
#include <vector>

extern char **environ;

namespace kb
{

namespace
{

// A catalog of n images for verify: four clients in structure 2, every
// tenth header with a catstore list file naming one compressed entry.
void make_verify_entry(const std::string &db, long i)
{
    const std::string client = "c" + std::to_string(i % 4);
    const std::string ts = std::to_string(1200000000L + i * 97);
    const std::string stem = "pol_" + ts + "_FULL";
    const std::string dir = db + "/images/" + client + "/" + ts.substr(0, 4) + "000000";
    make_dirs(dir);
    FILE *h = std::fopen((dir + "/" + stem + ".f").c_str(), "we");
    if (h == nullptr)
        die("create " + dir + "/" + stem + ".f");
    std::fprintf(h, "header %ld\n", i);
    std::fclose(h);
    if (i % 10 != 0)
        return;
    const std::string cs = dir + "/catstore";
    make_dirs(cs);
    FILE *list = std::fopen((cs + "/" + stem + ".f-list").c_str(), "we");
    if (list == nullptr)
        die("create " + cs + "/" + stem + ".f-list");
    std::fprintf(list, "/catstore/%s_files\n", stem.c_str());
    std::fclose(list);
    FILE *z = std::fopen((cs + "/" + stem + "_files.Z").c_str(), "we");
    if (z == nullptr)
        die("create " + cs + "/" + stem + "_files.Z");
    std::fprintf(z, "files\n");
    std::fclose(z);
}

} // namespace

void place_verify_catalog(long n)
{
    const std::string name = "catalog-verify-" + std::to_string(n);
    const std::string done = kRoot + "/fixture-" + name;
    if (!exists(done)) {
        place_catalog(kListsCatalog);
        const std::string dir = kRoot + "/" + name;
        make_dirs(dir);
        FILE *f = std::fopen((dir + "/IDIRSTRUCT").c_str(), "we");
        if (f == nullptr)
            die("create " + dir + "/IDIRSTRUCT");
        std::fprintf(f, "2\n");
        std::fclose(f);
        for (long i = 0; i < n; i++)
            make_verify_entry(dir, i);
        touch(done);
    }
    place_catalog(name);
}

namespace
{

double now_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

struct Measured {
    int status;
    long peak_kib;
    double ns;
};

// Runs `argv` through a fresh `kravn_bench --measure` (see measure()).
Measured measured_run(const std::string &self, const std::vector<std::string> &args)
{
    std::vector<std::string> all = {self, "--measure"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (const auto &a : all)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        die("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0)
        die("spawn " + self);
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    FILE *f = fdopen(out[0], "re");
    Measured m{-1, 0, 0};
    if (f == nullptr || std::fscanf(f, "%d %ld %lf", &m.status, &m.peak_kib, &m.ns) != 3)
        m.status = -1;
    if (f != nullptr)
        std::fclose(f);
    int status = 0;
    waitpid(pid, &status, 0);
    return m;
}

} // namespace

void tool_case(const std::string &self, const std::string &name, const Setup &setup,
               const std::vector<std::string> &args, int rounds,
               const std::vector<std::string> &runner)
{
    std::vector<std::string> argv = runner;
    argv.emplace_back(KRAVN_BENCH_TOOL);
    argv.insert(argv.end(), args.begin(), args.end());
    benchmark::RegisterBenchmark(name.c_str(),
                                 [=](benchmark::State &state) {
                                     setup();
                                     long peak = 0;
                                     for (auto _ : state) {
                                         Measured m = measured_run(self, argv);
                                         if (m.status != 0) {
                                             state.SkipWithError("the tool failed");
                                             break;
                                         }
                                         state.SetIterationTime(m.ns / 1e9);
                                         peak = std::max(peak, m.peak_kib);
                                     }
                                     state.counters["peak_KiB"] = static_cast<double>(peak);
                                 })
        ->Iterations(1)
        ->Repetitions(rounds)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
}

namespace
{

// A write lock on a lock file outside the images directory, held by this
// process from the first call on: nobody cannot read this process's
// descriptors, and no walk of the images directory finds the file, so
// `locks` as nobody reads the whole images directory and counts the lock.
void hold_lock_outside_images()
{
    static int fd = -1;
    if (fd >= 0)
        return;
    fd = open((kRoot + "/held.lck").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_len = 1;
    if (fd < 0 || fcntl(fd, F_SETLK, &fl) != 0)
        die("lock " + kRoot + "/held.lck");
}

} // namespace

// kravn_bench --measure PROGRAM ARGS... (internal): runs the program with
// its output thrown away and prints its exit status (-1: it did not exit),
// its peak resident size in KiB and its wall time in nanoseconds.  A
// process's peak counts the memory it came from: the kernel keeps the
// largest resident size across exec, and a child forked or spawned by the
// benchmark itself would start from the benchmark's own, hundreds of
// megabytes after a million-entry selection.  This process is fresh and
// small, as a shell would be.
int measure(char **argv)
{
    double t0 = now_ns();
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        dup2(null, 1);
        dup2(null, 2);
        execv(argv[0], argv);
        _exit(127);
    }
    int status = 0;
    struct rusage usage {
    };
    if (pid < 0 || wait4(pid, &status, 0, &usage) != pid)
        return 1;
    double t1 = now_ns();
    std::printf("%d %ld %.0f\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1, usage.ru_maxrss,
                t1 - t0);
    return 0;
}

void register_tool(const std::string &self)
{
    const std::pair<const char *, const char *> forms[] = {
        {"text", nullptr}, {"null", "-0"}, {"json", "--json"}};
    for (long n : {10000L, 100000L}) {
        Setup place = [n] { place_selection_catalog(n); };
        for (const auto &form : forms) {
            std::vector<std::string> args = {"start-backup"};
            if (form.second != nullptr)
                args.emplace_back(form.second);
            tool_case(self,
                      "tool/start_backup_" + std::string(form.first) + "/" + std::to_string(n) +
                          "/kravncat",
                      place, args, 5);
        }
    }
    for (long n : {1000L, 10000L, 100000L}) {
        Setup place = [n] { place_verify_catalog(n); };
        tool_case(self, "tool/verify/" + std::to_string(n) + "/kravncat", place, {"verify"},
                  n >= 100000 ? 3 : 5);
    }
    // locks: as root every descriptor names its file and nothing is walked;
    // as nobody the lock no walk finds costs a walk of all 100,000 images.
    Setup held = [] {
        place_verify_catalog(100000);
        hold_lock_outside_images();
    };
    tool_case(self, "tool/locks/100000/kravncat", held, {"locks"}, 5);
    tool_case(self, "tool/locks_walk_as_nobody/100000/kravncat", held, {"locks"}, 5,
              {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"});
}

} // namespace kb
