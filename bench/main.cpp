// The library against the floor of the system calls it makes and against
// the tools a user would pick instead, and the operator's tool as a
// process, on Google Benchmark.
//
// It runs against the production shared library and the kravncat built
// with it, for a scratch installation root (KRAVN_BENCH_ROOT, the
// library's own KRAVN_ROOT), and creates its fixtures there, once, and
// keeps them.  Each floor is the same sequence of system calls written out
// by hand; each peer is another way to get the same answer.  Every
// contender is a benchmark of its own with a fixed batch of calls per
// repetition; bench/run has the repetitions interleaved at random
// (--benchmark_enable_random_interleaving=true), so that a slow stretch of
// the machine touches all contenders alike, and takes the median of the
// repetitions.  Ratios are the figures: absolute times are for
// information.  The counter "per" is how many entries one call handles.
//
// Usage: kravn_bench --root DIR [--plot-sizes] [Google Benchmark flags]
//        (benchmark names are GROUP/CASE/SIZE/CONTENDER; GROUP: locks,
//        names, lists, selection or tool)
//        kravn_bench --rss-selection  (internal: one selection, then its
//                                      peak memory and live list in bytes)
//        kravn_bench --measure PROGRAM ARGS...  (internal: one run of a
//                                      program, its status, peak and time)
#include "bench.h"

#include "zovodeviv.h"

#include <benchmark/benchmark.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

using kb::die;

std::string self_path()
{
    char buf[PATH_MAX];
    ssize_t len = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (len < 0)
        die("readlink /proc/self/exe");
    return std::string(buf, static_cast<std::size_t>(len));
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 2 && std::strcmp(argv[1], "--rss-selection") == 0)
        return kb::rss_selection();
    if (argc > 2 && std::strcmp(argv[1], "--measure") == 0)
        return kb::measure(argv + 2);
    // Only a root that bench/run marked as scratch: a build for the real
    // installation root must never create fixtures there.
    if (argc < 3 || std::strcmp(argv[1], "--root") != 0 || kb::kRoot != argv[2] ||
        !kb::exists(kb::kRoot + "/" + kb::kScratchMark)) {
        std::fprintf(stderr,
                     "kravn_bench: run through bench/run: this build's installation root %s is no "
                     "scratch root\n",
                     kb::kRoot.c_str());
        return 2;
    }
    bool plot_sizes = false;
    std::vector<char *> rest = {argv[0]};
    for (int i = 3; i < argc; i++) {
        if (std::strcmp(argv[i], "--plot-sizes") == 0)
            plot_sizes = true;
        else
            rest.push_back(argv[i]);
    }
    int rest_count = static_cast<int>(rest.size());
    benchmark::Initialize(&rest_count, rest.data());
    if (benchmark::ReportUnrecognizedArguments(rest_count, rest.data()))
        return 2;
    db_log_set_callback([](int, const char *, const char *, void *) {}, nullptr);
    kb::make_dirs(kb::kRoot);

    kb::register_lock_pair();
    kb::register_image_open();
    kb::register_lock_files();
    kb::register_classifiers();
    kb::register_image_lists();
    if (plot_sizes)
        kb::register_image_list_sizes();
    kb::register_selection();
    const std::string self = self_path();
    kb::register_selection_memory(self);
    kb::register_tool(self);
    kb::register_archive(self);
    kb::register_lock_job();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The image lists' catalog goes back in place, as a later run of one
    // group expects to find the root.
    if (kb::exists(kb::kCatalog))
        kb::place_catalog(kb::kListsCatalog);
    return 0;
}
