// The cost of building include lists and of one catalog backup selection on
// a large catalog directory.
#include "zovodeviv_int.h"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <fcntl.h>
#include <ftw.h>
#include <string>
#include <unistd.h>

namespace
{

int remove_entry(const char *path, const struct stat *, int type, struct FTW *)
{
    return type == FTW_DP ? rmdir(path) : unlink(path);
}

// A scratch installation root: the sandbox build's root is the working
// directory.  Removed with everything in it at the end.
struct ScratchRoot {
    std::string dir;
    ScratchRoot()
    {
        char templ[] = "/tmp/kravn-bench-XXXXXX";
        if (mkdtemp(templ) == nullptr || chdir(templ) != 0)
            std::abort();
        dir = templ;
    }
    ~ScratchRoot()
    {
        if (chdir("/") == 0)
            nftw(dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    }
    ScratchRoot(const ScratchRoot &) = delete;
    ScratchRoot &operator=(const ScratchRoot &) = delete;

    static void touch(const std::string &path)
    {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0)
            std::abort();
        close(fd);
    }
};

// Appends at the tail: the cost per path must not grow with the list.
void BM_AddBackupInclude(benchmark::State &state)
{
    ScratchRoot root;
    ScratchRoot::touch("catalog-file");
    const auto n = state.range(0);
    for (auto _ : state) {
        backup_list *head = nullptr, *tail = nullptr;
        for (int64_t i = 0; i < n; i++)
            if (add_Backup_Include(&head, &tail, "catalog-file", 1) != CATBK_OK)
                state.SkipWithError("addition failed");
        benchmark::DoNotOptimize(head);
        free_BACKUP_LIST(head);
    }
    state.SetComplexityN(n);
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_AddBackupInclude)
    ->RangeMultiplier(10)
    ->Range(10000, 1000000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

// One whole selection on a catalog directory of state.range(0) files.
void BM_StartBackupLargeCatalog(benchmark::State &state)
{
    ScratchRoot root;
    if (mkdir("quillmere", 0755) != 0 || mkdir("quillmere/db", 0755) != 0)
        std::abort();
    const auto n = state.range(0);
    for (int64_t i = 0; i < n; i++)
        ScratchRoot::touch("quillmere/db/f" + std::to_string(i));
    for (auto _ : state) {
        backup_list *list = nullptr;
        int status = -1;
        db_bkup_session *s =
            db_startBackup("bench", "catalog", 1234500000, "FULL", 0, nullptr, &list, &status);
        if (s == nullptr || status != CATBK_OK)
            state.SkipWithError("selection failed");
        benchmark::DoNotOptimize(list);
        db_endBackup(s);
    }
    state.SetComplexityN(n);
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_StartBackupLargeCatalog)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(200000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

} // namespace

BENCHMARK_MAIN();
