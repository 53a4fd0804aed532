// The tool's cost per output form on a long include list: each run is the
// sandbox tool as a process on a scratch root, its output thrown away, with
// the run's peak resident size as a counter (JSON must stay flat, not hold
// a second copy of the list).
#include "scratch_root.h"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#ifndef KRAVNCAT_SANDBOX
#error "KRAVNCAT_SANDBOX must name the sandbox build of kravncat"
#endif

namespace
{

// Runs the tool with output and errors to /dev/null; returns the child's
// peak resident size in KiB, or -1.
long run_tool(const std::vector<const char *> &args)
{
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        std::vector<char *> argv = {const_cast<char *>(KRAVNCAT_SANDBOX)};
        for (const char *a : args)
            argv.push_back(const_cast<char *>(a));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    struct rusage usage = {};
    if (pid < 0 || wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0)
        return -1;
    return usage.ru_maxrss;
}

void make_catalog(int64_t n)
{
    if (mkdir("quillmere", 0755) != 0 || mkdir("quillmere/db", 0755) != 0)
        std::abort();
    for (int64_t i = 0; i < n; i++)
        ScratchRoot::touch("quillmere/db/f" + std::to_string(i));
}

void BM_StartBackup(benchmark::State &state, const char *form)
{
    ScratchRoot root;
    const auto n = state.range(0);
    make_catalog(n);
    std::vector<const char *> args = {"start-backup"};
    if (*form != '\0')
        args.push_back(form);
    long peak = 0;
    for (auto _ : state) {
        peak = run_tool(args);
        if (peak < 0)
            state.SkipWithError("the tool failed");
    }
    state.counters["peak_KiB"] = static_cast<double>(peak);
    state.SetItemsProcessed(state.iterations() * n);
}
// Each run is a whole process: wall time, not this process's CPU time.
BENCHMARK_CAPTURE(BM_StartBackup, text, "")
    ->Arg(1000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_StartBackup, null, "-0")
    ->Arg(1000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_StartBackup, json, "--json")
    ->Arg(1000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace

BENCHMARK_MAIN();
