// The cost of an uncontended lock and unlock, and of the cached retry policy.
#include "scratch_root.h"
#include "zovodeviv_int.h"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace
{

void BM_LockUnlockByte(benchmark::State &state)
{
    ScratchRoot root;
    // Mode "w+" gives both accesses a record lock can need: reading for the read case, writing for
    // the write case.
    FILE *f = std::fopen("lk", "w+");
    CatLock lk;
    init_CatLock(&lk, f, "lk");
    int type = static_cast<int>(state.range(0));
    for (auto _ : state) {
        // A failed lock short-circuits the test, so the unlock runs only after a successful lock.
        if (db_Imglock(&lk, type, 0, 1, 0) != CATBK_OK || db_ImgUnlock(&lk, 0) != CATBK_OK)
            state.SkipWithError("lock failed");
    }
    std::fclose(f);
}
BENCHMARK(BM_LockUnlockByte)->Arg(CATIMG_LOCK_READ)->Arg(CATIMG_LOCK_WRITE);

void BM_ConfiguredPolicy(benchmark::State &state)
{
    ScratchRoot root;
    for (auto _ : state) {
        int attempts = -1, delay = -1;
        get_image_lock_values(&attempts, &delay);
        // The sum makes both outputs count as used, so the optimizer must keep them.
        benchmark::DoNotOptimize(attempts + delay);
    }
}
BENCHMARK(BM_ConfiguredPolicy);

} // namespace

BENCHMARK_MAIN();
