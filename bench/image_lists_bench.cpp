// The cost of listing a large image: one catstore list file of up to
// 200,000 entries, every entry a real file.  The time per entry must stay
// flat from 50,000 to 200,000 entries (linear reading, O(1) appends).
#include "scratch_root.h"
#include "zovodeviv_int.h"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace
{

constexpr long kMaxEntries = 200000;
constexpr char kDir[] = "quillmere/db/images/c1/1234000000";

// The image that lists the first `entries` catstore files.
std::string image_name(long entries)
{
    return "pol_" + std::to_string(1234000000 + entries) + "_FULL.f";
}

// A scratch installation root (the sandbox build's root is the working
// directory) holding one image per list size, all sharing one catstore
// directory of kMaxEntries files.
class LargeCatalog
{
public:
    LargeCatalog()
    {
        std::filesystem::create_directories(std::string(kDir) + "/catstore");
        for (long i = 0; i < kMaxEntries; i++)
            std::ofstream(std::string(kDir) + "/catstore/" + entry(i));
        for (long n : {50000L, 100000L, 200000L}) {
            std::ofstream(std::string(kDir) + "/" + image_name(n)) << "header\n";
            std::ofstream list(std::string(kDir) + "/catstore/" + image_name(n) + "-list");
            for (long i = 0; i < n; i++)
                list << "/var/backup/source/dir/" << entry(i) << '\n';
        }
    }

private:
    static std::string entry(long i) { return "fragment_" + std::to_string(i); }
    ScratchRoot root_;
};

// Built once, on first use, and entered for the whole run.
void enter_catalog()
{
    static LargeCatalog catalog;
}

void BM_ImageBackupList(benchmark::State &state)
{
    enter_catalog();
    const long entries = state.range(0);
    const std::string image = image_name(entries);
    for (auto _ : state) {
        backup_list *list = nullptr;
        int status = 0;
        db_img_lock_handle *h = db_getImgBackupList("c1", image.c_str(), &list, &status);
        if (h == nullptr) {
            state.SkipWithError("db_getImgBackupList failed");
            break;
        }
        benchmark::DoNotOptimize(list);
        db_freeImgBackupList(h);
    }
    state.SetItemsProcessed(state.iterations() * entries);
    state.SetComplexityN(entries);
}
BENCHMARK(BM_ImageBackupList)
    ->Arg(50000)
    ->Arg(100000)
    ->Arg(200000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

void BM_LargeHeaderCheck(benchmark::State &state)
{
    enter_catalog();
    const std::string image = image_name(kMaxEntries);
    for (auto _ : state) {
        int status = 0, is_large = 0;
        db_img_lock_handle *h = db_lockNCheckLargeDotf("c1", image.c_str(), &status, &is_large);
        if (h == nullptr || is_large != 1) {
            state.SkipWithError("db_lockNCheckLargeDotf failed");
            break;
        }
        db_freeImgBackupList(h);
    }
}
BENCHMARK(BM_LargeHeaderCheck);

} // namespace

BENCHMARK_MAIN();
