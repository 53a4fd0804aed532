// The selection walk against listing the catalog and testing each entry,
// and against find(1); its peak memory against the list it keeps.
#include "bench.h"

#include "zovodeviv.h"

#include <benchmark/benchmark.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace kb
{

namespace
{

const long kSelectionSizes[] = {10000, 100000, 1000000};

long run_selection()
{
    backup_list *list = nullptr;
    int st = 0;
    db_bkup_session *s =
        db_startBackup("bench", "catalog", 1234567890, "FULL", 0, nullptr, &list, &st);
    if (s == nullptr)
        die("db_startBackup status " + std::to_string(st));
    long n = 0;
    for (backup_list *p = list; p != nullptr; p = p->next)
        n++;
    db_endBackup(s);
    return n;
}

// The floor: the catalog directory listed and each entry's absolute path
// tested, as a walk that trusts nothing does it.
long readdir_access_floor()
{
    DIR *d = opendir(kCatalog.c_str());
    if (d == nullptr)
        die("opendir");
    long n = 0;
    char path[PATH_MAX];
    while (struct dirent *e = readdir(d)) {
        std::snprintf(path, sizeof path, "%s/%s", kCatalog.c_str(), e->d_name);
        if (access(path, F_OK) == 0)
            n++;
    }
    closedir(d);
    return n;
}

// The caller's mount table read as the selection reads it, once per call:
// opened, read a line at a time to its end.  Returns its lines.
long read_mount_table()
{
    FILE *f = std::fopen("/proc/self/mountinfo", "re");
    if (f == nullptr)
        die("fopen /proc/self/mountinfo");
    char buffer[4096];
    std::setvbuf(f, buffer, _IOFBF, sizeof buffer);
    char *line = nullptr;
    std::size_t cap = 0;
    long n = 0;
    while (getline(&line, &cap, f) >= 0)
        n++;
    std::free(line);
    std::fclose(f);
    return n;
}

long vm_kb(const char *key)
{
    FILE *f = std::fopen("/proc/self/status", "re");
    char line[256];
    long v = -1;
    while (f != nullptr && std::fgets(line, sizeof line, f) != nullptr)
        if (std::strncmp(line, key, std::strlen(key)) == 0)
            v = std::atol(line + std::strlen(key));
    if (f != nullptr)
        std::fclose(f);
    return v;
}

} // namespace

void register_selection()
{
    for (long n : kSelectionSizes) {
        Setup place = [n] { place_selection_catalog(n); };
        int rounds = n >= 1000000 ? 3 : n >= 100000 ? 5 : 11;
        const std::string c = "selection/start_backup/" + std::to_string(n) + "/";
        const double per = static_cast<double>(n);
        contender(
            c + "library", place, [] { run_selection(); }, rounds, 1, per);
        contender(
            c + "floor", place, [] { readdir_access_floor(); }, rounds, 1, per);
        contender(
            c + "find", place,
            [] {
                finish(start({"find", kCatalog, "-maxdepth", "1"}, -1));
            },
            rounds, 1, per);
    }
    // What each call pays whatever the catalog's size: a selection of an
    // empty catalog, and the part of it that reads the mount table (named
    // with the table's lines here).
    contender(
        "selection/start_backup/0/library", [] { place_selection_catalog(0); },
        [] { run_selection(); }, 31, 200, 1);
    contender(
        "selection/mount_table/" + std::to_string(read_mount_table()) + "/read", nothing,
        [] { read_mount_table(); }, 31, 200, 1);
}

int rss_selection()
{
    long base = vm_kb("VmRSS:");
    std::size_t heap0 = mallinfo2().uordblks;
    backup_list *list = nullptr;
    int st = 0;
    db_bkup_session *s =
        db_startBackup("bench", "catalog", 1234567890, "FULL", 0, nullptr, &list, &st);
    if (s == nullptr)
        return 1;
    std::size_t heap1 = mallinfo2().uordblks;
    long peak = vm_kb("VmHWM:");
    std::printf("%.0f %.0f\n", static_cast<double>(peak - base) * 1024.0,
                static_cast<double>(heap1 - heap0));
    db_endBackup(s);
    return 0;
}

// The selection's peak memory at 1M entries against the list it keeps,
// measured in a fresh process so that no earlier heap is reused; the
// figures are the counters peak_bytes and live_bytes.
void register_selection_memory(const std::string &self)
{
    benchmark::RegisterBenchmark("selection/peak_rss/1000000/library",
                                 [self](benchmark::State &state) {
                                     place_selection_catalog(1000000);
                                     double peak = 0, live = 0;
                                     for (auto _ : state) {
                                         std::string cmd = self + " --rss-selection";
                                         FILE *p = popen(cmd.c_str(), "re");
                                         if (p == nullptr)
                                             die("popen");
                                         if (std::fscanf(p, "%lf %lf", &peak, &live) != 2)
                                             die("rss child");
                                         pclose(p);
                                     }
                                     state.counters["peak_bytes"] = peak;
                                     state.counters["live_bytes"] = live;
                                 })
        ->Iterations(1)
        ->Repetitions(1)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
}

} // namespace kb
