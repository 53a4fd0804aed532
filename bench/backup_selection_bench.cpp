// The cost of building include lists and of one catalog backup selection on
// a large catalog directory.
#include "scratch_root.h"
#include "zovodeviv_int.h"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace
{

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
